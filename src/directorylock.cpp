#include "directorylock.h"

#include "filedescriptor.h"
#include "lockholders.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <vector>

const char DirectoryLock::lockFileName[] = ".corvalink_update.lock";

namespace {

// How long a lock is still waited for while all its holders are ending processes of this user.
const int kEndingHolderWaitMs = 5000;
const int kRetryMs = 20;

struct HeldLock
{
    int fd = -1;
    int users = 0;
};

// The locks this process holds, by identity of the locked entry. flock() would refuse a second descriptor of
// the same process on the same file, so every holder shares the first one.
QMutex heldMutex;
QHash<quint64, HeldLock> &heldLocks()
{
    static QHash<quint64, HeldLock> locks;
    return locks;
}

quint64 keyOf(const struct stat &st)
{
    // A key that is never 0 for a real entry.
    return (quint64(st.st_dev) << 40) ^ quint64(st.st_ino) ^ (quint64(1) << 63);
}

int openDirectory(const QString &dir)
{
    return ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

QString errnoText(const char *what)
{
    return QString("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

// Whether uid is a member of group gid, by its primary group or the group's member list.
bool isGroupMember(uid_t uid, gid_t gid)
{
    std::vector<char> buffer(16384);
    struct passwd pw;
    struct passwd *user = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &user) != 0 || !user)
        return false;
    if (user->pw_gid == gid)
        return true;
    const QByteArray name(user->pw_name);
    std::vector<char> groupBuffer(65536);
    struct group gr;
    struct group *group = nullptr;
    if (::getgrgid_r(gid, &gr, groupBuffer.data(), groupBuffer.size(), &group) != 0 || !group)
        return false;
    for (char **member = group->gr_mem; member && *member; ++member) {
        if (name == *member)
            return true;
    }
    return false;
}

// Whether an existing lock file (st) in the directory (dirSt) is the updater's own; why not, otherwise.
bool isOwnLockFile(const struct stat &st, const struct stat &dirSt, bool groupShared, QString *why)
{
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        *why = "the lock file is not a plain file with one name";
        return false;
    }
    if ((st.st_mode & S_IRWXO) != 0) {
        *why = "the lock file is open to other users";
        return false;
    }
    if (st.st_uid == ::geteuid())
        return true;
    if (groupShared && st.st_gid == dirSt.st_gid && isGroupMember(st.st_uid, dirSt.st_gid))
        return true;
    *why = groupShared ? "the lock file belongs to no member of the installation's group"
                       : "the lock file belongs to another user";
    return false;
}

// Opens (creating when missing) the lock file in the directory dirFd; -1 with the reason otherwise.
int openLockFile(int dirFd, QString *why)
{
    struct stat dirSt;
    if (::fstat(dirFd, &dirSt) != 0) {
        *why = errnoText("the installation directory cannot be read");
        return -1;
    }
    const bool groupShared = (dirSt.st_mode & S_IWGRP) != 0;
    const mode_t mode = groupShared ? 0660 : 0600;
    for (int attempt = 0; attempt < 3; ++attempt) {
        FileDescriptor created(
            ::openat(dirFd, DirectoryLock::lockFileName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (created.isValid()) {
            // The umask may have taken the group's bits, and without a set-group-ID directory the file has the
            // creator's group: the group's members need both to open it.
            if (groupShared && (::fchown(created.get(), uid_t(-1), dirSt.st_gid) != 0 ||
                                ::fchmod(created.get(), mode) != 0))
                qDebug() << "Lock file not made the group's:" << std::strerror(errno);
            return created.release();
        }
        if (errno != EEXIST) {
            *why = errnoText("the lock file cannot be created");
            return -1;
        }
        // Not blocking on whatever someone may have put there, and never through a link.
        FileDescriptor existing(
            ::openat(dirFd, DirectoryLock::lockFileName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!existing.isValid() && errno == ENOENT)
            continue; // removed in between: make it again
        if (!existing.isValid()) {
            *why = errnoText("the lock file cannot be opened");
            return -1;
        }
        struct stat st;
        if (::fstat(existing.get(), &st) != 0) {
            *why = errnoText("the lock file cannot be read");
            return -1;
        }
        if (!isOwnLockFile(st, dirSt, groupShared, why))
            return -1;
        if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode)
            ::fchmod(existing.get(), mode);
        return existing.release();
    }
    *why = "the lock file keeps disappearing";
    return -1;
}

} // namespace

DirectoryLock::~DirectoryLock()
{
    release();
}

bool DirectoryLock::tryLock(const QString &dir, int waitMs)
{
    release();
    m_busy = false;
    m_failure.clear();
    const int fd = openDirectory(dir);
    if (fd < 0) {
        m_failure = errnoText("the directory cannot be opened");
        return false;
    }
    return lockOpened(fd, dir, waitMs);
}

bool DirectoryLock::tryLockInstallation(const QString &dir, int waitMs)
{
    release();
    m_busy = false;
    m_failure.clear();
    const FileDescriptor dirFd(openDirectory(dir));
    if (!dirFd.isValid()) {
        m_failure = errnoText("the installation directory cannot be opened");
        return false;
    }
    const int fd = openLockFile(dirFd.get(), &m_failure);
    if (fd < 0)
        return false;
    return lockOpened(fd, dir + "/" + lockFileName, waitMs);
}

bool DirectoryLock::lockOpened(int opened, const QString &path, int waitMs)
{
    FileDescriptor fd(opened);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        m_failure = errnoText("cannot be read");
        return false;
    }
    const quint64 key = keyOf(st);
    {
        QMutexLocker locker(&heldMutex);
        auto it = heldLocks().find(key);
        if (it != heldLocks().end()) {
            ++it->users;
            m_key = key;
            m_device = st.st_dev;
            m_inode = st.st_ino;
            m_path = path;
            return true;
        }
    }
    QElapsedTimer clock;
    clock.start();
    bool toldEnding = false;
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            m_failure = errnoText("cannot be locked");
            return false;
        }
        m_busy = true;
        const qint64 waited = clock.elapsed();
        if (waited >= waitMs) {
            // A run killed a moment ago still holds it while its last threads exit: that is worth a short wait,
            // a live run is not.
            if (waited >= qint64(waitMs) + kEndingHolderWaitMs)
                return false;
            if (!lockholders::allEnding(st.st_dev, st.st_ino)) {
                // The holder may have let go between the attempt above and the look at the holders, which then
                // lists none: one more attempt tells that apart from a holder that lives on.
                if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
                    break;
                return false;
            }
            if (!toldEnding)
                qDebug() << "Lock of" << path << "held by an ending process, waiting for it";
            toldEnding = true;
        }
        QThread::msleep(kRetryMs);
    }
    m_busy = false;
    QMutexLocker locker(&heldMutex);
    HeldLock &held = heldLocks()[key];
    if (held.users == 0)
        held.fd = fd.release();
    ++held.users;
    m_key = key;
    m_device = st.st_dev;
    m_inode = st.st_ino;
    m_path = path;
    return true;
}

void DirectoryLock::release()
{
    if (m_key == 0)
        return;
    QMutexLocker locker(&heldMutex);
    auto it = heldLocks().find(m_key);
    if (it != heldLocks().end() && --it->users <= 0) {
        FileDescriptor closing(it->fd); // closing the descriptor drops the lock
        heldLocks().erase(it);
    }
    m_key = 0;
    m_device = 0;
    m_inode = 0;
    m_path.clear();
}

bool DirectoryLock::locks(dev_t device, ino_t inode) const
{
    return m_key != 0 && m_device == device && m_inode == inode;
}

bool DirectoryLock::heldElsewhere(const QString &dir)
{
    FileDescriptor fd(openDirectory(dir));
    struct stat st;
    if (!fd.isValid() || ::fstat(fd.get(), &st) != 0)
        return false;
    {
        QMutexLocker locker(&heldMutex);
        if (heldLocks().contains(keyOf(st)))
            return false;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        ::flock(fd.get(), LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}
