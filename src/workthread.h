#pragma once

#include <functional>

// Work on a kept helper thread, for work objects that must not wait for a thread that will never come: Qt's
// thread pool does not notice when it cannot start a thread (a reached pids limit, say) and then waits for ever
// for the work it queued. Here a failed start is known at once, and the caller does the work itself.
namespace workthread {

// Runs work on a helper thread; false, without running it, when no thread could be started.
bool start(std::function<void()> work);

// start(), or work on the calling thread when no thread can be had. True when a thread took it.
bool startOrRunHere(std::function<void()> work);

// Waits until all work started by start() has ended.
void waitForAll();

} // namespace workthread
