// An update from start to finish: the real "update" program, installed beside a version-1 client, updates it
// to version 2 from a real HTTP server (nginx on 127.0.0.1) and starts the client. Started as "update
// --clientupdate" it runs step two only; started as a user starts it, it first assembles the new updater in a
// session directory (step one) and hands over to it, which then runs step two.
#include "filedescriptor.h"
#include "support/clientfixture.h"
#include "support/clientupdate.h"
#include "support/nginxserver.h"
#include "support/qtprinters.h"
#include "support/sandbox.h"
#include "support/scriptedtasks.h"
#include "support/signing.h"
#include "support/treesnapshot.h"
#include "support/machinetime.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <gtest/gtest.h>

#include <QThread>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>

namespace {

// The installation's lock file, which the updater keeps there for good.
const char *const kLockFile = ClientUpdate::kLockFile;

} // namespace

TEST(ClientUpdate, BringsTheInstallationToVersionTwoOrLeavesItAsItWas)
{
    if (!signing::hasDevelopmentKey())
        GTEST_SKIP() << "this build has no development key to sign the product ini with";
    struct Case
    {
        const char *name;
        clientfixture::Options options;
        bool linkElsewhere;
        bool succeeds;
        const char *logLine; // a line the run must have logged
        bool preInstallRuns;
        bool postInstallRuns;
    };
    clientfixture::Options tamperWhole;
    tamperWhole.tamperWholeFile = true;
    clientfixture::Options breakPacked;
    breakPacked.breakPackedFile = true;
    clientfixture::Options bySignature;
    bySignature.runScriptBySignature = true;
    clientfixture::Options substituted = bySignature;
    substituted.substituteRunScript = true;
    clientfixture::Options resultsBySignature;
    resultsBySignature.packedBySignature = true;
    clientfixture::Options resultSignaturesMissing = resultsBySignature;
    resultSignaturesMissing.resultSignaturesMissing = true;
    const Case cases[] = {
        {"plain installation", {}, false, true, "Remove replaced file", true, true},
        {"packed and patched results known by their signatures only", resultsBySignature, false, true,
         "Queueing download of signature:", true, true},
        {"packed results without a final digest or a signature", resultSignaturesMissing, false, false,
         "Unable to download", false, false},
        {"a link to elsewhere inside the deleted directory", {}, true, true, "Remove replaced file", true, true},
        {"a replacement that fails half-way", breakPacked, false, false, "rolling back file updates", true, false},
        {"a whole file tampered with on the server", tamperWhole, false, false, "SHA-512 mismatch for", false, false},
        {"a run script known by its signature only", bySignature, false, true, "RSA check true", true, true},
        {"a run script without a digest, substituted on the way", substituted, false, false,
         "Signature check failed for", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClientUpdate update(c.options, c.linkElsewhere);
        ASSERT_TRUE(update.prepare());
        const TreeSnapshot elsewhere = snapshotTree(update.path("elsewhere"));
        update.start();

        if (c.succeeds) {
            update.waitForExit();
            EXPECT_EQ(update.exitCode(), 0) << update.log().toStdString();
            EXPECT_EQ(update.standardError().toStdString(), "");
            // The log says what was installed, and its last line how the run ended.
            const QStringList messages = update.logMessages();
            EXPECT_TRUE(messages.contains(
                QString("Installed the files of version %1's product ini").arg(clientfixture::kVersion)))
                << update.log().toStdString();
            ASSERT_FALSE(messages.isEmpty());
            EXPECT_EQ(messages.last(), "Run ended: finished, exit code 0");
            EXPECT_EQ(update.installedTree(), update.expectedTree()) << update.log().toStdString();
            // The data file and the ELF library came as patches against the installed files.
            for (const char *patched : {"data/catalog.dat", "plugins/libcv5filter.so"})
                EXPECT_TRUE(messages.contains(QString("Shown: Patching %1").arg(patched))) << update.log().toStdString();
            EXPECT_EQ(update.log().count("Patch result true"), 2);
            // The lock file stays, this user's alone.
            struct stat lockFile;
            ASSERT_EQ(::lstat(QFile::encodeName(update.installDir() + "/" + kLockFile).constData(), &lockFile), 0);
            EXPECT_TRUE(S_ISREG(lockFile.st_mode));
            EXPECT_EQ(lockFile.st_mode & 07777, 0600u);
            EXPECT_EQ(lockFile.st_uid, ::geteuid());
            // The session is gone; the user's groups stay.
            QSettings ini(update.installDir() + "/update.ini", QSettings::IniFormat);
            EXPECT_EQ(ini.childGroups(), (QStringList {"Channel", "update"}));
            EXPECT_EQ(update.sessionDirs(), QStringList());
            // The new run script ran in the installation directory, with no arguments.
            ASSERT_TRUE(waitUntil([&update] { return QFile::exists(update.startRecord()); }, 30000));
            EXPECT_EQ(QString::fromUtf8(Sandbox::readFile(update.startRecord())), update.installDir() + "\n0\n");
        } else {
            update.waitForCancelAndStop();
            // Every installed file as it was, byte for byte and mode for mode; the client was not started.
            EXPECT_EQ(update.installedTree(), update.treeBefore());
            EXPECT_FALSE(QFile::exists(update.startRecord()));
        }
        EXPECT_TRUE(update.log().contains(c.logLine)) << update.log().toStdString();
        // The pre-install command ran before the replacement, the post-install command after it; each got
        // its arguments with the installation directory filled in and "--" in front.
        const QString dir = update.installDir();
        QStringList commands;
        if (c.preInstallRuns)
            commands += QStringList {"pre 2", "--" + dir, "--second arg", "version 1"};
        if (c.postInstallRuns)
            commands += QStringList {"post 2", "--" + dir, "--" + dir + "/data", "version 2"};
        EXPECT_EQ(update.commandRecord(), commands) << update.log().toStdString();
        EXPECT_EQ(snapshotTree(update.path("elsewhere")), elsewhere);
        EXPECT_FALSE(QFile::exists(update.path("home/owned"))); // nothing from the man in the middle ran
    }
}

// Replacement and deletion are one transaction: a deletion that fails after every file was replaced brings
// back version 1 entirely, and once the cause is gone the next run finishes.
TEST(ClientUpdate, AFailingDeletionUndoesTheReplacementAndALaterRunFinishes)
{
    if (!signing::hasDevelopmentKey())
        GTEST_SKIP() << "this build has no development key to sign the product ini with";
    clientfixture::Options options;
    options.blockedDeletion = true;
    ClientUpdate update(options, false);
    ASSERT_TRUE(update.prepare());

    update.start();
    update.waitForCancelAndStop();
    EXPECT_TRUE(update.log().contains("Could not delete")) << update.log().toStdString();
    EXPECT_EQ(update.installedTree(), update.treeBefore()) << update.log().toStdString();
    EXPECT_FALSE(QFile::exists(update.startRecord()));

    // The user removes what blocked the deletion; the same session goes on.
    ASSERT_TRUE(QFile::remove(update.installDir() + "/olddata/left-over.txt"));
    update.start();
    update.waitForExit();
    EXPECT_EQ(update.exitCode(), 0) << update.log().toStdString();
    EXPECT_EQ(update.installedTree(), update.expectedTree()) << update.log().toStdString();
    EXPECT_EQ(update.sessionDirs(), QStringList());
}

namespace {

// The English texts that the German catalogue translates into something else, as patterns of a whole shown
// text (a placeholder %1 stands for anything), each with its German text.
QList<QPair<QRegularExpression, QString>> englishTextsWithGerman()
{
    QList<QPair<QRegularExpression, QString>> texts;
    QFile file(CORVALINK_SOURCE_DIR "/translations/update_de.ts");
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    QString source;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("source")) {
            source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation")) {
            const bool unfinished = xml.attributes().value("type") == QLatin1String("unfinished");
            const QString german = xml.readElementText();
            if (unfinished || german.isEmpty() || german == source)
                continue;
            // The log shows a text on one line.
            QStringList pieces = QString(source).replace('\n', ' ').split(QRegularExpression("%\\d+"));
            for (QString &piece : pieces)
                piece = QRegularExpression::escape(piece);
            texts.append({QRegularExpression("^" + pieces.join(".*") + "$"), german});
        }
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    EXPECT_GT(texts.size(), 50);
    return texts;
}

// The texts a run put in its window's text view and its message boxes (titles and texts), from its log.
QStringList shownTexts(const QStringList &logMessages)
{
    static const QRegularExpression box("^Box \"(.*)\": (.*)$");
    QStringList texts;
    for (const QString &message : logMessages) {
        if (message.startsWith("Shown: ")) {
            texts << message.mid(int(qstrlen("Shown: ")));
        } else if (const QRegularExpressionMatch m = box.match(message); m.hasMatch()) {
            texts << m.captured(1) << m.captured(2);
        }
    }
    return texts;
}

} // namespace

