/*
 * Deletes a list of installation entries as one step that can still be undone. The list task
 * builds one entry task per listed path, all sharing one plan, so each entry task only checks its
 * path and plans a move to a hidden name beside it. Once every entry finishes, the list journals
 * the whole plan, makes the moves and commits the journal. Only that commit drops the undo
 * records; any failure rolls the moves and the journal back.
 */
#include "filedeletelisttaskspecification.h"

#include "configuration.h"
#include "fileentry.h"
#include "fileinstall.h"
#include "filelogger.h"
#include "installjournal.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(QList<DeleteEntry> *deletions, Configuration *config,
                                                                 QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_deletions(deletions)
    , m_config(config)
{
}

void FileDeleteListTaskSpecification::execute()
{
    emit message(tr("Starting deleting files"));
    buildTasks();
}

void FileDeleteListTaskSpecification::buildTasks()
{
    // The tasks are built from a copy of the list; an empty list adds no task, so 1.0 / count is
    // never computed for zero.
    const QList<DeleteEntry> entries = *m_deletions;
    const int count = entries.size();
    m_planned.clear();
    for (const DeleteEntry &entry : entries) {
        // Each entry shares m_planned, so it only plans its move and journals nothing itself; each
        // gets an equal weight, 0.25 of this task for four entries.
        addTask(new FileDeleteListEntryTaskSpecification(m_config->m_installDir, entry.path, entry.recursive,
                                                         m_config->m_installDir, &m_planned, this, 1.0 / count));
    }
    setState(TASK_RUNNING);
    startTasks();
}

void FileDeleteListTaskSpecification::subtasksDone()
{
    // The && keeps any move from being made when an entry task failed.
    const bool succeeded = computeState() == TASK_FINISHED && moveAsidePlanned();
    // Both steps succeeded: from here on there is no way back, and the old files go. A commit that cannot be
    // made durable removes nothing, and everything goes back.
    const bool committed = succeeded && InstallJournal::commit(m_config->m_installDir);
    // A durable commit makes the moves final: the undo records here and in m_transaction, when
    // set, are dropped, so nothing later puts the entries back.
    if (committed) {
        m_rollbackList.clearRecords();
        if (m_transaction)
            m_transaction->clearRecords();
    } else {
        if (succeeded) {
            qDebug() << "Could not commit the file updates";
            emit message(tr("Could not commit the file updates"));
        }
        qDebug() << "rolling back file updates";
        emit message(tr("rolling back file updates"));
        m_rollbackList.rollbackAll(this);
        if (m_transaction)
            m_transaction->rollbackAll(this);
        InstallJournal::rollBack(m_config->m_installDir);
    }
    // Every entry finished but a planned move or its journal failed: canceled, after the rollback
    // above. Failed entries go to the base class's handling.
    if (computeState() == TASK_FINISHED && !succeeded) {
        setCanceled();
        return;
    }
    if (succeeded && !committed) {
        setError();
        return;
    }
    ComposedTaskSpecification::subtasksDone();
}

// Journals the whole plan, then renames each planned path (record.second) to its hidden name
// (record.first), the same order as doOp's own rename.
bool FileDeleteListTaskSpecification::moveAsidePlanned()
{
    // All the moves' records reach the disk before the first move: a power cut leaves no path moved aside
    // that the journal does not know of.
    if (!m_planned.isEmpty() && !InstallJournal::recordAll(m_config->m_installDir, m_planned, true)) {
        qDebug() << "Could not write the install journal ahead of the deletions";
        emit message(tr("Could not delete '%1'").arg(m_planned.first().second));
        return false;
    }
    // A failed rename stops here; the moves already made sit in m_rollbackList, which subtasksDone
    // rolls back.
    for (const RollbackData &record : qAsConst(m_planned)) {
        if (!FileInstall::renameNoReplace(record.second, record.first)) {
            qDebug() << "Could not delete" << record.second;
            emit message(tr("Could not delete '%1'").arg(record.second));
            return false;
        }
        m_rollbackList.addRecord(record);
    }
    m_planned.clearRecords();
    return true;
}

void FileDeleteListTaskSpecification::reset()
{
    clearTasks();
    m_planned.clearRecords();
    m_rollbackList.rollbackAll(this);
    ComposedTaskSpecification::reset();
}

