#pragma once

#include <QString>

// A file system in an image file, attached to a loop device with losetup and mounted on a directory. Needs
// root. Unmounted and detached on destruction.
class LoopMount
{
public:
    LoopMount() = default;
    ~LoopMount();
    LoopMount(const LoopMount &) = delete;
    LoopMount &operator=(const LoopMount &) = delete;

    // Why a file system of type ("ext4", "xfs") cannot be made and mounted here; empty when it can.
    static QString unavailableReason(const QString &type);
    // A sparse image file of sizeMb holding an empty file system of type.
    static bool format(const QString &image, const QString &type, int sizeMb, QString *error);

    // Attaches image and mounts it on mountPoint (which must exist); the file system replays its journal.
    bool mount(const QString &image, const QString &mountPoint, QString *error);
    // Unmounts (waiting while the file system is still busy) and detaches the loop device.
    bool unmount(QString *error);
    bool isMounted() const { return !m_mountPoint.isEmpty(); }

    // Runs program with arguments and waits for it; false with its output in error when it fails.
    static bool run(const QString &program, const QStringList &arguments, QString *error, QString *output = nullptr);

private:
    bool detach(QString *error);

    QString m_device; // "/dev/loopN" while attached
    QString m_mountPoint; // while mounted
};
