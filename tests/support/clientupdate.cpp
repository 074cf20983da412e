/*
 * Builds a sandboxed client installation at version one, serves the update tree over HTTP and runs
 * the installed update program against it, then reads its logs, run records and file trees. The
 * constructor fixes the record paths, placeIn may move the installation, temp and home below
 * another directory, and prepare writes the fixtures, starts the server and installs version one.
 * start launches the process with the environment from environment(), after which the wait and
 * query methods inspect the result. stopServer and restartServer switch the alpha channel in
 * update.ini between a port that refuses connections and the live server.
 */
#include "clientupdate.h"

#include "support/machinetime.h"
#include "support/scriptedtasks.h"
#include "support/stackdump.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

ClientUpdate::ClientUpdate(clientfixture::Options options, bool linkElsewhere, Start start, bool tamperUpdater)
    : m_options(std::move(options))
    , m_start(start)
{
    // The client and the commands it runs leave records in the sandbox, which the record-reading
    // methods parse after a run.
    m_options.startRecord = m_box.path("client started");
    m_options.commandRecord = m_box.path("commands run");
    if (linkElsewhere)
        m_options.linkTarget = m_box.path("elsewhere");
    // The updater that step one hands on to is the built update program from the build tree.
    m_updater.program = CORVALINK_BINARY_DIR "/src/update";
    m_updater.startRecord = m_box.path("updater started");
    m_updater.tamperUpdater = tamperUpdater;
}

// Must come before prepare, because installDir and tempDir switch to dir once m_place is set.
void ClientUpdate::placeIn(const QString &dir)
{
    m_place = dir;
    m_box.setEnv("TMPDIR", QFile::encodeName(tempDir()));
    m_box.setEnv("HOME", QFile::encodeName(dir + "/home"));
    m_box.setEnv("CV5_CONFIG_DIR", QFile::encodeName(dir + "/config/"));
    // Whatever the program keeps of its own goes below HOME then.
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
        m_box.unsetEnv(name);
}

QString ClientUpdate::installDir() const
{
    // With no place, the installation is the sandbox root plus "/Corvalink Client"; with place
    // "/p" it is "/p/Corvalink Client".
    return (m_place.isEmpty() ? m_box.root() : m_place) + "/Corvalink Client";
}

QString ClientUpdate::tempDir() const
{
    return m_place.isEmpty() ? m_box.tempDir() : m_place + "/tmp";
}

// The "elsewhere" files are content the update must leave alone, and "expected" is version one
// with version two applied, which installedTree is compared with. The updater tree on the server
// is only needed when the run starts at step one.
bool ClientUpdate::prepare()
{
    if (!Sandbox::writeFile(m_box.path("elsewhere/keep"), "not the installation's") ||
        !Sandbox::writeFile(m_box.path("elsewhere/sub/deep"), "nor this") ||
        !clientfixture::writeUpdateTree(m_box.path("server"), m_options) ||
        !clientfixture::writeInstallation(m_box.path("expected"), m_options) ||
        !clientfixture::applyVersionTwo(m_box.path("expected"), m_options) ||
        (m_start == Start::StepOne && !clientfixture::writeUpdaterTree(m_box.path("server"), m_updater))) {
        ADD_FAILURE() << "fixture not written";
        return false;
    }
    // The installed updater's own translation, which step one hands on to the new updater.
    if (!clientfixture::writeUpdaterInstallation(m_box.path("expected")) ||
        !QFile::copy(CORVALINK_BINARY_DIR "/src/translations/update_de.qm",
                     m_box.path("expected") + "/translations/update_de.qm")) {
        ADD_FAILURE() << "translation not copied";
        return false;
    }
    // The server must run before installVersionOne, which writes its baseUrl into update.ini.
    if (!m_server.start(m_box.path("server"))) {
        ADD_FAILURE() << m_server.errorText().toStdString();
        return false;
    }
    return installVersionOne();
}

