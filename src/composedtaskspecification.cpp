#include "composedtaskspecification.h"

#include "releasedtasks.h"

#include <QMetaMethod>
#include <QPointer>

#include <vector>

ComposedTaskSpecification::ComposedTaskSpecification(int maxParallel, qreal weight, QObject *parent)
    : TaskSpecification(parent, weight)
    , m_maxParallel(maxParallel)
{
}

ComposedTaskSpecification::~ComposedTaskSpecification()
{
    // The sub-tasks that are this task's QObject children would go with it right after this, all at once. Many
    // that have ended are let go of like the others instead, so that their deletion does not hold the event
    // loop for seconds; running ones still go with it, before anything they use is gone.
    const bool detach = std::size_t(m_allTasks.size()) > ReleasedTasks::kSlice && state() != TASK_RUNNING;
    releaseTasks(detach ? Release::DetachChildren : Release::KeepChildren);
}

void ComposedTaskSpecification::reset()
{
    listenAgain();
    // Copies: a sub-task's reset reports progress, and a slot behind that may change the lists.
    const QList<TaskSpecification *> tasks = m_allTasks;
    for (TaskSpecification *t : tasks)
        t->reset();
    m_pendingTasks = m_allTasks;
    m_runningTasks.clear();
    m_doneTasks.clear();
    m_subtaskCanceled = false;
    m_finishing = false;
    sumProgress();
    // The base reset also drops the start requests of the run before that are still queued.
    TaskSpecification::reset();
}

void ComposedTaskSpecification::getDownloadProgress(quint64 &received, quint64 &total, quint64 &sinceLastPoll,
                                                    bool &active)
{
    active = false;
    // A download's pull may end it (the stall watchdog), and the ending may reach code that changes the lists.
    const QList<TaskSpecification *> tasks = m_allTasks;
    for (TaskSpecification *t : tasks) {
        quint64 taskReceived = 0;
        quint64 taskTotal = 0;
        quint64 taskSinceLastPoll = 0;
        bool taskActive = false;
        t->getDownloadProgress(taskReceived, taskTotal, taskSinceLastPoll, taskActive);
        active = active || taskActive;
        sinceLastPoll += taskSinceLastPoll;
        if (taskTotal != 0) {
            received += taskReceived;
            total += taskTotal;
        }
    }
}

void ComposedTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    if (state() != TASK_RUNNING)
        return;
    // A sub-task may end inside its cancel(), and that can end this task too.
    const QList<TaskSpecification *> tasks = m_allTasks;
    for (TaskSpecification *t : tasks)
        t->cancel();
}

void ComposedTaskSpecification::handleOtherTaskCancelled(TaskSpecification *other)
{
    emit otherTaskCancelled(other);
}

void ComposedTaskSpecification::addTask(TaskSpecification *t)
{
    listenAgain();
    m_allTasks.append(t);
    m_pendingTasks.append(t);
    connectSubTask(t);
    // A sub-task may come with progress already; the others' values stand, so it is only added to the sum.
    m_reportedProgress.insert(t, t->progress());
    m_progressSum += t->progress();
    setProgress(m_progressSum);
}

void ComposedTaskSpecification::connectSubTask(TaskSpecification *t)
{
    connect(t, &TaskSpecification::finished, this, &ComposedTaskSpecification::onSubTaskFinished);
    connect(t, &TaskSpecification::canceled, this, &ComposedTaskSpecification::onSubTaskCanceled);
    connect(t, &TaskSpecification::error, this, &TaskSpecification::error);
    connect(t, &TaskSpecification::updateProgress, this, [this, t](qreal) { takeSubTaskProgress(t); });
    connect(t, &TaskSpecification::message, this, &TaskSpecification::message);
    m_siblingNotices.push_back(
        connect(this, &TaskSpecification::otherTaskCancelled, t, &TaskSpecification::onOtherTaskCancelled));
}

void ComposedTaskSpecification::clearTasks()
{
    releaseTasks(Release::All);
}

void ComposedTaskSpecification::releaseTasks(Release release)
{
    stopListening();
    std::vector<QPointer<TaskSpecification>> released;
    for (TaskSpecification *t : qAsConst(m_allTasks)) {
        const bool child = t->parent() == this;
        if (child && release == Release::KeepChildren)
            continue;
        // In list order, which is the order they were made in, so each is found at the front of the children.
        if (child && release == Release::DetachChildren)
            t->setParent(nullptr);
        released.emplace_back(t);
    }
    // Deferred, not deleted now: this may run inside one of the sub-tasks' own signals.
    ReleasedTasks::release(std::move(released));
    m_allTasks.clear();
    m_pendingTasks.clear();
    m_runningTasks.clear();
    m_doneTasks.clear();
    m_progressSum = 0.0;
    m_listening = true; // to the sub-tasks added from now on
}

