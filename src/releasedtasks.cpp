#include "releasedtasks.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>

void ReleasedTasks::release(std::vector<QPointer<TaskSpecification>> tasks)
{
    if (tasks.empty())
        return;
    QCoreApplication *app = QCoreApplication::instance();
    const bool onAppThread = app && QThread::currentThread() == app->thread();
    if (tasks.size() <= kSlice || !onAppThread) {
        // One deferred delete, as any QObject's.
        (new ReleasedTasks(std::move(tasks), nullptr))->deleteLater();
        return;
    }
    // Owned by the application, so nothing is left behind when the loop stops before the last slice; and
    // deleted as it quits, while the objects the tasks point to (configuration, window) still exist.
    auto *holder = new ReleasedTasks(std::move(tasks), app);
    connect(app, &QCoreApplication::aboutToQuit, holder, [holder] { delete holder; });
    QMetaObject::invokeMethod(holder, &ReleasedTasks::onDeleteSlice, Qt::QueuedConnection);
}

ReleasedTasks::ReleasedTasks(std::vector<QPointer<TaskSpecification>> tasks, QObject *parent)
    : QObject(parent)
    , m_tasks(std::move(tasks))
{
}

ReleasedTasks::~ReleasedTasks()
{
    deleteUpTo(m_tasks.size());
}

void ReleasedTasks::onDeleteSlice()
{
    deleteUpTo(std::min(m_tasks.size(), m_next + kSlice));
    if (m_next < m_tasks.size())
        QMetaObject::invokeMethod(this, &ReleasedTasks::onDeleteSlice, Qt::QueuedConnection);
    else
        deleteLater();
}

void ReleasedTasks::deleteUpTo(std::size_t end)
{
    // A task that went with its QObject parent in the meantime is null here.
    for (; m_next < end; ++m_next)
        delete m_tasks[m_next].data();
}
