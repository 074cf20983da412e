#include "installjournal.h"

#include "filedescriptor.h"
#include "fileinstall.h"
#include "filelogger.h"
#include "helperthread.h"
#include "linkcheck.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QVector>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kJournalName[] = ".corvalink_update.journal";
const char kSessionJournalName[] = "install.journal";
const QByteArray kCommitLine = "commit";
const QString kNewMarker = QStringLiteral(".new-");
const QString kAsideMarker = QStringLiteral(".old-");
const QString kPartMarker = QStringLiteral(".part-");

QByteArray field(const QString &text)
{
    return text.toUtf8().toPercentEncoding();
}

QString text(const QByteArray &field)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(field));
}

qint64 modifiedNs(const struct stat &st)
{
    return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// This user's own regular file with no other name, that no one else may read or write.
bool isOwnJournal(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 077) == 0;
}

// A sync, timed in the log: what the durability costs shows there.
template <typename Sync>
bool timed(const char *what, const QString &where, Sync sync)
{
    QElapsedTimer clock;
    clock.start();
    const bool ok = sync();
    qDebug() << "Synced" << what << where << (ok ? "in" : "FAILED after") << clock.nsecsElapsed() / 1000 << "us";
    return ok;
}

bool syncDirectory(const QString &dir)
{
    FileDescriptor fd(::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.isValid() && ::fsync(fd.get()) == 0;
}

// The journals whose own name in their directory this process has made durable.
QSet<QString> &durableNames()
{
    static QSet<QString> names;
    return names;
}

// Opens the journal for appending: created exclusively (mode 0600) when there is none, else only when it is
// this user's own file; never through a link.
int openForAppend(const QString &journal)
{
    const QByteArray name = QFile::encodeName(journal);
    int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        durableNames().remove(journal);
        return fd;
    }
    if (errno != EEXIST)
        return -1;
    fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !isOwnJournal(st))) {
        qDebug() << "Install journal is not this user's own file, not written:" << journal;
        ::close(fd);
        return -1;
    }
    return fd;
}

// One write for all lines: a kill leaves at most the last line incomplete, and that line is ignored. With
// sync the lines, every line before them and the journal's name are on the disk when this returns true.
bool appendLines(const QString &journal, const QByteArray &lines, bool sync)
{
    FileDescriptor fd(openForAppend(journal));
    if (!fd.isValid() || !fd.writeAll(lines.constData(), size_t(lines.size())))
        return false;
    if (sync) {
        if (!timed("the install journal", journal, [&] { return ::fdatasync(fd.get()) == 0; }))
            return false;
        if (!durableNames().contains(journal)) {
            const QString dir = QFileInfo(journal).path();
            if (!timed("the directory of", journal, [&] { return syncDirectory(dir); }))
                return false;
            durableNames().insert(journal);
        }
    }
    return fd.close();
}

QByteArray lineOf(const RollbackData &record)
{
    // A rename or exchange records what it moves, so that an undo never moves something else that came to lie
    // there after a kill: its inode and modification time.
    quint64 inode = record.inode;
    qint64 modified = record.modified;
    if (record.op == FILE_RENAME || record.op == PATH_ASIDE || record.op == FILE_EXCHANGE) {
        struct stat st;
        if (::lstat(QFile::encodeName(record.second).constData(), &st) == 0 &&
            (inode == 0 || quint64(st.st_ino) == inode)) {
            inode = quint64(st.st_ino);
            modified = modifiedNs(st);
        }
    }
    return QByteArray::number(record.op) + ' ' + field(record.first) + ' ' + field(record.second) + ' ' +
        QByteArray::number(inode) + ' ' + QByteArray::number(modified) + '\n';
}

