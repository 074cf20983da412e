/*
 * Builds a text report of a process's threads from /proc and, when gdb is found, appends the
 * backtraces gdb prints after attaching to the process.
 */
#include "stackdump.h"

#include "mountusers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace {

QString readTrimmed(const QString &path)
{
    QFile file(path);
    // Gives an empty string when the file cannot be read, for example after the thread has exited.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

} // namespace

QString threadStacks(qint64 pid)
{
    const QString task = QString("/proc/%1/task").arg(pid);
    QString text = QString("threads of process %1:\n").arg(pid);
    for (const QString &tid : QDir(task).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString base = task + "/" + tid;
        text += QString("  %1 %2 state %3 waiting in %4\n")
                    .arg(tid, readTrimmed(base + "/comm"), QString(QLatin1Char(procState(base + "/stat"))),
                         readTrimmed(base + "/wchan"));
    }
    const QString gdb = QStandardPaths::findExecutable("gdb");
    if (gdb.isEmpty())
        return text + "(no gdb for the call stacks)\n";
    QProcess debugger;
    debugger.setProcessChannelMode(QProcess::MergedChannels);
    // -nx skips gdb's init files and -batch makes it exit after the command; merged channels keep
    // its error messages in the report.
    debugger.start(gdb, {"-p", QString::number(pid), "-batch", "-nx", "-ex", "thread apply all bt"});
    // A gdb that hangs is killed after two minutes, and whatever it printed by then is still
    // appended.
    if (!debugger.waitForFinished(120000)) {
        debugger.kill();
        debugger.waitForFinished();
    }
    return text + QString::fromLocal8Bit(debugger.readAll());
}
