/*
 * Checks Configuration's startup steps one scenario at a time: parsing the updater's command line,
 * choosing the update channel from the first update.ini found, reading download settings, finding
 * the configuration directory from the environment and creating a private temporary directory.
 * Most tests are table driven. Each row builds its own Sandbox, and where needed an AppDirIni and
 * a VersionServer, before it constructs a Configuration. Results are read straight from
 * Configuration's m_ members, and QSignalSpy counts fatalError and ready emissions to show which
 * failures were reported. The command-line test uses a local VersionServer answering for every
 * channel, so any version query a row starts is sent to that local server.
 */
#include "configuration.h"
#include "globals.h"
#include "updateinidata.h"

#include "support/appdirini.h"
#include "support/logcapture.h"
#include "support/sandbox.h"
#include "support/versionserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Versions message: licenseAgreementId 1, channels stable, beta and alpha, each version 5 "5".
const QByteArray kAnswerForEveryChannel("\x08\x01"
                                        "\x12\x0D\x0A\x06stable\x10\x05\x1A\x01"
                                        "5"
                                        "\x12\x0B\x0A\x04"
                                        "beta\x10\x05\x1A\x01"
                                        "5"
                                        "\x12\x0C\x0A\x05"
                                        "alpha\x10\x05\x1A\x01"
                                        "5");

// Puts the program name in front, so the case tables list only the arguments after it; for example
// {"client_linux_x86", "3"} becomes {"update", "client_linux_x86", "3"}.
QStringList commandLine(const QStringList &arguments)
{
    return QStringList {"update"} + arguments;
}

