/*
 * Tests for the step that deletes a list of paths below the installation directory. Each test
 * builds a tree in a sandbox, runs execute(), waits with waitForTaskEnd, and compares snapshots
 * and recorded messages with what is expected. The list either goes through whole or leaves the
 * tree as it was. Where a replacement transaction is handed over, the step commits it or undoes it
 * with its own deletions. In every case the session directory must end empty.
 */
#include "filedeletelisttaskspecification.h"

#include "configuration.h"
#include "fileinstall.h"
#include "installjournal.h"

#include "support/filesizelimit.h"
#include "support/qtprinters.h"
#include "support/sandbox.h"
#include "support/scriptedtasks.h"
#include "support/taskrecorder.h"
#include "support/treesnapshot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace {

// Takes the snapshot by value, so the caller's before-tree stays intact; the expected tree is that
// before-tree with each removed relative path erased.
TreeSnapshot without(TreeSnapshot snapshot, const QStringList &removed)
{
    for (const QString &path : removed)
        snapshot.erase(path);
    return snapshot;
}

// inst/old.txt, inst/plugins/a and plugins/sub/b, inst/empty/, inst/share/inner/ (both empty); inst/plugins/outside and
// inst/through are links to outside/, which holds outside/keep.
void buildInstallation(const Sandbox &box)
{
    ASSERT_TRUE(Sandbox::writeFile(box.path("inst/old.txt"), "old"));
    ASSERT_TRUE(Sandbox::writeFile(box.path("inst/plugins/a"), "a"));
    ASSERT_TRUE(Sandbox::writeFile(box.path("inst/plugins/sub/b"), "b"));
    ASSERT_TRUE(QDir().mkpath(box.path("inst/empty")));
    ASSERT_TRUE(QDir().mkpath(box.path("inst/share/inner")));
    ASSERT_TRUE(Sandbox::writeFile(box.path("outside/keep"), "precious"));
    // Two links into outside/ let the cases check that a recursive deletion removes a link itself,
    // and that a path through a link is refused, without touching outside/keep.
    ASSERT_TRUE(QFile::link(box.path("outside"), box.path("inst/plugins/outside")));
    ASSERT_TRUE(QFile::link(box.path("outside"), box.path("inst/through")));
}

} // namespace

