// What a power cut leaves of a client update, sampled on real file systems. The installation and the temporary
// directory (sessions, logs) lie on a file system in an image file (ext4, xfs), mounted through a loop device.
// The kernel's periodic write-back of file data is held, so file data reaches the device only when a program
// syncs it; metadata still reaches it as on a user's machine, where the file system commits its journal every
// few seconds and whenever any program syncs a file: just before each cut this process syncs a file of its own
// there. The real flow (step one from the installation, the hand-over, step two from the session directory) is
// stopped at a random moment of its replacement, deletion or commit, and the image is copied: the copy holds what
// the device held at that instant. The copy is then mounted in the same place (the file system replays its
// journal) and the next run started as a user starts it, first without the server, then with it.
//
// CORVALINK_POWERCUTS (samples per file system, default 2), CORVALINK_POWERCUT_SEED, CORVALINK_POWERCUT_FS
// ("ext4,xfs") choose the samples; scripts/powercut.sh runs many in several processes and sums them up.
// CORVALINK_POWERCUT_NO_COMMIT=1 leaves out the metadata commit before the cut (then ext4 is mounted with a
// long commit interval): the cuts then show only what the updater itself synced. CORVALINK_POWERCUT_TMP_LOST=1
// empties the temporary directory after the cut, as a reboot does where it is a tmpfs.
#include "support/clientupdate.h"
#include "support/installstate.h"
#include "support/loopmount.h"
#include "support/mountusers.h"
#include "support/scriptedtasks.h"
#include "support/signing.h"
#include "support/stackdump.h"
#include "support/writebackhold.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>