// Removes any earlier installation, session directories and logs first, so this can be called
// again for a fresh run from the same version.
bool ClientUpdate::installVersionOne()
{
    QDir(installDir()).removeRecursively();
    for (const QString &dir : sessionDirs())
        QDir(tempDir() + "/" + dir).removeRecursively();
    QDir(logDir()).removeRecursively();
    if (!m_place.isEmpty() && !(QDir().mkpath(tempDir()) && QDir().mkpath(m_place + "/home") &&
                                QDir().mkpath(m_place + "/config"))) {
        ADD_FAILURE() << "no directories in " << m_place.toStdString();
        return false;
    }
    if (!clientfixture::writeInstallation(installDir(), m_options) ||
        !clientfixture::writeUpdaterInstallation(installDir())) {
        ADD_FAILURE() << "installation not written";
        return false;
    }
    if (!QFile::copy(CORVALINK_BINARY_DIR "/src/translations/update_de.qm",
                     installDir() + "/translations/update_de.qm")) {
        ADD_FAILURE() << "translation not copied";
        return false;
    }
    // The program's own directory is its installation directory.
    const QString program = installDir() + "/update";
    if (!Sandbox::copyUpdater(program)) {
        ADD_FAILURE() << "update not copied";
        return false;
    }
    // The alpha channel names the server's tree and the version; the user's settings in "update".
    QSettings ini(installDir() + "/update.ini", QSettings::IniFormat);
    // Because update.ini sets alphaRevno, the program takes the version from the file rather than
    // asking a version server.
    ini.setValue("Channel/alpha", m_server.baseUrl() + clientfixture::kChannelPath);
    ini.setValue("Channel/alphaRevno", clientfixture::kVersion);
    ini.setValue("update/streams", 3);
    ini.sync();
    // The log is on, for the reader of a failure and for knowing when a cancelled run has ended.
    Sandbox::writeFile(tempDir() + "/cv5_update_log", QByteArray());
    // Taken after everything is written, so it is the tree of version one as installed.
    m_before = installedTree();
    return ini.status() == QSettings::NoError;
}

bool ClientUpdate::stopServer()
{
    m_server.stop();
    // SOCK_CLOEXEC keeps the socket out of the update process the test starts.
    m_deadPort.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Bound but not listening: a connection is refused, and no one else can bind the port.
    if (!m_deadPort.isValid() || ::bind(m_deadPort.get(), reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::getsockname(m_deadPort.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ADD_FAILURE() << "no port reserved for the offline runs";
        return false;
    }
    QSettings ini(installDir() + "/update.ini", QSettings::IniFormat);
    ini.setValue("Channel/alpha",
                 QStringLiteral("http://127.0.0.1:%1/").arg(ntohs(address.sin_port)) + clientfixture::kChannelPath);
    ini.sync();
    return ini.status() == QSettings::NoError;
}

// Resetting to -1 releases the reserved port. The server may come back on another port, so the
// alpha URL is written again.
bool ClientUpdate::restartServer()
{
    m_deadPort.reset(-1);
    if (!m_server.start(m_box.path("server"))) {
        ADD_FAILURE() << m_server.errorText().toStdString();
        return false;
    }
    QSettings ini(installDir() + "/update.ini", QSettings::IniFormat);
    ini.setValue("Channel/alpha", m_server.baseUrl() + clientfixture::kChannelPath);
    ini.sync();
    return ini.status() == QSettings::NoError;
}

// Removes the records of the last run, so updaterStarted, updaterEnded and waitForUpdaterRun only
// see the next one.
void ClientUpdate::clearRunRecords()
{
    for (const QString &record : {m_updater.startRecord, m_updater.startRecord + ".exit", m_options.startRecord})
        QFile::remove(record);
}

// Finds step two by its executable: a numbered /proc entry whose exe link leads to update.bin in a
// corvalink_temp_ directory under the temp directory. The temp path is made canonical because the
// link shows the resolved path. Returns 0 when there is none and leaves *sessionDir unchanged;
// sessionDir must not be null.
qint64 ClientUpdate::stepTwoProcess(QString *sessionDir) const
{
    const QString temp = QDir(tempDir()).canonicalPath();
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        // Once its clean-up has removed the session directory, the link reads "... (deleted)".
        QString program = QFile::symLinkTarget("/proc/" + entry + "/exe");
        if (program.endsWith(" (deleted)"))
            program.chop(int(qstrlen(" (deleted)")));
        if (program.startsWith(temp + "/corvalink_temp_") && program.endsWith("/update.bin")) {
            *sessionDir = QFileInfo(program).path();
            return pid;
        }
    }
    return 0;
}

// Only the log files that mention --clientupdate, which are the ones written by step two.
QString ClientUpdate::stepTwoLog() const
{
    const QDir dir(logDir());
    QString text;
    for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
        const QString log = QString::fromUtf8(Sandbox::readFile(dir.filePath(name)));
        if (log.contains("--clientupdate"))
            text += log;
    }
    return text;
}

