/*
 * Runs file operations on the thread pool and handles their outcome on the task's thread.
 * SlowFileOpFunc holds its own copies of the paths for the pool thread and offers writing beside
 * the target then renaming over it; SlowFileOpSpecification keeps the same paths, a rollback list
 * and an untranslated error format, and runDone() records the created target or reports the
 * failure.
 */
#include "slowfileopspecification.h"

#include "fileinstall.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

SlowFileOpFunc::SlowFileOpFunc(const QString &source, const QString &target)
    : m_source(source)
    , m_target(target)
{
}

// The patch overload; in the one-input overload m_patch stays empty.
SlowFileOpFunc::SlowFileOpFunc(const QString &source, const QString &patch, const QString &target)
    : m_source(source)
    , m_patch(patch)
    , m_target(target)
{
}

QString SlowFileOpFunc::temporaryPathBeside(const QString &target)
{
    return FileInstall::temporaryPathBeside(target);
}

bool SlowFileOpFunc::moveIntoPlace(const QString &temporary, const QString &target)
{
    const QFileInfo earlier(target);
    // Writing in place kept the earlier file's mode; the new file keeps it too.
    if (earlier.exists() && !earlier.isSymLink())
        QFile::setPermissions(temporary, earlier.permissions());
    // rename() replaces an existing target atomically; QFile::rename() refuses to.
    return FileInstall::renameOver(temporary, target);
}

SlowFileOpSpecification::SlowFileOpSpecification(const char *errorFormat, RollbackDataList *rollback,
                                                 const QString &source, const QString &target, QObject *parent,
                                                 qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_rollback(rollback)
    , m_source(source)
    , m_target(target)
    , m_errorFormat(errorFormat)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(const char *errorFormat, RollbackDataList *rollback,
                                                 const QString &source, const QString &patch, const QString &target,
                                                 QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_rollback(rollback)
    , m_source(source)
    , m_patch(patch)
    , m_target(target)
    , m_errorFormat(errorFormat)
{
}

QString SlowFileOpSpecification::errorText() const
{
    // Translated in the context of the concrete class, whose constructor marked the text.
    return QCoreApplication::translate(metaObject()->className(), m_errorFormat).arg(m_source, m_target);
}

void SlowFileOpSpecification::runDone(bool ok)
{
    // A result for a task that was cancelled or already ended is dropped: no rollback record, no
    // message.
    if (state() != TASK_RUNNING)
        return;
    // The target is recorded as created only on success, so a rollback removes only what was put
    // in place.
    if (ok && m_rollback)
        m_rollback->addRecord(RollbackData(FILE_CREATE, m_target));
    // The failure text is emitted before the base class ends the task.
    if (!ok)
        emit message(errorText());
    ASyncTaskSpecification::runDone(ok);
}
