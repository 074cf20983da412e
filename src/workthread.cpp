#include "workthread.h"

#include <QDebug>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace workthread {

namespace {

struct Running
{
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;

    // Threads still running when the process ends are waited for, so none runs on in static destructors.
    ~Running()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ended.wait(lock, [this] { return count == 0; });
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
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        ++r.count;
    }
    try {
        std::thread([&r, work = std::move(work)] {
            work();
            std::lock_guard<std::mutex> lock(r.mutex);
            if (--r.count == 0)
                r.ended.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error &e) {
        qWarning() << "No thread could be started:" << e.what();
    } catch (const std::bad_alloc &) {
        qWarning() << "No thread could be started: out of memory";
    }
    std::lock_guard<std::mutex> lock(r.mutex);
    if (--r.count == 0)
        r.ended.notify_all();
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
}

} // namespace workthread
