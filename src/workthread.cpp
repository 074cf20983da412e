#include "workthread.h"

#include <QDebug>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace workthread {

namespace {

// The threads started, joined once their work has ended: a thread that is only detached may still be exiting
// (its thread-local state not yet released) when the process ends.
struct Running
{
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0; // work not yet ended
    std::vector<std::thread> threads;
    std::vector<std::thread::id> done;

    // Joins the threads whose work has ended. Called with mutex held; they need it no more.
    void joinEnded()
    {
        for (auto it = threads.begin(); it != threads.end();) {
            const auto finished = std::find(done.begin(), done.end(), it->get_id());
            if (finished == done.end()) {
                ++it;
                continue;
            }
            it->join();
            done.erase(finished);
            it = threads.erase(it);
        }
    }

    // Work still running when the process ends is waited for, so none runs on into static destructors.
    ~Running()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ended.wait(lock, [this] { return count == 0; });
        joinEnded();
    }
};

Running &running()
{
    static Running instance;
    return instance;
}

} // namespace

bool start(std::function<void()> work)
{
    Running &r = running();
    std::unique_lock<std::mutex> lock(r.mutex);
    r.joinEnded();
    try {
        r.threads.emplace_back([&r, work = std::move(work)] {
            work();
            std::lock_guard<std::mutex> ending(r.mutex);
            r.done.push_back(std::this_thread::get_id());
            if (--r.count == 0)
                r.ended.notify_all();
        });
        ++r.count; // the thread cannot end before the lock is let go
        return true;
    } catch (const std::system_error &e) {
        qWarning() << "No thread could be started:" << e.what();
    } catch (const std::bad_alloc &) {
        qWarning() << "No thread could be started: out of memory";
    }
    return false;
}

bool startOrRunHere(std::function<void()> work)
{
    // start() takes the function only when a thread takes it.
    auto shared = std::make_shared<std::function<void()>>(std::move(work));
    if (start([shared] { (*shared)(); }))
        return true;
    (*shared)();
    return false;
}

void waitForAll()
{
    Running &r = running();
    std::unique_lock<std::mutex> lock(r.mutex);
    r.ended.wait(lock, [&r] { return r.count == 0; });
    r.joinEnded();
}

} // namespace workthread
