#pragma once

#include "filedescriptor.h"
#include "support/clientfixture.h"
#include "support/nginxserver.h"
#include "support/sandbox.h"
#include "support/treesnapshot.h"

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

// One installation, its update server and a run of the installed updater, all inside one sandbox: the real
// "update" program, installed beside a version-1 client, updates it to version 2 from nginx on 127.0.0.1.
class ClientUpdate
{
public:
    // The installation's lock file, which the updater keeps there for good.
    static constexpr const char *kLockFile = ".corvalink_update.lock";

    enum class Start {
        StepTwo, // "update --clientupdate"
        StepOne, // "update", as a user starts it; the server also holds the updater's package
    };

    // With linkElsewhere the directory that the update deletes holds a link to a directory outside.
    ClientUpdate(clientfixture::Options options, bool linkElsewhere, Start start = Start::StepTwo,
                 bool tamperUpdater = false);

    // Puts the installation, the temporary directory (the sessions and the log) and the home directory below
    // dir instead of the sandbox (a file system of their own); the server's tree stays in the sandbox. Call
    // before prepare().
    void placeIn(const QString &dir);

    // Lays out everything and starts the server; false (with the reason printed) when that fails.
    bool prepare();
    // A fresh installation of version 1 with the updater in it, and no session or log of an earlier run.
    bool installVersionOne();

    // The server goes away (the next runs are offline) and comes back on another port, which the user's
    // channel then names. Meanwhile the channel names a port of this test's own that takes no connections:
    // the server's old port may be had by another test's server of the same tree, which would put the runs
    // online again.
    bool stopServer();
    bool restartServer();
    // Forgets how the previous run's new updater and client were started.
    void clearRunRecords();
    // The process id of the new updater's program (step two) running from a session directory, and that
    // directory; 0 when there is none.
    qint64 stepTwoProcess(QString *sessionDir) const;
    // The logs of step two runs.
    QString stepTwoLog() const;

    // Starts another run of the installed updater as the user starts it, beside the one of start().
    void startAnother(QProcess &process) const;
    // The environment of the updater's runs: the sandbox's TMPDIR, HOME, ... and extra.
    QProcessEnvironment environment(const QMap<QString, QString> &extra = {}) const;
    void start(const QMap<QString, QString> &extraEnvironment = {});
    // The locale the next start() runs in, as LANG gives it (for example "de_DE.UTF-8").
    void setLanguage(const QString &language) { m_language = language; }

    // Step one continues a session whose directory holds a directory named "update.ini", so the new updater's
    // session record cannot be written there. Call after prepare().
    bool blockSessionIni();

    // A finished update ends the program, which then starts the client.
    void waitForExit();
    // A cancelled update keeps its window open (with the message box): wait for the engine to report the
    // cancel, then end the program.
    void waitForCancelAndStop(const QString &line = "Update canceled");

    // How the new updater was started and how its program ended, from the records of its "update" script.
    struct UpdaterRun
    {
        QStringList started; // working directory, mode, translations, argument count, arguments
        QString exitCode;
    };
    UpdaterRun waitForUpdaterRun() const;
    bool updaterStarted() const;
    // Step one, started as the user starts it, and the step two it handed over to both ended with 0, leaving
    // the installation at version 2 and no session.
    void expectBothStepsFinished();
    bool updaterEnded() const;

    QString installDir() const;
    QString tempDir() const; // TMPDIR of the runs
    QString logDir() const { return tempDir() + "/corvalink_update_log"; }
    QString log() const;
    // The installation without the updater itself, its "update.ini" and its lock file.
    TreeSnapshot installedTree() const;
    TreeSnapshot expectedTree() const { return snapshotTree(m_box.path("expected")); }
    const TreeSnapshot &treeBefore() const { return m_before; }
    // Session directories in the temporary directory, also those still under their hidden names.
    QStringList sessionDirs() const;
    // The session directory that the installation's record names; empty when none.
    QString recordedSession() const;
    QString startRecord() const { return m_options.startRecord; }
    // What the install commands noted, one line each, in the order they wrote it.
    QStringList commandRecord() const;
    const clientfixture::Options &options() const { return m_options; }
    QProcess &process() { return m_process; }
    int exitCode() const { return m_process.exitCode(); }
    QByteArray standardError() { return m_process.readAllStandardError(); }
    // The log's lines, without the level and time columns.
    QStringList logMessages() const;
    QString path(const QString &relative) const { return m_box.path(relative); }

private:
    Sandbox m_box;
    clientfixture::Options m_options;
    Start m_start;
    clientfixture::UpdaterOptions m_updater;
    NginxServer m_server;
    FileDescriptor m_deadPort {-1}; // the port the channel names while the server is away
    QProcess m_process;
    TreeSnapshot m_before;
    QString m_place;
    QString m_language; // where the installation and TMPDIR are; empty: in the sandbox
};

// The last step of a run that its log shows: "start", "downloads", "replacement", "deletion", "commit" or
// "clean-up".
QString phaseOf(const QString &log);

// The value of an environment variable that holds a number, or fallback.
int envNumber(const char *name, int fallback);
