#pragma once

#include <QString>

// What every thread of a process that seems to hang is doing, for the message of the test that waited for it:
// each thread's state and kernel wait channel, and its call stack when gdb is installed. Never fails: what
// cannot be read is left out.
QString threadStacks(qint64 pid);
