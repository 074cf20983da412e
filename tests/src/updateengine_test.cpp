#include "updateengine.h"

#include "configuration.h"
#include "fileinstall.h"
#include "installjournal.h"
#include "directorylock.h"
#include "scriptedmaintask.h"
#include "support/appdirini.h"
#include "support/metamethods.h"
#include "support/sandbox.h"
#include "support/treesnapshot.h"
#include "support/machinetime.h"
#include "updateinidata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

const QByteArray kUserGroups = "[Channel]\nbeta=true\n\n[update]\nstreams=3\n\n";

QByteArray record(int version, const QString &dir, const QString &cv5dir, const QString &type = "update_linux_x86")
{
    return "[current]\nversion=" + QByteArray::number(version) + "\ndir=" + dir.toUtf8() +
        "\ncv5dir=" + cv5dir.toUtf8() + "\ntype=" + type.toUtf8() + "\n";
}

QStringList texts(const QSignalSpy &spy)
{
    QStringList result;
    for (const QList<QVariant> &args : spy)
        result << args.first().toString();
    return result;
}

void expectUserGroupsKept()
{
    QSettings ini(AppDirIni::path(), QSettings::IniFormat);
    EXPECT_EQ(ini.value("Channel/beta").toString(), "true");
    EXPECT_EQ(ini.value("update/streams").toString(), "3");
}

struct Record
{
    bool present = false;
    int version = 0;
    QString dir, cv5dir, type;
};

Record readRecord()
{
    QSettings ini(AppDirIni::path(), QSettings::IniFormat);
    Record r;
    r.present = ini.childGroups().contains("current");
    r.version = ini.value("current/version").toInt();
    r.dir = ini.value("current/dir").toString();
    r.cv5dir = ini.value("current/cv5dir").toString();
    r.type = ini.value("current/type").toString();
    return r;
}

// An engine whose runs use stub stages.
class ScriptedEngine : public UpdateEngine
{
public:
    ScriptedEngine(Configuration *config)
        : UpdateEngine(config, nullptr)
        , m_config(config)
    {
    }
    std::function<void(ScriptedMainTask *)> script = [](ScriptedMainTask *) {};
    ScriptedMainTask *lastTask = nullptr;

protected:
    MainTaskSpecification *createMainTask() override
    {
        lastTask = new ScriptedMainTask(networkManager(), m_config, this, 1.0);
        script(lastTask);
        return lastTask;
    }

private:
    Configuration *m_config;
};

// One engine run's surroundings: a sandboxed temporary directory, the program directory's "update.ini"
// and a configuration for target version 5.
struct EngineFixture
{
    explicit EngineFixture(int step = 0)
    {
        config.m_clientUpdate = step;
        config.m_version = 5;
        config.m_clientType = Configuration::packageType(step == 1);
    }
    QString session(int n) const { return box.tempDir() + "/corvalink_temp_" + QString::number(n); }

    Sandbox box;
    AppDirIni ini;
    Configuration config;
};

} // namespace

