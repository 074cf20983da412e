#include "helperthread.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace corvapatch {

struct HelperThread::Job
{
    std::function<void()> work;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false; // under mutex
};

namespace {

// More helpers than this at once do their work on the threads that asked for them.
constexpr size_t kMaxWorkers = 64;

// A kept thread: it waits for a job of its own, does it, and waits again.
struct Worker
{
    std::mutex mutex;
    std::condition_variable given;
    std::shared_ptr<HelperThread::Job> job; // under mutex
};

// The kept threads. A job goes straight to a waiting worker, or to a new one, each woken on its own, so that
// helpers started together do not queue for one lock (which costs more than starting them). The workers wait
// for work until the process ends, so the pool is never destroyed: a helper of a static destructor, or one
// that still runs at exit, cannot meet a pool that is gone.
class WorkerPool
{
public:
    static WorkerPool &Instance()
    {
        static WorkerPool *pool = new WorkerPool();
        return *pool;
    }

    bool Give(const std::shared_ptr<HelperThread::Job> &job)
    {
        Worker *worker = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_waiting.empty()) {
                worker = m_waiting.back();
                m_waiting.pop_back();
            } else {
                if (m_workers >= kMaxWorkers)
                    return false;
                m_waiting.reserve(kMaxWorkers);
                auto made = std::make_unique<Worker>();
                made->job = job;
                try {
                    std::thread([this, w = made.get()] { Serve(w); }).detach();
                } catch (const std::system_error &) {
                    return false;
                }
                made.release(); // the thread's, for as long as the process runs
                ++m_workers;
                return true;
            }
        }
        {
            std::lock_guard<std::mutex> lock(worker->mutex);
            worker->job = job;
        }
        worker->given.notify_one();
        return true;
    }

private:
    WorkerPool() = default;

    void Serve(Worker *worker)
    {
        for (;;) {
            std::shared_ptr<HelperThread::Job> job;
            {
                std::unique_lock<std::mutex> lock(worker->mutex);
                worker->given.wait(lock, [worker] { return worker->job != nullptr; });
                job = std::move(worker->job);
                worker->job = nullptr;
            }
            job->work();
            job->work = nullptr; // what it holds goes before the job counts as done
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_waiting.push_back(worker); // room reserved: never throws
            }
            {
                std::lock_guard<std::mutex> lock(job->mutex);
                job->done = true;
            }
            job->ended.notify_all();
        }
    }

    std::mutex m_mutex;
    std::vector<Worker *> m_waiting;
    size_t m_workers = 0;
};

} // namespace

std::shared_ptr<HelperThread::Job> HelperThread::StartJob(std::function<void()> work)
{
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    return WorkerPool::Instance().Give(job) ? job : nullptr;
}

void HelperThread::Join()
{
    if (!m_job)
        return;
    std::unique_lock<std::mutex> lock(m_job->mutex);
    m_job->ended.wait(lock, [this] { return m_job->done; });
}

size_t Processors()
{
    return std::thread::hardware_concurrency();
}

} // namespace corvapatch
