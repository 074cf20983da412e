/*
 * Finds and halts the processes that hold a directory tree by reading /proc. Each process's exe,
 * cwd, root and fd links are compared with the directory. stopProcessesUsing and killAndWait send
 * SIGSTOP or SIGKILL, then poll the state letter in each stat file until every process has reached
 * the wanted state.
 */
#include "mountusers.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

bool below(const QString &path, const QString &dir)
{
    // The slash keeps "/mnt/a" from matching "/mnt/ab".
    return path == dir || path.startsWith(dir + "/");
}

void waitUntilState(const QList<pid_t> &processes, const char *states)
{
    for (pid_t pid : processes) {
        for (;;) {
            const char state = processState(pid);
            // A process that is gone reads as 0 and also ends the wait. Polls every 200 µs with no
            // time limit.
            if (state == 0 || std::strchr(states, state))
                break;
            QThread::usleep(200);
        }
    }
}

} // namespace

char procState(const QString &statFile)
{
    QFile file(statFile);
    const QByteArray stat = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    // The name in parentheses before it may hold blanks and parentheses.
    const int end = stat.lastIndexOf(')');
    return end >= 0 && end + 2 < stat.size() ? stat.at(end + 2) : 0;
}

QList<pid_t> processesUsing(const QString &dir)
{
    QList<pid_t> found;
    const QString clean = QDir::cleanPath(dir);
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const pid_t pid = pid_t(entry.toInt(&ok));
        // Non-numeric entries such as "self" are skipped.
        if (!ok || pid == getpid())
            continue;
        const QString base = "/proc/" + entry;
        QStringList links = {base + "/exe", base + "/cwd", base + "/root"};
        for (const QString &fd : QDir(base + "/fd").entryList(QDir::System | QDir::NoDotAndDotDot))
            links << base + "/fd/" + fd;
        for (const QString &link : links) {
            if (below(QFile::symLinkTarget(link), clean)) {
                found << pid;
                break;
            }
        }
    }
    return found;
}

QList<pid_t> stopProcessesUsing(const QString &dir, pid_t first)
{
    QList<pid_t> stopped;
    // first is stopped before the scan so it cannot start new users of dir while the rest are
    // being found.
    if (first > 0 && ::kill(first, SIGSTOP) == 0)
        stopped << first;
    // A process started just now (a child of one stopped above) shows up in the next round.
    for (;;) {
        bool more = false;
        for (pid_t pid : processesUsing(dir)) {
            if (!stopped.contains(pid) && ::kill(pid, SIGSTOP) == 0) {
                stopped << pid;
                more = true;
            }
        }
        if (!more)
            break;
    }
    // 'T' and 't' mean stopped or traced; 'Z' and 'X' mean the process died in the meantime.
    waitUntilState(stopped, "TtZX");
    return stopped;
}

void killAndWait(const QList<pid_t> &processes)
{
    for (pid_t pid : processes)
        ::kill(pid, SIGKILL);
    // SIGKILL ends a stopped process without resuming it.
    waitUntilState(processes, "ZX");
}
