#pragma once

#include <QString>

// Holds the kernel's periodic write-back of file data while alive (vm.dirty_writeback_centisecs 0, the flusher
// off, and vm.dirty_expire_centisecs at its largest), so that data reaches a device only when a program syncs
// it. Needs root. Several processes may hold it at once: the first saves the values (in /run), the last restores
// them; a holder that ends on SIGINT, SIGTERM or SIGHUP restores them on its way out when it is the last. Values
// saved by a holder that was killed outright are restored by the next holder that ends last.
class WritebackHold
{
public:
    WritebackHold() = default;
    ~WritebackHold() { release(); }
    WritebackHold(const WritebackHold &) = delete;
    WritebackHold &operator=(const WritebackHold &) = delete;

    bool hold(QString *error);
    void release();
};
