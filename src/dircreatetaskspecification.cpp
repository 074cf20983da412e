/*
 * Creates the task's directory and any missing parents. Each directory it makes is recorded for
 * rollback and, when a journal is set, in the install journal. A directory that already exists
 * counts as success and is not recorded.
 */
#include "dircreatetaskspecification.h"

#include "fileinstall.h"
#include "installjournal.h"

#include <QDir>
#include <QFileInfo>

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString &path, RollbackDataList *rollback, QObject *parent,
                                                       qreal weight)
    : FastFileOpTaskSpecification(path, rollback, parent, weight)
{
}

bool DirCreateTaskSpecification::doOp()
{
    // Cleaned, so that "a/b/" names b inside a and not an empty name inside a/b.
    return createDir(QDir::cleanPath(path()));
}

bool DirCreateTaskSpecification::createDir(const QString &dir)
{
    const QFileInfo info(dir);
    if (info.exists()) {
        if (info.isDir())
            return true;
        emit message(tr("Could not create dir '%1' because it already exists and is not a dir").arg(dir));
        return false;
    }
    const QDir parentDir = info.dir();
    // Ends the recursion: a relative name without a directory part, or the root, has no parent to
    // make it in.
    if (parentDir.path() == QLatin1String(".") || QDir(dir).isRoot()) {
        emit message(tr("Could not create dir %1").arg(path()));
        return false;
    }
    // Parents come first: for "a/b/c" with only "a" present, "a/b" is made and recorded before
    // "a/b/c".
    if (!parentDir.exists() && !createDir(parentDir.path()))
        return false;
    if (!parentDir.mkdir(info.fileName())) {
        emit message(tr("unable to create dir %1").arg(dir));
        return false;
    }
    RollbackData made(DIR_CREATE, dir);
    // The inode lets undo tell this directory from one put in its place later.
    made.inode = FileInstall::inodeOf(dir);
    addRollback(made);
    if (!m_journal.isEmpty() && !InstallJournal::record(m_journal, made)) {
        emit message(tr("unable to create dir %1").arg(dir));
        return false;
    }
    return true;
}