namespace {

constexpr int kImageMb = 320; // xfs wants at least 300 MB; the image is sparse

// The stages a cut falls in, by the log line of step two that opens each; the last line closes the commit.
struct Stage
{
    const char *name;
    const char *marker;
};
const Stage kStages[] = {
    {"replacement", "FileReplaceTaskSpecification: spec:"},
    {"deletion", "Starting deleting files"},
    {"commit", "Remove replaced file"},
};
const char kEndMarker[] = "Removing temporary files";

// Reads the logs of step two as they grow.
class LogFollower
{
public:
    explicit LogFollower(QString dir)
        : m_dir(std::move(dir))
    {
    }
    void poll()
    {
        for (const QString &name : QDir(m_dir).entryList(QDir::Files, QDir::Name)) {
            QFile file(m_dir + "/" + name);
            if (!file.open(QIODevice::ReadOnly) || !file.seek(m_texts[name].size()))
                continue;
            m_texts[name] += file.readAll();
        }
    }
    QString text() const
    {
        QString all;
        for (const auto &t : m_texts) {
            if (t.second.contains("--clientupdate"))
                all += QString::fromUtf8(t.second);
        }
        return all;
    }
    bool contains(const char *line) const
    {
        for (const auto &t : m_texts) {
            if (t.second.contains("--clientupdate") && t.second.contains(line))
                return true;
        }
        return false;
    }

private:
    QString m_dir;
    std::map<QString, QByteArray> m_texts;
};

bool syncFileSystem(const QString &dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::syncfs(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// What another program does now and then: writes a file of its own and syncs it, which commits the file
// system's journal (every rename so far), but no other file's data.
bool commitMetadata(const QString &dir)
{
    const QByteArray name = QFile::encodeName(dir + "/another program's file");
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && ::write(fd, "x", 1) == 1 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Every file below dir whose name says it is a journal, with its complete lines.
std::map<QString, int> journals(const QString &dir)
{
    std::map<QString, int> found;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName().contains("journal", Qt::CaseInsensitive))
            found[path] = int(Sandbox::readFile(path).count('\n'));
    }
    return found;
}

int lineCount(const std::map<QString, int> &files)
{
    int lines = 0;
    for (const auto &f : files)
        lines += f.second;
    return lines;
}

bool envFlag(const char *name)
{
    return envNumber(name, 0) != 0;
}

// The samples of one file system type, in one installation and server.
class PowerCuts
{
public:
    PowerCuts(const QString &type, quint32 seed)
        : m_type(type)
        , m_seed(seed)
        , m_random(seed)
        , m_update(bulkOptions(), false, ClientUpdate::Start::StepOne)
        , m_work(QDir::tempPath() + "/corvalink power cut XXXXXX")
        , m_mountPoint(m_work.path() + "/mnt")
    {
        m_update.placeIn(m_mountPoint);
    }
    // A sample that failed half-way may leave runs on the file system, which must go before it is unmounted.
    ~PowerCuts() { killAndWait(processesUsing(m_mountPoint)); }

    // Lays out the server and a first installation, and times one whole run of step two: its stages' lengths
    // spread the cuts.
    void prepare()
    {
        ASSERT_TRUE(m_work.isValid() && QDir().mkpath(m_mountPoint));
        ASSERT_TRUE(freshFileSystem());
        ASSERT_TRUE(m_update.prepare());
        ASSERT_TRUE(syncFileSystem(m_mountPoint));
        m_one = m_update.treeBefore();
        m_two = m_update.expectedTree();
        m_files = clientfixture::installedFiles(m_update.options());

        QElapsedTimer clock;
        m_update.start();
        LogFollower log(m_update.logDir());
        qint64 seen[4] = {-1, -1, -1, -1};
        clock.start();
        while (!m_update.updaterEnded()) {
            log.poll();
            for (int s = 0; s < 3; ++s) {
                if (seen[s] < 0 && log.contains(kStages[s].marker))
                    seen[s] = clock.nsecsElapsed();
            }
            if (seen[3] < 0 && log.contains(kEndMarker))
                seen[3] = clock.nsecsElapsed();
            ASSERT_LT(clock.elapsed(), 300000) << m_update.log().toStdString();
            QThread::usleep(500);
        }
        if (seen[3] < 0)
            seen[3] = clock.nsecsElapsed();
        m_update.waitForExit();
        for (int s = 0; s < 3; ++s) {
            ASSERT_GE(seen[s], 0) << kStages[s].name << " not seen\n" << m_update.log().toStdString();
            m_windowUs[s] = std::max<qint64>(1, (seen[s + 1] - seen[s]) / 1000);
        }
        // What a whole run leaves hidden in the installation is the updater's own for good (a lock): not work.
        for (const QString &name : hiddenExtras(m_update.installedTree(), m_one, m_two))
            m_own << name;
        const InstallState whole = installStateOf(m_update.installedTree(), m_one, m_two, m_files, m_own);
        ASSERT_EQ(whole.text(), "v2") << m_update.log().toStdString();
        std::printf("power cut: %s: stages of a whole run: replacement %lld us, deletion %lld us, commit %lld us; "
                    "kept hidden: %s\n",
                    qPrintable(m_type), m_windowUs[0], m_windowUs[1], m_windowUs[2],
                    qPrintable(QStringList(m_own.values()).join(", ")));
    }

    void sample(int k)
    {
        SCOPED_TRACE(QString("%1 seed %2 sample %3").arg(m_type).arg(m_seed).arg(k).toStdString());
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(freshFileSystem());
        ASSERT_TRUE(m_update.installVersionOne());
        ASSERT_TRUE(syncFileSystem(m_mountPoint)); // an installation that has long been on the disk
        m_update.clearRunRecords();
        const int s = int(m_random.bounded(3));
        const qint64 delayUs = qint64(m_random.bounded(quint32(m_windowUs[s])));

        // Step one hands over to step two, which is stopped inside the chosen stage.
        m_update.start();
        LogFollower log(m_update.logDir());
        QString session;
        qint64 pid = 0;
        QElapsedTimer waited;
        waited.start();
        while (!m_update.updaterEnded()) {
            log.poll();
            if (pid == 0)
                pid = m_update.stepTwoProcess(&session);
            if (pid != 0 && log.contains(kStages[s].marker))
                break;
            ASSERT_LT(waited.elapsed(), 300000)
                << m_update.log().toStdString()
                << threadStacks(pid != 0 ? pid : m_update.process().processId()).toStdString();
            QThread::usleep(500);
        }
        QThread::usleep(ulong(delayUs));
        const QList<pid_t> stopped = stopProcessesUsing(m_mountPoint, pid_t(pid));
        log.poll();
        const bool cut = pid != 0 && stopped.contains(pid_t(pid)) && !m_update.updaterEnded();
        const QString reached = cut ? phaseOf(log.text()) : QString("finished");
        const int liveJournal = lineCount(journals(m_mountPoint));
        const bool committed = envFlag("CORVALINK_POWERCUT_NO_COMMIT") || commitMetadata(m_mountPoint);
        QThread::msleep(50);
        const QString copy = m_work.path() + QString("/cut %1").arg(k);
        QString error;
        const bool copied = LoopMount::run("cp", {m_image, copy}, &error);
        killAndWait(stopped);
        ASSERT_TRUE(committed);
        ASSERT_TRUE(copied) << error.toStdString();
        m_update.process().waitForFinished(30000);

        // The machine comes back: the copy in the same place.
        ASSERT_TRUE(m_mount.unmount(&error)) << error.toStdString();
        QFile::remove(m_image);
        m_image = copy;
        ASSERT_TRUE(m_mount.mount(m_image, m_mountPoint, &error)) << error.toStdString();
        const InstallState device = installStateOf(m_update.installedTree(), m_one, m_two, m_files, m_own);
        const int deviceJournal = lineCount(journals(m_mountPoint));
        QStringList journalState;
        if (liveJournal > 0 && deviceJournal == 0)
            journalState << "no-journal-after-cut";
        else if (deviceJournal < liveJournal)
            journalState << "journal-lines-lost";
        if (envFlag("CORVALINK_POWERCUT_TMP_LOST")) {
            for (const QString &name : m_update.sessionDirs())
                QDir(m_update.tempDir() + "/" + name).removeRecursively();
        }
        QDir(m_update.logDir()).removeRecursively();

        // Offline, the next run settles what the cut left before it asks the server for anything.
        m_update.stopServer();
        m_update.start();
        m_update.waitForCancelAndStop();
        InstallState offline = installStateOf(m_update.installedTree(), m_one, m_two, m_files, m_own);
        // The session's directory may stay empty (a clean-up that the cut interrupted emptied it): noted, not a
        // fault, as the next online run removes it. The offline run's own session, which the installation's
        // record names for the next run to continue, may have the cut session's name again: not what the cut
        // left. Anything else in it is a fault.
        const bool ownSession = QFileInfo(session).fileName() == m_update.recordedSession();
        if (!session.isEmpty() && QFileInfo::exists(session) && !ownSession) {
            const QStringList left =
                QDir(session).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
            offline.faults << (left.isEmpty() ? "empty-session-dir-left" : "session-left");
            if (!left.isEmpty())
                std::printf("power cut: %s seed %u sample %d: the session is left holding %s\n", qPrintable(m_type),
                            m_seed, k, qPrintable(left.join(", ")));
        }
        if (!journals(m_mountPoint).empty())
            offline.faults << "journal-left";

        // Online, the same version from start to finish.
        ASSERT_TRUE(m_update.restartServer());
        m_update.clearRunRecords();
        QDir(m_update.logDir()).removeRecursively();
        m_update.start();
        m_update.waitForExit();
        const ClientUpdate::UpdaterRun run = m_update.waitForUpdaterRun();
        InstallState online = installStateOf(m_update.installedTree(), m_one, m_two, m_files, m_own);
        if (m_update.exitCode() != 0 || run.exitCode != "0")
            online.faults << "run-failed";
        if (!waitUntil([this] { return QFile::exists(m_update.startRecord()); }, 30000))
            online.faults << "client-not-started";
        if (!m_update.sessionDirs().isEmpty())
            online.faults << "session-left";
        if (!journals(m_mountPoint).empty())
            online.faults << "journal-left";

        const QString stage = kStages[s].name;
        const QString deviceText = (journalState + device.faults).join('+');
        std::printf("power cut sample: fs=%s seed=%u k=%d stage=%s delay_us=%lld reached=%s device=%s "
                    "short=%d hidden=%d journal=%d/%d offline=%s online=%s ms=%lld\n",
                    qPrintable(m_type), m_seed, k, qPrintable(stage), delayUs, qPrintable(reached),
                    qPrintable(deviceText), device.shortFiles, device.hiddenFiles, deviceJournal, liveJournal,
                    qPrintable(offline.text()), qPrintable(online.text()), clock.elapsed());
        std::fflush(stdout);
        ++m_counts[stage + " " + (cut ? "offline:" + offline.text() : QString("finished-before-cut"))];
        offline.faults.removeOne("empty-session-dir-left");
        EXPECT_TRUE(offline.isWhole()) << "offline: " << offline.text().toStdString() << "; device held "
                                       << deviceText.toStdString() << "; cut in " << stage.toStdString() << " +"
                                       << delayUs << " us";
        EXPECT_EQ(online.text(), "v2") << "cut in " << stage.toStdString() << " +" << delayUs << " us";
    }

    void printCounts() const
    {
        for (const auto &c : m_counts)
            std::printf("power cut counts: %s %s %d\n", qPrintable(m_type), qPrintable(c.first), c.second);
    }

private:
    static clientfixture::Options bulkOptions()
    {
        clientfixture::Options options;
        options.bulkFiles = 200;
        return options;
    }

    // Unmounts what is there and mounts an empty file system of the type in its place.
    bool freshFileSystem()
    {
        QString error;
        if (!m_mount.unmount(&error)) {
            ADD_FAILURE() << error.toStdString();
            return false;
        }
        if (!m_image.isEmpty())
            QFile::remove(m_image);
        m_image = m_work.path() + QString("/image %1").arg(++m_images);
        // Without the commits before the cut, ext4 commits only when asked to (or after 10 minutes).
        const bool held = envFlag("CORVALINK_POWERCUT_NO_COMMIT") && m_type == "ext4";
        if (!LoopMount::format(m_image, m_type, kImageMb, &error) ||
            (held && !LoopMount::run("tune2fs", {"-E", "mount_opts=commit=600", m_image}, &error)) ||
            !m_mount.mount(m_image, m_mountPoint, &error)) {
            ADD_FAILURE() << error.toStdString();
            return false;
        }
        return true;
    }

    QString m_type;
    quint32 m_seed;
    QRandomGenerator m_random;
    ClientUpdate m_update;
    QTemporaryDir m_work; // the images and the mount point, outside the file system under test
    QString m_mountPoint;
    LoopMount m_mount; // unmounted before m_work goes
    QString m_image;
    int m_images = 0;
    qint64 m_windowUs[3] = {1, 1, 1};
    TreeSnapshot m_one;
    TreeSnapshot m_two;
    QList<clientfixture::Versions> m_files;
    QSet<QString> m_own;
    std::map<QString, int> m_counts;
};

} // namespace

// Every cut leaves each installed name with its old or its new bytes and the installation at version 1 or 2 as
// a whole once the next run has settled it offline, with no hidden work file and no session; online, the next
// run then finishes at version 2 and starts the client, leaving nothing behind.
TEST(PowerCut, EveryCutLeavesOneVersionAndTheNextRunsFinish)
{
    if (!signing::hasDevelopmentKey())
        GTEST_SKIP() << "this build has no development key to sign the product inis with";
    const int samples = envNumber("CORVALINK_POWERCUTS", 2);
    const quint32 seed = quint32(envNumber("CORVALINK_POWERCUT_SEED", 20261212));
    QStringList types;
    QStringList unavailable;
    for (const QString &type : qEnvironmentVariable("CORVALINK_POWERCUT_FS", "ext4,xfs").split(',', Qt::SkipEmptyParts)) {
        const QString reason = LoopMount::unavailableReason(type);
        if (reason.isEmpty())
            types << type;
        else
            unavailable << type + ": " + reason;
    }
    if (!unavailable.isEmpty())
        std::printf("power cut: skipped %s\n", qPrintable(unavailable.join("; ")));
    if (types.isEmpty())
        GTEST_SKIP() << "no file system to cut the power of: " << unavailable.join("; ").toStdString();
    if (::access("/proc/sys/vm/dirty_writeback_centisecs", W_OK) != 0)
        GTEST_SKIP() << "the kernel's write-back cannot be held here (/proc/sys/vm is read-only)";
    WritebackHold hold;
    QString error;
    ASSERT_TRUE(hold.hold(&error)) << error.toStdString();

    std::printf("power cut: seed %u, %d samples per file system\n", seed, samples);
    for (const QString &type : types) {
        SCOPED_TRACE(type.toStdString());
        PowerCuts cuts(type, seed);
        cuts.prepare();
        if (::testing::Test::HasFatalFailure())
            return;
        for (int k = 0; k < samples && !::testing::Test::HasFatalFailure(); ++k)
            cuts.sample(k);
        cuts.printCounts();
    }
}
