#include "installjournal.h"

#include "fileinstall.h"

#include "replacefile.h"
#include "workname.h"

#include "support/filesizelimit.h"
#include "support/logcapture.h"
#include "support/sandbox.h"
#include "support/scriptedtasks.h"
#include "support/treesnapshot.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A journal that created two hidden new files in one directory and one in another. An unpack killed while it
// worked on them left its work files ("." + the name + ".part-" + random) beside them; the other names look
// alike but belong to nothing of the journal.
TEST(InstallJournal, CommitAndRollBackRemoveTheWorkFilesOfCreatedFilesOnly)
{
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "roll back");
        Sandbox box;
        ASSERT_TRUE(QDir().mkpath(box.path("inst")));
        const QStringList created {box.path("inst/.a.new-1"), box.path("inst/.b.part-n2"),
                                   box.path("inst/lib/.c.new-3")};
        for (const QString &path : created) {
            ASSERT_TRUE(InstallJournal::record(box.path("inst"), RollbackData(FILE_CREATE, path)));
            ASSERT_TRUE(Sandbox::writeFile(path, "new"));
        }
        const QStringList workFiles {box.path("inst/..a.new-1.part-x1"), box.path("inst/..b.part-n2.part-x2"),
                                     box.path("inst/lib/..c.new-3.part-x3")};
        const QStringList others {box.path("inst/a.txt"), box.path("inst/.a.part-x4"),
                                  box.path("inst/..a.new-1.partly"), box.path("inst/lib/..a.new-1.part-x5"),
                                  box.path("inst/x..c.new-3.part-x6")};
        for (const QString &path : workFiles + others)
            ASSERT_TRUE(Sandbox::writeFile(path, "bytes"));

        if (commit)
            EXPECT_TRUE(InstallJournal::commit(box.path("inst")));
        else
            InstallJournal::rollBack(box.path("inst"));

        for (const QString &path : created + workFiles)
            EXPECT_FALSE(QFile::exists(path)) << qPrintable(path);
        for (const QString &path : others)
            EXPECT_TRUE(QFile::exists(path)) << qPrintable(path);
        EXPECT_FALSE(QFile::exists(InstallJournal::path(box.path("inst"))));
    }
}

// A killed run left a journal: one installed file exchanged with its new version, one new file renamed into
// place, one file moved aside for deletion. What the next run does with it depends on the commit line.
struct KilledRun
{
    Sandbox box;
    QString inst = box.path("inst");

    bool lay()
    {
        if (!Sandbox::writeFile(inst + "/app", "version 1") ||
            !Sandbox::writeFile(inst + "/.app.new-1", "version 2") || !Sandbox::writeFile(inst + "/.added.new-2", "new") ||
            !Sandbox::writeFile(inst + "/gone.txt", "deleted in version 2"))
            return false;
        // As the replacement does: the hidden new file is recorded as created before it is written.
        if (!InstallJournal::record(inst, RollbackData(FILE_CREATE, inst + "/.app.new-1")) ||
            !InstallJournal::record(inst, RollbackData(FILE_CREATE, inst + "/.added.new-2")))
            return false;
        const QString hidden = inst + "/.app.new-1";
        const RollbackData exchange = RollbackData::exchanged(inst + "/app", hidden, FileInstall::inodeOf(hidden));
        const RollbackData added(FILE_RENAME, inst + "/.added.new-2", inst + "/added");
        const RollbackData aside = RollbackData::movedAside(inst + "/gone.txt", inst + "/.gone.txt.old-3");
        return InstallJournal::record(inst, exchange) && FileInstall::exchange(inst + "/app", hidden) &&
            InstallJournal::record(inst, added) && FileInstall::renameNoReplace(added.second, added.first) &&
            InstallJournal::record(inst, aside) && FileInstall::renameNoReplace(aside.second, aside.first);
    }
    TreeSnapshot versionOne() const
    {
        return {{"app", TreeEntry {TreeEntry::File, "version 1", 0644}},
                {"gone.txt", TreeEntry {TreeEntry::File, "deleted in version 2", 0644}}};
    }
    TreeSnapshot versionTwo() const
    {
        return {{"added", TreeEntry {TreeEntry::File, "new", 0644}},
                {"app", TreeEntry {TreeEntry::File, "version 2", 0644}}};
    }
};

