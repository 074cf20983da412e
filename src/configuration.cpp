/*
 * Builds the run's settings from the command line and the update.ini files.
 * parseCommandLineOptions() reads the update channel first, since the alpha channel may pre-set
 * the target version, and then takes package type and version from the arguments or from defaults.
 * Without a target version it starts an UpdateChecker, and that checker's answer, through
 * on_updateAvailable(), completes the configuration and emits ready. Session directories are made
 * later by initalizeStart() or createTempDir(); their record takes version, install directory and
 * package type, so those should be set by then. readUpdateIni() stands apart and reads only the
 * download settings.
 */
#include "configuration.h"

#include "globals.h"
#include "inisettings.h"
#include "runlog.h"
#include "sessiondirectory.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcessEnvironment>


namespace {
const char kIniFileName[] = "update.ini";
const char kClientUpdateFlag[] = "--clientupdate";
const char kNoUserFlag[] = "--nouser";
const char kNoVersionString[] = "#";
const char kTempDirPrefix[] = "corvalink_temp_";
constexpr int kDefaultStreams = 6;

// Group "Channel"
const char kChannelGroup[] = "Channel";
const char kAlphaKey[] = "alpha";
const char kAlphaRevnoKey[] = "alphaRevno";
const char kBetaKey[] = "beta";
const char kBetaAltKey[] = "Beta";

// Group "update"
const char kUpdateGroup[] = "update";
const char kProxyKey[] = "proxy";
const char kStreamsKey[] = "streams";

void logUnknownChannelSettings(QSettings &settings, const QString &file)
{
    // A misspelt group or key is read as absent and quietly selects the stable channel or the version server:
    // the log names what was not understood.
    const QStringList groups = settings.childGroups();
    if (!groups.contains(kChannelGroup)) {
        // Usual for the stable channel; with a misspelt group name the names below show it.
        qDebug().noquote() << "No group [Channel] in" << file << "- groups there:" << groups.join(", ");
        return;
    }
    // The group is left again below, so the caller can begin the same group afresh on the same
    // settings object.
    settings.beginGroup(kChannelGroup);
    const QStringList known = {kAlphaKey, kAlphaRevnoKey, kBetaKey, kBetaAltKey};
    for (const QString &key : settings.childKeys()) {
        if (!known.contains(key))
            qWarning().noquote() << "Unknown key" << key << "in group [Channel] of" << file;
    }
    settings.endGroup();
}
} // namespace

Configuration::Configuration(QObject *parent)
    : QObject(parent)
{
}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

bool Configuration::parseCommandLineOptions(const QStringList &arguments)
{
    qDebug() << "parseCommandLineOptions" << arguments;
    const int count = arguments.size();
    // Only the first argument decides; "--clientupdate" in any later position is read as an
    // ordinary argument.
    m_clientUpdate = (count >= 2 && arguments[1] == kClientUpdateFlag) ? 1 : 0;

    // The channel may pre-set the target version, so it is looked up before any argument is read.
    getUpdateChannel();

    // E.g. "prog --nouser T 1234 V" has count 5: type T from arguments[2], version from
    // arguments[3], version string V from arguments[4]. With count 2 or 3 only the defaults apply,
    // and a single argument after the flag is ignored.
    if (count >= 2 && (arguments[1] == kNoUserFlag || arguments[1] == kClientUpdateFlag)) {
        qDebug() << "CLIENTUPDATE" << (m_clientUpdate ? "true" : "false");
        if (count >= 4) {
            if (!parseClientParams(arguments, 2))
                return false;
            // "#" leaves the version string as it is, so a type and version can be given without
            // one.
            if (count >= 5 && arguments[4] != kNoVersionString)
                m_versionString = arguments[4];
        }
        // Runs after parseClientParams(), so a type from the command line is kept and only a
        // version still 0 starts the server query.
        getDefaultParameters();
    } else if (count == 3) {
        // The plain form names everything itself: no defaults, and a version of 0 asks no server.
        if (!parseClientParams(arguments, 1))
            return false;
    } else {
        qDebug() << "Empty cmdline params";
        getDefaultParameters();
    }

    // When the version server was asked, validity waits for on_updateAvailable(); otherwise the
    // configuration counts as complete now, even with m_version 0 in the plain form.
    m_valid = !m_versionQueryStarted;
    return true;
}