// Whether the entry exists is taken when the task is built, before any entry of the list has
// planned a move.
FileDeleteListEntryTaskSpecification::FileDeleteListEntryTaskSpecification(
    const QString &installDir, const QString &relativePath, bool recursive, const QString &journalDir,
    RollbackDataList *records, QObject *parent, qreal weight)
    : FileDeleteTaskSpecification(QFileInfo(QDir(installDir), relativePath).filePath(), recursive, parent, weight)
    , m_installDir(installDir)
    , m_relativePath(relativePath)
    , m_journalDir(journalDir)
    , m_records(records)
    , m_existedAtStart(entryExists(QFileInfo(path())))
{
}

bool FileDeleteListEntryTaskSpecification::doOp()
{
    if (FileInstall::leadsThroughLink(m_installDir, m_relativePath)) {
        qDebug() << "Refusing to delete through a link" << path();
        return refuse();
    }
    // Present when the task was built and gone now, or inside what an earlier entry plans to move:
    // done. A path missing from the start is refused below.
    if (m_existedAtStart && (!entryExists(QFileInfo(path())) || isStaged(QDir::cleanPath(path())))) {
        qDebug() << "Already deleted" << path();
        return true;
    }
    // Without the clean-up a trailing "/" would make a link to a directory look like the directory.
    const QString cleaned = QDir::cleanPath(path());
    const QFileInfo info(cleaned);
    if (!entryExists(info))
        return refuse();
    // A link to a directory does not count as a directory here: the link itself is staged.
    const bool isDir = info.isDir() && !info.isSymLink();
    if (isDir && !recursive() &&
        !QDir(cleaned).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        return refuse();

    // Staged: moved to a hidden name beside itself, and removed only when the whole update commits. An
    // empty directory takes along the parents it would leave empty, up to the installation directory (not
    // included), so they are staged as one tree.
    const QString staged = isDir && !recursive() ? outermostEmptied(cleaned) : cleaned;
    const QString aside = FileInstall::temporaryPathBeside(staged, QStringLiteral(".old-"));
    const RollbackData record = RollbackData::movedAside(staged, aside);
    // Without a shared plan the entry journals its move durably and makes it at once; the rename
    // is tried only once the record is written.
    if (m_records) {
        // Moved by the list once every deletion is planned.
        m_records->addRecord(record);
    } else if (!InstallJournal::recordAll(m_journalDir, {record}, true) ||
               !FileInstall::renameNoReplace(staged, aside)) {
        return refuse();
    }
    if (isDir && recursive()) {
        qDebug() << "Recursively deleted directory" << path() << "true";
        emit message(tr("Recursively deleted directory '%1'").arg(path()));
    } else if (isDir) {
        qDebug() << "Deleted directory" << path() << "true";
        emit message(tr("Deleted directory '%1'").arg(path()));
    } else {
        qCDebug(lcFiles) << "Deleted file" << path() << "true";
        emit message(tr("Deleted file '%1'").arg(path()));
    }
    return true;
}

// Walks up from dir while each parent holds nothing but the current path and paths the list plans
// to move, stopping below the installation directory, outside it, or at a linked parent. With /i
// installed and /i/a holding only b, which holds only the empty c, deleting c stages /i/a.
QString FileDeleteListEntryTaskSpecification::outermostEmptied(const QString &dir) const
{
    const QString top = QDir::cleanPath(m_installDir);
    QStringList staged; // what earlier deletions of the list move aside does not count
    if (m_records) {
        for (const RollbackData &record : qAsConst(*m_records))
            staged << record.first << record.second;
    }
    QString current = dir;
    for (;;) {
        const QString parent = QFileInfo(current).path();
        if (parent == top || !parent.startsWith(top + "/") || QFileInfo(parent).isSymLink())
            return current;
        const QFileInfoList entries =
            QDir(parent).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries) {
            const QString path = entry.filePath();
            if (path != current && !staged.contains(path))
                return current;
        }
        current = parent;
    }
}

// True when path is one the list plans to move, or lies inside one; the added "/" keeps /i/ab from
// counting as inside /i/a.
bool FileDeleteListEntryTaskSpecification::isStaged(const QString &path) const
{
    if (!m_records)
        return false;
    for (const RollbackData &record : qAsConst(*m_records)) {
        if (path == record.second || path.startsWith(record.second + "/"))
            return true;
    }
    return false;
}

bool FileDeleteListEntryTaskSpecification::refuse()
{
    qDebug() << "Could not delete" << path();
    emit message(tr("Could not delete '%1'").arg(path()));
    return false;
}
