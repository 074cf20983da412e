/*
 * Moves the test process into a cgroup of its own under its current pids cgroup and caps it at the
 * number of tasks it has now, so no further thread or child can be created. The constructor finds
 * the group, enables the pids controller for children on version 2, and calls enter(). The
 * destructor moves the process back to the parent and removes the group.
 */
#include "support/pidslimit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace {

bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    // A cgroup file can reject a value when it is written out, so flush() is part of the check.
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.flush();
}

QByteArray readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

// This process's cgroup directory in the hierarchy that has the pids controller; empty when there is none.
QString ownPidsGroup()
{
    // Each line is "id:controllers:path"; lines of any other shape are skipped.
    for (const QByteArray &line : readText("/proc/self/cgroup").split('\n')) {
        const QList<QByteArray> fields = line.split(':');
        if (fields.size() != 3)
            continue;
        const QString path = QString::fromUtf8(fields[2]);
        if (fields[1].split(',').contains("pids") && QDir("/sys/fs/cgroup/pids").exists())
            return "/sys/fs/cgroup/pids" + path; // version 1
        // The version 2 line has id 0 and no controllers. Its path is looked for under both usual
        // mount points and accepted where cgroup.controllers lists pids.
        if (fields[0] == "0" && fields[1].isEmpty()) {
            for (const QString &root : {QString("/sys/fs/cgroup"), QString("/sys/fs/cgroup/unified")}) {
                if (readText(root + path + "/cgroup.controllers").split(' ').contains("pids"))
                    return root + path; // version 2
            }
        }
    }
    return QString();
}

} // namespace

PidsLimit::PidsLimit()
{
    const QString parent = ownPidsGroup();
    if (parent.isEmpty()) {
        m_why = "no cgroup with the pids controller";
        return;
    }
    // Version 2 hands the controller down only when the parent enables it for its children.
    if (QFile::exists(parent + "/cgroup.subtree_control"))
        writeText(parent + "/cgroup.subtree_control", "+pids");
    m_active = enter(parent);
}

bool PidsLimit::enter(const QString &parent)
{
    m_parent = parent;
    // The process id in the name keeps concurrent test processes apart.
    m_group = parent + "/corvalink-test-" + QString::number(QCoreApplication::applicationPid());
    if (!QDir().mkdir(m_group)) {
        m_why = "cannot make " + m_group;
        m_group.clear();
        return false;
    }
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
    if (!writeText(m_group + "/cgroup.procs", pid)) {
        // m_group stays set, so the destructor still moves the process back and removes the
        // directory.
        m_why = "cannot move into " + m_group;
        return false;
    }
    // The threads there now are the limit: none more.
    const QByteArray current = readText(m_group + "/pids.current");
    if (current.isEmpty() || !writeText(m_group + "/pids.max", current)) {
        m_why = "cannot set pids.max in " + m_group;
        return false;
    }
    return true;
}

PidsLimit::~PidsLimit()
{
    if (m_group.isEmpty())
        return;
    // Moving the process back empties the group; rmdir fails on a group that still holds tasks.
    writeText(m_parent + "/cgroup.procs", QByteArray::number(QCoreApplication::applicationPid()));
    QDir().rmdir(m_group);
}
