/*
 * Picks the task that makes a packed entry's result: a patch task when the entry has a patch, else
 * an unpacker chosen by the source's last suffix, with the output capped at the entry's maximum
 * output size.
 */
#include "entryresulttask.h"

#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "updatedata.h"

#include <QFileInfo>

namespace EntryResultTask {

bool isLzmaContainer(const QString &source)
{
    // suffix() is the text after the last dot, so "a.dll._lzma2_" gives "_lzma2_"; a name without
    // a dot has an empty suffix and counts as not LZMA.
    return QFileInfo(source).suffix() == QLatin1String("_lzma2_");
}

SlowFileOpSpecification *make(const FileReplaceEntry &entry, const QString &source, const QString &oldCopy,
                              const QString &patch, const QString &result, RollbackDataList *records,
                              QObject *parent, qreal weight)
{
    SlowFileOpSpecification *task = nullptr;
    if (entry.hasPatch())
        task = new FileTaskSpecification_patch(records, oldCopy, patch, result, parent, weight);
    else if (isLzmaContainer(source))
        task = new FileUnpackTaskSpecification_lzma2(records, source, result, parent, weight);
    else
        task = new FileUnpackTaskSpecification_zip(records, source, result, parent, weight);
    task->setMaxOutputSize(entry.maxOutputSize());
    return task;
}

} // namespace EntryResultTask