// Sorted by name so the result can be compared with a sorted expected list. QDir::Hidden is not
// requested, so on Unix names beginning with a dot are not listed.
QStringList entries(const QString &dir)
{
    // System: dangling links too.
    return QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

// One row of the command-line table: the arguments, an optional update.ini beside the program, and
// each Configuration field the parse is expected to leave behind.
struct CommandLineCase
{
    const char *name;
    QStringList arguments;
    QByteArray appDirIni; // empty: no update.ini anywhere
    // Expected return of parseCommandLineOptions; rows expecting false also give the fatalError
    // text.
    bool ok;
    // In the rows, 1 only when "--clientupdate" is the first argument, spelt exactly so.
    int clientUpdate;
    QString clientType;
    // Stays 0 when no version was read or the parse stopped at a bad number.
    int version;
    // Empty unless a fourth argument other than "#" follows the flag form.
    QString versionString;
    bool valid; // false after success: the version server has to be asked
    QString fatalError;
};

// The rows show two accepted forms: a flag (--clientupdate or --nouser) followed by type, version
// and an optional version string, or exactly two plain arguments, type and version. Any other
// shape keeps the default type and leaves the version to the server. An alpha revision in
// update.ini sets the version even when the command-line version is bad, while a bad version in
// either accepted form fails the parse.
TEST(Configuration, ParsesCommandLineForms)
{
    // alpha7 carries a revision and so fixes the version at 7; alpha0 names an alpha tree without
    // one, so the version stays unknown and the server must be asked.
    const QByteArray alpha7 = "[Channel]\nalpha=http://alpha.example/tree\nalphaRevno=7\n";
    const QByteArray alpha0 = "[Channel]\nalpha=http://alpha.example/tree\n";
    const CommandLineCase cases[] = {
        {"clientupdate alone asks the server", {"--clientupdate"}, {}, true, 1, "client_linux_x86", 0, "", false, ""},
        {"no arguments", {}, {}, true, 0, "update_linux_x86", 0, "", false, ""},
        {"single other argument", {"client_linux_x86"}, {}, true, 0, "update_linux_x86", 0, "", false, ""},
        {"flag plus one argument ignores it",
         {"--clientupdate", "foo_type"},
         {},
         true,
         1,
         "client_linux_x86",
         0,
         "",
         false,
         ""},
        {"nouser plus one argument ignores it",
         {"--nouser", "foo_type"},
         {},
         true,
         0,
         "update_linux_x86",
         0,
         "",
         false,
         ""},
        {"nouser with type and version",
         {"--nouser", "client_linux_x86", "3"},
         {},
         true,
         0,
         "client_linux_x86",
         3,
         "",
         true,
         ""},
        {"two plain arguments", {"client_linux_x86", "3"}, {}, true, 0, "client_linux_x86", 3, "", true, ""},
        {"hash means no version string",
         {"--clientupdate", "client_linux_x86", "3", "#"},
         {},
         true,
         1,
         "client_linux_x86",
         3,
         "",
         true,
         ""},
        {"version string",
         {"--clientupdate", "client_linux_x86", "3", "3.1.4"},
         {},
         true,
         1,
         "client_linux_x86",
         3,
         "3.1.4",
         true,
         ""},
        {"arguments past the fourth are ignored",
         {"--clientupdate", "t", "5", "s", "extra"},
         {},
         true,
         1,
         "t",
         5,
         "s",
         true,
         ""},
        {"empty package type gets the default",
         {"--clientupdate", "", "4"},
         {},
         true,
         1,
         "client_linux_x86",
         4,
         "",
         true,
         ""},
        {"plain form with version 0 asks no server",
         {"client_linux_x86", "0"},
         {},
         true,
         0,
         "client_linux_x86",
         0,
         "",
         true,
         ""},
        {"nouser with version 0 asks the server",
         {"--nouser", "client_linux_x86", "0"},
         {},
         true,
         0,
         "client_linux_x86",
         0,
         "",
         false,
         ""},
        {"three plain arguments are no form", {"a", "b", "c"}, {}, true, 0, "update_linux_x86", 0, "", false, ""},
        {"a bad version outside the two forms is never read",
         {"client_linux_x86", "abc", "#"},
         {},
         true,
         0,
         "update_linux_x86",
         0,
         "",
         false,
         ""},
        {"flags are case-sensitive", {"--CLIENTUPDATE", "t", "3"}, {}, true, 0, "update_linux_x86", 0, "", false, ""},
        {"plain form, bad version",
         {"client_linux_x86", "abc"},
         {},
         false,
         0,
         "client_linux_x86",
         0,
         "",
         false,
         "Invalid version nr (abc)"},
        {"flag form, bad version",
         {"--clientupdate", "client_linux_x86", "3x", "#"},
         {},
         false,
         1,
         "client_linux_x86",
         0,
         "",
         false,
         "Invalid version nr (3x)"},
        {"flag form, empty version", {"--nouser", "t", ""}, {}, false, 0, "t", 0, "", false, "Invalid version nr ()"},
        {"alpha version wins over the command line",
         {"client_linux_x86", "3"},
         alpha7,
         true,
         0,
         "client_linux_x86",
         7,
         "",
         true,
         ""},
        {"alpha version wins over a bad version",
         {"--clientupdate", "client_linux_x86", "abc", "2.0"},
         alpha7,
         true,
         1,
         "client_linux_x86",
         7,
         "2.0",
         true,
         ""},
        {"alpha version needs no server", {"--clientupdate"}, alpha7, true, 1, "client_linux_x86", 7, "", true, ""},
        {"alpha without revno asks the server",
         {"--clientupdate"},
         alpha0,
         true,
         1,
         "client_linux_x86",
         0,
         "",
         false,
         ""},
    };
    // Each row runs against fresh objects, so a file written for one case is not in the next
    // case's sandbox.
    for (const CommandLineCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        AppDirIni ini;
        // An empty appDirIni means the row runs with no update.ini beside the program.
        if (!c.appDirIni.isEmpty()) {
            ASSERT_TRUE(ini.write(c.appDirIni));
        }
        // A query the command line starts stays on this machine.
        VersionServer versions;
        ASSERT_TRUE(versions.started());
        // Every channel gets an answer, so a query for any channel has something to read; only the
        // start of the query is checked below, not its result.
        versions.setAnswer(kAnswerForEveryChannel);
        // Spies are attached before parsing, so signals emitted during parseCommandLineOptions are
        // counted.
        Configuration config;
        QSignalSpy fatal(&config, &Configuration::fatalError);
        QSignalSpy ready(&config, &Configuration::ready);

        EXPECT_EQ(config.parseCommandLineOptions(commandLine(c.arguments)), c.ok);
        EXPECT_EQ(config.m_clientUpdate, c.clientUpdate);
        EXPECT_EQ(config.m_clientType, c.clientType);
        EXPECT_EQ(config.m_version, c.version);
        EXPECT_EQ(config.m_versionString, c.versionString);
        // A successful parse with m_valid false is the case that leads to a version query.
        EXPECT_EQ(config.m_valid, c.valid);
        // The version server is asked exactly when the target version is still unknown.
        EXPECT_EQ(config.findChildren<UpdateChecker *>().size(), c.ok && !c.valid ? 1 : 0);
        // No event loop runs between parsing and this check, so the count covers only what
        // parseCommandLineOptions emitted directly.
        EXPECT_EQ(ready.count(), 0);
        if (c.fatalError.isEmpty()) {
            EXPECT_EQ(fatal.count(), 0);
        } else {
            // Exactly one fatal error per failing row; its first argument is the message, e.g.
            // "Invalid version nr (3x)" for the version argument "3x".
            ASSERT_EQ(fatal.count(), 1);
            EXPECT_EQ(fatal.at(0).at(0).toString(), c.fatalError);
        }
    }
}

// One row of the channel table: update.ini contents for the configuration directory and for the
// program directory, and the channel, version and base URL expected afterwards.
struct ChannelCase
{
    const char *name;
    QByteArray configIni; // written to the configuration directory when not null
    QByteArray appDirIni; // written beside the program when not null
    // As the rows use it: 0 with no beta or alpha setting, 1 for beta, 2 for alpha.
    int channel;
    int version;
    QString baseUrl; // empty: the stable/beta default
};

// The first update.ini found decides, the configuration directory's before the program
// directory's, and a file there counts even when empty. Within [Channel], alpha wins over beta,
// Beta=true wins over beta=false, alphaRevno is read only with alpha, and an alpha URL gets a
// trailing slash when it lacks one.
TEST(Configuration, FindsChannelInFirstUpdateIni)
{
    // Stable and beta share the file server's fixed tree.
    const QString defaultUrl = defaultUpdateBaseUrl();
    // The default URL's shape is checked once here, so a malformed default fails before any row
    // compares against it.
    ASSERT_TRUE(defaultUrl.startsWith("http://"));
    ASSERT_TRUE(defaultUrl.endsWith("/updater-images/client/"));
    const ChannelCase cases[] = {
        {"no update.ini", {}, {}, 0, 0, ""},
        {"alpha without trailing slash",
         "[Channel]\nalpha=http://a.example/tree\nalphaRevno=12\n",
         {},
         2,
         12,
         "http://a.example/tree/"},
        {"alpha with trailing slash", "[Channel]\nalpha=http://a.example/tree/\n", {}, 2, 0, "http://a.example/tree/"},
        {"alpha revno not a number",
         "[Channel]\nalpha=http://a.example/\nalphaRevno=seven\n",
         {},
         2,
         0,
         "http://a.example/"},
        {"alpha wins over beta", "[Channel]\nalpha=http://a.example/\nbeta=true\n", {}, 2, 0, "http://a.example/"},
        {"beta", "[Channel]\nbeta=true\n", {}, 1, 0, ""},
        {"Beta when beta is false", "[Channel]\nbeta=false\nBeta=true\n", {}, 1, 0, ""},
        {"Beta false", "[Channel]\nBeta=false\n", {}, 0, 0, ""},
        {"revno without alpha is ignored", "[Channel]\nalphaRevno=9\n", {}, 0, 0, ""},
        {"keys outside the group are ignored", "alpha=http://a.example/\n[update]\nbeta=true\n", {}, 0, 0, ""},
        {"program directory when config has none",
         {},
         "[Channel]\nalpha=http://b.example\n",
         2,
         0,
         "http://b.example/"},
        {"configuration directory comes first", "[Channel]\nbeta=1\n", "[Channel]\nalpha=http://b.example\n", 1, 0, ""},
        {"an empty file in the configuration directory still counts", "", "[Channel]\nalpha=http://b.example\n", 0, 0,
         ""},
    };
    for (const ChannelCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        AppDirIni ini;
        // isNull rather than isEmpty: the empty-file row writes a zero-length file, which must
        // still be found and end the search.
        if (!c.configIni.isNull()) {
            ASSERT_TRUE(Sandbox::writeFile(sandbox.configDir() + "update.ini", c.configIni));
        }
        if (!c.appDirIni.isNull()) {
            ASSERT_TRUE(ini.write(c.appDirIni));
        }
        // Reset to a value no row expects, so a lookup that leaves updateBaseUrl untouched shows
        // up as a mismatch.
        updateBaseUrl = "stale";
        Configuration config;
        config.m_version = 99; // every lookup sets it

        // Sets m_channel, m_version and the global updateBaseUrl together from one lookup.
        config.getUpdateChannel();
        EXPECT_EQ(config.m_channel, c.channel);
        EXPECT_EQ(config.m_version, c.version);
        // Stable and beta rows expect the default tree; only alpha rows carry their own URL.
        EXPECT_EQ(updateBaseUrl, c.baseUrl.isEmpty() ? defaultUrl : c.baseUrl);
    }
}

// A typo in update.ini reads as a missing setting and falls back to the stable channel or the version server;
// the log names what it did not understand.
TEST(Configuration, MisspeltChannelSettingsAreNamedInTheLog)
{
    // Each row pairs an update.ini with a fragment that a log line must contain, together with the
    // file's path.
    const struct
    {
        const char *name;
        QByteArray ini;
        int channel;
        QString logged; // a fragment of one line; empty: no line about the settings
    } cases[] = {
        {"misspelt key", "[Channel]\nalpha=http://a.example/\nalphaRevNo=2\n", 2,
         "Unknown key alphaRevNo in group [Channel] of "},
        {"revno not a number", "[Channel]\nalpha=http://a.example/\nalphaRevno=2x\n", 2, "alphaRevno 2x in "},
        {"misspelt group", "[channel]\nalpha=http://a.example/\nalphaRevno=2\n", 0, "No group [Channel] in "},
        {"every key known", "[Channel]\nalpha=http://a.example/\nalphaRevno=2\nbeta=true\nBeta=true\n", 2, ""},
    };
    // Only the configuration directory's update.ini is written here, so it decides the channel.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        // The full path is kept because each expected log line must name the file it came from.
        const QString file = sandbox.configDir() + "update.ini";
        ASSERT_TRUE(Sandbox::writeFile(file, c.ini));
        Configuration config;
        LogCapture log;
        config.getUpdateChannel();
        EXPECT_EQ(config.m_channel, c.channel);
        const QStringList lines = log.lines();
        // A line matches only if it holds both the fragment and the path; an empty fragment never
        // matches, so rows without one expect no match.
        const bool named = std::any_of(lines.begin(), lines.end(), [&](const QString &line) {
            return !c.logged.isEmpty() && line.contains(c.logged) && line.contains(file);
        });
        // On failure the captured lines are printed to show what was logged instead.
        EXPECT_EQ(named, !c.logged.isEmpty()) << lines.join("\n").toStdString();
        // A row whose keys are all known, beta and Beta included, must not log "Unknown key".
        EXPECT_FALSE(log.contains("Unknown key") && c.logged.isEmpty());
    }
}

