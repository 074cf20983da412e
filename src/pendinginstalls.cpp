#include "pendinginstalls.h"

#include "fileinstall.h"
#include "installjournal.h"

#include <QDebug>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <cerrno>

namespace {

// What puts entry in place: an exchange with the installed file, or a rename where there is none.
RollbackData changeOf(const PendingInstalls::Entry &entry)
{
    if (FileInstall::entryExists(entry.target))
        return RollbackData::exchanged(entry.target, entry.newFile, entry.inode);
    RollbackData rename(FILE_RENAME, entry.newFile, entry.target);
    rename.inode = entry.inode;
    return rename;
}

bool make(const RollbackData &change)
{
    // Records name the rename's destination first and its source second.
    if (change.op == FILE_EXCHANGE)
        return FileInstall::exchange(change.first, change.second);
    return FileInstall::renameNoReplace(change.second, change.first);
}

// Without an exchange: the old file moves aside to a work name, then the new one is renamed into place; both
// records are on the disk before either happens.
bool moveAsideAndRename(const QString &installDir, const PendingInstalls::Entry &entry, RollbackDataList *done)
{
    qDebug() << "The file system cannot exchange" << entry.newFile << "and" << entry.target
             << "- moving the old file aside first";
    const QString aside = FileInstall::temporaryPathBeside(entry.target, QStringLiteral(".old-"));
    const RollbackData movedAside = RollbackData::movedAside(entry.target, aside);
    RollbackData rename(FILE_RENAME, entry.newFile, entry.target);
    rename.inode = entry.inode;
    if (!InstallJournal::recordAll(installDir, {movedAside, rename}, true) || !make(movedAside))
        return false;
    done->addRecord(movedAside);
    if (!make(rename))
        return false;
    done->addRecord(rename);
    return true;
}

} // namespace

void PendingInstalls::add(const QString &newFile, const QString &target, quint64 inode)
{
    m_entries.append({newFile, target, inode});
}

bool PendingInstalls::putInPlace(const QString &installDir, RollbackDataList *done, Entry *failed)
{
    if (m_entries.isEmpty())
        return true;
    QList<RollbackData> changes;
    QStringList dirs;
    QSet<QString> seen;
    for (const Entry &entry : qAsConst(m_entries)) {
        changes.append(changeOf(entry));
        const QString dir = QFileInfo(entry.target).path();
        if (!seen.contains(dir)) {
            seen.insert(dir);
            dirs.append(dir);
        }
    }
    // Written ahead, then the new bytes, their names and the new directories with the records: from here on
    // a power cut leaves every installed name with its old or its new bytes and a journal that knows which.
    if (!InstallJournal::recordAll(installDir, changes, false) || !InstallJournal::syncAhead(installDir, dirs)) {
        *failed = m_entries.first();
        return false;
    }
    for (int i = 0; i < m_entries.size(); ++i) {
        const RollbackData &change = changes[i];
        if (make(change)) {
            done->addRecord(change);
            continue;
        }
        const bool cannotExchange = change.op == FILE_EXCHANGE && (errno == EINVAL || errno == ENOSYS);
        if (!cannotExchange || !moveAsideAndRename(installDir, m_entries[i], done)) {
            *failed = m_entries[i];
            return false;
        }
    }
    return true;
}
