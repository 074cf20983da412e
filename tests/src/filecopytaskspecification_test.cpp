/*
 * Tests FileCopyTaskSpecification, which copies a file to a new path, records a FILE_CREATE in an
 * optional RollbackDataList and reports its result from the event loop. Each case snapshots the
 * whole sandbox before the copy, compares the tree afterwards with the expected one, then rolls
 * back and checks the tree is back where it started.
 */
#include "filecopytaskspecification.h"

#include "support/qtprinters.h"
#include "support/sandbox.h"
#include "support/scriptedtasks.h"
#include "support/taskrecorder.h"
#include "support/treesnapshot.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace {

// Paths are relative to the sandbox root; ok picks TASK_FINISHED over TASK_CANCELED.
struct CopyCase
{
    const char *name;
    const char *source; // below the sandbox
    const char *target;
    bool ok;
};

} // namespace

// The whole sandbox is compared, its temporary directory included: a failed copy leaves no partial
// file anywhere, and an existing target is never touched.
TEST(FileCopyTask, CopiesToANewFileOrFailsLeavingNothing)
{
    const CopyCase cases[] = {
        {"new target", "src/data", "dst/data", true},
        {"new target beside the source", "src/data", "src/data copy", true},
        {"existing target", "src/data", "dst/existing", false},
        {"target is a directory", "src/data", "dst", false},
        {"missing source", "src/missing", "dst/data", false},
        {"source is a directory", "src", "dst/data", false},
        {"missing target directory", "src/data", "nowhere/data", false},
        {"file where the target directory should be", "src/data", "dst/existing/data", false},
    };
    // The explicit length of 13 keeps the embedded NUL; the 0xff byte checks that bytes are copied
    // unchanged.
    const QByteArray data("copied\0bytes\xff", 13);
    for (const CopyCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        ASSERT_TRUE(Sandbox::writeFile(box.path("src/data"), data));
        // An unusual mode, so the snapshot comparison also shows that the mode is copied.
        ASSERT_TRUE(QFile::setPermissions(box.path("src/data"),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup));
        ASSERT_TRUE(Sandbox::writeFile(box.path("dst/existing"), "keep me"));
        const TreeSnapshot before = snapshotTree(box.root());
        const QString source = box.path(c.source);
        const QString target = box.path(c.target);

        RollbackDataList list;
        FileCopyTaskSpecification task(&list, source, target, nullptr, 1.0);
        TaskRecorder recorder(&task);
        task.execute();
        // execute() returns with the task still running, even when the copy itself fails.
        EXPECT_EQ(task.state(), TASK_RUNNING); // the result arrives queued
        ASSERT_TRUE(waitForTaskEnd(&task));
        EXPECT_EQ(task.state(), c.ok ? TASK_FINISHED : TASK_CANCELED);
        EXPECT_EQ(recorder.finishedCount() + recorder.canceledCount(), 1);

        TreeSnapshot expected = before;
        if (c.ok) {
            EXPECT_EQ(recorder.messages(), QStringList());
            EXPECT_EQ(describeRecords(list, box.root() + "/"), QStringList {QString("FILE_CREATE ") + c.target});
            // The target's snapshot entry must equal the source's.
            expected[c.target] = before.at(c.source); // the same bytes and the same mode
        } else {
            EXPECT_EQ(recorder.messages(), QStringList {QString("Could not copy '%1' to '%2'").arg(source, target)});
            EXPECT_EQ(describeRecords(list), QStringList());
        }
        EXPECT_EQ(snapshotTree(box.root()), expected);

        // Rolling back removes a created file; after a failure nothing was recorded, so nothing
        // changes.
        EXPECT_TRUE(list.rollbackAll(&task));
        EXPECT_EQ(snapshotTree(box.root()), before);
    }
}

TEST(FileCopyTask, RecordsNothingWithoutARollbackList)
{
    Sandbox box;
    ASSERT_TRUE(Sandbox::writeFile(box.path("a"), "a"));
    FileCopyTaskSpecification task(nullptr, box.path("a"), box.path("b"), nullptr, 1.0);
    task.execute();
    ASSERT_TRUE(waitForTaskEnd(&task));
    EXPECT_EQ(task.state(), TASK_FINISHED);
    EXPECT_EQ(Sandbox::readFile(box.path("b")), QByteArray("a"));
}

// A small file is copied on the calling thread, a large one on a work thread; either way the task ends from the
// event loop, never inside execute().
TEST(FileCopyTask, SmallFilesAreCopiedHereAndEveryResultArrivesQueued)
{
    // Sizes at the boundary: up to kQuickWorkBytes the copy is done inside execute(), one byte
    // more moves it to a work thread.
    for (const qint64 size : {qint64(0), ASyncTaskSpecification::kQuickWorkBytes,
                              ASyncTaskSpecification::kQuickWorkBytes + 1}) {
        SCOPED_TRACE(size);
        Sandbox box;
        const QByteArray data(int(size), 'x');
        ASSERT_TRUE(Sandbox::writeFile(box.path("a"), data));
        FileCopyTaskSpecification task(nullptr, box.path("a"), box.path("b"), nullptr, 1.0);
        task.execute();
        EXPECT_EQ(task.state(), TASK_RUNNING);
        if (size <= ASyncTaskSpecification::kQuickWorkBytes) {
            // Only a quick copy is already complete on disk before the task ends.
            EXPECT_EQ(Sandbox::readFile(box.path("b")), data);
        }
        ASSERT_TRUE(waitForTaskEnd(&task));
        EXPECT_EQ(task.state(), TASK_FINISHED);
        EXPECT_EQ(Sandbox::readFile(box.path("b")), data);
    }
}