// One way of setting CV5_CONFIG_DIR and the directory configDir should then return.
struct ConfigDirCase
{
    const char *name;
    const char *value; // nullptr: unset
    const char *expectedBelowRoot; // relative to the sandbox root
};

TEST(Configuration, ConfigDirFromEnvironment)
{
    const ConfigDirCase cases[] = {
        {"without trailing separator", "/cfg dir", "/cfg dir/"},
        {"with trailing separator", "/cfg dir/", "/cfg dir/"},
        {"empty means unset", "", "/home/.cv5client/"},
        {"unset", nullptr, "/home/.cv5client/"},
    };
    for (const ConfigDirCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        if (!c.value)
            sandbox.unsetEnv("CV5_CONFIG_DIR");
        else
            sandbox.setEnv("CV5_CONFIG_DIR", *c.value ? (sandbox.root() + c.value).toUtf8() : QByteArray(""));
        Configuration config;
        EXPECT_EQ(config.configDir(), sandbox.root() + c.expectedBelowRoot);
    }
}

// The beta file is written wherever each row says the configuration directory is, so a channel of
// 1 proves the lookup looked there.
TEST(Configuration, ChannelLookupFollowsConfigDir)
{
    // The same beta file, found through each way of naming the configuration directory.
    const ConfigDirCase cases[] = {
        {"without trailing separator", "/cfg dir", "/cfg dir/"},
        {"with trailing separator", "/cfg dir/", "/cfg dir/"},
        {"empty falls back to the home directory", "", "/home/.cv5client/"},
    };
    for (const ConfigDirCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        AppDirIni ini;
        sandbox.setEnv("CV5_CONFIG_DIR", *c.value ? (sandbox.root() + c.value).toUtf8() : QByteArray(""));
        // The expected directory already ends with a separator, so the file name is appended
        // directly.
        ASSERT_TRUE(Sandbox::writeFile(sandbox.root() + c.expectedBelowRoot + "update.ini", "[Channel]\nbeta=true\n"));
        Configuration config;
        config.getUpdateChannel();
        EXPECT_EQ(config.m_channel, 1);
    }
}