TEST(UpdateEngine, InitializeWithoutUsableRecordStartsANewSessionAndRemovesNothing)
{
    struct Case
    {
        const char *name;
        // Prepares the sandbox; returns the record's "dir" and the directory that must survive.
        std::function<std::pair<QString, QString>(const EngineFixture &)> prepare;
    };
    const Case cases[] = {
        {"no record", [](const EngineFixture &) { return std::make_pair(QString(), QString()); }},
        {"directory gone", [](const EngineFixture &f) { return std::make_pair(f.session(7), QString()); }},
        {"home directory", [](const EngineFixture &f) { return std::make_pair(f.box.homeDir(), f.box.homeDir()); }},
        {"system temporary directory",
         [](const EngineFixture &f) { return std::make_pair(f.box.tempDir(), f.box.tempDir()); }},
        {"relative path", [](const EngineFixture &) { return std::make_pair(QString("."), QDir::currentPath()); }},
        {"link to the home directory",
         [](const EngineFixture &f) {
             QFile::link(f.box.homeDir(), f.session(7));
             return std::make_pair(f.session(7), f.box.homeDir());
         }},
        {"outside the temporary directory",
         [](const EngineFixture &f) {
             QDir().mkpath(f.box.path("elsewhere/corvalink_temp_3"));
             return std::make_pair(f.box.path("elsewhere/corvalink_temp_3"), f.box.path("elsewhere/corvalink_temp_3"));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EngineFixture f;
        const auto [dir, survivor] = c.prepare(f);
        const QString keep = survivor + "/keep me.txt";
        if (!survivor.isEmpty()) {
            ASSERT_TRUE(Sandbox::writeFile(keep, "precious"));
        }
        if (!dir.isNull()) {
            ASSERT_TRUE(f.ini.write(kUserGroups + record(4, dir, "/opt/old")));
        }

        ScriptedEngine engine(&f.config);
        QSignalSpy messages(&engine, &UpdateEngine::message);
        QSignalSpy errors(&engine, &UpdateEngine::error);
        ASSERT_TRUE(engine.initialize());

        EXPECT_EQ(engine.state(), UpdateEngine::POST_INIT);
        EXPECT_TRUE(engine.isActive());
        EXPECT_EQ(errors.count(), 0);
        EXPECT_EQ(messages.count(), 0) << texts(messages).join('|').toStdString();
        if (!survivor.isEmpty()) {
            EXPECT_EQ(Sandbox::readFile(keep), "precious");
            QFile::remove(keep);
        }
        EXPECT_EQ(f.config.m_tempDir, f.session(0));
        EXPECT_TRUE(QFileInfo(f.session(0)).isDir());
        EXPECT_EQ(f.config.m_installDir, Configuration::applicationDir());
        const Record written = readRecord();
        EXPECT_EQ(written.version, 5);
        EXPECT_EQ(written.dir, f.session(0));
        EXPECT_EQ(written.cv5dir, Configuration::applicationDir());
        EXPECT_EQ(written.type, "update_linux_x86");
        if (!dir.isNull())
            expectUserGroupsKept();
    }
}

TEST(UpdateEngine, InitializeContinuesASessionOfTheSameVersion)
{
    struct Case
    {
        const char *name;
        QString cv5dir;
        QString expectedInstallDir;
    };
    const Case cases[] = {
        {"with installation directory", "/opt/cv5 client", "/opt/cv5 client"},
        {"empty installation directory", "", Configuration::applicationDir()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EngineFixture f(1);
        ASSERT_TRUE(Sandbox::writeFile(f.session(7) + "/bin/part.bin", "downloaded"));
        ASSERT_TRUE(f.ini.write(kUserGroups + record(5, f.session(7), c.cv5dir, "client_linux_x86")));

        ScriptedEngine engine(&f.config);
        QSignalSpy messages(&engine, &UpdateEngine::message);
        ASSERT_TRUE(engine.initialize());

        EXPECT_EQ(texts(messages), QStringList {"Previous update session for v. 5 found"});
        EXPECT_EQ(f.config.m_tempDir, f.session(7));
        EXPECT_EQ(f.config.m_installDir, c.expectedInstallDir);
        EXPECT_EQ(Sandbox::readFile(f.session(7) + "/bin/part.bin"), "downloaded");
        EXPECT_FALSE(QFileInfo::exists(f.session(0)));
        EXPECT_EQ(readRecord().dir, f.session(7));
        EXPECT_EQ(readRecord().cv5dir, c.expectedInstallDir);
        expectUserGroupsKept();
    }
}

// A run cut off while it changed the installation left its journal there, not in its session directory: the
// next run settles it before anything else.
TEST(UpdateEngine, InitializeSettlesTheJournalInTheInstallation)
{
    EngineFixture f(1);
    const QString inst = f.box.path("inst");
    const QString hidden = inst + "/.app.new-1";
    ASSERT_TRUE(Sandbox::writeFile(inst + "/app", "version 1"));
    ASSERT_TRUE(Sandbox::writeFile(hidden, "version 2"));
    ASSERT_TRUE(InstallJournal::recordAll(
        inst, {RollbackData(FILE_CREATE, hidden), RollbackData::exchanged(inst + "/app", hidden, FileInstall::inodeOf(hidden))},
        true));
    ASSERT_TRUE(FileInstall::exchange(inst + "/app", hidden));
    ASSERT_TRUE(Sandbox::writeFile(f.session(7) + "/bin/part.bin", "downloaded"));
    ASSERT_TRUE(f.ini.write(kUserGroups + record(5, f.session(7), inst, "client_linux_x86")));

    ScriptedEngine engine(&f.config);
    ASSERT_TRUE(engine.initialize());
    // The run's own lock file stays beside the settled installation.
    TreeSnapshot settled = snapshotTree(inst);
    settled.erase(".corvalink_update.lock");
    EXPECT_EQ(settled, (TreeSnapshot {{"app", TreeEntry {TreeEntry::File, "version 1", 0644}}}));
}

TEST(UpdateEngine, InitializeDiscardsASessionOfAnotherVersion)
{
    EngineFixture f;
    const QString old = f.session(7);
    ASSERT_TRUE(Sandbox::writeFile(old + "/cv5_update_linux_x86.ini", "[x]"));
    ASSERT_TRUE(Sandbox::writeFile(old + "/.hidden", "h"));
    ASSERT_TRUE(Sandbox::writeFile(old + "/lib/deep/libfoo.so", "f"));
    ASSERT_TRUE(f.ini.write(kUserGroups + record(4, old, "/opt/cv5")));

    ScriptedEngine engine(&f.config);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    ASSERT_TRUE(engine.initialize());

    EXPECT_EQ(texts(messages), (QStringList {"Cleanup previous session (v. 4, " + old + ") files...", "Ok"}));
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_EQ(f.config.m_tempDir, f.session(0));
    EXPECT_EQ(f.config.m_installDir, Configuration::applicationDir());
    EXPECT_EQ(readRecord().version, 5);
    EXPECT_EQ(readRecord().dir, f.session(0));
    expectUserGroupsKept();
}

TEST(UpdateEngine, DiscardedSessionKeepsLinksAndWhatTheyPointTo)
{
    EngineFixture f;
    const QString old = f.session(7);
    const QString outside = f.box.homeDir() + "/settings.conf";
    ASSERT_TRUE(Sandbox::writeFile(outside, "user data"));
    ASSERT_TRUE(Sandbox::writeFile(old + "/part.bin", "p"));
    ASSERT_TRUE(QDir().mkpath(old + "/sub"));
    ASSERT_TRUE(QFile::link(outside, old + "/sub/file link"));
    ASSERT_TRUE(QFile::link(f.box.homeDir(), old + "/dir link"));
    ASSERT_TRUE(f.ini.write(record(4, old, "")));

    ScriptedEngine engine(&f.config);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    ASSERT_TRUE(engine.initialize());

    EXPECT_EQ(texts(messages).value(1), "Failed to remove directory");
    EXPECT_FALSE(QFileInfo::exists(old + "/part.bin"));
    EXPECT_TRUE(QFileInfo(old + "/sub/file link").isSymLink());
    EXPECT_TRUE(QFileInfo(old + "/dir link").isSymLink());
    EXPECT_EQ(Sandbox::readFile(outside), "user data");
    EXPECT_EQ(f.config.m_tempDir, f.session(0));
}

TEST(UpdateEngine, InitializeFailsWithoutFatalErrorWhenTheRecordCannotBeWritten)
{
    EngineFixture f;
    ASSERT_TRUE(f.ini.block());

    ScriptedEngine engine(&f.config);
    QSignalSpy errors(&engine, &UpdateEngine::error);
    QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
    EXPECT_FALSE(engine.initialize());

    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
    EXPECT_FALSE(engine.isActive());
    EXPECT_EQ(
        texts(errors),
        QStringList {"Failed to write update.ini. The updater does not seem to have the required write permissions."});
    EXPECT_EQ(fatal.count(), 0);
}

// An installation whose lock file cannot be had (here a directory stands under its name) is not updated, and the
// user is told why; the run does not end silently.
TEST(UpdateEngine, InitializeFailsWithTheReasonWhenTheInstallationCannotBeLocked)
{
    EngineFixture f(1);
    const QString inst = f.box.path("inst");
    ASSERT_TRUE(QDir().mkpath(inst + "/" + DirectoryLock::lockFileName));
    ASSERT_TRUE(QDir().mkpath(f.session(7)));
    ASSERT_TRUE(f.ini.write(kUserGroups + record(5, f.session(7), inst, "client_linux_x86")));

    ScriptedEngine engine(&f.config);
    QSignalSpy errors(&engine, &UpdateEngine::error);
    EXPECT_FALSE(engine.initialize());

    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
    ASSERT_EQ(errors.count(), 1);
    const QString text = texts(errors).first();
    EXPECT_TRUE(text.contains(inst) && text.contains("the lock file cannot be opened")) << text.toStdString();
}

TEST(UpdateEngine, ProxyComesFromGroupUpdate)
{
    struct Case
    {
        const char *name;
        QByteArray proxyLine; // empty: no key
        QNetworkProxy::ProxyType type;
        QString host;
        int port;
    };
    const Case cases[] = {
        {"no proxy", "", QNetworkProxy::NoProxy, "", 0},
        {"host and port", "proxy=http://proxy.example:8080", QNetworkProxy::HttpProxy, "proxy.example", 8080},
        {"no port, credentials dropped", "proxy=http://user:secret@proxy.example", QNetworkProxy::HttpProxy,
         "proxy.example", 3128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EngineFixture f;
        f.box.setEnv("http_proxy", "http://environment.example:1234");
        ASSERT_TRUE(f.ini.write("[update]\n" + c.proxyLine + "\n"));

        UpdateEngine engine(&f.config, nullptr);
        QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
        const QNetworkProxy proxy = engine.networkManager()->proxy();
        EXPECT_EQ(proxy.type(), c.type);
        if (c.type == QNetworkProxy::HttpProxy) {
            EXPECT_EQ(proxy.hostName(), c.host);
            EXPECT_EQ(proxy.port(), c.port);
            EXPECT_EQ(proxy.user(), "");
            EXPECT_EQ(proxy.password(), "");
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(fatal.count(), 0);
    }
}

TEST(UpdateEngine, UnusableProxyIsAFatalErrorDeliveredAfterConstruction)
{
    const char *const texts[] = {"http://proxy.example:99999", "http://pro xy.example", "proxy.example:8080"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        EngineFixture f;
        ASSERT_TRUE(f.ini.write(QByteArray("[update]\nproxy=") + text + "\n"));

        UpdateEngine engine(&f.config, nullptr);
        QSignalSpy fatal(&engine, &UpdateEngine::fatalError); // connected only after construction, as the window does
        ASSERT_TRUE(fatal.wait(scaledMs(5000)));
        EXPECT_EQ(fatal.first().first().toString(), QString("'%1' is an invalid proxy specification").arg(text));
    }
}

TEST(UpdateEngine, StepOneCleanupRemovesOnlyTheRecord)
{
    struct Case
    {
        const char *name;
        QByteArray userGroups;
        bool fileStays;
    };
    const Case cases[] = {{"with user groups", kUserGroups, true}, {"record only", "", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EngineFixture f(0);
        ASSERT_TRUE(f.ini.write(c.userGroups));
        ScriptedEngine engine(&f.config);
        ASSERT_TRUE(engine.initialize());
        ASSERT_TRUE(Sandbox::writeFile(f.session(0) + "/update", "new updater"));
        QSignalSpy messages(&engine, &UpdateEngine::message);

        engine.cleanup();

        EXPECT_EQ(texts(messages), QStringList {"Removed temporary update.ini"});
        EXPECT_EQ(Sandbox::readFile(f.session(0) + "/update"), "new updater");
        EXPECT_EQ(QFileInfo::exists(AppDirIni::path()), c.fileStays);
        EXPECT_FALSE(readRecord().present);
        if (c.fileStays)
            expectUserGroupsKept();
    }
}

TEST(UpdateEngine, StepTwoCleanupRemovesTheSessionDirectoryAndTheRecord)
{
    EngineFixture f(1);
    ASSERT_TRUE(f.ini.write(kUserGroups));
    ScriptedEngine engine(&f.config);
    ASSERT_TRUE(engine.initialize());
    ASSERT_TRUE(Sandbox::writeFile(f.session(0) + "/update.ini", "[current]\nversion=5\n"));
    ASSERT_TRUE(Sandbox::writeFile(f.session(0) + "/lib/libfoo.so_old", "old"));
    ASSERT_TRUE(Sandbox::writeFile(f.session(0) + "/.hidden", "h"));
    QSignalSpy messages(&engine, &UpdateEngine::message);

    engine.cleanup();

    EXPECT_EQ(texts(messages), (QStringList {"Remove temporary files...", "Temporary files removed."}));
    EXPECT_FALSE(QFileInfo::exists(f.session(0)));
    EXPECT_FALSE(readRecord().present);
    expectUserGroupsKept();
}

TEST(UpdateEngine, StepTwoCleanupWithoutUsableRecordRemovesNothing)
{
    EngineFixture f(1);
    const QString home = f.box.homeDir();
    ASSERT_TRUE(Sandbox::writeFile(home + "/keep.txt", "k"));
    ASSERT_TRUE(f.ini.write(kUserGroups + record(5, home, "")));
    ScriptedEngine engine(&f.config);
    QSignalSpy messages(&engine, &UpdateEngine::message);

    engine.cleanup();

    EXPECT_EQ(texts(messages), (QStringList {"Remove temporary files...", "Temporary files removed."}));
    EXPECT_EQ(Sandbox::readFile(home + "/keep.txt"), "k");
    EXPECT_TRUE(readRecord().present);
}

TEST(UpdateEngine, FinishedRunCleansUpAndReportsTheEnd)
{
    EngineFixture f(0);
    ASSERT_TRUE(f.ini.write(kUserGroups));
    ScriptedEngine engine(&f.config);
    ASSERT_TRUE(engine.initialize());
    QSignalSpy messages(&engine, &UpdateEngine::message);
    QSignalSpy progress(&engine, &UpdateEngine::updateProgress);
    QSignalSpy downloads(&engine, &UpdateEngine::downloadProgress);
    QSignalSpy finished(&engine, &UpdateEngine::updateFinished);
    QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);

    ASSERT_TRUE(engine.startUpdate());
    ASSERT_TRUE(finished.count() == 1 || finished.wait(scaledMs(5000)));

    EXPECT_EQ(engine.state(), UpdateEngine::FINISHED);
    EXPECT_FALSE(engine.isActive());
    EXPECT_EQ(canceled.count(), 0);
    EXPECT_EQ(texts(messages),
              (QStringList {"Starting update process for updater", "Removed temporary update.ini",
                            "Update successfully finished"}));
    ASSERT_GE(progress.count(), 2);
    EXPECT_NEAR(progress.at(progress.count() - 2).first().toDouble(), 1.15, 1e-9);
    EXPECT_EQ(progress.last().first().toDouble(), 1.0);
    ASSERT_EQ(downloads.count(), 1);
    EXPECT_EQ(downloads.first(), (QList<QVariant> {0ULL, 0ULL, 0ULL, false}));
    EXPECT_FALSE(readRecord().present);
    expectUserGroupsKept();
}

TEST(UpdateEngine, TimerPullsDownloadCountersWhileRunning)
{
    EngineFixture f(1);
    ScriptedEngine engine(&f.config);
    engine.script = [](ScriptedMainTask *t) {
        t->outcomes[MainTaskSpecification::Stage::Downloads] = ScriptedTask::Stay;
        t->prepare = [](MainTaskSpecification::Stage, ScriptedTask *task) { task->setCounters(100, 1000, 10, true); };
    };
    ASSERT_TRUE(engine.initialize());
    QSignalSpy downloads(&engine, &UpdateEngine::downloadProgress);
    QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);
    engine.startUpdate();
    EXPECT_EQ(engine.state(), UpdateEngine::RUNNING);
    EXPECT_TRUE(engine.isActive());

    auto *timer = engine.findChild<QTimer *>();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 1000);

    // Every stage reports the same counters; the main task sums all of them.
    engine.onTimer();
    ASSERT_EQ(downloads.count(), 1);
    EXPECT_EQ(downloads.first(), (QList<QVariant> {700ULL, 7000ULL, 70ULL, true}));
    engine.cancelUpdate();
    engine.lastTask->stage(MainTaskSpecification::Stage::Downloads)->setCanceled();
    ASSERT_TRUE(canceled.count() == 1 || canceled.wait(scaledMs(5000)));
    EXPECT_FALSE(timer->isActive());
    ASSERT_EQ(downloads.count(), 2);
    EXPECT_EQ(downloads.last(), (QList<QVariant> {0ULL, 0ULL, 0ULL, false}));
    engine.onTimer(); // after the run a pull does nothing
    EXPECT_EQ(downloads.count(), 2);
}

TEST(UpdateEngine, CancelledRunKeepsTheSessionForTheNextRun)
{
    struct Case
    {
        const char *name;
        void (TaskSpecification::*end)(); // how the running stage ends after the cancel
        bool userAborted; // the main task ended in error rather than cancelled
    };
    const Case cases[] = {
        {"running stage ends cancelled", &TaskSpecification::setCanceled, false},
        {"running stage ends in error", &TaskSpecification::setError, true},
        {"running stage still finishes", &TaskSpecification::setFinished, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EngineFixture f(1);
        ASSERT_TRUE(f.ini.write(kUserGroups));
        ScriptedEngine engine(&f.config);
        engine.script = [](ScriptedMainTask *t) {
            t->outcomes[MainTaskSpecification::Stage::PreInstall] = ScriptedTask::Stay;
        };

        engine.cancelUpdate(); // nothing runs yet: no effect
        ASSERT_TRUE(engine.initialize());
        engine.cancelUpdate();
        EXPECT_EQ(engine.state(), UpdateEngine::POST_INIT);

        QSignalSpy messages(&engine, &UpdateEngine::message);
        QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);
        QSignalSpy finished(&engine, &UpdateEngine::updateFinished);
        engine.startUpdate();
        ScriptedTask *preInstall = engine.lastTask->stage(MainTaskSpecification::Stage::PreInstall);
        ASSERT_TRUE(waitUntil([&] { return preInstall->executeCount == 1; }));
        engine.cancelUpdate();
        (preInstall->*c.end)();
        ASSERT_TRUE(canceled.count() == 1 || canceled.wait(scaledMs(5000)));

        EXPECT_EQ(finished.count(), 0);
        EXPECT_EQ(engine.state(), UpdateEngine::CANCELED);
        EXPECT_FALSE(engine.isActive());
        EXPECT_EQ(texts(messages).contains("User aborted update"), c.userAborted);
        EXPECT_EQ(engine.lastTask->stage(MainTaskSpecification::Stage::Replacement)->executeCount, 0);
        EXPECT_TRUE(QFileInfo(f.session(0)).isDir());
        EXPECT_EQ(readRecord().dir, f.session(0));

        engine.resetAfterCancel();
        EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
        messages.clear();
        ASSERT_TRUE(engine.initialize());
        EXPECT_EQ(texts(messages), QStringList {"Previous update session for v. 5 found"});
        EXPECT_EQ(f.config.m_tempDir, f.session(0));
    }
}

// The clean-up deletes directories: only the engine's own code may call it, never a connection by name.
TEST(UpdateEngine, MetaObjectOffersNoDeletion)
{
    EXPECT_STREQ(UpdateEngine::staticMetaObject.className(), "UpdateEngine");
    EXPECT_EQ(ownMethodSignatures(UpdateEngine::staticMetaObject),
              QStringList({"fatalError(QString)", "error(QString)", "updateProgress(double)",
                           "downloadProgress(qulonglong,qulonglong,qulonglong,bool)", "message(QString)",
                           "updateFinished()", "updateCanceled()", "cancelUpdate()", "onTimer()", "onTaskFinished()",
                           "onTaskCanceled()"}));
    EngineFixture f(1);
    UpdateEngine engine(&f.config, nullptr);
    EXPECT_FALSE(QMetaObject::invokeMethod(&engine, "cleanup"));
    EXPECT_FALSE(QMetaObject::invokeMethod(&engine, "removeDirRecursive", Q_ARG(QString, f.box.homeDir())));
}
