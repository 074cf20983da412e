#include "filereplacelisttaskspecification.h"

#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "fileinstall.h"
#include "filereplacetaskspecification.h"
#include "installjournal.h"
#include "linkcheck.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <algorithm>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(QList<FileReplaceEntry> *replacements,
                                                                   Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(2, weight, parent)
    , m_replacements(replacements)
    , m_config(config)
{
}

FileReplaceListTaskSpecification::~FileReplaceListTaskSpecification() = default;

void FileReplaceListTaskSpecification::execute()
{
    emit message(tr("Starting file updates"));
    // A path through a link inside the installation would write wherever the link points: refused before
    // anything changes, as the deletion step refuses it.
    LinkCheck links(m_config->m_installDir);
    for (const FileReplaceEntry &entry : qAsConst(*m_replacements)) {
        if (links.leadsThroughLink(makeEntryPath(entry))) {
            FileReplaceTaskSpecification refused(entry, nullptr, m_config, nullptr, 0.0);
            qDebug() << "Refusing to write through a link" << refused.destinationPath();
            emit message(refused.failureText());
            setState(TASK_RUNNING);
            setCanceled();
            return;
        }
    }
    m_ahead.clear();
    m_pending.clear();
    const int dirTasks = createDirTasks();
    createReplaceTasks(dirTasks > 0);
    // Every work name and directory the step will make is on the disk in the journal before the first of
    // them exists: a power cut cannot leave one that no record names.
    const bool recorded = InstallJournal::recordAll(m_config->m_installDir, m_ahead, true);
    m_ahead = QList<RollbackData>(); // in the journal now: a record per file need not stay here too
    if (!recorded) {
        qDebug() << "Could not write the install journal ahead of the file updates";
        if (!allTasks().isEmpty())
            emit message(tr("Could not commit the file updates"));
        setState(TASK_RUNNING);
        setCanceled();
        return;
    }
    setState(TASK_RUNNING);
    startTasks();
}

int FileReplaceListTaskSpecification::createDirTasks()
{
    const QList<FileReplaceEntry> entries = *m_replacements;
    const QDir installDir(m_config->m_installDir);
    QSet<QString> seen;
    QStringList missing;
    for (const FileReplaceEntry &entry : entries) {
        const QString dir = QFileInfo(installDir, makeEntryPath(entry)).path();
        if (seen.contains(dir))
            continue;
        seen.insert(dir);
        if (!QFileInfo::exists(dir))
            missing.append(dir);
    }
    // Plain ascending order puts every directory before its subdirectories.
    std::sort(missing.begin(), missing.end());
    // Journalled ahead with every missing parent a task makes on the way, so that a killed run's directories
    // are found too; an undo leaves non-empty ones.
    const QString top = QDir::cleanPath(m_config->m_installDir);
    QStringList made;
    QSet<QString> madeSet;
    for (const QString &dir : qAsConst(missing)) {
        for (QString d = QDir::cleanPath(dir); d.startsWith(top + "/") && !madeSet.contains(d) && !QFileInfo::exists(d);
             d = QFileInfo(d).path()) {
            madeSet.insert(d);
            made.append(d);
        }
    }
    std::sort(made.begin(), made.end());
    for (const QString &dir : qAsConst(made))
        m_ahead.append(RollbackData(DIR_CREATE, dir));
    const int count = missing.size();
    for (const QString &dir : qAsConst(missing)) {
        auto *task = new DirCreateTaskSpecification(dir, &m_rollbackList, this, 0.1 / count);
        task->setJournal(m_config->m_installDir);
        addTask(task);
    }
    return count;
}

void FileReplaceListTaskSpecification::createReplaceTasks(bool haveDirTasks)
{
    const QList<FileReplaceEntry> entries = *m_replacements;
    const qreal share = haveDirTasks ? 0.9 : 1.0;
    const int count = entries.size();
    for (const FileReplaceEntry &entry : entries) {
        auto *task = new FileReplaceTaskSpecification(entry, &m_rollbackList, m_config, this, share / count);
        m_ahead.append(RollbackData(FILE_CREATE, task->planNewFile()));
        task->setPendingInstalls(&m_pending);
        addTask(task);
    }
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    if (computeState() == TASK_FINISHED && !putPendingInPlace()) {
        rollBackAll();
        setCanceled();
        return;
    }
    if (computeState() != TASK_FINISHED) {
        rollBackAll();
    } else if (m_transaction) {
        // The deletion step commits, or undoes, both steps together.
        m_transaction->addList(m_rollbackList);
        m_rollbackList.clearRecords();
    } else if (!InstallJournal::commit(m_config->m_installDir)) {
        failCommit();
        return;
    } else {
        m_rollbackList.clearRecords();
    }
    ComposedTaskSpecification::subtasksDone();
}

bool FileReplaceListTaskSpecification::putPendingInPlace()
{
    PendingInstalls::Entry failed;
    const bool ok = m_pending.putInPlace(m_config->m_installDir, &m_rollbackList, &failed);
    if (!ok) {
        emit message(QCoreApplication::translate("FileInstallTaskSpecification", "Could not rename '%1' to '%2'")
                         .arg(failed.newFile, failed.target));
    } else {
        for (const PendingInstalls::Entry &entry : m_pending.entries())
            FileReplaceTaskSpecification::makeSingleFileExecutable(entry.target);
    }
    m_pending.clear();
    return ok;
}

void FileReplaceListTaskSpecification::rollBackAll()
{
    qDebug() << "rolling back file updates";
    emit message(tr("rolling back file updates"));
    m_rollbackList.rollbackAll(this);
    InstallJournal::rollBack(m_config->m_installDir);
}

void FileReplaceListTaskSpecification::failCommit()
{
    // No old file was removed: everything can still go back.
    qDebug() << "Could not commit the file updates, rolling back";
    emit message(tr("Could not commit the file updates"));
    emit message(tr("rolling back file updates"));
    m_rollbackList.rollbackAll(this);
    InstallJournal::rollBack(m_config->m_installDir);
    setError();
}

void FileReplaceListTaskSpecification::reset()
{
    clearTasks();
    m_pending.clear();
    m_rollbackList.rollbackAll(this);
    ComposedTaskSpecification::reset();
}