// Every deletion is staged until the whole list has succeeded: the first failure stops the list and brings
// back what the earlier deletions took.
TEST(FileDeleteList, DeletesTheListedPathsInOrderOrNothingAtTheFirstFailure)
{
    // One table row per scenario: the entries fed to the step, the state it must end in, and what
    // must change.
    struct Case
    {
        const char *name;
        QList<DeleteEntry> entries;
        int state;
        // Only the lines after the opening message; a line without %1, such as "rolling back file
        // updates", is compared as it stands.
        QStringList messages; // after "Starting deleting files"; %1 = the installation directory
        // Relative to inst/ and erased from the before-snapshot, so every path inside a removed
        // tree must be listed too. For example, "plugins" also needs "plugins/sub/b" and the link
        // "plugins/outside".
        QStringList removed; // below inst/
    };
    const Case cases[] = {
        {"nothing to delete", {}, TASK_FINISHED, {}, {}},
        {"file, empty directory, tree",
         {{"old.txt", false}, {"empty", false}, {"plugins", true}},
         TASK_FINISHED,
         {"Deleted file '%1/old.txt'", "Deleted directory '%1/empty'", "Recursively deleted directory '%1/plugins'"},
         {"old.txt", "empty", "plugins", "plugins/a", "plugins/sub", "plugins/sub/b", "plugins/outside"}},
        {"the second of three fails",
         {{"old.txt", false}, {"missing", false}, {"empty", false}},
         TASK_CANCELED,
         {"Deleted file '%1/old.txt'", "Could not delete '%1/missing'", "rolling back file updates"},
         {}},
        {"a directory that is not empty, without the recursive flag",
         {{"plugins", false}, {"old.txt", false}},
         TASK_CANCELED,
         {"Could not delete '%1/plugins'", "rolling back file updates"},
         {}},
        {"paths inside a directory deleted before them",
         {{"plugins", true}, {"plugins/sub/b", false}, {"plugins/sub", true}, {"old.txt", false}},
         TASK_FINISHED,
         {"Recursively deleted directory '%1/plugins'", "Deleted file '%1/old.txt'"},
         {"old.txt", "plugins", "plugins/a", "plugins/sub", "plugins/sub/b", "plugins/outside"}},
        {"a parent emptied and removed by an earlier deletion",
         {{"share/inner", false}, {"share", false}},
         TASK_FINISHED,
         {"Deleted directory '%1/share/inner'"},
         {"share/inner", "share"}},
        {"a link is removed as a link", {{"through", true}}, TASK_FINISHED, {"Deleted file '%1/through'"}, {"through"}},
        {"a path through a link is refused",
         {{"through/keep", false}, {"old.txt", false}},
         TASK_CANCELED,
         {"Could not delete '%1/through/keep'", "rolling back file updates"},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        buildInstallation(box);
        Configuration config;
        config.m_installDir = box.path("inst");
        config.m_tempDir = box.path("session");
        ASSERT_TRUE(QDir().mkpath(config.m_tempDir));
        const TreeSnapshot before = snapshotTree(config.m_installDir);
        const TreeSnapshot outsideBefore = snapshotTree(box.path("outside"));

        // The step is given a pointer to a list, so each run works on its own copy rather than on
        // the const case table.
        QList<DeleteEntry> entries = c.entries;
        FileDeleteListTaskSpecification step(&entries, &config, nullptr, 0.05);
        TaskRecorder recorder(&step);
        step.execute();
        // Every sub-task deletes one path and gets an equal share of the weight: three entries
        // give 1.0 / 3 each. With no entries there are no sub-tasks, so the division by zero is
        // never reached.
        for (TaskSpecification *t : step.allTasks()) {
            EXPECT_NE(qobject_cast<FileDeleteTaskSpecification *>(t), nullptr);
            EXPECT_DOUBLE_EQ(t->weight(), 1.0 / c.entries.size());
        }
        ASSERT_TRUE(waitForTaskEnd(&step));

        EXPECT_EQ(step.state(), c.state);
        QStringList expected {"Starting deleting files"};
        for (const QString &m : c.messages)
            expected << (m.contains("%1") ? m.arg(config.m_installDir) : m);
        EXPECT_EQ(recorder.messages(), expected);
        // Entries already gone with an earlier deletion, such as "plugins/sub/b" after "plugins",
        // add no message and no failure.
        EXPECT_EQ(snapshotTree(config.m_installDir), without(before, c.removed));
        EXPECT_EQ(snapshotTree(box.path("outside")), outsideBefore);
        // A settled journal leaves nothing in the session directory, whether the list was
        // committed or rolled back.
        EXPECT_EQ(snapshotTree(config.m_tempDir), TreeSnapshot()); // the journal is settled
    }
}

// A directory deleted without the recursive flag takes the parents it empties, but never the installation
// directory or anything above it.
TEST(FileDeleteList, EmptiedParentsGoUpToTheInstallationDirectoryOnly)
{
    Sandbox box;
    // Deleting a/b leaves a empty, so a goes too. inst is emptied as well but must stay, and outer
    // must not be touched.
    ASSERT_TRUE(QDir().mkpath(box.path("outer/inst/a/b")));
    ASSERT_TRUE(QDir().mkpath(box.path("session")));
    Configuration config;
    config.m_installDir = box.path("outer/inst");
    config.m_tempDir = box.path("session");
    QList<DeleteEntry> entries {{"a/b", false}};
    FileDeleteListTaskSpecification step(&entries, &config, nullptr, 0.05);
    step.execute();
    ASSERT_TRUE(waitForTaskEnd(&step));
    EXPECT_EQ(step.state(), TASK_FINISHED);
    // outer holds only inst, now empty, with mode 0755.
    EXPECT_EQ(snapshotTree(box.path("outer")), (TreeSnapshot {{"inst", TreeEntry {TreeEntry::Dir, {}, 0755}}}));
}

// The deletion step commits what the replacement step handed it, or undoes it together with its own: when a
// deletion fails, and when the commit line cannot reach the journal (here: the file may not grow), since
// then no old file may go.
TEST(FileDeleteList, CommitsOrUndoesTheReplacementWithItsDeletions)
{
    // Committed deletes old.txt; DeletionFails adds a missing path after it; CommitLineFails has
    // no deletion, so the journal's size before the run is known.
    enum class End { Committed, DeletionFails, CommitLineFails };
    for (const End end : {End::Committed, End::DeletionFails, End::CommitLineFails}) {
        SCOPED_TRACE(int(end));
        Sandbox box;
        ASSERT_TRUE(Sandbox::writeFile(box.path("inst/app"), "version 1"));
        ASSERT_TRUE(Sandbox::writeFile(box.path("inst/.app.new-x"), "version 2"));
        ASSERT_TRUE(Sandbox::writeFile(box.path("inst/old.txt"), "old"));
        ASSERT_TRUE(QDir().mkpath(box.path("session")));
        Configuration config;
        config.m_installDir = box.path("inst");
        config.m_tempDir = box.path("session");
        const TreeSnapshot before = snapshotTree(config.m_installDir);
        // What the replacement step leaves for the deletion step: one file exchanged into place.
        const QString hidden = box.path("inst/.app.new-x");
        // The exchange is journalled before it happens, in the order the replacement step uses.
        // The same record then goes into the transaction that the deletion step must settle.
        const RollbackData exchange = RollbackData::exchanged(box.path("inst/app"), hidden, FileInstall::inodeOf(hidden));
        ASSERT_TRUE(InstallJournal::record(config.m_installDir, exchange));
        ASSERT_TRUE(FileInstall::exchange(box.path("inst/app"), hidden));
        RollbackDataList transaction;
        transaction.addRecord(exchange);

        // Without a deletion of its own the step's journal holds the exchange alone, so its size is known.
        QList<DeleteEntry> entries;
        if (end != End::CommitLineFails)
            entries << DeleteEntry {"old.txt", false};
        if (end == End::DeletionFails)
            entries << DeleteEntry {"missing", false};
        FileDeleteListTaskSpecification step(&entries, &config, nullptr, 0.05);
        step.setTransaction(&transaction);
        TaskRecorder recorder(&step);
        {
            // A size limit equal to the journal's current size makes any further line fail, so the
            // commit line cannot be written. RLIM_INFINITY means no limit.
            FileSizeLimit limit(end == End::CommitLineFails ? QFileInfo(InstallJournal::path(config.m_installDir)).size()
                                                            : RLIM_INFINITY);
            step.execute();
            // The limit's scope ends here, so the snapshots below are taken without it.
            ASSERT_TRUE(waitForTaskEnd(&step));
        }
        switch (end) {
        case End::Committed:
            EXPECT_EQ(step.state(), TASK_FINISHED);
            EXPECT_EQ(snapshotTree(config.m_installDir),
                      (TreeSnapshot {{"app", TreeEntry {TreeEntry::File, "version 2", 0644}}}));
            break;
        case End::DeletionFails:
            EXPECT_EQ(step.state(), TASK_CANCELED);
            // Undoing the exchange brings version 1 back under app and version 2 under the hidden
            // name, and old.txt is restored.
            EXPECT_EQ(snapshotTree(config.m_installDir), before);
            break;
        case End::CommitLineFails:
            EXPECT_EQ(step.state(), TASK_ERROR);
            EXPECT_TRUE(recorder.messages().contains("Could not commit the file updates"));
            EXPECT_EQ(snapshotTree(config.m_installDir), before);
            break;
        }
        // Whichever way the run ended, the step has taken every record out of the handed-over
        // transaction.
        EXPECT_TRUE(transaction.isEmpty());
        EXPECT_EQ(snapshotTree(config.m_tempDir), TreeSnapshot());
    }
}
