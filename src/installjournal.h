#pragma once

#include "rollback.h"

#include <QList>
#include <QString>
#include <QStringList>

// The installation's changes of one run, kept in the installation itself (a hidden file of this program's,
// path()), so that the next run finds it from the installation alone, after a kill or a power cut, with or
// without the session directory: the same file system as the changes, so one sync covers both. Each change
// is written down before it is made (a record names what may have happened); a last line "commit" says that
// every change is final. The next run then either finishes the commit (removes what was moved aside) or
// undoes what the records say is in effect, newest first; either way the journal goes. Only the GUI thread
// writes it.
//
// Durability: the records of what a step will create are synced before it creates anything; the records of
// the renames and exchanges, with the new files' bytes and names, before the first of them (syncAhead); the
// commit line after everything the update wrote, and only then is anything removed.
//
// Reading a journal trusts it no further than it must: it must be this user's own regular file, not a link;
// records that name a path outside the installation, longer than PATH_MAX or through a link inside it are
// skipped; only names of this program's work-name form are removed, never a directory it did not make; a
// rename is undone only between a name and its own work name beside it, and only when the entry there is the
// recorded one (inode and modification time); a journal larger than kMaxBytes is not read at all.
class InstallJournal
{
public:
    static constexpr qint64 kMaxBytes = 64 * 1024 * 1024;

    // The journal of the installation installDir.
    static QString path(const QString &installDir);
    // Where a run of an earlier version kept it: in its session directory.
    static QString sessionPath(const QString &sessionDir);

    // Appends record before the change it describes is made; not synced. A rename's record is given the
    // inode and modification time of what it moves. False when it could not be written: then the change must
    // not be made.
    static bool record(const QString &installDir, const RollbackData &record);
    // Appends records in one write (none: nothing, not even the journal, is made); with sync they, every
    // record before them and the journal's name are on the disk when this returns true.
    static bool recordAll(const QString &installDir, const QList<RollbackData> &records, bool sync);
    // Makes what was written into the installation durable before it is relied upon: one syncfs() of each
    // file system that holds one of dirs (the installation's among them), then the journal.
    static bool syncAhead(const QString &installDir, const QStringList &dirs = QStringList());
    // The changes are final. First everything they wrote into installDir is made durable (the file system is
    // synced) and so are the records; then "commit" is written and synced; only then are the old files that
    // were exchanged out and the paths moved aside for deletion removed, and the journal with them. False,
    // removing nothing, when the commit line could not be made durable: the caller must roll back.
    static bool commit(const QString &installDir);
    // Undoes whatever of the recorded changes is in effect, newest first, then removes the journal.
    static void rollBack(const QString &installDir);
    // Settles a journal that a killed run left: a committed one is finished, any other rolled back. True when
    // there is nothing left to settle (also without a journal); false when the journal was refused (too
    // large, unreadable, not this user's own file): then it stays, and so does everything it names.
    static bool settle(const QString &installDir);
    // The same for a journal that a run of an earlier version left in its session directory sessionDir; its
    // records may also name paths in that directory.
    static bool settleSession(const QString &sessionDir, const QString &installDir);
};
