/* A measuring tool, not part of the updater: an LD_PRELOAD library that gives a process's stream sockets a
 * user-space read buffer, so that a benchmark can show what a client that reads its answers' header lines one
 * byte per read() would cost if those reads were served from memory (see download_list.sh, READAHEAD=1).
 *
 * For a connected stream socket (fstat S_ISSOCK and SO_TYPE SOCK_STREAM, cached per fd), a read() or recv() of
 * fewer than kSmallRead bytes with nothing buffered makes one recv() of up to kFillSize bytes, with the flags the
 * caller gave (a blocking socket still blocks, MSG_DONTWAIT and a non-blocking socket still give EAGAIN), and keeps
 * what the caller did not ask for. Later reads take the buffered bytes first; a larger read then asks the kernel
 * for the rest without waiting. What a caller uses to learn what is readable sees the buffered bytes too:
 * ioctl(FIONREAD) adds them, and poll(), ppoll() and select() report an fd with buffered bytes as readable
 * (asking the kernel about the other fds without waiting). close(), dup2() and dup3() onto an fd drop its
 * buffer; socket() and accept() forget what was known about the fd number they return.
 *
 * Limits, acceptable for a benchmark: fds from kMaxFds up are left alone; an fd closed without close()
 * (close_range, libc-internal closes) keeps its entry until the number comes back from socket()/accept();
 * a dup of a socket does not share its buffer; recv() flags other than MSG_DONTWAIT, MSG_NOSIGNAL and MSG_PEEK
 * go to the kernel untouched while nothing is buffered, and are ignored while something is; a read that blocks
 * holds its fd's lock, so a close() of that fd on another thread waits until the read returns. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kMaxFds = 16384, kSmallRead = 4096, kFillSize = 64 * 1024 };
enum Kind { kUnknown = 0, kStream, kOther };

/* One per fd number. The lock is held by a read for its whole length, so reads of one stream take turns, as
 * they must for the bytes to stay in order; kind and len are also read without it, by the readiness checks. */
struct Slot {
    pthread_mutex_t lock;
    atomic_uchar kind;
    atomic_size_t len;   /* the buffered bytes are data[off, off + len) */
    size_t off;
    unsigned char *data; /* kFillSize bytes, allocated by the fd's first fill */
};

static struct Slot slots[kMaxFds];
static atomic_int buffered; /* fds with buffered bytes: lets poll() and select() skip the scan when none */

static ssize_t (*realRead)(int, void *, size_t);
static ssize_t (*realRecv)(int, void *, size_t, int);
static int (*realIoctl)(int, unsigned long, void *);
static int (*realPoll)(struct pollfd *, nfds_t, int);
static int (*realPpoll)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
static int (*realSelect)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
static int (*realClose)(int);
static int (*realDup2)(int, int);
static int (*realDup3)(int, int, int);
static int (*realSocket)(int, int, int);
static int (*realAccept)(int, struct sockaddr *, socklen_t *);
static int (*realAccept4)(int, struct sockaddr *, socklen_t *, int);
static pthread_once_t resolved = PTHREAD_ONCE_INIT;

static void resolve(void)
{
    for (int fd = 0; fd < kMaxFds; ++fd)
        pthread_mutex_init(&slots[fd].lock, NULL);
    realRead = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    realRecv = (ssize_t(*)(int, void *, size_t, int))dlsym(RTLD_NEXT, "recv");
    realIoctl = (int (*)(int, unsigned long, void *))dlsym(RTLD_NEXT, "ioctl");
    realPoll = (int (*)(struct pollfd *, nfds_t, int))dlsym(RTLD_NEXT, "poll");
    realPpoll = (int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *))dlsym(RTLD_NEXT, "ppoll");
    realSelect = (int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *))dlsym(RTLD_NEXT, "select");
    realClose = (int (*)(int))dlsym(RTLD_NEXT, "close");
    realDup2 = (int (*)(int, int))dlsym(RTLD_NEXT, "dup2");
    realDup3 = (int (*)(int, int, int))dlsym(RTLD_NEXT, "dup3");
    realSocket = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    realAccept = (int (*)(int, struct sockaddr *, socklen_t *))dlsym(RTLD_NEXT, "accept");
    realAccept4 = (int (*)(int, struct sockaddr *, socklen_t *, int))dlsym(RTLD_NEXT, "accept4");
}