void ComposedTaskSpecification::stopListening()
{
    if (!m_listening)
        return;
    // The notice to siblings too: a released sub-task that still runs must not react to this task. Each
    // connection by its handle: disconnecting by receiver would walk all of this task's connections once per
    // sub-task.
    for (const QMetaObject::Connection &notice : m_siblingNotices)
        QObject::disconnect(notice);
    std::vector<QMetaObject::Connection>().swap(m_siblingNotices);
    for (TaskSpecification *t : qAsConst(m_allTasks))
        QObject::disconnect(t, nullptr, this, nullptr);
    m_reportedProgress = QHash<const TaskSpecification *, qreal>();
    m_listening = false;
}

void ComposedTaskSpecification::finishRun()
{
    m_finishing = true;
    stopListening();
    subtasksDone();
}

void ComposedTaskSpecification::listenAgain()
{
    if (m_listening)
        return;
    m_listening = true;
    for (TaskSpecification *t : qAsConst(m_allTasks))
        connectSubTask(t);
    sumProgress();
}

void ComposedTaskSpecification::startTasks()
{
    setState(TASK_RUNNING);
    const int n = qMin(m_pendingTasks.size(), m_maxParallel);
    if (n <= 0) {
        subtasksDone();
        return;
    }
    for (int i = 0; i < n; ++i)
        requestStart();
}

void ComposedTaskSpecification::requestStart()
{
    emit startNextTask();
    // A posted call, not a queued connection of the task to itself: thousands of per-file tasks would each hold
    // that connection and, for it, a larger table of their signals' connections.
    static const QMetaMethod onStartNextTask =
        staticMetaObject.method(staticMetaObject.indexOfSlot("onStartNextTask()"));
    onStartNextTask.invoke(this, Qt::QueuedConnection);
}

void ComposedTaskSpecification::onStartNextTask()
{
    if (!m_pendingTasks.isEmpty() && !m_subtaskCanceled && !cancelRequested()) {
        TaskSpecification *t = m_pendingTasks.takeFirst();
        m_runningTasks.append(t);
        t->execute();
        return;
    }
    if (m_runningTasks.isEmpty() && !m_finishing)
        finishRun();
}

void ComposedTaskSpecification::onUpdateProgress(qreal)
{
    setProgress(sumProgress());
}

qreal ComposedTaskSpecification::sumProgress()
{
    m_reportedProgress.clear();
    m_progressSum = 0.0;
    for (const TaskSpecification *t : qAsConst(m_allTasks)) {
        m_progressSum += t->progress();
        m_reportedProgress.insert(t, t->progress());
    }
    return m_progressSum;
}

void ComposedTaskSpecification::takeSubTaskProgress(TaskSpecification *t)
{
    const auto reported = m_reportedProgress.find(t);
    if (reported == m_reportedProgress.end()) {
        onUpdateProgress(0.0);
        return;
    }
    m_progressSum += t->progress() - *reported;
    *reported = t->progress();
    setProgress(m_progressSum);
}

void ComposedTaskSpecification::onSubTaskFinished(TaskSpecification *t)
{
    m_runningTasks.removeOne(t);
    m_doneTasks.append(t);
    requestStart();
}

void ComposedTaskSpecification::onSubTaskCanceled(TaskSpecification *t)
{
    m_runningTasks.removeOne(t);
    m_doneTasks.append(t);
    if (!m_subtaskCanceled) {
        m_subtaskCanceled = true;
        // Running siblings may end, and report back here, before this emission returns.
        emit otherTaskCancelled(t);
    }
    if (m_runningTasks.isEmpty() && !m_finishing)
        finishRun();
}

int ComposedTaskSpecification::computeState() const
{
    bool anyError = false;
    bool allFinished = true;
    for (const TaskSpecification *t : m_allTasks) {
        const int s = t->state();
        if (s == TASK_CANCELED)
            return TASK_CANCELED;
        if (s == TASK_ERROR)
            anyError = true;
        if (s != TASK_FINISHED)
            allFinished = false;
    }
    if (anyError)
        return TASK_ERROR;
    if (allFinished)
        return TASK_FINISHED;
    if (cancelRequested())
        return TASK_ERROR;
    return m_subtaskCanceled ? TASK_CANCELED : TASK_RUNNING;
}

void ComposedTaskSpecification::subtasksDone()
{
    const int result = computeState();
    if (result == TASK_ERROR)
        setError();
    else if (result == TASK_FINISHED)
        setFinished();
    else
        setCanceled();
}