// One row of the download-settings table: update.ini beside the program and the proxy and stream
// count expected from it.
struct UpdateGroupCase
{
    const char *name;
    QByteArray ini; // null: no update.ini
    QString proxy;
    // Number of parallel download streams; 6 is what the rows expect when none is usable.
    int streams;
};

// proxy and streams are read only from the [update] group of the update.ini beside the program. A
// missing file or group, or a streams value that is zero, negative or not a number, keeps the
// default of 6.
TEST(Configuration, ReadsDownloadSettings)
{
    const UpdateGroupCase cases[] = {
        {"no update.ini", {}, "", 6},
        {"no group", "[Channel]\nbeta=true\n", "", 6},
        {"streams set", "[update]\nstreams=3\n", "", 3},
        {"streams 1", "[update]\nstreams=1\n", "", 1},
        {"streams 0", "[update]\nstreams=0\n", "", 6},
        {"streams negative", "[update]\nstreams=-4\n", "", 6},
        {"streams not a number", "[update]\nstreams=many\n", "", 6},
        {"proxy", "[update]\nproxy=http://user:pw@proxy.example:8080\nstreams=2\n", "http://user:pw@proxy.example:8080",
         2},
        {"keys of another group", "[Channel]\nproxy=http://proxy.example\nstreams=2\n", "", 6},
    };
    for (const UpdateGroupCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        AppDirIni ini;
        if (!c.ini.isNull()) {
            ASSERT_TRUE(ini.write(c.ini));
        }
        // The configuration directory is not consulted for these keys.
        ASSERT_TRUE(Sandbox::writeFile(sandbox.configDir() + "update.ini", "[update]\nproxy=wrong\nstreams=9\n"));
        Configuration config;
        // Called directly, without parsing a command line first.
        config.readUpdateIni();
        EXPECT_EQ(config.m_proxy, c.proxy);
        EXPECT_EQ(config.m_streams, c.streams);
    }
}

