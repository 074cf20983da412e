/*
 * Creates a session directory in the shared temporary directory and sweeps away the unfinished
 * ones of killed runs. create() makes a hidden directory with mkdtemp, locks it, has nameIt()
 * write its record and rename it with no-replace to the first free visible name, and so keeps the
 * order lock, record, rename. A run killed before the rename leaves only a hidden directory
 * holding its record, which removeAbandonedHidden() deletes once no live run holds its lock.
 */
#include "sessiondirectory.h"

#include "directorylock.h"
#include "fileentry.h"
#include "fileinstall.h"
#include "inisettings.h"
#include "testpause.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace sessiondirectory {

const char hiddenPrefix[] = ".corvalink_temp_new_";

namespace {

constexpr int kMaxNumber = 999;
constexpr int kRandomTries = 100;
const char kRecordName[] = "update.ini";

// The record's "dir" is the visible name the directory will have after the rename, not its hidden
// one; false when the settings could not be synced to disk.
bool writeRecord(const QString &dir, const QString &finalName, const Record &record)
{
    IniSettings settings(dir + "/" + kRecordName);
    settings.beginGroup("current");
    settings.setValue("version", record.version);
    settings.setValue("dir", finalName);
    settings.setValue("cv5dir", record.installDir);
    settings.setValue("type", record.type);
    settings.endGroup();
    settings.sync();
    return settings.status() == QSettings::NoError;
}

QString randomSuffix()
{
    // bounded(sizeof(kChars) - 1) leaves out the terminating NUL, so each of the six characters is
    // one of the 62 letters and digits.
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString suffix;
    for (int i = 0; i < 6; ++i)
        suffix += QLatin1Char(kChars[QRandomGenerator::system()->bounded(int(sizeof(kChars) - 1))]);
    return suffix;
}

// Empties and removes a hidden directory that holds only its record (and what writing it may leave).
bool removeRecordOnly(const QString &dir)
{
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        // Hidden and system entries are listed too, so nothing escapes this check; a symlink, a
        // non-file or any name not starting with "update.ini" keeps the directory.
        if (entry.isSymLink() || !entry.isFile() || !entry.fileName().startsWith(kRecordName))
            return false;
    }
    for (const QFileInfo &entry : entries)
        QFile::remove(entry.absoluteFilePath());
    // rmdir fails, and the directory stays, when anything else appeared after the listing.
    return QDir().rmdir(dir);
}

// The hidden directory made, locked and with its record renamed to its visible name; empty when it failed.
QString nameIt(const QString &hidden, const QString &base, const Record &record)
{
    bool paused = false;
    // Up to 1100 candidates: base0 to base999 in order, then 100 random suffixes.
    for (int n = 0; n <= kMaxNumber + kRandomTries; ++n) {
        const QString candidate = base + (n <= kMaxNumber ? QString::number(n) : randomSuffix());
        struct stat st;
        // lstat, so a dangling symlink at the candidate also counts as taken.
        if (::lstat(QFile::encodeName(candidate).constData(), &st) == 0)
            continue;
        // Written again for each candidate, because the record names the candidate it is about to
        // take.
        if (!writeRecord(hidden, candidate, record)) {
            qDebug() << "Could not write the record of the new session" << hidden;
            return QString();
        }
        if (!paused)
            pauseForTestAt("session-recorded");
        paused = true;
        // Never replaces: EEXIST or ENOTEMPTY means someone took the name after the lstat, so the
        // next candidate is tried; any other errno gives up.
        if (FileInstall::renameNoReplace(hidden, candidate))
            return candidate;
        if (errno != EEXIST && errno != ENOTEMPTY) {
            qDebug() << "Could not name the new session" << candidate << std::strerror(errno);
            return QString();
        }
    }
    return QString();
}

} // namespace

QString create(const QString &base, const Record &record, DirectoryLock *lock)
{
    const QString tempDir = QFileInfo(base).path();
    // Another run's sweep may take a hidden directory between its birth and its lock: then once more.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // mkdtemp fills in the six X's in place, so pattern then holds the hidden directory's
        // path.
        QByteArray pattern = QFile::encodeName(tempDir + "/" + hiddenPrefix) + "XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            qDebug() << "Could not make a new session directory in" << tempDir << std::strerror(errno);
            return QString();
        }
        const QString hidden = QFile::decodeName(pattern);
        pauseForTestAt("session-born");
        if (!lock->tryLock(hidden)) {
            qDebug() << "New session directory gone before it was locked" << hidden;
            continue;
        }
        // On success the lock stays held for the caller.
        const QString made = nameIt(hidden, base, record);
        if (!made.isEmpty()) {
            pauseForTestAt("session-named");
            return made;
        }
        // Only a directory holding nothing but its record goes, and the lock is let go; a failed
        // naming is not retried.
        removeRecordOnly(hidden);
        lock->release();
        return QString();
    }
    return QString();
}

int removeAbandonedHidden(const QString &tempDir)
{
    const QDir temp(tempDir);
    const QStringList names =
        temp.entryList({QString(hiddenPrefix) + "*"}, QDir::Dirs | QDir::Hidden | QDir::NoSymLinks);
    int removed = 0;
    for (const QString &name : names) {
        const QString dir = temp.filePath(name);
        // NoSymLinks already left links out; a directory isPrivateDirectory refuses is never
        // touched.
        if (!isPrivateDirectory(dir))
            continue;
        DirectoryLock lock;
        if (!lock.tryLock(dir))
            continue; // a live run is making it
        // Counted only when removal succeeded; a directory holding anything besides its record
        // stays.
        if (removeRecordOnly(dir)) {
            qDebug() << "Removed the unfinished session directory of an earlier run" << dir;
            ++removed;
        }
    }
    return removed;
}

} // namespace sessiondirectory