// One syncfs() per file system: it writes every dirty page and inode there, which costs less than an
// fsync() of each new file and of each directory.
bool syncFileSystemsOf(const QStringList &dirs)
{
    QSet<dev_t> synced;
    for (const QString &dir : dirs) {
        FileDescriptor fd(::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        if (!fd.isValid() || ::fstat(fd.get(), &st) != 0)
            return false;
        if (synced.contains(st.st_dev))
            continue;
        if (!timed("the file system of", dir, [&] { return ::syncfs(fd.get()) == 0; }))
            return false;
        synced.insert(st.st_dev);
    }
    return true;
}

// Whether the entry at path is the one the record describes: same inode and, where recorded, for a file the
// same modification time.
bool isRecordedEntry(const QString &path, const RollbackData &record)
{
    struct stat st;
    if (record.inode == 0 || ::lstat(QFile::encodeName(path).constData(), &st) != 0 ||
        quint64(st.st_ino) != record.inode)
        return false;
    // A directory's time changes with what is put into or taken out of it: for it the inode must do.
    return record.modified == 0 || S_ISDIR(st.st_mode) || modifiedNs(st) == record.modified;
}

// Removes path when it is a file or link of this program's work-name form; never a directory. True when it
// was removed.
bool removeWorkFile(const QString &path)
{
    struct stat st;
    return FileInstall::isWorkName(path) && ::lstat(QFile::encodeName(path).constData(), &st) == 0 &&
        !S_ISDIR(st.st_mode) && QFile::remove(path);
}

// When path was made, in ns; 0 when the file system does not tell.
qint64 birthNs(const QString &path)
{
    struct statx stx;
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0 ||
        !(stx.stx_mask & STATX_BTIME))
        return 0;
    return qint64(stx.stx_btime.tv_sec) * 1000000000 + stx.stx_btime.tv_nsec;
}

// What a copy, unpack or patch writes while it works on a created file: work names beside it
// (FileInstall::workNamePrefix). Each directory is listed once for all of its files: listing it once per
// file would make a large update quadratic.
void removeWorkFilesOf(const QStringList &paths)
{
    QHash<QString, QSet<QString>> prefixesByDir;
    for (const QString &path : paths)
        prefixesByDir[QFileInfo(path).path()].insert(QFileInfo(FileInstall::workNamePrefix(path, kPartMarker)).fileName());
    for (auto it = prefixesByDir.cbegin(); it != prefixesByDir.cend(); ++it) {
        const QDir dir(it.key());
        const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
        for (const QString &name : names) {
            if (!name.startsWith('.'))
                continue;
            // The marker may also stand inside the kept part of the name: try every place it ends.
            for (int at = name.indexOf(kPartMarker); at >= 0; at = name.indexOf(kPartMarker, at + 1)) {
                if (it.value().contains(name.left(at + kPartMarker.size())) && FileInstall::isWorkName(name)) {
                    QFile::remove(dir.filePath(name));
                    break;
                }
            }
        }
    }
}

// A journal as read: its records in order, whether it was committed, and when it was made.
struct Journal
{
    QVector<RollbackData> records; // a vector: a list would allocate every record on its own
    bool committed = false;
    qint64 born = 0;
};

// A directory a journal's paths must lie below (never empty), with what is known of the links in it so far.
struct Root
{
    explicit Root(const QString &root)
        : cleaned(QDir::cleanPath(root))
        , links(cleaned)
    {
    }
    QString cleaned;
    LinkCheck links;
};

// Whether path is below one of roots by its text (no ".." after cleaning) and reaches it through no link
// inside it. A path longer than any the system can open is refused before it is looked at.
bool isInside(const QString &path, QVector<Root> &roots)
{
    if (!QDir::isAbsolutePath(path) || QFile::encodeName(path).size() >= PATH_MAX)
        return false;
    const QString cleanPath = QDir::cleanPath(path);
    for (Root &root : roots) {
        if (cleanPath.startsWith(root.cleaned + "/"))
            return !root.links.leadsThroughLink(cleanPath.mid(root.cleaned.size() + 1));
    }
    return false;
}

