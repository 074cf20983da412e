#include "protobufhelper.h"

#include "support/logcapture.h"
#include "versioninfo.h"

#include <gtest/gtest.h>

#include <cstdlib>


// The runtime on this machine is at least the oldest one the messages accept: the check lets the program go
// on, and quietly. A refused runtime ends the process with the runtime's complaint on standard error, so the
// check runs in a child, whose exit code tells the outcome and whose standard error must stay empty.
TEST(ProtobufHelperDeathTest, VersionCheckAcceptsInstalledRuntime)
{
    EXPECT_EXIT(
        {
            initProtobuf();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
}

// An answer that lacks a required field makes the runtime complain; the complaint is a line of the updater's
// log, and nothing of it reaches standard error.
TEST(ProtobufHelper, RuntimeDiagnosticsGoToTheLogNotToStandardError)
{
    initProtobuf();
    testing::internal::CaptureStderr();
    LogCapture log;
    VersionInfo info;
    EXPECT_EQ(parseVersions("", 0, &info), PARSE_ERROR);
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stderrText, "");
    ASSERT_EQ(log.messages().size(), 1) << log.lines().join("\n").toStdString();
    EXPECT_EQ(log.messages().first().type, QtCriticalMsg);
    EXPECT_TRUE(log.lines().first().startsWith("libprotobuf ")) << log.lines().first().toStdString();
    EXPECT_TRUE(log.contains("missing required fields: licenseAgreementId")) << log.lines().first().toStdString();
}