// A German user's runs, finished or failed in either step, show German throughout: no text of the window or
// its boxes is an English text that German has a translation of.
TEST(ClientUpdate, AGermanRunShowsNoEnglishTextThatHasAGermanOne)
{
    if (!signing::hasDevelopmentKey())
        GTEST_SKIP() << "this build has no development key to sign the product inis with";
    const QList<QPair<QRegularExpression, QString>> english = englishTextsWithGerman();
    struct Case
    {
        const char *name;
        ClientUpdate::Start start;
        clientfixture::Options options;
        bool blockSessionIni;
        const char *endLine; // the log line that ends a failed run; null: the run finishes
        const char *german;  // a German text the run shows
    };
    clientfixture::Options blockedDeletion;
    blockedDeletion.blockedDeletion = true;
    clientfixture::Options breakPacked;
    breakPacked.breakPackedFile = true;
    const Case cases[] = {
        {"both steps finish", ClientUpdate::Start::StepOne, {}, false, nullptr, "%1 wird gepatcht"},
        {"a deletion fails", ClientUpdate::Start::StepTwo, blockedDeletion, false, "Update canceled",
         "Dateiaktualisierungen werden rückgängig gemacht"},
        {"a replacement fails", ClientUpdate::Start::StepTwo, breakPacked, false, "Update canceled",
         "Dateiaktualisierungen werden rückgängig gemacht"},
        {"the new updater's session record cannot be written", ClientUpdate::Start::StepOne, {}, true,
         "Box \"Fehler\"", "Aktualisierung des Updaters wird gestartet"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClientUpdate update(c.options, false, c.start);
        ASSERT_TRUE(update.prepare());
        if (c.blockSessionIni) {
            ASSERT_TRUE(update.blockSessionIni());
        }
        update.setLanguage("de_DE.UTF-8");
        update.start();
        if (c.endLine) {
            update.waitForCancelAndStop(c.endLine);
        } else {
            update.waitForExit();
            EXPECT_EQ(update.waitForUpdaterRun().exitCode, "0") << update.log().toStdString();
            ASSERT_TRUE(waitUntil([&update] { return QFile::exists(update.startRecord()); }, 30000));
        }

        const QStringList shown = shownTexts(update.logMessages());
        for (const QString &text : shown) {
            for (const auto &entry : english) {
                EXPECT_FALSE(entry.first.match(text).hasMatch())
                    << "shown in English: \"" << text.toStdString() << "\", German has \""
                    << entry.second.toStdString() << "\"";
            }
        }
        const QString german = QString::fromUtf8(c.german).replace("%1", ".*");
        EXPECT_TRUE(shown.indexOf(QRegularExpression("^" + german + "$")) >= 0) << update.log().toStdString();
    }
}

// kill -9 at random moments of a client update of a few hundred files: right after each kill every installed
// name of version 1 or 2 holds the bytes of one of them (none is missing), and the next run finishes exactly at
// version 2 with no hidden residue and no session left. CORVALINK_KILLS and CORVALINK_KILL_SEED choose how
// many kills and the seed (scripts/killtest.sh runs many).
TEST(ClientUpdate, KilledAtAnyMomentEveryFileIsWholeAndTheNextRunFinishes)
{
    if (!signing::hasDevelopmentKey())
        GTEST_SKIP() << "this build has no development key to sign the product ini with";
    const int kills = envNumber("CORVALINK_KILLS", 10);
    const quint32 seed = quint32(envNumber("CORVALINK_KILL_SEED", 20261210));
    std::printf("kill test: seed %u, %d kills\n", seed, kills);
    QRandomGenerator random(seed);

    clientfixture::Options options;
    options.bulkFiles = 300;
    ClientUpdate update(options, false);
    ASSERT_TRUE(update.prepare());
    const QList<clientfixture::Versions> files = clientfixture::installedFiles(update.options());

    // One run without a kill gives the span over which the kills are spread.
    QElapsedTimer clock;
    clock.start();
    update.start();
    update.waitForExit();
    const qint64 span = clock.elapsed();
    std::printf("kill test: a whole run takes %lld ms\n", static_cast<long long>(span));
    ASSERT_EQ(update.installedTree(), update.expectedTree()) << update.log().toStdString();

    std::map<QString, int> phases;
    int failures = 0;
    for (int k = 0; k < kills && failures < 3; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(update.installVersionOne());
        // The window starts the update 2000 ms after start-up; the kill comes anywhere from shortly before
        // that to the end of a whole run.
        const int delay = 1500 + int(random.bounded(quint32(qMax<qint64>(1, span - 1500))));
        update.start();
        if (update.process().waitForFinished(delay)) {
            ++phases["finished-before-kill"];
        } else {
            update.process().kill();
            update.process().waitForFinished(scaledMs(30000));
            ++phases[phaseOf(update.log())];
        }

        QStringList broken;
        for (const clientfixture::Versions &f : files) {
            const QString path = update.installDir() + "/" + f.path;
            if (!QFileInfo::exists(path)) {
                if (f.inOne && f.inTwo)
                    broken << f.path + " is missing";
                continue;
            }
            const QByteArray bytes = Sandbox::readFile(path);
            if (!(f.inOne && bytes == f.one) && !(f.inTwo && bytes == f.two))
                broken << f.path + " holds bytes of neither version";
        }
        EXPECT_EQ(broken, QStringList()) << "killed after " << delay << " ms\n" << update.log().toStdString();

        update.start();
        update.waitForExit();
        const bool finished = update.exitCode() == 0 && update.installedTree() == update.expectedTree() &&
            update.sessionDirs().isEmpty();
        EXPECT_EQ(update.exitCode(), 0);
        EXPECT_EQ(update.installedTree(), update.expectedTree()) << "killed after " << delay << " ms\n"
                                                                 << update.log().toStdString();
        EXPECT_EQ(update.sessionDirs(), QStringList());
        if (!broken.isEmpty() || !finished)
            ++failures;
    }
    std::printf("kill test counts:");
    for (const auto &p : phases)
        std::printf(" %s=%d", p.first.toUtf8().constData(), p.second);
    std::printf(" failures=%d\n", failures);
}

// kill -9 of step two as users run it (step one started from the installation hands over to the new updater
// in the session directory), timed inside its replacement, deletion or commit; every other time the session
// directory goes too, as a temporary directory cleaned at boot does. The next run the user starts is
// step one again: offline it leaves the installation exactly at version 1 or 2 with no hidden file and the
// killed session gone; online it finishes at version 2, starts the client and leaves no session behind.
// CORVALINK_KILLS and CORVALINK_KILL_SEED choose how many kills and the seed (scripts/killtest.sh runs many).
TEST(ClientUpdate, KilledStepTwoIsSettledByTheNextRunWithOrWithoutTheServer)
{
    if (!signing::hasDevelopmentKey())
        GTEST_SKIP() << "this build has no development key to sign the product inis with";
    const int kills = envNumber("CORVALINK_KILLS", 10);
    const quint32 seed = quint32(envNumber("CORVALINK_KILL_SEED", 20261211));
    // The share of kills after which the next run is killed too, while it settles, and the span after its
    // start of settling over which that kill is spread.
    const quint32 settleKillPercent = quint32(envNumber("CORVALINK_SETTLE_KILL_PERCENT", 30));
    const quint32 settleKillWindowMs = quint32(envNumber("CORVALINK_SETTLE_KILL_MS", 400));
    std::printf("kill test: seed %u, %d kills of step two, %u%% of them followed by a kill while settling\n", seed,
                kills, settleKillPercent);
    QRandomGenerator random(seed);

    clientfixture::Options options;
    options.bulkFiles = 200;
    ClientUpdate update(options, false, ClientUpdate::Start::StepOne);
    ASSERT_TRUE(update.prepare());
    const TreeSnapshot versionOne = update.treeBefore();

    // Step two's log lines that open each stage, and how long after them the kill may come.
    struct Stage
    {
        const char *name;
        const char *marker;
        quint32 maxDelayMs;
    };
    const Stage stages[] = {
        {"replacement", "FileReplaceTaskSpecification: spec:", 1500},
        {"deletion", "Starting deleting files", 40},
        {"commit", "Remove replaced file", 20},
    };
    std::map<QString, int> counts;
    int failures = 0;
    int broken = 0; // installations at neither version, or not at version 2 after the online run
    int residue = 0; // kills after which something was left in the temporary directory
    for (int k = 0; k < kills && failures < 3; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(update.installVersionOne());
        update.clearRunRecords();
        const Stage &stage = stages[random.bounded(3)];
        const quint32 delay = random.bounded(stage.maxDelayMs);

        update.start();
        QString session;
        qint64 pid = 0;
        const bool reached = waitUntil(
            [&] {
                pid = update.stepTwoProcess(&session);
                return (pid != 0 && update.stepTwoLog().contains(stage.marker)) ||
                    QFile::exists(update.path("updater started.exit"));
            },
            120000);
        ASSERT_TRUE(reached) << update.log().toStdString();
        QThread::msleep(delay);
        pid = update.stepTwoProcess(&session);
        const QString exitRecord = update.path("updater started.exit");
        if (pid == 0) {
            ++counts["finished-before-kill"];
            ASSERT_TRUE(waitUntil([&] { return QFile::exists(exitRecord); }, 30000));
        } else {
            ::kill(pid_t(pid), SIGKILL);
            ++counts[QString(stage.name) + "/" + phaseOf(update.stepTwoLog())];
        }
        update.process().waitForFinished(scaledMs(30000));
        const QString killedLog = update.stepTwoLog();
        // Every other time the temporary directory does not survive (cleaned at boot): the installation's
        // journal alone tells the next run what to undo or finish.
        const bool bootCleaned = k % 2 == 1 && !session.isEmpty();
        if (bootCleaned)
            QDir(session).removeRecursively();

        // Offline: the user starts the next run at once, while the killed one may still be exiting. It settles
        // the killed session before it asks the server for anything; some of these runs are killed in turn
        // while they settle, and the run after them settles what both left.
        ASSERT_TRUE(update.stopServer());
        if (random.bounded(100u) < settleKillPercent) {
            const int initialised = update.log().count("initalizeStart");
            const int started = update.log().count("Starting update");
            const int removed = update.log().count("Removed the session of an earlier run");
            update.start();
            ASSERT_TRUE(waitUntil(
                [&] {
                    return update.log().count("initalizeStart") > initialised ||
                        update.process().state() == QProcess::NotRunning;
                },
                60000))
                << update.log().toStdString();
            QThread::msleep(random.bounded(settleKillWindowMs));
            update.process().kill();
            update.process().waitForFinished(scaledMs(30000));
            // Where the killed run was: settling (the killed session not yet removed), done with that, or
            // already past its start.
            const QString log = update.log();
            ++counts[log.count("Starting update") > started ? "settle-kill/after-start"
                         : log.count("Removed the session of an earlier run") > removed ? "settle-kill/settled"
                                                                                        : "settle-kill/settling"];
        }
        update.start();
        update.waitForCancelAndStop();
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(exitRecord); }, 30000));
        const TreeSnapshot offline = update.installedTree();
        const bool whole = offline == versionOne || offline == update.expectedTree();
        EXPECT_TRUE(whole) << "stage " << stage.name << " + " << delay << " ms\n"
                           << ::testing::PrintToString(offline) << "\n" << killedLog.toStdString();
        // What is left in the temporary directory is the offline run's own session, which its record names so
        // that the next run continues it (it may have the killed session's name again): nothing else.
        QStringList left = update.sessionDirs();
        left.removeAll(update.recordedSession());
        EXPECT_EQ(left, QStringList()) << "stage " << stage.name << " + " << delay << " ms: killed session "
                                       << session.toStdString() << "\n" << update.log().toStdString();

        // Online: the same version, from start to finish.
        ASSERT_TRUE(update.restartServer());
        update.clearRunRecords();
        update.start();
        update.waitForExit();
        const ClientUpdate::UpdaterRun run = update.waitForUpdaterRun();
        const bool clientStarted = waitUntil([&update] { return QFile::exists(update.startRecord()); }, 30000);
        const bool finished = update.exitCode() == 0 && run.exitCode == "0" &&
            update.installedTree() == update.expectedTree() && update.sessionDirs().isEmpty() && clientStarted;
        EXPECT_TRUE(finished) << "exit " << update.exitCode() << ", step two " << run.exitCode.toStdString()
                              << ", sessions " << update.sessionDirs().join(' ').toStdString() << "\n"
                              << update.log().toStdString();
        EXPECT_EQ(update.installedTree(), update.expectedTree());
        if (!whole || update.installedTree() != update.expectedTree())
            ++broken;
        if (!left.isEmpty() || !update.sessionDirs().isEmpty())
            ++residue;
        if (!whole || !finished || !left.isEmpty())
            ++failures;
    }
    std::printf("kill test counts:");
    for (const auto &c : counts)
        std::printf(" %s=%d", c.first.toUtf8().constData(), c.second);
    std::printf(" broken=%d residue=%d failures=%d\n", broken, residue, failures);
}

