#pragma once

#include "slowfileopspecification.h"

class QObject;
class QString;
class RollbackDataList;
struct FileReplaceEntry;

// The task that makes a packed entry's result from what the downloads brought, for both steps of an update:
// the entry's patch applied to the copy of the installed file, or else the packed download unpacked (an LZMA
// container file, else gzip). None writes more than the size the signed product ini lists for the result.
// The caller checks the result and puts it in place: that is where the two steps differ.
namespace EntryResultTask {

// True for a download in the LZMA container format (name ending in "._lzma2_"), false for a gzip one.
bool isLzmaContainer(const QString &source);

// source: the packed download; oldCopy and patch: the copy of the installed file and the patch, read only
// when the entry has a patch; result: where the result is written. The task's undo records go to records,
// which may be null.
SlowFileOpSpecification *make(const FileReplaceEntry &entry, const QString &source, const QString &oldCopy,
                              const QString &patch, const QString &result, RollbackDataList *records,
                              QObject *parent, qreal weight);

} // namespace EntryResultTask
