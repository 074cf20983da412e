#include "directorylock.h"

#include "support/machinetime.h"
#include "support/mountusers.h"
#include "support/sandbox.h"
#include "support/scriptedtasks.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

// The lock shuts out other processes (util-linux's flock stands in for another updater), waits for them when
// asked, and is shared inside this process until its last holder lets go.
TEST(DirectoryLock, ShutsOutOtherProcessesAndIsSharedWithinThisOne)
{
    Sandbox box;
    const QString dir = box.path("inst");
    ASSERT_TRUE(QDir().mkpath(dir));
    {
        DirectoryLock first;
        DirectoryLock second;
        ASSERT_TRUE(first.tryLock(dir));
        EXPECT_TRUE(second.tryLock(dir));
        first.release();
        EXPECT_TRUE(DirectoryLock::heldElsewhere(dir) == false);
        QProcess other;
        other.start("flock", {"--nonblock", "--exclusive", dir, "true"});
        ASSERT_TRUE(other.waitForFinished());
        EXPECT_NE(other.exitCode(), 0); // still held through second
    }
    QProcess holder;
    holder.start("flock", {"--exclusive", dir, "sleep", "1"});
    ASSERT_TRUE(holder.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return DirectoryLock::heldElsewhere(dir); }));
    DirectoryLock lock;
    EXPECT_FALSE(lock.tryLock(dir));
    EXPECT_TRUE(lock.wasBusy());
    EXPECT_TRUE(lock.tryLock(dir, 10000)); // the holder lets go after a second
    EXPECT_TRUE(lock.isLocked());
    holder.waitForFinished();

    // Not a directory, or a link to one: refused, and not for being busy.
    ASSERT_TRUE(QFile::link(dir, box.path("link")));
    ASSERT_TRUE(Sandbox::writeFile(box.path("file"), "x"));
    for (const char *name : {"link", "file", "missing"}) {
        DirectoryLock other;
        EXPECT_FALSE(other.tryLock(box.path(name))) << name;
        EXPECT_FALSE(other.wasBusy()) << name;
    }
}

