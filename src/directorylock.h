#pragma once

#include <QString>

#include <sys/types.h>

// An exclusive lock of one run, held from a successful tryLock() until the object goes (or the process ends,
// also by kill -9: the kernel drops the lock with the descriptor). Locks of one process on one thing are shared:
// a second lock of the same process succeeds at once and only the last release unlocks, so the run's parts
// (start-up, engine) can each hold what they need. Other processes are shut out. The descriptor is closed on
// exec: processes the updater starts do not inherit the lock.
//
// A lock is only as private as what it is taken on: flock() needs no more than a descriptor, which anyone who
// may read a file or directory can open. So a session directory (this user's own, mode 0700) is locked itself,
// while an installation, which others may read, is locked through its lock file (lockFileName), a file of this
// user's that only this user (or, in a group-shared installation, the group) can open.
class DirectoryLock
{
public:
    DirectoryLock() = default;
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock &) = delete;
    DirectoryLock &operator=(const DirectoryLock &) = delete;

    // The installation's lock file, hidden in the installation directory and kept there for good.
    static const char lockFileName[];

    // Locks dir itself, a real directory (a symbolic link is refused), retrying every 20 ms for up to waitMs
    // while another process holds it, and for a few seconds more while every holder is one of this user's
    // processes that is ending. Releases a lock this object held before. False when dir cannot be opened or
    // the lock was not had in time.
    bool tryLock(const QString &dir, int waitMs = 0);
    // The same through dir's lock file, created when missing: mode 0600, or 0660 and the directory's group
    // when group members may write dir (a group-shared installation). An existing one counts only when it is
    // a regular file, not a link, with one name, not open to others, and owned by this user (group-shared: by a
    // member of the directory's group, with that group).
    bool tryLockInstallation(const QString &dir, int waitMs = 0);
    void release();
    bool isLocked() const { return m_key != 0; }
    // After a failed try: whether another process held the lock (rather than it not being had at all).
    bool wasBusy() const { return m_busy; }
    // After a failed try that was not busy: why, for the log and the user.
    QString failure() const { return m_failure; }
    QString path() const { return m_path; }
    // Whether what is locked is the entry (device, inode), for example a directory stat()ed before.
    bool locks(dev_t device, ino_t inode) const;

    // Whether another process holds dir's own lock now (false when this process holds it, or dir cannot be
    // opened).
    static bool heldElsewhere(const QString &dir);

private:
    bool lockOpened(int fd, const QString &path, int waitMs);

    QString m_path;
    quint64 m_key = 0; // identity of the locked entry; 0 when nothing is held
    dev_t m_device = 0;
    ino_t m_inode = 0;
    bool m_busy = false;
    QString m_failure;
};
