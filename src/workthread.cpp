#include "workthread.h"

#include "helperthread.h"

#include <QDebug>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace workthread {

namespace {

// The work started and not yet joined. It runs on the patch engine's kept helper threads: a large update
// starts work for every file, and a thread started for each would cost about as much as the work. A helper
// that cannot be had (a reached pids limit, say) is known at once, so the caller can do the work itself.
struct Running
{
    std::mutex mutex;
    std::condition_variable ended;
    quint64 nextId = 0;
    std::map<quint64, std::unique_ptr<corvapatch::HelperThread>> helpers;
    std::vector<quint64> done; // work that has ended, its helper not yet joined

    // Joins the helpers whose work has ended. Called with mutex held; joining them waits for nothing.
    void joinEnded()
    {
        for (const quint64 id : done)
            helpers.erase(id);
        done.clear();
    }

    // Work still running when the process ends is waited for, so none runs on into static destructors.
    ~Running()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ended.wait(lock, [this] { return helpers.size() == done.size(); });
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
    std::lock_guard<std::mutex> lock(r.mutex);
    r.joinEnded();
    const quint64 id = r.nextId++;
    try {
        // The work's end is noted under the lock, which is held here until the helper is stored.
        auto helper = std::make_unique<corvapatch::HelperThread>([&r, id, work = std::move(work)] {
            work();
            std::lock_guard<std::mutex> ending(r.mutex);
            r.done.push_back(id);
            r.ended.notify_all();
        });
        if (!helper->Started()) {
            qWarning() << "No thread could be had for the work";
            return false;
        }
        r.helpers.emplace(id, std::move(helper));
        return true;
    } catch (const std::bad_alloc &) {
        qWarning() << "No thread could be had for the work: out of memory";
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
    r.ended.wait(lock, [&r] { return r.helpers.size() == r.done.size(); });
    r.joinEnded();
}

} // namespace workthread
