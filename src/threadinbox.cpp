#include "threadinbox.h"

#include <QMutexLocker>

#include <memory>

namespace {

// Every inbox ever made, so that they stay reachable for as long as the process runs.
struct Inboxes
{
    QMutex lock;
    std::vector<std::unique_ptr<ThreadInbox>> all;
};

Inboxes &inboxes()
{
    static Inboxes *all = new Inboxes;
    return *all;
}

} // namespace

ThreadInbox *ThreadInbox::forCurrentThread()
{
    thread_local ThreadInbox *mine = nullptr;
    if (!mine) {
        auto made = std::unique_ptr<ThreadInbox>(new ThreadInbox);
        mine = made.get();
        Inboxes &all = inboxes();
        QMutexLocker lock(&all.lock);
        all.all.push_back(std::move(made));
    }
    return mine;
}

void ThreadInbox::post(const QPointer<QObject> &guard, std::function<void()> call)
{
    QMutexLocker lock(&m_lock);
    m_calls.push_back(Call {guard, std::move(call)});
    if (m_posted)
        return;
    m_posted = true;
    QMetaObject::invokeMethod(this, &ThreadInbox::onPosted, Qt::QueuedConnection);
}

void ThreadInbox::onPosted()
{
    std::vector<Call> calls;
    {
        QMutexLocker lock(&m_lock);
        calls.swap(m_calls);
        m_posted = false;
    }
    // A call may post again, or end objects whose calls come later in this batch: each is checked just before
    // it runs.
    for (Call &c : calls) {
        if (c.guard)
            c.run();
    }
}
