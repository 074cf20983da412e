/*
 * Test doubles for the task framework: ScriptedTask ends inside execute() as its Outcome says and
 * reports counters that a test sets, and ScriptedComposedTask counts its subtasksDone() calls. Two
 * helpers run the event loop until a task ends or a condition holds, within a limit stretched by
 * scaledMs().
 */
#include "scriptedtasks.h"

#include "support/machinetime.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

ScriptedTask::ScriptedTask(Outcome outcome, qreal weight, QObject *parent)
    : TaskSpecification(parent, weight)
    , outcome(outcome)
{
}

void ScriptedTask::execute()
{
    ++executeCount;
    // Depth goes up before the task ends, so if ending this task starts another task's execute()
    // before this call returns, maxDepth becomes 2.
    if (probe) {
        ++probe->depth;
        probe->maxDepth = qMax(probe->maxDepth, probe->depth);
    }
    setState(TASK_RUNNING);
    switch (outcome) {
    case Finish:
        setFinished();
        break;
    case Cancel:
        setCanceled();
        break;
    case Fail:
        setError();
        break;
    case Stay:
        break;
    }
    if (probe)
        --probe->depth;
}

void ScriptedTask::getDownloadProgress(quint64 &received, quint64 &total, quint64 &sinceLastPoll, bool &active)
{
    received = m_received;
    total = m_total;
    sinceLastPoll = m_sinceLastPoll;
    active = m_active;
}

void ScriptedTask::cancel()
{
    // The base cancel runs first, and only a task still running after it is moved to TASK_ERROR.
    TaskSpecification::cancel();
    if (endOnCancel && state() == TASK_RUNNING)
        setError();
}

void ScriptedTask::handleOtherTaskCancelled(TaskSpecification *other)
{
    // The notice is recorded even without endOnSiblingCancel, so a test can check which tasks were
    // told.
    siblingNotices.append(other);
    if (endOnSiblingCancel)
        setCanceled();
}

void ScriptedTask::setCounters(quint64 received, quint64 total, quint64 sinceLastPoll, bool active)
{
    m_received = received;
    m_total = total;
    m_sinceLastPoll = sinceLastPoll;
    m_active = active;
}

ScriptedComposedTask::ScriptedComposedTask(int maxParallel, qreal weight, QObject *parent)
    : ComposedTaskSpecification(maxParallel, weight, parent)
{
}

void ScriptedComposedTask::subtasksDone()
{
    ++subtasksDoneCalls;
    ComposedTaskSpecification::subtasksDone();
}

static bool hasEnded(const TaskSpecification *task)
{
    return task->state() == TASK_FINISHED || task->state() == TASK_CANCELED || task->state() == TASK_ERROR;
}

bool waitForTaskEnd(TaskSpecification *task, int timeoutMs)
{
    // An ended task emits nothing more, so waiting on its signals would only return at the
    // timeout.
    if (hasEnded(task))
        return true;
    QEventLoop loop;
    QObject::connect(task, &TaskSpecification::finished, &loop, &QEventLoop::quit);
    QObject::connect(task, &TaskSpecification::canceled, &loop, &QEventLoop::quit);
    QTimer::singleShot(scaledMs(timeoutMs), &loop, &QEventLoop::quit);
    loop.exec();
    // The state is checked again because the timer also quits the loop, and a timeout with the
    // task still running gives false.
    return hasEnded(task);
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    // The limit stretches while the machine is loaded (machinetime.h), also when the load comes mid-wait.
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > scaledMs(timeoutMs))
            return false;
        // Blocks until an event arrives or 10 ms pass, so this does not spin.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}
