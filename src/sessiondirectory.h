#pragma once

#include <QString>

class DirectoryLock;

// A new session directory in the system's temporary directory, which other users share. No kill at any instant
// leaves one that nothing would remove: it is made under a hidden, unpredictable name, locked, given its record
// ("update.ini", naming the installation, so that the next run of this installation recognises it), and only
// then renamed to its visible name, which is never taken from anyone (RENAME_NOREPLACE). A hidden one left by a
// killed run is removed by the next run (removeAbandonedHidden).
namespace sessiondirectory {

// The hidden names' prefix, in the temporary directory.
extern const char hiddenPrefix[];

struct Record
{
    int version = 0;
    QString installDir;
    QString type;
};

// Makes base + n for the first free n of 0..999 (base is the temporary directory + "/corvalink_temp_"), or else
// base + six random letters and digits, locked through lock. The directory's absolute path, or empty when none
// could be made.
QString create(const QString &base, const Record &record, DirectoryLock *lock);

// Removes the hidden directories of killed runs in tempDir: this user's own and private, not locked by a live
// run, and holding nothing but their record. Returns how many.
int removeAbandonedHidden(const QString &tempDir);

} // namespace sessiondirectory
