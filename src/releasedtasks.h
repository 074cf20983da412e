#pragma once

#include "taskspecification.h"

#include <QObject>
#include <QPointer>

#include <cstddef>
#include <vector>

// Deletes the sub-tasks a composed task has let go of. A deferred delete per sub-task would queue tens of
// thousands of events at once, and Qt searches the thread's whole queue for every object destroyed while it
// still has an event queued, which made the release quadratic; one holder takes them all instead.
//
// A few are deleted on one turn of the event loop. Many are deleted a slice per turn, so that a tree of a
// hundred thousand files does not hold the loop for seconds at the end of a run (the hand-over timer fires
// on time). Whatever is left when the application quits, or when the holder goes, is deleted then.
class ReleasedTasks : public QObject
{
    Q_OBJECT
public:
    // Tasks deleted on one turn of the event loop.
    static constexpr std::size_t kSlice = 1000;

    // Takes the tasks and schedules their deletion on the calling thread.
    static void release(std::vector<QPointer<TaskSpecification>> tasks);

    ~ReleasedTasks() override;

private:
    explicit ReleasedTasks(std::vector<QPointer<TaskSpecification>> tasks, QObject *parent);
    void onDeleteSlice();
    void deleteUpTo(std::size_t end);

    std::vector<QPointer<TaskSpecification>> m_tasks;
    std::size_t m_next = 0;
};
