#include "updateselffiletaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "entryresulttask.h"
#include "fastfilecopy.h"
#include "fileinstall.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const char *boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

UpdateSelfFileTaskSpecification::UpdateSelfFileTaskSpecification(const FileReplaceEntry &entry, Configuration *config,
                                                                 QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_entry(entry)
    , m_config(config)
{
}

UpdateSelfFileTaskSpecification::~UpdateSelfFileTaskSpecification()
{
    removeTemporary();
}

QString UpdateSelfFileTaskSpecification::sourcePath() const
{
    return m_config->m_tempDir + "/" + m_entry.name;
}

QString UpdateSelfFileTaskSpecification::targetPath() const
{
    return m_config->m_tempDir + "/" + makeEntryPath(m_entry);
}

QString UpdateSelfFileTaskSpecification::basePath() const
{
    return m_config->m_installDir + "/" + makeEntryPath(m_entry);
}

QString UpdateSelfFileTaskSpecification::oldCopyPath() const
{
    return m_config->m_tempDir + "/" + makeEntryPath(m_entry) + "_old";
}

QString UpdateSelfFileTaskSpecification::patchPath() const
{
    return m_config->m_tempDir + "/" + m_entry.patchName;
}

void UpdateSelfFileTaskSpecification::execute()
{
    const QString target = targetPath();
    qDebug() << "Extracting updater file" << m_entry.name << makeEntryPath(m_entry) << boolText(m_entry.hasPatch());
    const QString dir = QFileInfo(target).absolutePath();
    // A directory that cannot be made shows as the unpack's failure to write.
    if (!QFileInfo::exists(dir))
        QDir().mkpath(dir);

    m_temporary = FileInstall::temporaryPathBeside(target, QStringLiteral(".checking-"));
    // The installed file is read through its copy in the session directory; the result goes to the temporary
    // name like an unpacked file and is checked the same way.
    if (m_entry.hasPatch())
        makeOldCopy();
    addTask(EntryResultTask::make(m_entry, sourcePath(), oldCopyPath(), patchPath(), m_temporary, nullptr, this, 0.8));
    // The result is checked under its temporary name; a signature belongs to the final name.
    addTask(new CheckSignatureTaskSpecification(m_temporary, m_entry.finalSha512, true, this, 0.2, target + ".sig"));
    setState(TASK_RUNNING);
    startTasks();
}

void UpdateSelfFileTaskSpecification::makeOldCopy()
{
    const QString oldCopy = oldCopyPath();
    // A copy left by an earlier run would block the copy, which never overwrites.
    QFile::remove(oldCopy);
    FastFileCopy::copyFile(basePath(), oldCopy);
    emit message(tr("Patching %1").arg(makeEntryPath(m_entry)));
}

void UpdateSelfFileTaskSpecification::subtasksDone()
{
    if (computeState() == TASK_FINISHED) {
        const QString target = targetPath();
        // Replaces an earlier file at the target in one step; QFile::rename() refuses to.
        if (!FileInstall::renameOver(m_temporary, target)) {
            emit message(tr("Could not rename '%1' to '%2'").arg(m_temporary, target));
            removeTemporary();
            setCanceled();
            return;
        }
        qDebug() << "Updater file in place" << target;
        m_temporary.clear();
    } else {
        removeTemporary();
    }
    ComposedTaskSpecification::subtasksDone();
}

void UpdateSelfFileTaskSpecification::removeTemporary()
{
    if (!m_temporary.isEmpty())
        QFile::remove(m_temporary);
    m_temporary.clear();
}

void UpdateSelfFileTaskSpecification::reset()
{
    clearTasks();
    removeTemporary();
    // The composed reset also clears the end-of-run flags, so execute() can run again.
    ComposedTaskSpecification::reset();
}
