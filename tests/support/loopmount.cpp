/*
 * Creates, mounts and removes image-backed file systems for tests by running losetup, mount,
 * umount and mkfs.<type> through run(). format() makes the image, and mount() attaches it to a
 * loop device and mounts it, recording the device and the mount point. unmount() and detach() undo
 * these in reverse order. Each field is cleared only after its step succeeds, so a later call, the
 * destructor's included, retries whatever is left.
 */
#include "loopmount.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <unistd.h>

namespace {

QString mkfsFor(const QString &type)
{
    // Only the system binary directories are searched.
    return QStandardPaths::findExecutable("mkfs." + type, {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
}

} // namespace

LoopMount::~LoopMount()
{
    QString ignored;
    unmount(&ignored);
}

QString LoopMount::unavailableReason(const QString &type)
{
    // The checks run in order and the first one that fails is returned, so the reason names a
    // single missing piece.
    if (geteuid() != 0)
        return "not running as root";
    if (!QFile::exists("/dev/loop-control"))
        return "no loop devices (/dev/loop-control is missing)";
    for (const char *tool : {"losetup", "mount", "umount"}) {
        if (QStandardPaths::findExecutable(tool, {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}).isEmpty())
            return QString("no %1").arg(tool);
    }
    if (mkfsFor(type).isEmpty())
        return QString("no mkfs.%1").arg(type);
    QFile filesystems("/proc/filesystems");
    // The tab and newline around the name keep a type whose name merely contains it from matching.
    if (!filesystems.open(QIODevice::ReadOnly) || !filesystems.readAll().contains("\t" + type.toUtf8() + "\n"))
        return QString("the kernel has no %1").arg(type);
    return QString();
}

bool LoopMount::run(const QString &program, const QStringList &arguments, QString *error, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // The image and the device are local: these end, but how soon depends on the machine's load.
    const bool ended = process.waitForFinished(-1);
    const QString text = QString::fromLocal8Bit(process.readAll());
    if (output)
        *output = text;
    // Success needs a process that finished, exited normally and returned 0. A crash or failed
    // start returns false, with the process error and its output in error.
    if (ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    *error = QString("%1 %2: %3 %4")
                 .arg(program, arguments.join(' '), process.errorString(), text.trimmed());
    return false;
}

bool LoopMount::format(const QString &image, const QString &type, int sizeMb, QString *error)
{
    QFile file(image);
    // The size is computed in 64 bits, so 4096 MB does not overflow an int.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.resize(qint64(sizeMb) * 1024 * 1024)) {
        *error = "cannot make " + image + ": " + file.errorString();
        return false;
    }
    file.close();
    // mkfs.xfs spells its force flag -f, while the mke2fs family spells it -F.
    const QStringList quiet = type == "xfs" ? QStringList {"-q", "-f"} : QStringList {"-q", "-F"};
    return run(mkfsFor(type), quiet + QStringList {image}, error);
}

bool LoopMount::mount(const QString &image, const QString &mountPoint, QString *error)
{
    QString device;
    if (!run("losetup", {"--find", "--show", image}, error, &device))
        return false;
    // losetup --show prints the chosen device followed by a newline.
    m_device = device.trimmed();
    if (!run("mount", {m_device, mountPoint}, error)) {
        // A failed mount detaches the device again so nothing stays attached. The detach error is
        // dropped so that error keeps the mount's message.
        QString ignored;
        detach(&ignored);
        return false;
    }
    m_mountPoint = mountPoint;
    return true;
}

bool LoopMount::unmount(QString *error)
{
    if (!m_mountPoint.isEmpty()) {
        // Processes that were just killed may still hold files on it for a moment.
        QDeadlineTimer deadline(60000);
        // Retries every 50 ms for up to 60 s. On a timeout the mount point is kept, the device
        // stays attached, and the destructor tries again.
        while (!run("umount", {m_mountPoint}, error)) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(50);
        }
        m_mountPoint.clear();
    }
    return detach(error);
}

bool LoopMount::detach(QString *error)
{
    if (m_device.isEmpty())
        return true;
    if (!run("losetup", {"--detach", m_device}, error))
        return false;
    m_device.clear();
    return true;
}
