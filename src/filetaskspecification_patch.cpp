/*
 * The patch step of a file update. The task hands the base class its failure text and the
 * old-file, patch and target paths. createFunc builds a FileFuncPatch, which carries those paths
 * and the output limit to the work. Its run applies the corvapatch ensemble patch to write the new
 * file and reports only success or failure.
 */
#include "filetaskspecification_patch.h"

#include "ensemblepatch.h"
#include "status.h"

#include <QDebug>

FileTaskSpecification_patch::FileTaskSpecification_patch(RollbackDataList *rollback, const QString &oldFile,
                                                         const QString &patchFile, const QString &newFile,
                                                         QObject *parent, qreal weight)
    : SlowFileOpSpecification(QT_TR_NOOP("Could not patch '%1' to '%2'"), rollback, oldFile,
                              patchFile, newFile, parent, weight)
{
    qDebug() << "FileTaskSpecification_patch"
             << "srcFile:" << oldFile << "patchFile:" << patchFile << "dstFile:" << newFile;
}

// Passes the step's output limit on, so the patch result is held to the same maximum size.
ASyncFunc *FileTaskSpecification_patch::createFunc()
{
    return new FileFuncPatch(source(), patch(), target(), maxOutputSize());
}

FileFuncPatch::FileFuncPatch(const QString &oldFile, const QString &patchFile, const QString &newFile,
                             qint64 maxOutputSize)
    : SlowFileOpFunc(oldFile, patchFile, newFile)
    , m_maxOutputSize(maxOutputSize)
{
}

bool FileFuncPatch::run()
{
    return patchFile(source(), patch(), target(), m_maxOutputSize);
}

bool FileFuncPatch::patchFile(const QString &oldFile, const QString &patchFile, const QString &newFile,
                              qint64 maxOutputSize)
{
    // The library takes the paths as UTF-8 byte strings.
    const bool result = ApplyEnsemblePatch(oldFile.toUtf8(), patchFile.toUtf8(), newFile.toUtf8(), maxOutputSize);
    qDebug() << "Patch result" << (result ? "true" : "false");
    return result;
}

bool FileFuncPatch::ApplyEnsemblePatch(const QByteArray &oldFile, const QByteArray &patchFile,
                                       const QByteArray &newFile, qint64 maxOutputSize)
{
    // A negative limit means no limit: -1 becomes SIZE_MAX, while 1048576 stays 1048576 bytes.
    const size_t limit = maxOutputSize >= 0 ? size_t(maxOutputSize) : SIZE_MAX;
    const int status =
        corvapatch::ApplyEnsemblePatchFiles(oldFile.constData(), patchFile.constData(), newFile.constData(), limit);
    qDebug() << "ApplyEnsemblePatch status =" << status << oldFile << patchFile << newFile;
    // Only OK yields true. Each known failure status logs its likely cause, and an unknown status
    // logs nothing more; every failure returns false.
    switch (status) {
    case corvapatch::Status::OK:
        return true;
    case corvapatch::Status::BAD_MAGIC:
        qDebug() << "Not a corvapatch patch";
        break;
    case corvapatch::Status::BAD_VERSION:
        qDebug() << "Wrong version patch";
        break;
    case corvapatch::Status::BAD_HEADER:
        qDebug() << "Corrupt patch";
        break;
    case corvapatch::Status::STREAM_ERROR:
        qDebug() << "Stream error (likely out of memory or disk space)";
        break;
    case corvapatch::Status::DISASSEMBLY_FAILED:
        qDebug() << "Disassembly failed (could be because of memory issues)";
        break;
    default:
        break;
    }
    return false;
}
