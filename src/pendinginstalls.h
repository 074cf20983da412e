#pragma once

#include "rollback.h"

#include <QList>
#include <QString>
#include <QtGlobal>

// The new files of a replacement, each written and checked under its hidden name beside the file it replaces,
// waiting to be put in place together. Holding them back until all are ready lets one sync make every new
// file and every record of the changes durable before the first installed name changes, instead of one sync
// per file.
class PendingInstalls
{
public:
    struct Entry
    {
        QString newFile; // the hidden name that holds the new bytes, with their final mode and owner
        QString target; // the installed name
        quint64 inode; // of the new bytes
    };

    void add(const QString &newFile, const QString &target, quint64 inode);
    bool isEmpty() const { return m_entries.isEmpty(); }
    const QList<Entry> &entries() const { return m_entries; }
    void clear() { m_entries.clear(); }

    // Puts every new file in place, in the order added: the records of all changes are written to the journal
    // of installDir, the file systems of the installation and of the targets' directories are synced and so
    // is the journal, then each new file is exchanged with the installed one (renamed into place where there
    // was none). Where the file system cannot exchange, the old file is moved aside first, after its own
    // records are synced. Each change made is appended to done. False at the first that fails, *failed then
    // the entry: the changes made so far stay in done for the caller to undo.
    bool putInPlace(const QString &installDir, RollbackDataList *done, Entry *failed);

private:
    QList<Entry> m_entries;
};
