#include "writebackhold.h"

#include <QByteArray>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kDir[] = "/run/corvalink-writeback-hold";
const char kLock[] = "/run/corvalink-writeback-hold/lock"; // held while the values change hands
const char kHolders[] = "/run/corvalink-writeback-hold/holders"; // each holder keeps a shared lock on it
const char kSaved[] = "/run/corvalink-writeback-hold/saved"; // "<writeback> <expire>\n": the values to restore
const char kWriteback[] = "/proc/sys/vm/dirty_writeback_centisecs";
const char kExpire[] = "/proc/sys/vm/dirty_expire_centisecs";

// The holder's open files; -1 when not holding. Plain ints: the signal handler reads them.
volatile sig_atomic_t g_lockFd = -1;
volatile sig_atomic_t g_holdersFd = -1;
struct sigaction g_previous[3];
const int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// Only calls that are safe in a signal handler from here on to restoreIfLast().
bool writeValue(const char *path, const char *value, size_t size)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, value, size) == ssize_t(size);
    return ::close(fd) == 0 && ok;
}

// Writes back the saved values and forgets them when no other process holds the flusher. Runs under kLock.
void restoreIfLast(int holdersFd)
{
    ::flock(holdersFd, LOCK_UN);
    if (::flock(holdersFd, LOCK_EX | LOCK_NB) != 0)
        return; // another holder goes on
    const int fd = ::open(kSaved, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        char text[64] = {};
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        char *space = n > 0 ? static_cast<char *>(std::memchr(text, ' ', size_t(n))) : nullptr;
        char *end = n > 0 ? static_cast<char *>(std::memchr(text, '\n', size_t(n))) : nullptr;
        if (space && end && space < end && writeValue(kWriteback, text, size_t(space - text)) &&
            writeValue(kExpire, space + 1, size_t(end - space - 1)))
            ::unlink(kSaved);
    }
    ::flock(holdersFd, LOCK_UN);
}

void onSignal(int signal)
{
    const int lockFd = g_lockFd;
    const int holdersFd = g_holdersFd;
    if (lockFd >= 0 && holdersFd >= 0) {
        ::flock(lockFd, LOCK_EX);
        restoreIfLast(holdersFd);
        ::flock(lockFd, LOCK_UN);
    }
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    ::raise(signal);
}

QByteArray readValue(const char *path)
{
    char text[32] = {};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0)
        ::close(fd);
    return n > 0 ? QByteArray(text, int(n)).trimmed() : QByteArray();
}

// Opens a file of kDir, which must be root's own and no link.
int openOwn(const char *path)
{
    return ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

} // namespace

bool WritebackHold::hold(QString *error)
{
    if (g_lockFd >= 0)
        return true;
    struct stat st = {};
    if ((::mkdir(kDir, 0700) != 0 && errno != EEXIST) || ::lstat(kDir, &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != 0 || (st.st_mode & 077) != 0) {
        *error = QString("%1 is not a private directory of root's").arg(kDir);
        return false;
    }
    const int lockFd = openOwn(kLock);
    const int holdersFd = openOwn(kHolders);
    if (lockFd < 0 || holdersFd < 0 || ::flock(lockFd, LOCK_EX) != 0) {
        *error = QString("cannot lock %1: %2").arg(kLock, std::strerror(errno));
        ::close(lockFd);
        ::close(holdersFd);
        return false;
    }
    bool ok = true;
    // The first holder saves the values; a file left by one that was killed keeps the values from before it.
    if (::access(kSaved, F_OK) != 0) {
        const QByteArray saved = readValue(kWriteback) + ' ' + readValue(kExpire) + '\n';
        const int fd = ::open(kSaved, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        ok = saved.size() > 3 && fd >= 0 && ::write(fd, saved.constData(), size_t(saved.size())) == saved.size();
        if (fd >= 0)
            ::close(fd);
    }
    // dirty_expire_centisecs is at most INT_MAX / 100 (a day is far more than any run).
    ok = ok && writeValue(kWriteback, "0", 1) && writeValue(kExpire, "8640000", 7) &&
        ::flock(holdersFd, LOCK_SH) == 0;
    if (!ok) {
        *error = QString("cannot hold the write-back: %1").arg(std::strerror(errno));
        restoreIfLast(holdersFd);
        ::flock(lockFd, LOCK_UN);
        ::close(lockFd);
        ::close(holdersFd);
        return false;
    }
    g_holdersFd = holdersFd;
    g_lockFd = lockFd;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &action, &g_previous[i]);
    ::flock(lockFd, LOCK_UN);
    return true;
}

void WritebackHold::release()
{
    const int lockFd = g_lockFd;
    const int holdersFd = g_holdersFd;
    if (lockFd < 0)
        return;
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    ::flock(lockFd, LOCK_EX);
    restoreIfLast(holdersFd);
    g_lockFd = -1;
    g_holdersFd = -1;
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    ::close(holdersFd);
}