// False when the journal is refused; a journal that is not there reads as empty.
bool read(const QString &journalPath, const QStringList &rootPaths, Journal *journal)
{
    QVector<Root> roots;
    for (const QString &root : rootPaths) {
        if (!root.isEmpty())
            roots.append(Root(root));
    }
    const QByteArray name = QFile::encodeName(journalPath);
    FileDescriptor fd(::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.isValid()) {
        if (errno == ENOENT)
            return true;
        qDebug() << "Install journal not readable" << journalPath;
        return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !isOwnJournal(st)) {
        qDebug() << "Install journal is not this user's own file, not read:" << journalPath;
        return false;
    }
    if (st.st_size > InstallJournal::kMaxBytes) {
        qDebug() << "Install journal too large, not read:" << journalPath << st.st_size;
        return false;
    }
    journal->born = birthNs(journalPath);
    QFile file;
    if (!file.open(fd.get(), QIODevice::ReadOnly)) {
        qDebug() << "Install journal not readable" << journalPath;
        return false;
    }
    // Line by line, up to the size it had when it was checked, also when it grows meanwhile: the whole file
    // need not be in memory beside its records. (readLine(n) reads at most n - 1 bytes.)
    for (qint64 left = st.st_size; left > 0;) {
        QByteArray line = file.readLine(left + 1);
        left -= line.size();
        // A line without its line break within the size checked is one that a kill cut short: its change was
        // not made.
        if (!line.endsWith('\n'))
            break;
        line.chop(1);
        if (line == kCommitLine) {
            journal->committed = true;
            continue;
        }
        // A line of an earlier version has no modification time.
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 4 && fields.size() != 5)
            continue;
        bool ok = false;
        const int op = fields[0].toInt(&ok);
        if (!ok)
            continue;
        RollbackData record = (op == FILE_CREATE || op == DIR_CREATE) ? RollbackData(op, text(fields[1]))
            : (op == FILE_RENAME || op == FILE_EXCHANGE || op == PATH_ASIDE)
            ? RollbackData(op, text(fields[2]), text(fields[1]))
            : RollbackData(FILE_CREATE, QString());
        if (record.first.isEmpty())
            continue;
        if (!isInside(record.first, roots) || (!record.second.isEmpty() && !isInside(record.second, roots))) {
            qDebug() << "Install journal record outside the installation ignored:" << line.left(200);
            continue;
        }
        record.inode = fields[3].toULongLong();
        record.modified = fields.size() == 5 ? fields[4].toLongLong() : 0;
        journal->records.append(record);
    }
    return true;
}

// A rename this program makes always lies between a name and a work name of its own beside it: an undo
// or a removal acts only on records of that shape.
bool isOwnRename(const RollbackData &record)
{
    switch (record.op) {
    case FILE_RENAME:
    case FILE_EXCHANGE:
        return FileInstall::isWorkNameOf(record.second, record.first, kNewMarker);
    case PATH_ASIDE:
        return FileInstall::isWorkNameOf(record.first, record.second, kAsideMarker);
    default:
        return false;
    }
}

// Removes what a commit left behind: the old files, the paths moved aside, the work files.
void finish(const Journal &journal)
{
    // The replaced and the deleted files go several at once: freeing their blocks is most of the work here,
    // and the file system frees the blocks of different files side by side. Each has a name of its own.
    // Where no thread can be had, the calling thread does it all.
    QVector<RollbackData> removals;
    for (const RollbackData &record : journal.records) {
        if ((record.op == FILE_EXCHANGE || record.op == PATH_ASIDE) && isOwnRename(record))
            removals.append(record);
    }
    corvapatch::ForEachInTurn(size_t(removals.size()), [&removals](size_t i) {
        const RollbackData &record = removals.at(int(i));
        if (record.op == FILE_EXCHANGE) {
            // The old file lies under the work name once the new one is in place; a directory there never
            // came from an exchange.
            if (isRecordedEntry(record.first, record)) {
                const bool removed = removeWorkFile(record.second);
                qCDebug(lcFiles) << "Remove replaced file" << record.second << removed;
            }
        } else if (isRecordedEntry(record.first, record)) {
            const bool removed = FileInstall::removeTree(record.first);
            qCDebug(lcFiles) << "Remove deleted path" << record.first << removed;
        }
    });
    QStringList created;
    for (const RollbackData &record : journal.records) {
        if (record.op == FILE_CREATE) {
            // A new file is under its installed name by now; anything left under its working names goes.
            removeWorkFile(record.first);
            created.append(record.first);
        }
    }
    removeWorkFilesOf(created);
}

void undo(const RollbackData &record)
{
    // Each record was written before its change, so the change may or may not have been made: undo only
    // what the file system shows in effect, and only on the entry the record names. Undoing twice therefore
    // does nothing the second time, and a record of a change never made does nothing at all.
    switch (record.op) {
    case FILE_CREATE:
        // Its work files beside it go with the others of its directory (see undoAll).
        removeWorkFile(record.first);
        break;
    case FILE_RENAME:
    case PATH_ASIDE:
        if (isOwnRename(record) && isRecordedEntry(record.first, record) && !FileInstall::entryExists(record.second))
            FileInstall::renameNoReplace(record.first, record.second);
        break;
    case FILE_EXCHANGE:
        if (isOwnRename(record) && isRecordedEntry(record.first, record) && FileInstall::entryExists(record.second))
            FileInstall::exchange(record.first, record.second);
        break;
    default:
        break;
    }
}