// Takes the lowest free corvalink_temp_<n> in the temporary directory, skipping names already used
// by a directory, plain file or link, and gives the new directory owner-only permissions.
TEST(Configuration, CreatesFirstFreeTempDir)
{
    struct Case
    {
        const char *name;
        QStringList dirs; // existing directories in the temporary directory
        QStringList files; // existing plain files there
        QString expected;
        QStringList links = {}; // existing links there, to the sandbox's "elsewhere" (which may not exist)
        // Whether the link's target directory exists, covering both a live and a dangling link.
        bool elsewhereExists = false;
    };
    const Case cases[] = {
        {"empty temporary directory", {}, {}, "corvalink_temp_0"},
        {"0 and 1 taken", {"corvalink_temp_0", "corvalink_temp_1"}, {}, "corvalink_temp_2"},
        {"a gap is used", {"corvalink_temp_0", "corvalink_temp_2"}, {}, "corvalink_temp_1"},
        {"a file cannot become the directory", {}, {"corvalink_temp_0"}, "corvalink_temp_1"},
        // Another user's link is never used, whether or not it leads to a directory.
        {"a link to a directory", {}, {}, "corvalink_temp_1", {"corvalink_temp_0"}, true},
        {"a dangling link", {}, {}, "corvalink_temp_1", {"corvalink_temp_0"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        // Outside the temporary directory, so it can be checked separately for anything created
        // through a link.
        const QString elsewhere = sandbox.path("elsewhere");
        if (c.elsewhereExists) {
            ASSERT_TRUE(QDir().mkpath(elsewhere));
        }
        for (const QString &dir : c.dirs)
            ASSERT_TRUE(QDir().mkpath(sandbox.tempDir() + "/" + dir));
        for (const QString &file : c.files)
            ASSERT_TRUE(Sandbox::writeFile(sandbox.tempDir() + "/" + file, "x"));
        for (const QString &link : c.links)
            ASSERT_TRUE(QFile::link(elsewhere, sandbox.tempDir() + "/" + link));
        Configuration config;
        QSignalSpy fatal(&config, &Configuration::fatalError);

        // Empty arguments mean no previous session, so a new directory has to be made.
        ASSERT_TRUE(config.initalizeStart(QString(), QString()));
        EXPECT_EQ(config.m_tempDir, sandbox.tempDir() + "/" + c.expected);
        EXPECT_TRUE(QFileInfo(config.m_tempDir).isDir());
        // Private: other users share the temporary directory.
        EXPECT_EQ(QFileInfo(config.m_tempDir).permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                      QFileDevice::ExeOwner | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
        // With no install directory given, the program's own directory is used.
        EXPECT_EQ(config.m_installDir, Configuration::applicationDir());
        EXPECT_EQ(fatal.count(), 0);
        // The link target must be neither created nor filled: the new directory was not made by
        // following the link.
        EXPECT_EQ(QFileInfo::exists(elsewhere), c.elsewhereExists);
        EXPECT_EQ(entries(elsewhere), QStringList());
        // Nothing else was created or removed.
        QStringList expectedEntries = c.dirs + c.files + c.links + QStringList {c.expected};
        expectedEntries.sort();
        EXPECT_EQ(entries(sandbox.tempDir()), expectedEntries);
    }
}

TEST(Configuration, EveryNumberedNameTakenGivesAnUnpredictableOne)
{
    // Another user can take all thousand numbered names; the update must still get a private directory, and
    // the session record must accept it as the session's.
    Sandbox sandbox;
    // Fills every name from corvalink_temp_0 to corvalink_temp_999, 1000 directories in all.
    for (int n = 0; n <= 999; ++n)
        ASSERT_TRUE(QDir().mkpath(sandbox.tempDir() + "/corvalink_temp_" + QString::number(n)));
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);

    ASSERT_TRUE(config.initalizeStart(QString(), QString()));
    EXPECT_EQ(fatal.count(), 0);
    const QString name = QFileInfo(config.m_tempDir).fileName();
    // Six letters or digits after the prefix instead of a number, e.g. corvalink_temp_a1B2c3.
    EXPECT_TRUE(QRegularExpression("^corvalink_temp_[A-Za-z0-9]{6}$").match(name).hasMatch()) << name.toStdString();
    EXPECT_EQ(QFileInfo(config.m_tempDir).path(), sandbox.tempDir());
    EXPECT_EQ(QFileInfo(config.m_tempDir).permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                  QFileDevice::ExeOwner | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    AppDirIni ini;
    // Writes the new directory into the session record and reads it back, with nullptr for the
    // fields not needed, expecting the random name to come back unchanged.
    ASSERT_TRUE(UpdateIniData::modify(2, config.m_tempDir, QString(), "client_linux_x86"));
    QString dir;
    EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, &dir, nullptr));
    EXPECT_EQ(dir, config.m_tempDir);
}

TEST(Configuration, ReportsMissingTemporaryDirectory)
{
    // Qt gives no temporary path at all when TMPDIR names nothing that exists.
    Sandbox sandbox;
    sandbox.setEnv("TMPDIR", sandbox.path("not there").toUtf8());
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);

    // Fails before any directory is made and leaves m_tempDir empty.
    EXPECT_FALSE(config.initalizeStart(QString(), QString()));
    ASSERT_EQ(fatal.count(), 1);
    EXPECT_EQ(fatal.at(0).at(0).toString(), "Unable to get temp directory.");
    EXPECT_EQ(config.m_tempDir, QString());
    // The missing directory is not created as a side effect.
    EXPECT_FALSE(QFileInfo::exists(sandbox.path("not there")));
}