// A second start while an update runs: it ends at once with 0 and never reaches the first run's session, also
// when another local user has planted the names a guard in the shared temporary directory would use, and
// when both start at the same moment (before the first one's window listens).
TEST(ClientUpdate, ASecondRunBesideTheFirstEndsWithoutTouchingIt)
{
    if (!signing::hasDevelopmentKey())
        GTEST_SKIP() << "this build has no development key to sign the product inis with";
    struct Case
    {
        const char *name;
        int delayMs;
        bool squat;
    };
    const Case cases[] = {
        {"1 s later, with the shared guard names taken by another user", 1000, true},
        {"at the same moment", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClientUpdate update(clientfixture::Options(), false, ClientUpdate::Start::StepOne);
        ASSERT_TRUE(update.prepare());
        if (c.squat) {
            // A temporary directory shared as /tmp is; "nobody" takes the names there first.
            const QString temp = update.path("tmp");
            ASSERT_EQ(chmod(QFile::encodeName(update.path("")).constData(), 0711), 0);
            ASSERT_EQ(chmod(QFile::encodeName(temp).constData(), 01777), 0);
            for (const QString &name : {QString("cv5_update_guard_%1").arg(geteuid()), QString("cv5_update_guard")}) {
                QProcess squatter;
                squatter.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", "mkdir", "-m", "0777", temp + "/" + name});
                ASSERT_TRUE(squatter.waitForFinished(scaledMs(30000)));
                ASSERT_EQ(squatter.exitCode(), 0) << squatter.readAllStandardError().toStdString();
            }
        }
        update.start();
        QThread::msleep(c.delayMs);
        QProcess second;
        update.startAnother(second);
        ASSERT_TRUE(second.waitForFinished(scaledMs(60000)));
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0);

        update.expectBothStepsFinished();
        // The second run ended before its window existed: had it got so far, its start would have failed on the
        // lock with a box, and it would still be open. (Two runs started in the same second share a log name,
        // and the later one's log replaces the other's, so only the later start shows its line.)
        if (c.delayMs >= 1000) {
            EXPECT_TRUE(update.log().contains("Detected other instance running, aborting")) << update.log().toStdString();
        }
    }
}