namespace {

const uid_t kNobody = 65534;
const gid_t kNoGroup = 65534;

QString lockFileOf(const QString &dir)
{
    return dir + "/" + DirectoryLock::lockFileName;
}

// Runs program as the user nobody; its exit code (-1 when it did not end).
int runAsNobody(const QStringList &command)
{
    QProcess process;
    process.start("setpriv", QStringList {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"} + command);
    if (!process.waitForFinished(scaledMs(30000)))
        return -1;
    return process.exitCode();
}

// Starts a process of nobody that holds every lock it can open of paths (util-linux's flock, one each).
void holdAsNobody(QProcess &holder, const QStringList &paths)
{
    // Each lock taken is reported on standard output by the path it holds.
    QStringList script {"for p in \"$@\"; do flock --nonblock \"$p\" sh -c 'echo \"$0\"; exec sleep 600' \"$p\" & done; wait"};
    holder.start("setpriv", QStringList {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", "bash", "-c", script.first(), "holder"} + paths);
    holder.waitForStarted(scaledMs(30000));
}

struct stat statOf(const QString &path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

} // namespace

// The installation is locked through a lock file that only this user (or the group of a group-shared
// installation) can open: another user who can read the installation holds every lock it can take, and the
// run still gets its own. In a group-shared installation the group's members open the same file, so one
// member's run keeps out another's.
TEST(DirectoryLock, AnotherUserCannotHoldTheInstallationBack)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    Sandbox box;
    ASSERT_EQ(::chmod(QFile::encodeName(box.root()).constData(), 0711), 0);
    const QString inst = box.path("inst");
    ASSERT_TRUE(Sandbox::writeFile(inst + "/update.ini", "[Channel]\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(inst).constData(), 0755), 0);
    {
        DirectoryLock lock;
        ASSERT_TRUE(lock.tryLockInstallation(inst)) << lock.failure().toStdString();
    }
    const struct stat made = statOf(lockFileOf(inst));
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(made.st_mode & 07777, 0600u);
    EXPECT_EQ(made.st_uid, ::geteuid());

    EXPECT_NE(runAsNobody({"flock", "--nonblock", lockFileOf(inst), "true"}), 0); // cannot even open it
    QProcess holder;
    holdAsNobody(holder, {inst, lockFileOf(inst), inst + "/update.ini", box.root()});
    QByteArray held;
    ASSERT_TRUE(waitUntil(
        [&] {
            held += holder.readAllStandardOutput();
            return held.contains(QFile::encodeName(inst + "/update.ini") + "\n") &&
                held.split('\n').contains(QFile::encodeName(inst));
        },
        30000));
    DirectoryLock lock;
    EXPECT_TRUE(lock.tryLockInstallation(inst)) << lock.failure().toStdString();
    lock.release();
    holder.kill();
    holder.waitForFinished(scaledMs(30000));

    // Group-shared: nobody's group may write the installation, and gets the lock file's group and mode.
    const QString shared = box.path("shared");
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chown(QFile::encodeName(shared).constData(), 0, kNoGroup), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 0775), 0);
    ASSERT_TRUE(lock.tryLockInstallation(shared)) << lock.failure().toStdString();
    lock.release();
    const struct stat sharedFile = statOf(lockFileOf(shared));
    EXPECT_EQ(sharedFile.st_mode & 07777, 0660u);
    EXPECT_EQ(sharedFile.st_gid, kNoGroup);
    QProcess member;
    member.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", "flock", lockFileOf(shared), "sleep", "600"});
    ASSERT_TRUE(member.waitForStarted(scaledMs(30000)));
    ASSERT_TRUE(waitUntil([&] { return runAsNobody({"flock", "--nonblock", lockFileOf(shared), "true"}) != 0; }));
    EXPECT_FALSE(lock.tryLockInstallation(shared));
    EXPECT_TRUE(lock.wasBusy());
    member.kill();
    member.waitForFinished(scaledMs(30000));
}

// A lock file that is not the updater's own is refused, not taken for a busy lock: whoever could plant it
// could also take it away. The updater's own shape, also another group member's file, is accepted.
TEST(DirectoryLock, PlantedLockFilesAreRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make files of other users";
    struct Case
    {
        const char *name;
        bool groupShared;
        std::function<bool(const QString &)> plant; // given the lock file's path
        bool accepted;
    };
    auto file = [](uid_t uid, gid_t gid, mode_t mode) {
        return [=](const QString &path) {
            const QByteArray p = QFile::encodeName(path);
            return Sandbox::writeFile(path, "") && ::chown(p.constData(), uid, gid) == 0 &&
                ::chmod(p.constData(), mode) == 0;
        };
    };
    const Case cases[] = {
        {"a link to a file of this user's", false,
         [](const QString &path) {
             return Sandbox::writeFile(path + ".target", "") && QFile::link(path + ".target", path);
         },
         false},
        {"a named pipe", false,
         [](const QString &path) { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; }, false},
        {"a file with a second name", false,
         [](const QString &path) {
             return Sandbox::writeFile(path, "") &&
                 ::link(QFile::encodeName(path).constData(), QFile::encodeName(path + ".second").constData()) == 0;
         },
         false},
        {"another user's file", false, file(kNobody, kNoGroup, 0600), false},
        {"this user's file open to everyone", false, file(0, 0, 0666), false},
        {"this user's file with group bits", false, file(0, 0, 0640), true},
        {"a group member's file", true, file(kNobody, kNoGroup, 0660), true},
        {"a group member's file of another group", true, file(kNobody, 0, 0660), false},
        {"a file of a user who is no member", true, file(12345, kNoGroup, 0660), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const QString inst = box.path("inst");
        ASSERT_TRUE(QDir().mkpath(inst));
        ASSERT_EQ(::chown(QFile::encodeName(inst).constData(), 0, kNoGroup), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(inst).constData(), c.groupShared ? 0775 : 0755), 0);
        ASSERT_TRUE(c.plant(lockFileOf(inst)));
        DirectoryLock lock;
        EXPECT_EQ(lock.tryLockInstallation(inst), c.accepted) << lock.failure().toStdString();
        EXPECT_FALSE(lock.wasBusy());
        EXPECT_EQ(lock.failure().isEmpty(), c.accepted);
    }
}

// A run of this user that is ending (its first thread gone, one more still exiting, as after kill -9) is waited
// for; a live one is not.
TEST(DirectoryLock, WaitsBrieflyForAnEndingHolderOnly)
{
    Sandbox box;
    const QString inst = box.path("inst");
    ASSERT_TRUE(QDir().mkpath(inst));
    {
        DirectoryLock lock;
        ASSERT_TRUE(lock.tryLockInstallation(inst));
    }
    for (const char *kind : {"live", "ending"}) {
        SCOPED_TRACE(kind);
        QProcess holder;
        holder.start(CORVALINK_BINARY_DIR "/tests/lock_holder", {lockFileOf(inst), kind, "1500"});
        ASSERT_TRUE(holder.waitForReadyRead(scaledMs(30000)));
        const bool ending = QByteArray(kind) == "ending";
        // Its first thread says "held" before it ends: on a loaded machine it may not have ended yet. (Ended
        // altogether, it is gone or a zombie too.)
        if (ending) {
            const pid_t pid = pid_t(holder.processId());
            ASSERT_TRUE(waitUntil([pid] { return processState(pid) == 'Z' || processState(pid) == 0; }, 30000));
        }
        DirectoryLock lock;
        EXPECT_EQ(lock.tryLockInstallation(inst), ending);
        EXPECT_EQ(lock.wasBusy(), !ending);
        holder.waitForFinished(scaledMs(30000));
    }
}