void Configuration::getUpdateChannel()
{
    qDebug() << "Searching update.ini";
    QString found;
    const QString configIni = configDir() + kIniFileName;
    const bool configExists = QFile::exists(configIni);
    qDebug() << "Update ini check #1 in CONFIG" << configIni << (configExists ? "true" : "false");
    // The configuration directory's file wins; the program directory's file is looked at only when
    // it is absent.
    if (configExists) {
        qDebug() << "Found CONFIG/update.ini";
        found = configIni;
    } else {
        const QString installIni = QCoreApplication::applicationDirPath() + "/" + kIniFileName;
        const bool installExists = QFile::exists(installIni);
        qDebug() << "Update ini check #2 in INSTALL" << installIni << (installExists ? "true" : "false");
        if (installExists) {
            qDebug() << "Found INSTALL/update.ini";
            found = installIni;
        }
    }

    // No file at all means the stable channel with the default URL, and m_version is reset so that
    // the arguments or the server decide.
    if (found.isEmpty()) {
        m_channel = 0;
        m_version = 0;
        updateBaseUrl = defaultUpdateBaseUrl();
        qDebug() << "No update.ini found, using stable channel, URL =" << updateBaseUrl;
        return;
    }

    IniSettings settings(found);
    logUnknownChannelSettings(settings, found);
    settings.beginGroup(kChannelGroup);
    const QString alpha = settings.value(kAlphaKey, QString()).toString();
    // Either spelling may select beta: "Beta" is read only when "beta" is false or absent.
    bool beta = settings.value(kBetaKey, false).toBool();
    if (!beta)
        beta = settings.value(kBetaAltKey, false).toBool();

    // A non-empty alpha URL wins over any beta setting. The URL gets a trailing slash when it
    // lacks one, e.g. ".../alpha" becomes ".../alpha/".
    if (!alpha.isEmpty()) {
        m_channel = 2;
        // A revision that is missing or not a number reads as 0, which leaves the target version
        // to the arguments or the version server.
        m_version = settings.value(kAlphaRevnoKey, 0).toInt();
        updateBaseUrl = alpha.endsWith('/') ? alpha : alpha + '/';
        qDebug() << "Alpha channel detected, URL =" << updateBaseUrl;
        if (m_version == 0 && settings.contains(kAlphaRevnoKey))
            qWarning().noquote() << "alphaRevno" << settings.value(kAlphaRevnoKey).toString() << "in" << found
                                 << "is no version number: the version server is asked";
    } else {
        m_channel = beta ? 1 : 0;
        m_version = 0;
        updateBaseUrl = defaultUpdateBaseUrl();
        qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << updateBaseUrl;
    }
    settings.endGroup();
}

bool Configuration::parseClientParams(const QStringList &arguments, int index)
{
    // index + 1 must lie inside the list; the callers check count first (count >= 4 for index 2,
    // count == 3 for index 1).
    m_clientType = arguments[index];
    return parseVersion(arguments[index + 1], tr("Invalid version nr (%1)"));
}

bool Configuration::getDefaultParameters()
{
    qDebug() << "getDefaultParameters" << m_clientType;
    // Only when no type was given: m_clientUpdate 1 gives "client_linux_x86", 0 gives
    // "update_linux_x86".
    if (m_clientType.isEmpty())
        m_clientType = packageType(m_clientUpdate != 0);
    qDebug() << "clientType" << m_clientType;

    if (m_version == 0) {
        // Without a target version the version server has to be asked; only its answer completes the
        // configuration.
        m_versionQueryStarted = true;
        // The checker is this object's child; its update_available answer arrives later through
        // the event loop, and on_updateAvailable() sets m_valid once the answer is accepted.
        auto *checker = new UpdateChecker(this);
        connect(checker, &UpdateChecker::update_available, this, &Configuration::on_updateAvailable);
        checker->checkForUpdates();
    }
    return true;
}

bool Configuration::parseVersion(const QString &text, const QString &errorTemplate)
{
    // A version pre-set by the alpha channel wins over anything else.
    if (m_version != 0)
        return true;

    bool ok = false;
    // Base 10, so "1234" gives 1234 while "12a", "0x10" or an empty text fail.
    m_version = text.toInt(&ok, 10);
    if (ok)
        return true;

    m_version = 0;
    emit fatalError(errorTemplate.arg(text));
    return false;
}