// Runs a second update with the same environment as the first and no arguments, so start must have
// been called before.
void ClientUpdate::startAnother(QProcess &process) const
{
    process.setProcessEnvironment(m_process.processEnvironment());
    process.setWorkingDirectory(installDir());
    process.start(installDir() + "/update", QStringList());
    ASSERT_TRUE(process.waitForStarted(scaledMs(30000)));
}

QProcessEnvironment ClientUpdate::environment(const QMap<QString, QString> &extra) const
{
    // Begins from this process's environment, so the process inherits what the sandbox has set.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment(); // the sandbox's TMPDIR, HOME, ...
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("LSAN_OPTIONS", "suppressions=" CORVALINK_SOURCE_DIR "/tests/lsan.supp:print_suppressions=0");
    if (!m_language.isEmpty()) {
        // Qt takes the language from the first of these that is set.
        for (const char *name : {"LC_ALL", "LC_MESSAGES", "LC_NUMERIC", "LANGUAGE"})
            env.remove(name);
        // Clearing the variables Qt reads before LANG makes m_language the language that takes
        // effect.
        env.insert("LANG", m_language);
    }
    // Inserted last, so extra entries override everything set above.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        env.insert(it.key(), it.value());
    return env;
}

void ClientUpdate::start(const QMap<QString, QString> &extraEnvironment)
{
    m_process.setProcessEnvironment(environment(extraEnvironment));
    m_process.setWorkingDirectory(installDir());
    m_process.start(installDir() + "/update",
                    m_start == Start::StepTwo ? QStringList {"--clientupdate"} : QStringList());
    ASSERT_TRUE(m_process.waitForStarted(scaledMs(30000)));
}

// Records a current session at corvalink_temp_5 in update.ini, then makes update.ini inside that
// session a directory, so it cannot be written as a file there.
bool ClientUpdate::blockSessionIni()
{
    const QString session = tempDir() + "/corvalink_temp_5";
    QSettings ini(installDir() + "/update.ini", QSettings::IniFormat);
    ini.setValue("current/version", clientfixture::kVersion);
    ini.setValue("current/dir", session);
    ini.setValue("current/cv5dir", installDir());
    ini.setValue("current/type", "update_linux_x86");
    ini.sync();
    return QDir().mkpath(session + "/update.ini/blocked") && ini.status() == QSettings::NoError;
}

void ClientUpdate::waitForExit()
{
    // On a time-out the failure message includes the log and the process's thread stacks.
    const bool ended = m_process.waitForFinished(scaledMs(120000));
    EXPECT_TRUE(ended) << "update did not end\n"
                       << log().toStdString() << threadStacks(m_process.processId()).toStdString();
    EXPECT_EQ(m_process.exitStatus(), QProcess::NormalExit);
}

// Once the log shows line, the process is killed rather than allowed to finish.
void ClientUpdate::waitForCancelAndStop(const QString &line)
{
    EXPECT_TRUE(waitUntil([this, line] { return log().contains(line); }, 120000)) << log().toStdString();
    m_process.kill();
    m_process.waitForFinished(scaledMs(30000));
}