TEST(ClientUpdate, BothStepsRunFromTheInstalledUpdaterOrStopBeforeTheHandOver)
{
    if (!signing::hasDevelopmentKey())
        GTEST_SKIP() << "this build has no development key to sign the product inis with";
    struct Case
    {
        const char *name;
        bool tamperUpdater;
        bool blockSessionIni;
        bool succeeds;
        const char *logLine; // a line the run must have logged
    };
    const Case cases[] = {
        {"the new updater runs step two", false, false, true, "onStartNewUpdater"},
        {"the new updater unpacks to other bytes than the product ini says", true, false, false,
         "Signature check failed for"},
        {"the new updater's session record cannot be written", false, true, false, "Failed to write temp update.ini"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClientUpdate update(clientfixture::Options(), false, ClientUpdate::Start::StepOne, c.tamperUpdater);
        ASSERT_TRUE(update.prepare());
        if (c.blockSessionIni) {
            ASSERT_TRUE(update.blockSessionIni());
        }
        update.start();

        if (c.succeeds) {
            update.waitForExit();
            EXPECT_EQ(update.exitCode(), 0) << update.log().toStdString();
            // The new updater ran in the session directory, made executable (0755) and with the installed
            // updater's translation beside it, with the client's package type, the version and no version
            // string; its program, step two, ended with 0.
            const ClientUpdate::UpdaterRun run = update.waitForUpdaterRun();
            const QString session = QDir(update.path("tmp")).canonicalPath() + "/corvalink_temp_0";
            EXPECT_EQ(
                run.started,
                (QStringList {session, "755", "update_de.qm", "4", "--clientupdate", "client_linux_x86", "2", "#"}));
            EXPECT_EQ(run.exitCode, "0") << update.log().toStdString();
            // Step one made two of the new updater's files from patches against the installed ones.
            for (const char *patched : {"update-readme.txt", "lib/libupdatefilter.so"})
                EXPECT_TRUE(update.log().contains(QString("Patching %1").arg(patched))) << update.log().toStdString();
            EXPECT_EQ(update.installedTree(), update.expectedTree()) << update.log().toStdString();
            QSettings ini(update.installDir() + "/update.ini", QSettings::IniFormat);
            EXPECT_EQ(ini.childGroups(), (QStringList {"Channel", "update"}));
            EXPECT_EQ(update.sessionDirs(), QStringList());
            ASSERT_TRUE(waitUntil([&update] { return QFile::exists(update.startRecord()); }, 30000));
            EXPECT_EQ(QString::fromUtf8(Sandbox::readFile(update.startRecord())), update.installDir() + "\n0\n");
        } else {
            // A failed check ends the run ("Update canceled"); the session record's write failure is shown in a
            // box that holds the run there, before any hand-over could happen.
            update.waitForCancelAndStop(c.blockSessionIni ? "Failed to write temp update.ini" : "Update canceled");
            EXPECT_EQ(update.installedTree(), update.treeBefore());
            EXPECT_FALSE(update.updaterStarted());
            EXPECT_FALSE(update.log().contains("Update successfully finished")) << update.log().toStdString();
            EXPECT_FALSE(update.log().contains("User aborted update"));
            EXPECT_FALSE(QFile::exists(update.startRecord()));
            // The swapped script never got the new updater's name.
            if (c.tamperUpdater) {
                EXPECT_EQ(update.sessionDirs(), QStringList {"corvalink_temp_0"});
                EXPECT_FALSE(QFileInfo::exists(update.path("tmp/corvalink_temp_0/update")));
            }
        }
        EXPECT_TRUE(update.log().contains(c.logLine)) << update.log().toStdString();
    }
}

// Another local user who can read the installation (as anyone can a 0755 one) holds every lock it can take: the
// installation directory, its files, the shared temporary directory. It cannot open the installation's lock
// file, so the update as the user starts it (step one, the hand-over, step two) still runs to the end.
TEST(ClientUpdate, AnotherUserHoldingEveryLockItCanTakeHoldsNoUpdateBack)
{
    if (!signing::hasDevelopmentKey())
        GTEST_SKIP() << "this build has no development key to sign the product inis with";
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ClientUpdate update(clientfixture::Options(), false, ClientUpdate::Start::StepOne);
    ASSERT_TRUE(update.prepare());
    // The sandbox as a home directory and /tmp are: others may pass through it and use the temporary directory.
    ASSERT_EQ(chmod(QFile::encodeName(update.path("")).constData(), 0711), 0);
    ASSERT_EQ(chmod(QFile::encodeName(update.path("tmp")).constData(), 01777), 0);
    // An earlier run left its lock file, as every run does.
    ASSERT_TRUE(Sandbox::writeFile(update.installDir() + "/" + kLockFile, ""));
    ASSERT_EQ(chmod(QFile::encodeName(update.installDir() + "/" + kLockFile).constData(), 0600), 0);

    QStringList targets {update.installDir(), update.path("tmp"), update.path("")};
    for (const QString &name : QDir(update.installDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        targets << update.installDir() + "/" + name;
    QProcess holder;
    holder.start("setpriv", QStringList {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", "bash", "-c",
                                         "for p in \"$@\"; do flock \"$p\" sleep 600 & done; wait", "holder"} +
                     targets);
    ASSERT_TRUE(holder.waitForStarted(scaledMs(30000)));
    // It holds the installation directory's own lock, which runs used to take; the lock file it cannot open. (It
    // waits for each lock: the probe below holds the directory's for a moment.)
    ASSERT_TRUE(waitUntil(
        [&] {
            QProcess probe;
            probe.start("flock", {"--nonblock", update.installDir(), "true"});
            return probe.waitForFinished(scaledMs(30000)) && probe.exitCode() != 0;
        },
        30000));
    QProcess open;
    open.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", "flock", "--nonblock", update.installDir() + "/" + kLockFile, "true"});
    ASSERT_TRUE(open.waitForFinished(scaledMs(30000)));
    EXPECT_NE(open.exitCode(), 0);

    update.start();
    update.expectBothStepsFinished();
    EXPECT_FALSE(update.log().contains("Detected other instance running")) << update.log().toStdString();
    holder.kill();
    holder.waitForFinished(scaledMs(30000));
}

// Two step-two runs of one session started at the same moment: one updates the installation; the other either
// finds it running and ends, or waits for it, finds the session finished and ends with a line that says so. It
// never takes its own directory for the installation: nothing is downloaded into it and the client is started
// from the installation only.
TEST(ClientUpdate, TwoStepTwoRunsOfOneSessionUpdateTheInstallationOnce)
{
    if (!signing::hasDevelopmentKey())
        GTEST_SKIP() << "this build has no development key to sign the product inis with";
    ClientUpdate update(clientfixture::Options(), false);
    ASSERT_TRUE(update.prepare());
    // The session as step one hands it over: the new updater and its record, with the user's channel.
    const QString session = update.path("tmp/corvalink_temp_0");
    ASSERT_TRUE(QDir().mkpath(session));
    ASSERT_EQ(chmod(QFile::encodeName(session).constData(), 0700), 0);
    ASSERT_TRUE(Sandbox::copyUpdater(session + "/update"));
    {
        QSettings installed(update.installDir() + "/update.ini", QSettings::IniFormat);
        QSettings ini(session + "/update.ini", QSettings::IniFormat);
        ini.setValue("current/version", clientfixture::kVersion);
        ini.setValue("current/dir", session);
        ini.setValue("current/cv5dir", update.installDir());
        ini.setValue("current/type", "client_linux_x86");
        for (const QString &key : installed.allKeys())
            ini.setValue(key, installed.value(key));
    }

    // Their logs would share one name when they start in the same second: another time zone apiece.
    QProcess runs[2];
    const char *zones[2] = {"UTC0", "CVT-1"};
    for (int i = 0; i < 2; ++i) {
        runs[i].setProcessEnvironment(update.environment({{"TZ", zones[i]}}));
        runs[i].setWorkingDirectory(session);
    }
    for (QProcess &run : runs)
        run.start(session + "/update", {"--clientupdate", "client_linux_x86", QString::number(clientfixture::kVersion), "#"});
    for (QProcess &run : runs) {
        ASSERT_TRUE(run.waitForFinished(scaledMs(120000))) << update.log().toStdString();
        EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
    }
    // The later one either finds the first one's window already answering and ends at once with 0, or it passed
    // that probe at the same moment, waits on the session and then says the session is finished (1).
    const int codes[2] = {runs[0].exitCode(), runs[1].exitCode()};
    const bool waited = update.log().contains("another run finished this session");
    const bool probed = update.log().contains("Detected other instance running, aborting");
    EXPECT_NE(waited, probed) << update.log().toStdString();
    const int later = waited ? 1 : 0;
    EXPECT_TRUE((codes[0] == 0 && codes[1] == later) || (codes[0] == later && codes[1] == 0))
        << codes[0] << " " << codes[1] << "\n" << update.log().toStdString();
    EXPECT_EQ(update.installedTree(), update.expectedTree()) << update.log().toStdString();
    EXPECT_EQ(update.sessionDirs(), QStringList()) << update.log().toStdString();
    ASSERT_TRUE(waitUntil([&update] { return QFile::exists(update.startRecord()); }, 30000));
    EXPECT_EQ(QString::fromUtf8(Sandbox::readFile(update.startRecord())), update.installDir() + "\n0\n");
    EXPECT_EQ(update.log().count("Run ended: finished"), 1) << update.log().toStdString();
}

// kill -9 at each moment of a new session directory's making (born under its hidden name, recorded, named) and
// while the next run settles the session so left: the run after it finishes the update, and nothing of any of
// them is left in the temporary directory.
TEST(ClientUpdate, KillsWhileASessionIsMadeOrSettledLeaveNothingBehind)
{
    if (!signing::hasDevelopmentKey())
        GTEST_SKIP() << "this build has no development key to sign the product ini with";
    ClientUpdate update(clientfixture::Options(), false);
    ASSERT_TRUE(update.prepare());
    struct Case
    {
        const char *name;
        QStringList pauses; // the runs killed in turn, each at its pause
    };
    const Case cases[] = {
        {"directory born, not yet locked", {"session-born"}},
        {"directory locked and recorded, under its hidden name", {"session-recorded"}},
        {"directory named, the installation's record not yet written", {"session-named"}},
        {"the next run killed while it settles that session", {"session-named", "session-settling"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(update.installVersionOne());
        for (const QString &pause : c.pauses) {
            const int paused = update.log().count("Test pause at");
            update.start({{"CORVALINK_TEST_PAUSE_AT", pause}});
            ASSERT_TRUE(waitUntil([&] { return update.log().count("Test pause at") > paused; }, 60000))
                << update.log().toStdString();
            update.process().kill();
            update.process().waitForFinished(scaledMs(30000));
            EXPECT_FALSE(update.sessionDirs().isEmpty()) << pause.toStdString(); // the kill left one
        }
        update.start();
        update.waitForExit();
        EXPECT_EQ(update.exitCode(), 0) << update.log().toStdString();
        EXPECT_EQ(update.installedTree(), update.expectedTree()) << update.log().toStdString();
        EXPECT_EQ(update.sessionDirs(), QStringList()) << update.log().toStdString();
    }
}