void Configuration::on_updateAvailable(UpdateVersions versions)
{
    qDebug() << "on_updateAvailable" << versions;
    // An empty answer is treated as a failed query. The user is told in a modal box over the
    // top-level widget named "MainWindow" (or with no parent), and the application quits instead
    // of emitting fatalError.
    if (versions.isEmpty()) {
        QWidget *window = nullptr;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QLatin1String("MainWindow")) {
                window = widget;
                break;
            }
        }
        logShownBox(tr("Error"), tr("Failed to query latest client\nversion from update server."));
        QMessageBox::critical(window, tr("Error"), tr("Failed to query latest client\nversion from update server."),
                              QMessageBox::Abort);
        QCoreApplication::quit();
        return;
    }

    // first is the number that parseVersion() turns into m_version; second is the text kept in
    // m_versionString.
    const QPair<QString, QString> version = UpdateChecker::versionForChannel(versions, m_channel);
    qDebug() << "Received version from remote server:" << version;
    if (version.first.isEmpty()) {
        emit fatalError(tr("Update server returned no version"));
        return;
    }
    // parseVersion() keeps a version that is already non-zero; in that case the server's number is
    // ignored, but its text still replaces m_versionString.
    if (!parseVersion(version.first, tr("Update server returned invalid version nr (%1)")))
        return;
    m_versionString = version.second;
    m_valid = true;
    emit ready();
}

bool Configuration::initalizeStart(const QString &tempDir, const QString &installDir)
{
    qDebug() << "initalizeStart" << tempDir << installDir;
    // A new session directory's record names the installation.
    const QString installation = installDir.isEmpty() ? QCoreApplication::applicationDirPath() : installDir;
    // A given temp directory is taken as it is, unchecked and unlocked; only a new one is created
    // and locked. m_installDir is set only on success.
    if (!tempDir.isEmpty())
        m_tempDir = tempDir;
    else if (!createTempDirFor(installation))
        return false;
    m_installDir = installation;
    return true;
}

bool Configuration::createTempDir()
{
    return createTempDirFor(m_installDir.isEmpty() ? applicationDir() : m_installDir);
}

bool Configuration::createTempDirFor(const QString &installDir)
{
    QString base = QDir::tempPath();
    if (base.isEmpty()) {
        qDebug() << "*Error* Unable to get temp directory";
        emit fatalError("Unable to get temp directory.");
        return false;
    }
    if (!base.endsWith('/'))
        base += '/';
    // sessiondirectory::create() gets only the name prefix; the lock it takes stays in
    // m_newSessionLock for this object's lifetime.
    base += kTempDirPrefix;

    sessiondirectory::Record record;
    record.version = m_version;
    record.installDir = installDir;
    record.type = m_clientType;
    const QString made = sessiondirectory::create(base, record, &m_newSessionLock);
    if (!made.isEmpty()) {
        m_tempDir = made;
        return true;
    }

    qDebug() << "*Error* Unable to create temp directory";
    emit fatalError("Unable to create temp directory.");
    return false;
}

bool Configuration::isSessionDirectoryPath(const QString &dir)
{
    const QFileInfo info(dir);
    // Both sides are canonical, so a temp path reached through a symbolic link still matches. A
    // parent that does not exist canonicalises to an empty path and gives false, while the
    // directory itself may be gone.
    const QString parent = QDir(info.path()).canonicalPath();
    return info.fileName().startsWith(kTempDirPrefix) && !parent.isEmpty() &&
        parent == QDir(QDir::tempPath()).canonicalPath();
}

QString Configuration::configDir() const
{
    // CV5_CONFIG_DIR overrides "~/.cv5client/"; either way a separator ends the result, so
    // configDir() + a file name forms a path.
    QString dir = QProcessEnvironment::systemEnvironment().value("CV5_CONFIG_DIR");
    if (dir.isEmpty())
        return QDir::homePath() + "/.cv5client/";
    if (!dir.endsWith(QDir::separator()))
        dir += QDir::separator();
    return dir;
}

void Configuration::readUpdateIni()
{
    // Only the program directory's file is read here, unlike getUpdateChannel(), which prefers the
    // configuration directory's file.
    IniSettings settings(applicationDir() + "/" + kIniFileName);
    settings.beginGroup(kUpdateGroup);
    m_proxy = settings.value(kProxyKey, QString()).toString();
    // toInt() gives 0 for text that is not a number, so that falls back to the default as well.
    m_streams = settings.value(kStreamsKey, kDefaultStreams).toInt();
    // E.g. streams set to 0, -3 or "many" all become kDefaultStreams.
    if (m_streams < 1)
        m_streams = kDefaultStreams;
    settings.endGroup();
}

QString Configuration::packageType(bool client)
{
    return QString(client ? "client" : "update") + "_linux_x86";
}

QString Configuration::applicationDir()
{
    return QCoreApplication::applicationDirPath();
}

QString Configuration::runScriptName()
{
    return QStringLiteral("cv5client_runscript.sh");
}

bool Configuration::detectClientBinary(const QString &dir) const
{
    // An empty dir would test paths directly under the root, so it is refused first.
    if (dir.isEmpty())
        return false;
    return QFile::exists(dir + "/cv5client_linux_x86") || QFile::exists(dir + "/cv5client_linux_amd64");
}