// These are EXPECTs, so after a time-out the test goes on, and the reads of the missing records
// give an empty exit code. The start record is split into lines, and the empty piece after its
// final newline is dropped.
ClientUpdate::UpdaterRun ClientUpdate::waitForUpdaterRun() const
{
    const QString record = m_updater.startRecord;
    EXPECT_TRUE(waitUntil([&record] { return QFile::exists(record + ".exit"); }, 120000)) << log().toStdString();
    QStringList started = QString::fromUtf8(Sandbox::readFile(record)).split('\n');
    if (!started.isEmpty() && started.last().isEmpty())
        started.removeLast();
    return {started, QString::fromUtf8(Sandbox::readFile(record + ".exit")).trimmed()};
}

bool ClientUpdate::updaterStarted() const
{
    return QFile::exists(m_updater.startRecord);
}

// Step one must have exited with 0 before the updater's own exit record is checked. The trees must
// match, and no session directory may remain.
void ClientUpdate::expectBothStepsFinished()
{
    waitForExit();
    EXPECT_EQ(exitCode(), 0) << log().toStdString();
    const UpdaterRun run = waitForUpdaterRun();
    EXPECT_EQ(run.exitCode, "0") << log().toStdString();
    EXPECT_EQ(installedTree(), expectedTree()) << log().toStdString();
    EXPECT_EQ(sessionDirs(), QStringList());
}

bool ClientUpdate::updaterEnded() const
{
    return QFile::exists(m_updater.startRecord + ".exit");
}

// Concatenates every log file in name order.
QString ClientUpdate::log() const
{
    QString text;
    const QDir dir(logDir());
    for (const QString &name : dir.entryList(QDir::Files, QDir::Name))
        text += QString::fromUtf8(Sandbox::readFile(dir.filePath(name)));
    return text;
}

// Leaves out the update program, update.ini and the lock file, which the fixture writes or changes
// itself, so the tree can be compared with the expected one.
TreeSnapshot ClientUpdate::installedTree() const
{
    TreeSnapshot tree = snapshotTree(installDir());
    tree.erase("update");
    tree.erase("update.ini");
    tree.erase(kLockFile);
    return tree;
}

QStringList ClientUpdate::sessionDirs() const
{
    // Includes dot-prefixed names and hidden or system entries, so a leftover session under a
    // hidden name is counted too.
    return QDir(tempDir())
        .entryList({"corvalink_temp_*", ".corvalink_temp_*"}, QDir::AllEntries | QDir::Hidden | QDir::System);
}

// Only the last path component of current/dir, so "/t/corvalink_temp_5" gives "corvalink_temp_5".
QString ClientUpdate::recordedSession() const
{
    QSettings ini(installDir() + "/update.ini", QSettings::IniFormat);
    return QFileInfo(ini.value("current/dir").toString()).fileName();
}

QStringList ClientUpdate::commandRecord() const
{
    return QString::fromUtf8(Sandbox::readFile(m_options.commandRecord)).split('\n', Qt::SkipEmptyParts);
}

// Keeps each line's text from the third "\t|\t" field onward, so "a\t|\tb\t|\tmsg" gives "msg",
// and a line with fewer separators gives an empty string.
QStringList ClientUpdate::logMessages() const
{
    QStringList messages;
    for (const QString &line : log().split('\n', Qt::SkipEmptyParts))
        messages << line.section("\t|\t", 2);
    return messages;
}

// Returns the phase of the first marker found in list order. The later phases come first, so a log
// that reached clean-up reports clean-up even though it also holds download lines; with no marker
// at all it reports "start".
QString phaseOf(const QString &log)
{
    const QList<QPair<const char *, const char *>> markers = {
        {"Removing temporary files", "clean-up"},
        {"Remove replaced file", "commit"},
        {"Remove deleted path", "commit"},
        {"Deleted file", "deletion"},
        {"FileReplaceTaskSpecification: spec:", "replacement"},
        {"Requesting download of", "downloads"},
    };
    for (const auto &m : markers) {
        if (log.contains(m.first))
            return m.second;
    }
    return "start";
}

// Returns fallback when the variable is unset or does not parse as an integer.
int envNumber(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}