TEST(InstallJournal, SettlingFinishesACommitAndUndoesAnythingElse)
{
    struct Case
    {
        const char *name;
        QByteArray tail; // written after the records
        bool committed;
    };
    const Case cases[] = {
        {"killed right after the commit line was written", "commit\n", true},
        {"killed before the commit line", "", false},
        {"killed while the commit line was written: cut short, it is no commit", "commit", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool committed = c.committed;
        KilledRun run;
        ASSERT_TRUE(run.lay());
        if (!c.tail.isEmpty()) {
            QFile journal(InstallJournal::path(run.inst));
            ASSERT_TRUE(journal.open(QIODevice::Append));
            journal.write(c.tail);
            journal.close();
        }
        EXPECT_TRUE(InstallJournal::settle(run.inst));
        EXPECT_EQ(snapshotTree(run.inst), committed ? run.versionTwo() : run.versionOne());
        EXPECT_FALSE(QFile::exists(InstallJournal::path(run.inst)));
        // Settling again finds nothing to do.
        EXPECT_TRUE(InstallJournal::settle(run.inst));
        EXPECT_EQ(snapshotTree(run.inst), committed ? run.versionTwo() : run.versionOne());
    }
}

// After the kill the user or the client put a file of their own where the run had renamed one: the undo
// leaves it, since it is not the entry the journal moved there.
TEST(InstallJournal, AnUndoMovesOnlyTheEntryItRecorded)
{
    KilledRun run;
    ASSERT_TRUE(run.lay());
    ASSERT_TRUE(QFile::remove(run.inst + "/added"));
    ASSERT_TRUE(Sandbox::writeFile(run.inst + "/added", "the user's own"));
    ASSERT_TRUE(QFile::remove(run.inst + "/.gone.txt.old-3"));
    ASSERT_TRUE(Sandbox::writeFile(run.inst + "/.gone.txt.old-3", "not what was moved aside"));

    EXPECT_TRUE(InstallJournal::settle(run.inst));
    EXPECT_EQ(Sandbox::readFile(run.inst + "/added"), "the user's own");
    EXPECT_FALSE(QFile::exists(run.inst + "/.added.new-2"));
    EXPECT_EQ(Sandbox::readFile(run.inst + "/.gone.txt.old-3"), "not what was moved aside");
    EXPECT_FALSE(QFile::exists(run.inst + "/gone.txt"));
    EXPECT_EQ(Sandbox::readFile(run.inst + "/app"), "version 1");
}

// A journal is data from the disk: one that names paths outside the installation and the session, or through
// a link inside them, or asks to remove names this program never creates, changes nothing there; one larger
// than the cap is not read at all and stays.
TEST(InstallJournal, AJournalActsOnlyInsideTheInstallationAndTheSession)
{
    for (const bool committed : {true, false}) {
        SCOPED_TRACE(committed ? "committed" : "not committed");
        Sandbox box;
        const QString inst = box.path("inst");
        ASSERT_TRUE(Sandbox::writeFile(box.path("docs/letter.txt"), "the user's letter"));
        ASSERT_TRUE(Sandbox::writeFile(box.path("docs/.hidden"), "the user's hidden file"));
        ASSERT_TRUE(Sandbox::writeFile(inst + "/kept.txt", "installed"));
        ASSERT_TRUE(QFile::link(box.path("docs"), inst + "/linked"));
        const QString docs = box.path("docs");
        const QList<RollbackData> planted {
            RollbackData::movedAside(inst + "/x", docs),
            RollbackData::movedAside(inst + "/y", inst + "/../docs/.hidden"),
            RollbackData::exchanged(inst + "/kept.txt", docs + "/.hidden", 1),
            RollbackData(FILE_CREATE, docs + "/letter.txt"),
            RollbackData(FILE_CREATE, inst + "/linked/.hidden"),
            RollbackData(FILE_CREATE, inst + "/kept.txt"),
            RollbackData::movedAside(inst + "/linked/.hidden", inst + "/.kept.old-1"),
        };
        const TreeSnapshot docsBefore = snapshotTree(docs);
        const TreeSnapshot instBefore = snapshotTree(inst);
        for (const RollbackData &record : planted)
            ASSERT_TRUE(InstallJournal::record(inst, record));
        if (committed) {
            QFile journal(InstallJournal::path(inst));
            ASSERT_TRUE(journal.open(QIODevice::Append));
            journal.write("commit\n");
        }

        EXPECT_TRUE(InstallJournal::settle(inst));
        EXPECT_EQ(snapshotTree(docs), docsBefore);
        EXPECT_EQ(snapshotTree(inst), instBefore);
    }

    Sandbox box;
    const QString inst = box.path("inst");
    ASSERT_TRUE(Sandbox::writeFile(box.path("inst/.a.new-1"), "new"));
    ASSERT_TRUE(InstallJournal::record(inst, RollbackData(FILE_CREATE, box.path("inst/.a.new-1"))));
    ASSERT_EQ(::truncate(QFile::encodeName(InstallJournal::path(inst)).constData(), InstallJournal::kMaxBytes + 1),
              0);
    EXPECT_FALSE(InstallJournal::settle(inst));
    EXPECT_TRUE(QFile::exists(box.path("inst/.a.new-1")));
    EXPECT_TRUE(QFile::exists(InstallJournal::path(inst)));
}

// A commit whose line cannot be written removes nothing: the journal still undoes every change.
TEST(InstallJournal, ACommitLineThatCannotBeWrittenRemovesNothing)
{
    KilledRun run;
    ASSERT_TRUE(run.lay());
    const TreeSnapshot before = snapshotTree(run.inst);
    {
        FileSizeLimit limit(QFileInfo(InstallJournal::path(run.inst)).size());
        ASSERT_TRUE(limit.active());
        EXPECT_FALSE(InstallJournal::commit(run.inst));
    }
    EXPECT_EQ(snapshotTree(run.inst), before);
    EXPECT_FALSE(Sandbox::readFile(InstallJournal::path(run.inst)).contains("commit"));
    InstallJournal::rollBack(run.inst);
    EXPECT_EQ(snapshotTree(run.inst), run.versionOne());
}

// An update from version 1 (app, gone.txt, keep.txt) to version 2 (app changed, new/dir/added added, gone.txt
// deleted), laid down as the replacement and the deletion make it, up to the stage where a power cut or a
// kill stopped it. Whatever the disk kept of it, the next run's settle must leave one whole version.
struct CutUpdate
{
    enum Stage {
        Journalled, // the work names and new directories are in the journal, none exists yet
        DirectoriesMade, // and made, their identity recorded
        DirectoriesMadeIdentityLost, // made, but the records of their identity did not reach the disk
        Prepared, // the new files are written under their work names (with an engine's work file beside one)
        ChangesJournalled, // the exchange and the rename are in the journal, neither made
        HalfPutInPlace, // the exchange made
        PutInPlace, // the rename made too
        AsideJournalled, // the move aside of gone.txt is in the journal, not made
        MovedAside, // and made
        Committed, // the commit line written
    };

    Sandbox box;
    QString inst = box.path("inst");
    QString hiddenApp = inst + "/.app.new-a";
    QString hiddenAdded = inst + "/new/dir/.added.new-b";
    QString aside = inst + "/.gone.txt.old-c";

    bool layUpTo(Stage stage)
    {
        if (!Sandbox::writeFile(inst + "/app", "version 1") || !Sandbox::writeFile(inst + "/gone.txt", "old") ||
            !Sandbox::writeFile(inst + "/keep.txt", "kept"))
            return false;
        v1 = snapshotTree(inst);
        if (!InstallJournal::recordAll(inst,
                                       {RollbackData(DIR_CREATE, inst + "/new"), RollbackData(DIR_CREATE, inst + "/new/dir"),
                                        RollbackData(FILE_CREATE, hiddenApp), RollbackData(FILE_CREATE, hiddenAdded)},
                                       true))
            return false;
        if (stage == Journalled)
            return true;
        if (!QDir().mkpath(inst + "/new/dir"))
            return false;
        if (stage != DirectoriesMadeIdentityLost) {
            for (const QString &dir : {inst + "/new", inst + "/new/dir"}) {
                RollbackData made(DIR_CREATE, dir);
                made.inode = FileInstall::inodeOf(dir);
                if (!InstallJournal::record(inst, made))
                    return false;
            }
        }
        if (stage <= DirectoriesMadeIdentityLost)
            return true;
        if (!Sandbox::writeFile(hiddenApp, "version 2") || !Sandbox::writeFile(hiddenAdded, "added") ||
            !Sandbox::writeFile(FileInstall::workNamePrefix(hiddenApp, ".part-") + "k1ll", "half"))
            return false;
        if (stage == Prepared)
            return true;
        const RollbackData exchange =
            RollbackData::exchanged(inst + "/app", hiddenApp, FileInstall::inodeOf(hiddenApp));
        const RollbackData rename(FILE_RENAME, hiddenAdded, inst + "/new/dir/added");
        if (!InstallJournal::recordAll(inst, {exchange, rename}, false) || !InstallJournal::syncAhead(inst))
            return false;
        if (stage == ChangesJournalled)
            return true;
        if (!FileInstall::exchange(inst + "/app", hiddenApp))
            return false;
        if (stage == HalfPutInPlace)
            return true;
        if (!FileInstall::renameNoReplace(hiddenAdded, inst + "/new/dir/added"))
            return false;
        if (stage == PutInPlace)
            return true;
        const RollbackData movedAside = RollbackData::movedAside(inst + "/gone.txt", aside);
        if (!InstallJournal::recordAll(inst, {movedAside}, true))
            return false;
        if (stage == AsideJournalled)
            return true;
        if (!FileInstall::renameNoReplace(inst + "/gone.txt", aside))
            return false;
        return stage == MovedAside || commitLine();
    }
    bool commitLine()
    {
        QFile journal(InstallJournal::path(inst));
        return journal.open(QIODevice::Append) && journal.write("commit\n") == 7;
    }

    TreeSnapshot v1;
    TreeSnapshot v2() const
    {
        return {{"app", TreeEntry {TreeEntry::File, "version 2", 0644}},
                {"keep.txt", TreeEntry {TreeEntry::File, "kept", 0644}},
                {"new", TreeEntry {TreeEntry::Dir, "", 0755}},
                {"new/dir", TreeEntry {TreeEntry::Dir, "", 0755}},
                {"new/dir/added", TreeEntry {TreeEntry::File, "added", 0644}}};
    }
};

TEST(InstallJournal, AnUpdateCutOffAtAnyStageSettlesToOneWholeVersion)
{
    for (int stage = CutUpdate::Journalled; stage <= CutUpdate::Committed; ++stage) {
        SCOPED_TRACE(stage);
        CutUpdate cut;
        ASSERT_TRUE(cut.layUpTo(CutUpdate::Stage(stage)));
        if (stage == CutUpdate::DirectoriesMadeIdentityLost) {
            // Only the time they were made tells these directories from ones that were there before the
            // journal: that needs a file system that records it.
            struct statx stx;
            if (::statx(AT_FDCWD, QFile::encodeName(cut.inst).constData(), 0, STATX_BTIME, &stx) != 0 ||
                !(stx.stx_mask & STATX_BTIME))
                continue;
        }
        EXPECT_TRUE(InstallJournal::settle(cut.inst));
        EXPECT_EQ(snapshotTree(cut.inst), stage == CutUpdate::Committed ? cut.v2() : cut.v1);
        EXPECT_FALSE(FileInstall::entryExists(InstallJournal::path(cut.inst)));
    }
}

// The records are written before the changes, so the disk may hold the record of a move that never
// happened; each undo and each removal checks what lies there against the record first, so such a record
// changes nothing, also in a committed journal.
TEST(InstallJournal, ARecordOfAChangeThatNeverHappenedIsHarmless)
{
    for (const bool committed : {false, true}) {
        SCOPED_TRACE(committed ? "committed" : "not committed");
        CutUpdate cut;
        ASSERT_TRUE(cut.layUpTo(CutUpdate::AsideJournalled));
        // The exchange's record holds the new file's identity: the old one, still installed, is not it.
        const QString hidden = cut.inst + "/.keep.txt.new-d";
        ASSERT_TRUE(Sandbox::writeFile(hidden, "never exchanged"));
        ASSERT_TRUE(InstallJournal::record(cut.inst, RollbackData::exchanged(cut.inst + "/keep.txt", hidden,
                                                                             FileInstall::inodeOf(hidden))));
        ASSERT_TRUE(QFile::remove(hidden));
        if (committed) {
            ASSERT_TRUE(cut.commitLine());
        }
        EXPECT_TRUE(InstallJournal::settle(cut.inst));
        TreeSnapshot expected = committed ? cut.v2() : cut.v1;
        // The deletion's move never happened: the path is still there, whole.
        expected["gone.txt"] = TreeEntry {TreeEntry::File, "old", 0644};
        EXPECT_EQ(snapshotTree(cut.inst), expected);
    }
}

// A journal of the user's own, or one that was tampered with, removes nothing but this program's own work:
// only names of its work-name form, no directory it did not make, nothing recursively unless the entry is
// the one recorded; and an undo moves an entry only back to the work name beside it that it came from.
TEST(InstallJournal, HostileRecordsTouchNothingOfTheUsers)
{
    struct Case
    {
        const char *name;
        bool committed;
        bool inSession; // a journal of an earlier version, in its session directory
        std::function<QList<RollbackData>(const QString &inst, const QString &session)> records;
    };
    const auto identity = [](RollbackData record, const QString &path) {
        record.inode = FileInstall::inodeOf(path);
        return record;
    };
    const Case cases[] = {
        {"a rename whose source lies in a stale session", false, true,
         [](const QString &inst, const QString &session) {
             return QList<RollbackData> {RollbackData(FILE_RENAME, session + "/stolen", inst + "/user.txt")};
         }},
        {"a rename whose source is no work name beside it", false, false,
         [](const QString &inst, const QString &) {
             return QList<RollbackData> {RollbackData(FILE_RENAME, inst + "/sub/.user.txt.new-1", inst + "/user.txt"),
                                         RollbackData(FILE_RENAME, inst + "/.profile", inst + "/user.txt")};
         }},
        {"a directory made before the journal", false, false,
         [&](const QString &inst, const QString &) {
             return QList<RollbackData> {RollbackData(DIR_CREATE, inst + "/empty"),
                                         identity(RollbackData(DIR_CREATE, inst + "/sub"), inst + "/user.txt")};
         }},
        {"a committed exchange whose hidden name is a directory of the user's", true, false,
         [&](const QString &inst, const QString &) {
             return QList<RollbackData> {RollbackData::exchanged(inst + "/user.txt", inst + "/.config", 0),
                                         identity(RollbackData::exchanged(inst + "/user.txt", inst + "/.user.txt.new-1", 0),
                                                  inst + "/user.txt")};
         }},
        {"a committed move aside to a name of the user's", true, false,
         [&](const QString &inst, const QString &) {
             return QList<RollbackData> {identity(RollbackData::movedAside(inst + "/x", inst + "/.config"), inst + "/.config"),
                                         identity(RollbackData::movedAside(inst + "/x", inst + "/sub/.x.old-1"),
                                                  inst + "/sub/.x.old-1")};
         }},
        {"created files that are the user's", true, false,
         [](const QString &inst, const QString &) {
             return QList<RollbackData> {RollbackData(FILE_CREATE, inst + "/.profile"),
                                         RollbackData(FILE_CREATE, inst + "/.config")};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const QString inst = box.path("inst");
        const QString session = box.path("session");
        ASSERT_TRUE(Sandbox::writeFile(inst + "/user.txt", "the user's"));
        ASSERT_TRUE(Sandbox::writeFile(inst + "/.profile", "the user's hidden file"));
        ASSERT_TRUE(Sandbox::writeFile(inst + "/.config/settings", "the user's hidden directory"));
        ASSERT_TRUE(Sandbox::writeFile(inst + "/.user.txt.new-1/inside", "a directory of a work name's form"));
        ASSERT_TRUE(Sandbox::writeFile(inst + "/sub/.x.old-1/inside", "the user's, beside another name"));
        ASSERT_TRUE(QDir().mkpath(inst + "/empty"));
        ASSERT_TRUE(QDir().mkpath(session));
        const TreeSnapshot before = snapshotTree(inst);
        // Made before the journal by the clock the file system keeps, however coarse.
        const qint64 made = QFileInfo(inst + "/empty").birthTime().toMSecsSinceEpoch();
        ASSERT_TRUE(waitUntil([&] {
            QFile probe(box.path("probe"));
            probe.remove();
            return probe.open(QIODevice::WriteOnly) && QFileInfo(probe).birthTime().toMSecsSinceEpoch() > made;
        }));

        const QString journalDir = c.inSession ? session : inst;
        ASSERT_TRUE(InstallJournal::recordAll(journalDir, c.records(inst, session), false));
        if (c.committed) {
            QFile journal(InstallJournal::path(journalDir));
            ASSERT_TRUE(journal.open(QIODevice::Append));
            ASSERT_EQ(journal.write("commit\n"), 7);
        }
        if (c.inSession) {
            ASSERT_TRUE(QFile::rename(InstallJournal::path(session), InstallJournal::sessionPath(session)));
            EXPECT_TRUE(InstallJournal::settleSession(session, inst));
        } else {
            EXPECT_TRUE(InstallJournal::settle(inst));
        }
        EXPECT_EQ(snapshotTree(inst), before);
        EXPECT_EQ(snapshotTree(session), TreeSnapshot());
    }
}

// A journal that is not this user's own plain file is not read, nor written through.
TEST(InstallJournal, OnlyAPrivateFileOfThisUsersIsAJournal)
{
    Sandbox box;
    const QString inst = box.path("inst");
    ASSERT_TRUE(Sandbox::writeFile(inst + "/.a.new-1", "new"));
    ASSERT_TRUE(Sandbox::writeFile(box.path("elsewhere"), "1 " + QFile::encodeName(inst + "/.a.new-1").toPercentEncoding() +
                                                             " 0 0\n"));
    for (const char *form : {"link", "second name", "readable by others"}) {
        SCOPED_TRACE(form);
        const QString journal = InstallJournal::path(inst);
        QFile::remove(journal);
        if (QByteArray(form) == "link") {
            ASSERT_TRUE(QFile::link(box.path("elsewhere"), journal));
        } else if (QByteArray(form) == "second name") {
            ASSERT_EQ(::link(QFile::encodeName(box.path("elsewhere")).constData(), QFile::encodeName(journal).constData()), 0);
        } else {
            ASSERT_TRUE(QFile::copy(box.path("elsewhere"), journal));
            ASSERT_EQ(::chmod(QFile::encodeName(journal).constData(), 0644), 0);
        }
        EXPECT_FALSE(InstallJournal::settle(inst));
        EXPECT_FALSE(InstallJournal::record(inst, RollbackData(FILE_CREATE, inst + "/.b.new-2")));
        EXPECT_TRUE(QFile::exists(inst + "/.a.new-1"));
        EXPECT_EQ(Sandbox::readFile(box.path("elsewhere")).count('\n'), 1);
    }
}

// A record whose path is longer than any the system can open is refused before it is looked at, so a
// journal of huge records settles in time linear in its size; the records beside it are settled.
TEST(InstallJournal, AHugeRecordIsRefusedBeforeItsPathIsWalked)
{
    Sandbox box;
    const QString inst = box.path("inst");
    ASSERT_TRUE(Sandbox::writeFile(inst + "/.b.new-2", "new"));
    ASSERT_TRUE(QDir().mkpath(inst + "/a/a/a"));
    QString deep = inst;
    for (int i = 0; i < 800000; ++i)
        deep += "/a";
    ASSERT_TRUE(InstallJournal::recordAll(
        inst, {RollbackData(FILE_CREATE, deep + "/.x.new-1"), RollbackData(FILE_CREATE, inst + "/.b.new-2")}, false));
    LogCapture log;
    EXPECT_TRUE(InstallJournal::settle(inst));
    EXPECT_TRUE(log.contains("record outside the installation ignored"));
    EXPECT_FALSE(QFile::exists(inst + "/.b.new-2"));
}

// Work names keep the start of a name up to a byte count, never half of a character: what the patch engine
// made for a new file under a name of any script, the clean-up after a kill recognises and removes.
TEST(InstallJournal, WorkFilesOfNamesInAnyScriptAreRecognised)
{
    const QString names[] = {
        QString(70, 'a'),
        QString(59, 'a') + QString::fromUtf8("\xc3\xa9\xc3\xa9"), // é across the cut
        QString(58, 'a') + QString::fromUtf8("\xe6\x97\xa5\xe6\x97\xa5"), // 日 across it
        QString(57, 'a') + QString::fromUtf8("\xf0\x9f\x98\x80\xf0\x9f\x98\x80"), // an emoji across it
        QString::fromUtf8("\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82") .repeated(8) + ".txt",
    };
    for (const QString &name : names) {
        SCOPED_TRACE(qPrintable(name));
        Sandbox box;
        const QString inst = box.path("inst");
        ASSERT_TRUE(QDir().mkpath(inst));
        const std::string stem = corvapatch::WorkNameStem(name.toStdString());
        EXPECT_LE(stem.size(), corvapatch::kWorkNameStemBytes);
        EXPECT_EQ(QString::fromStdString(stem).toStdString(), stem); // whole characters only
        EXPECT_TRUE(name.startsWith(QString::fromStdString(stem)));
        const QString newFile = FileInstall::temporaryPathBeside(inst + "/" + name, ".new-");
        EXPECT_TRUE(FileInstall::isWorkNameOf(newFile, inst + "/" + name, ".new-"));
        ASSERT_TRUE(InstallJournal::record(inst, RollbackData(FILE_CREATE, newFile)));
        // What the engine's unpack writes beside the new file, as a kill leaves it.
        QString workFile;
        {
            corvapatch::FileReplacement replacement(QFile::encodeName(newFile).constData());
            ASSERT_TRUE(replacement.IsOpen());
            for (const QString &entry : QDir(inst).entryList(QDir::Files | QDir::Hidden)) {
                if (entry.contains(".part-"))
                    workFile = inst + "/" + entry;
            }
        }
        ASSERT_FALSE(workFile.isEmpty());
        ASSERT_TRUE(Sandbox::writeFile(workFile, QByteArray(4096, 'x')));
        ASSERT_TRUE(Sandbox::writeFile(newFile, "new"));

        InstallJournal::rollBack(inst);
        EXPECT_EQ(snapshotTree(inst), TreeSnapshot());
    }
}

} // namespace

