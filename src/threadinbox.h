#pragma once

#include <QMutex>
#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

// Calls handed from other threads to the thread that owns the inbox, many per wakeup: the first call of a batch
// posts one event, and the ones that come before the owner's thread gets to it ride along. A download list
// ends thousands of files on pool threads; an event and a wakeup of the window's thread for each would cost
// that thread more than the work they report.
class ThreadInbox : public QObject
{
    Q_OBJECT
public:
    // The calling thread's inbox, made on first use. It lasts as long as the process, so a pool thread can
    // post to it at any time.
    static ThreadInbox *forCurrentThread();

    // From any thread: runs call on the inbox's thread, after the calls posted before it, unless guard is
    // gone by then. Copy guard on the inbox's thread (where its object lives) before handing it over.
    void post(const QPointer<QObject> &guard, std::function<void()> call);

private:
    ThreadInbox() = default;
    void onPosted();

    struct Call
    {
        QPointer<QObject> guard;
        std::function<void()> run;
    };

    QMutex m_lock; // guards m_calls and m_posted
    std::vector<Call> m_calls;
    bool m_posted = false; // an event for m_calls is on its way
};
