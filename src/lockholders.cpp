#include "lockholders.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <csignal>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The kernel's flag of a task that has begun to exit (PF_EXITING in its stat flags).
constexpr unsigned long kTaskExiting = 0x4;
// SIGKILL's bit in a pending-signal mask of /proc/<pid>/status.
constexpr unsigned long long kKillPending = 1ULL << (SIGKILL - 1);

QByteArray readProcFile(const QByteArray &path, bool *ok)
{
    QFile file(QString::fromLatin1(path));
    *ok = file.open(QIODevice::ReadOnly);
    return *ok ? file.readAll() : QByteArray();
}

// Parses one line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF". Lines of waiters
// ("1: -> FLOCK ...") hold nothing.
bool parseHolder(const QByteArray &line, pid_t *pid, unsigned *major, unsigned *minor, unsigned long long *inode)
{
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 6 || fields[1] == "->" || fields[1] != "FLOCK")
        return false;
    bool ok = false;
    *pid = pid_t(fields[4].toLong(&ok));
    if (!ok)
        return false;
    const QList<QByteArray> id = fields[5].split(':');
    if (id.size() != 3)
        return false;
    bool okMajor = false;
    bool okMinor = false;
    bool okInode = false;
    *major = id[0].toUInt(&okMajor, 16);
    *minor = id[1].toUInt(&okMinor, 16);
    *inode = id[2].toULongLong(&okInode, 10);
    return okMajor && okMinor && okInode;
}

} // namespace

namespace lockholders {

bool isEndingProcessOfThisUser(pid_t pid)
{
    if (pid <= 0)
        return false;
    const QByteArray dir = "/proc/" + QByteArray::number(pid);
    bool ok = false;
    const QByteArray status = readProcFile(dir + "/status", &ok);
    if (!ok)
        return ::access(dir.constData(), F_OK) != 0; // gone by now
    bool ours = false;
    bool ending = false;
    for (const QByteArray &line : status.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2)
            continue;
        if (fields[0] == "Uid:" && fields.size() >= 3)
            ours = fields[2].toUInt() == ::geteuid();
        else if (fields[0] == "State:")
            ending = ending || fields[1] == "Z" || fields[1] == "X";
        else if (fields[0] == "ShdPnd:" || fields[0] == "SigPnd:")
            ending = ending || (fields[1].toULongLong(nullptr, 16) & kKillPending) != 0;
    }
    if (!ours)
        return false;
    if (ending)
        return true;
    // The stat line's flags: the ninth field, counted after the command name in parentheses.
    const QByteArray stat = readProcFile(dir + "/stat", &ok);
    const int end = stat.lastIndexOf(')');
    if (!ok || end < 0)
        return false;
    const QList<QByteArray> fields = stat.mid(end + 2).simplified().split(' ');
    return fields.size() > 6 && (fields[6].toULong() & kTaskExiting) != 0;
}

bool allEnding(dev_t device, ino_t inode)
{
    bool ok = false;
    const QByteArray locks = readProcFile("/proc/locks", &ok);
    if (!ok)
        return false;
    // Some file systems show another device number there than stat() gives: the inode alone decides then.
    QList<pid_t> onDevice;
    QList<pid_t> onInode;
    for (const QByteArray &line : locks.split('\n')) {
        pid_t pid = 0;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long number = 0;
        if (!parseHolder(line, &pid, &major, &minor, &number) || number != static_cast<unsigned long long>(inode))
            continue;
        onInode << pid;
        if (major == ::major(device) && minor == ::minor(device))
            onDevice << pid;
    }
    const QList<pid_t> &holders = onDevice.isEmpty() ? onInode : onDevice;
    if (holders.isEmpty())
        return false;
    for (pid_t pid : holders) {
        if (!isEndingProcessOfThisUser(pid))
            return false;
    }
    return true;
}

} // namespace lockholders