static void init(void)
{
    pthread_once(&resolved, resolve);
}

/* Whether fd is a stream socket; the answer is kept until the fd is closed. errno is left as it was. */
static int isStream(int fd)
{
    if (fd < 0 || fd >= kMaxFds)
        return 0;
    unsigned char kind = atomic_load(&slots[fd].kind);
    if (kind == kUnknown) {
        const int saved = errno;
        struct stat st;
        int type = 0;
        socklen_t size = sizeof type;
        kind = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
                       getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM
                   ? kStream
                   : kOther;
        errno = saved;
        atomic_store(&slots[fd].kind, kind);
    }
    return kind == kStream;
}

static size_t bufferedBytes(int fd)
{
    return fd >= 0 && fd < kMaxFds ? atomic_load(&slots[fd].len) : 0;
}

static void forget(int fd)
{
    if (fd < 0 || fd >= kMaxFds)
        return;
    struct Slot *s = &slots[fd];
    pthread_mutex_lock(&s->lock);
    if (atomic_load(&s->len) > 0)
        atomic_fetch_sub(&buffered, 1);
    atomic_store(&s->len, 0);
    atomic_store(&s->kind, kUnknown);
    s->off = 0;
    free(s->data);
    s->data = NULL;
    pthread_mutex_unlock(&s->lock);
}

/* read() and recv() on a stream socket. */
static ssize_t serve(int fd, void *buf, size_t n, int flags)
{
    const int peek = (flags & MSG_PEEK) != 0;
    struct Slot *s = &slots[fd];
    pthread_mutex_lock(&s->lock);
    const size_t len = atomic_load(&s->len);
    if (len > 0) {
        const size_t count = n < len ? n : len;
        memcpy(buf, s->data + s->off, count);
        if (!peek) {
            s->off = count < len ? s->off + count : 0;
            atomic_store(&s->len, len - count);
            if (count == len)
                atomic_fetch_sub(&buffered, 1);
        }
        pthread_mutex_unlock(&s->lock);
        if (count == n || n < kSmallRead || peek)
            return (ssize_t)count;
        const int saved = errno;
        const ssize_t more = realRecv(fd, (unsigned char *)buf + count, n - count, MSG_DONTWAIT);
        errno = saved;
        return (ssize_t)count + (more > 0 ? more : 0);
    }
    if (n == 0 || n >= kSmallRead || (flags & ~(MSG_DONTWAIT | MSG_NOSIGNAL)) != 0) {
        pthread_mutex_unlock(&s->lock);
        return realRecv(fd, buf, n, flags);
    }
    if (!s->data && !(s->data = malloc(kFillSize)))
        abort(); /* going on without the buffer would measure something else */
    const ssize_t got = realRecv(fd, s->data, kFillSize, flags);
    if (got > 0) {
        const size_t count = (size_t)got < n ? (size_t)got : n;
        memcpy(buf, s->data, count);
        if ((size_t)got > count) {
            s->off = count;
            atomic_store(&s->len, (size_t)got - count);
            atomic_fetch_add(&buffered, 1);
        }
        pthread_mutex_unlock(&s->lock);
        return (ssize_t)count;
    }
    pthread_mutex_unlock(&s->lock); /* leaves errno as the call set it */
    return got;
}

ssize_t read(int fd, void *buf, size_t n)
{
    init();
    return isStream(fd) ? serve(fd, buf, n, 0) : realRead(fd, buf, n);
}