TEST(Configuration, ReportsTempDirThatCannotBeCreated)
{
    // A plain file as the temporary directory: no "corvalink_temp_<n>" can be made below it.
    Sandbox sandbox;
    const QString blocker = sandbox.root() + "/blocker";
    ASSERT_TRUE(Sandbox::writeFile(blocker, "x"));
    sandbox.setEnv("TMPDIR", blocker.toUtf8());
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);

    // A non-empty install directory is passed, yet m_installDir stays empty, so on this failure
    // neither directory is stored.
    EXPECT_FALSE(config.initalizeStart(QString(), "/somewhere"));
    ASSERT_EQ(fatal.count(), 1);
    EXPECT_EQ(fatal.at(0).at(0).toString(), "Unable to create temp directory.");
    EXPECT_EQ(config.m_tempDir, QString());
    EXPECT_EQ(config.m_installDir, QString());
}

// Given a previous session's temp and install directories, initalizeStart keeps both paths as
// given and makes no new directory in the temporary directory.
TEST(Configuration, KeepsDirectoriesOfPreviousSession)
{
    Sandbox sandbox;
    Configuration config;
    ASSERT_TRUE(config.initalizeStart(sandbox.path("old session"), sandbox.path("install")));
    EXPECT_EQ(config.m_tempDir, sandbox.path("old session"));
    EXPECT_EQ(config.m_installDir, sandbox.path("install"));
    // Empty listing: no corvalink_temp_<n> was made.
    EXPECT_EQ(entries(sandbox.tempDir()), QStringList()); // no new directory made
}