// A directory the run made goes when it is empty: the one its record identifies (its inode, recorded once
// it was made), or, when the run was cut off before that record reached the disk, one that was born after the
// journal was.
void undoDirectory(const Journal &journal, int index, const QSet<QString> &identified)
{
    const RollbackData &record = journal.records[index];
    const QString dir = QDir::cleanPath(record.first);
    struct stat st;
    if (::lstat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    const bool made = record.inode != 0 ? quint64(st.st_ino) == record.inode
                                        : !identified.contains(dir) && journal.born != 0 && birthNs(dir) >= journal.born;
    if (made)
        ::rmdir(QFile::encodeName(dir).constData());
}

// Undoes what is in effect of the records, newest first, and removes their work files and the directories
// they made.
void undoAll(const Journal &journal)
{
    QSet<QString> identified;
    for (const RollbackData &record : journal.records) {
        if (record.op == DIR_CREATE && record.inode != 0)
            identified.insert(QDir::cleanPath(record.first));
    }
    QStringList created;
    for (int i = journal.records.size() - 1; i >= 0; --i) {
        const RollbackData &record = journal.records[i];
        if (record.op != DIR_CREATE)
            undo(record);
        if (record.op == FILE_CREATE)
            created.append(record.first);
    }
    removeWorkFilesOf(created);
    // The directories last, once what was made in them is gone; a directory's record comes after its
    // parent's.
    for (int i = journal.records.size() - 1; i >= 0; --i) {
        if (journal.records[i].op == DIR_CREATE)
            undoDirectory(journal, i, identified);
    }
}

bool settleJournal(const QString &journalPath, const QStringList &roots)
{
    if (!FileInstall::entryExists(journalPath))
        return true;
    Journal journal;
    if (!read(journalPath, roots, &journal)) {
        qDebug() << "Install journal of an interrupted run refused, left as it is:" << journalPath;
        return false;
    }
    qDebug() << "Settling the install journal of an interrupted run:" << journalPath
             << (journal.committed ? "commit" : "roll back");
    // A committed journal's line is on the disk already: what is left of the commit is the removal.
    if (journal.committed)
        finish(journal);
    else
        undoAll(journal);
    QFile::remove(journalPath);
    return true;
}

} // namespace

QString InstallJournal::path(const QString &installDir)
{
    return installDir + "/" + kJournalName;
}

QString InstallJournal::sessionPath(const QString &sessionDir)
{
    return sessionDir + "/" + kSessionJournalName;
}

bool InstallJournal::record(const QString &installDir, const RollbackData &record)
{
    return recordAll(installDir, {record}, false);
}

bool InstallJournal::recordAll(const QString &installDir, const QList<RollbackData> &records, bool sync)
{
    if (installDir.isEmpty() || records.isEmpty())
        return true; // no installation, no journal; nothing to write
    QByteArray lines;
    for (const RollbackData &record : records)
        lines += lineOf(record);
    if (appendLines(path(installDir), lines, sync))
        return true;
    qDebug() << "Could not write the install journal" << path(installDir);
    return false;
}

bool InstallJournal::syncAhead(const QString &installDir, const QStringList &dirs)
{
    FileDescriptor fd(::open(QFile::encodeName(path(installDir)).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return syncFileSystemsOf(QStringList(installDir) + dirs) && fd.isValid() &&
        timed("the install journal", path(installDir), [&] { return ::fdatasync(fd.get()) == 0; });
}

bool InstallJournal::commit(const QString &installDir)
{
    if (installDir.isEmpty())
        return true;
    Journal journal;
    if (!read(path(installDir), {installDir}, &journal))
        return false;
    if (!journal.committed && !journal.records.isEmpty()) {
        // The new bytes and names first, then the records, then the line that makes them final: a power cut
        // at any point leaves either a journal without "commit" whose undo finds every change it names, or a
        // commit whose new files are whole.
        if (!syncAhead(installDir) || !appendLines(path(installDir), kCommitLine + '\n', true)) {
            qDebug() << "Could not make the install journal's commit durable in" << installDir;
            return false;
        }
    }
    finish(journal);
    QFile::remove(path(installDir));
    return true;
}

void InstallJournal::rollBack(const QString &installDir)
{
    if (installDir.isEmpty())
        return;
    Journal journal;
    if (!read(path(installDir), {installDir}, &journal))
        return;
    undoAll(journal);
    QFile::remove(path(installDir));
}

bool InstallJournal::settle(const QString &installDir)
{
    return installDir.isEmpty() || settleJournal(path(installDir), {installDir});
}

bool InstallJournal::settleSession(const QString &sessionDir, const QString &installDir)
{
    return sessionDir.isEmpty() || settleJournal(sessionPath(sessionDir), {installDir, sessionDir});
}