ssize_t recv(int fd, void *buf, size_t n, int flags)
{
    init();
    return isStream(fd) ? serve(fd, buf, n, flags) : realRecv(fd, buf, n, flags);
}

int ioctl(int fd, unsigned long request, ...)
{
    init();
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    const int result = realIoctl(fd, request, arg);
    if (result == 0 && request == FIONREAD && isStream(fd))
        *(int *)arg += (int)bufferedBytes(fd);
    return result;
}

/* The fds in the set that wait for input and have buffered bytes. */
static int bufferedInPoll(const struct pollfd *fds, nfds_t count)
{
    if (atomic_load(&buffered) == 0)
        return 0;
    int found = 0;
    for (nfds_t i = 0; i < count; ++i)
        if ((fds[i].events & POLLIN) && bufferedBytes(fds[i].fd) > 0)
            ++found;
    return found;
}

/* After a poll without waiting: marks the fds with buffered bytes readable and returns the new ready count. */
static int markBuffered(struct pollfd *fds, nfds_t count, int ready)
{
    for (nfds_t i = 0; i < count; ++i)
        if ((fds[i].events & POLLIN) && bufferedBytes(fds[i].fd) > 0) {
            if (fds[i].revents == 0)
                ++ready;
            fds[i].revents |= POLLIN;
        }
    return ready;
}

int poll(struct pollfd *fds, nfds_t count, int timeout)
{
    init();
    if (!bufferedInPoll(fds, count))
        return realPoll(fds, count, timeout);
    const int ready = realPoll(fds, count, 0);
    return ready < 0 ? ready : markBuffered(fds, count, ready);
}

int ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout, const sigset_t *mask)
{
    init();
    if (!bufferedInPoll(fds, count))
        return realPpoll(fds, count, timeout, mask);
    const struct timespec now = {0, 0};
    const int ready = realPpoll(fds, count, &now, mask);
    return ready < 0 ? ready : markBuffered(fds, count, ready);
}

int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, struct timeval *timeout)
{
    init();
    fd_set wanted;
    FD_ZERO(&wanted);
    int found = 0;
    if (readfds && atomic_load(&buffered) > 0)
        for (int fd = 0; fd < nfds && fd < FD_SETSIZE; ++fd)
            if (FD_ISSET(fd, readfds) && bufferedBytes(fd) > 0) {
                FD_SET(fd, &wanted);
                ++found;
            }
    if (!found)
        return realSelect(nfds, readfds, writefds, exceptfds, timeout);
    struct timeval now = {0, 0};
    int ready = realSelect(nfds, readfds, writefds, exceptfds, &now);
    if (ready < 0)
        return ready;
    for (int fd = 0; fd < nfds && fd < FD_SETSIZE; ++fd)
        if (FD_ISSET(fd, &wanted) && !FD_ISSET(fd, readfds)) {
            FD_SET(fd, readfds);
            ++ready;
        }
    return ready;
}

int close(int fd)
{
    init();
    forget(fd);
    return realClose(fd);
}

int dup2(int oldfd, int newfd)
{
    init();
    if (oldfd != newfd)
        forget(newfd);
    return realDup2(oldfd, newfd);
}

int dup3(int oldfd, int newfd, int flags)
{
    init();
    forget(newfd);
    return realDup3(oldfd, newfd, flags);
}

int socket(int domain, int type, int protocol)
{
    init();
    const int fd = realSocket(domain, type, protocol);
    forget(fd);
    return fd;
}

int accept(int fd, struct sockaddr *address, socklen_t *length)
{
    init();
    const int accepted = realAccept(fd, address, length);
    forget(accepted);
    return accepted;
}

int accept4(int fd, struct sockaddr *address, socklen_t *length, int flags)
{
    init();
    const int accepted = realAccept4(fd, address, length, flags);
    forget(accepted);
    return accepted;
}
