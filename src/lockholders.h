#pragma once

#include <sys/types.h>

// Who holds a flock() on a file, from the kernel's list of locks (/proc/locks).
namespace lockholders {

// True when every process that holds a flock() on the file (device, inode) is one of this user's that is ending:
// gone already, a zombie, killed (SIGKILL pending) or exiting. Its threads may take a moment to exit (a killed
// run's sanitizer or large mappings), and the lock goes with the last of them. False when no holder is listed or
// any holder lives on or belongs to another user.
bool allEnding(dev_t device, ino_t inode);

// Whether the process pid is one of this user's that is ending (see above).
bool isEndingProcessOfThisUser(pid_t pid);

} // namespace lockholders
