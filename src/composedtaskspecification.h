#pragma once

#include "taskspecification.h"

#include <QHash>
#include <QList>

#include <vector>

// A task made of sub-tasks: it runs at most maxParallel of them at once, in the order added, sums their
// progress into its own (weight x the sum of the sub-tasks' progress values) and derives its outcome
// from their end states. Subclasses add their sub-tasks in execute() with addTask() and then call
// startTasks(); they may override subtasksDone() to act on the outcome.
//
// Once every started sub-task has reported its end, the run's end drops the connections with the sub-tasks
// (listensToSubTasks()); reset() and addTask() make them again. A list of thousands of files would otherwise
// hold several connections per file until the run is over.
//
// The next sub-task is always started from the event loop (a posted call of onStartNextTask(), announced by
// the startNextTask() signal), never inside the signal of the sub-task that ended, so long chains of quick
// sub-tasks do not nest.
class ComposedTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    ComposedTaskSpecification(int maxParallel, qreal weight, QObject *parent);
    // Releases the sub-tasks as clearTasks() does; running sub-tasks that are its QObject children go with it.
    ~ComposedTaskSpecification() override;

    // Resets every sub-task and makes them all pending again, clears the end-of-run flags and drops the start
    // requests still queued from the run before. Every composed task's reset() ends here: those that rebuild
    // their sub-tasks call clearTasks() first, so that nothing of the old run is left to reset or to start.
    void reset() override;
    // Adds the sub-tasks' counters to the outputs; received and total only of downloads that know their size.
    void getDownloadProgress(quint64 &received, quint64 &total, quint64 &sinceLastPoll, bool &active) override;
    // Sets the flag, so no further sub-task starts; while running, also cancels every sub-task.
    void cancel() override;
    // Passes the notice on to the own sub-tasks.
    void handleOtherTaskCancelled(TaskSpecification *other) override;

    // Appends t to the sub-tasks and connects it. Does not change t's QObject parent.
    void addTask(TaskSpecification *t);
    // Whether the sub-tasks' signals reach this task: from addTask() until the bookkeeping ends the run, and
    // again from reset() or the next addTask().
    bool listensToSubTasks() const { return m_listening; }
    // Disconnects every sub-task and schedules it for deletion (see ReleasedTasks), then forgets them all.
    // The cost is linear in the number of sub-tasks.
    void clearTasks();
    // The combined outcome of the sub-tasks' states, in list order: any TASK_CANCELED gives
    // TASK_CANCELED; else any TASK_ERROR gives TASK_ERROR; else all finished (or none) gives TASK_FINISHED;
    // else TASK_ERROR when this task's cancel was requested, TASK_CANCELED after a sub-task reported
    // canceled, TASK_RUNNING otherwise.
    int computeState() const;

    const QList<TaskSpecification *> &allTasks() const { return m_allTasks; }
    const QList<TaskSpecification *> &pendingTasks() const { return m_pendingTasks; }
    const QList<TaskSpecification *> &runningTasks() const { return m_runningTasks; }
    const QList<TaskSpecification *> &doneTasks() const { return m_doneTasks; }
    int maxParallel() const { return m_maxParallel; }
    bool subtaskCanceled() const { return m_subtaskCanceled; }

signals:
    // Emitted with each request to start a sub-task; the request itself is a posted call of onStartNextTask().
    void startNextTask();

public slots:
    void onStartNextTask();
    // Recomputes the own progress from all sub-tasks; the argument is not used. The sub-tasks' own reports
    // take the cheaper way of takeSubTaskProgress().
    void onUpdateProgress(qreal progress);
    void onSubTaskFinished(TaskSpecification *t);
    // Receives cancels and failures alike.
    void onSubTaskCanceled(TaskSpecification *t);

protected:
    // Ends the task from computeState(): setError(), setFinished() or setCanceled(). Called exactly once
    // per run by the bookkeeping, once nothing is running any more.
    virtual void subtasksDone();
    // Connects t's signals to this task (finished, canceled, progress; error and message relayed) and
    // this task's otherTaskCancelled to t.
    virtual void connectSubTask(TaskSpecification *t);

    // For execute(): TASK_RUNNING, then starts up to maxParallel sub-tasks (ends at once when there are none).
    void startTasks();

private:
    // Emits startNextTask() and posts a call of onStartNextTask(), delivered by the event loop.
    void requestStart();
    // Adds the change of t's progress since its last report to the running sum: a list of thousands of
    // downloads reports after every chunk of every one of them.
    void takeSubTaskProgress(TaskSpecification *t);
    // The exact sum over all sub-tasks; also takes every sub-task's value afresh.
    qreal sumProgress();
    enum class Release {
        All, // clearTasks()
        KeepChildren, // the sub-tasks that are this task's QObject children are left to go with it
        DetachChildren, // those are taken from it and released with the others
    };
    void releaseTasks(Release release);
    // Sets the finishing flag and calls subtasksDone(), after dropping the connections with the sub-tasks:
    // every started sub-task has reported its end by then, and a list of thousands would otherwise keep
    // several connections per sub-task until it is destroyed.
    void finishRun();
    // Connects every sub-task again after finishRun() and takes their progress afresh.
    void listenAgain();
    // Drops every connection between this task and its sub-tasks, both ways.
    void stopListening();

    QList<TaskSpecification *> m_allTasks;
    std::vector<QMetaObject::Connection> m_siblingNotices; // otherTaskCancelled to each sub-task
    QHash<const TaskSpecification *, qreal> m_reportedProgress; // per sub-task, as last taken into m_progressSum
    qreal m_progressSum = 0.0;
    QList<TaskSpecification *> m_pendingTasks;
    QList<TaskSpecification *> m_runningTasks;
    QList<TaskSpecification *> m_doneTasks;
    int m_maxParallel;
    bool m_subtaskCanceled = false;
    bool m_finishing = false;
    bool m_listening = true;
};
