#pragma once

#include <QList>
#include <QString>

#include <sys/types.h>

// The state letter ('R', 'S', 'T', 'Z', ...) in a /proc stat file of a process or thread; 0 when it is gone.
char procState(const QString &statFile);
inline char processState(pid_t pid)
{
    return procState(QString("/proc/%1/stat").arg(pid));
}

// The processes that use a directory tree (a mount): their program, working or root directory or an open file
// lies below it. The calling process is never among them.
QList<pid_t> processesUsing(const QString &dir);

// Stops (SIGSTOP) first, then every process using dir, again until no new one turns up, and waits until each
// is stopped or gone. Returns the processes it stopped.
QList<pid_t> stopProcessesUsing(const QString &dir, pid_t first);

// SIGKILL to each, and waits until each is gone or a zombie (which holds no file).
void killAndWait(const QList<pid_t> &processes);
