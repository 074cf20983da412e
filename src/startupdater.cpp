#include "startupdater.h"

#include "configuration.h"
#include "directorylock.h"
#include "mainwindow.h"
#include "updateinidata.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <sys/stat.h>

bool startUpdater(Configuration &configuration, MainWindow &window, const QStringList &arguments)
{
    if (!configuration.parseCommandLineOptions(arguments)) {
        qWarning("Failed to parse command line options, aborting");
        return false;
    }

    // A start that finds the configuration not yet ready is repeated on Configuration::ready.
    QTimer::singleShot(2000, &window, &MainWindow::onStartUpdate);
    window.updateTexts();
    window.show();
    window.delete_force_update_files();
    return true;
}

namespace {

bool sameDirectory(const QString &a, const QString &b)
{
    const QString ca = QFileInfo(a).canonicalFilePath();
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

// Step two's session, locked; NoSession (after the reason is logged) when it is not there to be run.
RunStart lockStepTwoSession(const QString &programDir, DirectoryLock *session, QString *installDir)
{
    const int kHandOverWaitMs = 30000;
    // Which directory this run was started in, before any wait: another run may finish the session and remove
    // it meanwhile, and a later run may make a new one of the same name.
    struct stat started;
    const bool haveStarted = ::stat(QFile::encodeName(programDir).constData(), &started) == 0;
    if (!session->tryLock(programDir, kHandOverWaitMs) && session->wasBusy())
        return RunStart::OtherRunning;
    if (!Configuration::isSessionDirectoryPath(programDir)) {
        // Started as "update --clientupdate" in the installation itself: that is the installation unless a
        // session record here names another.
        UpdateIniData::get(nullptr, nullptr, nullptr, installDir);
        return RunStart::Go;
    }
    // The lock was waited for on the directory as it was at start; it must still be there under its name.
    struct stat now;
    const bool stillThere = ::stat(QFile::encodeName(programDir).constData(), &now) == 0 &&
        now.st_dev == started.st_dev && now.st_ino == started.st_ino;
    if (!haveStarted || !stillThere || !session->locks(started.st_dev, started.st_ino)) {
        qDebug() << "Step two: the session directory" << programDir
                 << "is gone or was made anew; another run finished this session, ending";
        return RunStart::NoSession;
    }
    QString recordDir;
    if (!UpdateIniData::get(nullptr, nullptr, &recordDir, installDir) || !sameDirectory(recordDir, programDir) ||
        installDir->isEmpty() || !QFileInfo(*installDir).isDir() || sameDirectory(*installDir, programDir)) {
        qDebug() << "Step two: the session record in" << programDir << "names no installation (" << *installDir
                 << "); another run finished this session or it was never prepared, ending";
        return RunStart::NoSession;
    }
    return RunStart::Go;
}

} // namespace

RunStart lockRunAtStart(const QStringList &arguments, DirectoryLock *session, DirectoryLock *installation)
{
    const int kHandOverWaitMs = 30000;
    const QString programDir = Configuration::applicationDir();
    const bool stepTwo = arguments.size() > 1 && arguments.at(1) == QLatin1String("--clientupdate");
    QString installDir;
    if (stepTwo) {
        const RunStart sessionStart = lockStepTwoSession(programDir, session, &installDir);
        if (sessionStart != RunStart::Go)
            return sessionStart;
    }
    if (installDir.isEmpty())
        installDir = programDir;
    if (installation->tryLockInstallation(installDir, stepTwo ? kHandOverWaitMs : 0))
        return RunStart::Go;
    if (installation->wasBusy())
        return RunStart::OtherRunning;
    // Not for another run: the engine tries again and tells the user why it cannot.
    qDebug() << "Installation" << installDir << "not locked at start:" << installation->failure();
    return RunStart::Go;
}
