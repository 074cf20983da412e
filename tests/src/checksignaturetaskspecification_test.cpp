/*
 * Tests the signature check task: a table of cases prepares a file, then runs the task once with
 * cancel-on-failure and once without. Each run is checked for its checkDone result, its messages,
 * its end state, its progress and its log lines. Further tests call the work object CheckSigFunc
 * directly, check its read-size limit, run twelve checks at once on the global thread pool, and
 * make sure a reset drops a result that is already queued.
 */
#include "checksignaturetaskspecification.h"
#include "rsakey.h"
#include "support/logcapture.h"
#include "support/sandbox.h"
#include "support/signing.h"
#include "support/machinetime.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

// Known SHA-512 digests (from sha512sum).
const QString kSha512Abc = "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                           "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";
const QString kSha512Empty = "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                             "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";
// 200001 bytes 'a': three full 64 KiB pieces and a partial one.
const QString kSha512ManyA = "1ff7620105e4e90d977b8f6c5c60d9a8a447b8fa8f89353da15f7420e0cd28e8"
                             "a22071aee9bf6d04f8a765b0191dd695db4506ddeaa7c3371a6cd83148ce5b65";
// Used by both the SHA-512 and the RSA cases, and by the parallel test, which appends the file's
// index so that every file there has different content.
const QByteArray kManyA(200001, 'a');

// Takes the array by value, so the caller's copy stays unchanged. XOR with 0x40 always changes the
// byte; for example, index 3 of "the payload\n" is a space (0x20) and becomes a backquote (0x60).
// The index must lie inside the array.
QByteArray flipped(QByteArray data, int index)
{
    data[index] = char(data[index] ^ 0x40);
    return data;
}

// Writes file and its ".sig" made with the development key.
void writeSigned(const QString &file, const QByteArray &data)
{
    // A fatal assertion in a void helper returns only from the helper; the test goes on, but the
    // failure is still recorded.
    ASSERT_TRUE(Sandbox::writeFile(file, data));
    ASSERT_TRUE(signing::signFile(file));
}

// Writes any signature bytes next to the file, so that cases can supply a signature that is
// foreign, altered, truncated, too long or empty.
void writeWithSignature(const QString &file, const QByteArray &data, const QByteArray &signature)
{
    ASSERT_TRUE(Sandbox::writeFile(file, data));
    ASSERT_TRUE(Sandbox::writeFile(file + ".sig", signature));
}

// One row of the table. prepare builds whatever should exist at the path and may create nothing.
// ok is the value checkDone must report.
struct CheckCase
{
    const char *name;
    std::function<void(const QString &file)> prepare;
    QString expected; // empty: the ".sig" check
    bool ok;
    // Messages before "Signature check failed for <file>", and a fragment of a debug line; "<file>" stands for
    // the checked file's path.
    QStringList messages;
    // An empty fragment skips the log check for that case.
    QString debug;
};

class CheckSignatureTest : public ::testing::Test
{
protected:
    // The crypto setup runs before the key is generated. Each test gets a freshly made key, which
    // the "rsa other key" case uses to sign the payload.
    void SetUp() override
    {
        RsaKey::initCrypto();
        m_otherKey.makeKey();
    }

    QString file(const QString &name) const { return m_sandbox.path(name); }

    // Hands the raw payload bytes and their count to signHash.
    QByteArray signedByOtherKey(const QByteArray &data)
    {
        return m_otherKey.signHash(reinterpret_cast<const unsigned char *>(data.constData()),
                                   static_cast<unsigned long>(data.size()));
    }

    // goodSignature is computed once per call and copied into the lambdas that capture by value.
    // The "rsa other key" lambda captures this and is only valid while the fixture lives.
    std::vector<CheckCase> cases()
    {
        const QByteArray payload = "the payload\n";
        const QByteArray goodSignature = signing::signData(payload);
        return {
            {"sha512 lower case",
             [](const QString &f) { Sandbox::writeFile(f, "abc"); },
             kSha512Abc,
             true,
             {},
             "SHA512 check:"},
            {"sha512 upper case",
             [](const QString &f) { Sandbox::writeFile(f, "abc"); },
             kSha512Abc.toUpper(),
             true,
             {},
             "=> true"},
            {"sha512 empty file", [](const QString &f) { Sandbox::writeFile(f, ""); }, kSha512Empty, true, {}, ""},
            {"sha512 several pieces",
             [](const QString &f) { Sandbox::writeFile(f, kManyA); },
             kSha512ManyA,
             true,
             {},
             ""},
            {"sha512 wrong", [](const QString &f) { Sandbox::writeFile(f, "abd"); }, kSha512Abc, false, {}, "=> false"},
            {"sha512 one byte short",
             [](const QString &f) { Sandbox::writeFile(f, kManyA.left(200000)); },
             kSha512ManyA,
             false,
             {},
             "=> false"},
            {"sha512 missing file",
             [](const QString &) {},
             kSha512Abc,
             false,
             {"Could not open file <file> for reading"},
             ""},
            {"sha512 directory",
             [](const QString &f) { QDir().mkpath(f); },
             kSha512Abc,
             false,
             {"Could not open file <file> for reading"},
             ""},
            // Opens, but reading at offset 0 of the own address space fails.
            {"sha512 read error",
             [](const QString &f) { QFile::link("/proc/self/mem", f); },
             kSha512Abc,
             false,
             {"could not read file <file> correctly"},
             ""},
            {"rsa correct",
             [=](const QString &f) { writeWithSignature(f, payload, goodSignature); },
             "",
             true,
             {},
             "RSA check true"},
            {"rsa several pieces", [](const QString &f) { writeSigned(f, kManyA); }, "", true, {}, "RSA check true"},
            {"rsa empty file", [](const QString &f) { writeSigned(f, ""); }, "", true, {}, "RSA check true"},
            {"rsa other key",
             [this, payload](const QString &f) { writeWithSignature(f, payload, signedByOtherKey(payload)); },
             "",
             false,
             {},
             "RSA check"},
            {"rsa flipped file byte",
             [=](const QString &f) { writeWithSignature(f, flipped(payload, 3), goodSignature); },
             "",
             false,
             {},
             "RSA check false"},
            {"rsa file one byte short",
             [](const QString &f) {
                 // Signs the full 200001 bytes, then shortens the file by one byte, so the ".sig"
                 // still belongs to the longer content.
                 writeSigned(f, kManyA);
                 Sandbox::writeFile(f, kManyA.left(200000));
             },
             "",
             false,
             {},
             "RSA check false"},
            {"rsa flipped signature byte",
             [=](const QString &f) { writeWithSignature(f, payload, flipped(goodSignature, 64)); },
             "",
             false,
             {},
             "RSA check"},
            {"rsa truncated signature",
             [=](const QString &f) { writeWithSignature(f, payload, goodSignature.left(127)); },
             "",
             false,
             {},
             "RSA check failed, caught exception"},
            {"rsa signature one byte long",
             [=](const QString &f) { writeWithSignature(f, payload, goodSignature + 'x'); },
             "",
             false,
             {},
             "RSA check failed, caught exception"},
            {"rsa empty signature",
             [=](const QString &f) { writeWithSignature(f, payload, ""); },
             "",
             false,
             {},
             "RSA check failed, caught exception"},
            {"rsa oversized signature",
             [=](const QString &f) { writeWithSignature(f, payload, goodSignature + QByteArray(64 * 1024, 'x')); },
             "",
             false,
             {},
             "RSA check failed, could not read \"<file>.sig\""},
            {"rsa missing signature",
             [=](const QString &f) { Sandbox::writeFile(f, payload); },
             "",
             false,
             {"Could not open file <file>.sig for reading"},
             "RSA check failed, could not read \"<file>.sig\""},
            {"rsa read error",
             [](const QString &f) { QFile::link("/proc/self/mem", f); },
             "",
             false,
             {"could not read file <file> correctly"},
             "RSA check failed, could not read \"<file>\""},
            {"rsa missing file",
             [](const QString &) {},
             "",
             false,
             {"Could not open file <file> for reading"},
             "RSA check failed, could not read \"<file>\""},
        };
    }

    // Each fixture has its own sandbox, and file() resolves every name inside it.
    Sandbox m_sandbox;
    RsaKey m_otherKey;
};

QString withFile(QString text, const QString &file)
{
    return text.replace("<file>", file);
}

QStringList withFile(const QStringList &texts, const QString &file)
{
    QStringList result;
    for (const QString &text : texts)
        result << withFile(text, file);
    return result;
}

} // namespace

// Each of the 23 cases runs twice, so index goes from 0 to 45 and every run gets its own
// directory.
TEST_F(CheckSignatureTest, ReportsEachCaseWithEndStateAndMessages)
{
    // The signing helpers sign with the development key; without that key, the expected good
    // signatures would not verify.
    if (!signing::hasDevelopmentKey())
        GTEST_SKIP() << "built with the publisher's key";
    int index = 0;
    for (const CheckCase &c : cases()) {
        for (const bool cancelOnFailure : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (cancelOnFailure ? ", cancelOnFailure" : ", report only"));
            // A separate directory per run keeps leftovers from an earlier run, such as the
            // directory or the /proc link, away from the next one.
            const QString path = file(QString("case %1/checked file").arg(index++));
            ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
            c.prepare(path);

            // The log capture starts before the task exists, so every debug line of the run is
            // caught.
            LogCapture log;
            // The weight 0.25 is what progress() must return after a run that finishes.
            CheckSignatureTaskSpecification task(path, c.expected, cancelOnFailure, nullptr, 0.25);
            QSignalSpy done(&task, &CheckSignatureTaskSpecification::checkDone);
            QSignalSpy finished(&task, &TaskSpecification::finished);
            QSignalSpy canceled(&task, &TaskSpecification::canceled);
            QSignalSpy messages(&task, &TaskSpecification::message);
            task.execute();
            // A failure with cancelOnFailure ends with canceled instead of finished, so the wait
            // accepts either signal.
            ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() + canceled.count() > 0; }, scaledMs(20000)));

            // checkDone fires exactly once in both modes. Its second argument is the task itself,
            // so a listener serving several tasks can tell them apart.
            ASSERT_EQ(done.count(), 1);
            EXPECT_EQ(done.at(0).at(0).toBool(), c.ok);
            EXPECT_EQ(done.at(0).at(1).value<CheckSignatureTaskSpecification *>(), &task);

            // The general failure message always comes last, after the case's own messages.
            QStringList expectedMessages = withFile(c.messages, path);
            if (!c.ok)
                expectedMessages << "Signature check failed for " + path;
            QStringList got;
            for (const QList<QVariant> &m : messages)
                got << m.at(0).toString();
            // The lists are joined into one string so that a mismatch prints both lists in full.
            EXPECT_EQ(got.join('\n').toStdString(), expectedMessages.join('\n').toStdString());

            // Only a failure with cancelOnFailure ends cancelled; a failure in report-only mode
            // still finishes.
            const bool endsCancelled = !c.ok && cancelOnFailure;
            EXPECT_EQ(task.state(), endsCancelled ? TASK_CANCELED : TASK_FINISHED);
            EXPECT_EQ(finished.count(), endsCancelled ? 0 : 1);
            EXPECT_EQ(canceled.count(), endsCancelled ? 1 : 0);
            if (!endsCancelled) {
                // Progress is checked only when the task finished; a cancelled end is not checked
                // for progress.
                EXPECT_DOUBLE_EQ(task.progress(), 0.25);
            }
            if (!c.debug.isEmpty()) {
                EXPECT_TRUE(log.contains(withFile(c.debug, path))) << log.lines().join('\n').toStdString();
            }
            if (!c.ok) {
                // Unlike the user message, the log line puts the path in quotes.
                EXPECT_TRUE(log.contains("Signature check failed for \"" + path + "\""));
            }
        }
    }
}

// The planning step runs the work object on its own thread; it must give the same answers there.
TEST_F(CheckSignatureTest, WorkObjectRunsSynchronously)
{
    if (!signing::hasDevelopmentKey())
        GTEST_SKIP() << "built with the publisher's key";
    const QString path = file("product.ini");
    writeSigned(path, "[files]\n");
    // An empty expected digest selects the ".sig" check. run() returns the result directly,
    // without an event loop.
    CheckSigFunc rsa(path, "");
    EXPECT_TRUE(rsa.run());

    CheckSigFunc missing(file("missing"), kSha512Abc);
    QSignalSpy messages(&missing, &ASyncFunc::message);
    EXPECT_FALSE(missing.run());
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages.at(0).at(0).toString(), "Could not open file " + file("missing") + " for reading");
}

TEST_F(CheckSignatureTest, ReadFileRefusesFilesAboveTheLimit)
{
    const QString path = file("data");
    ASSERT_TRUE(Sandbox::writeFile(path, "12345"));
    CheckSigFunc func(path, "");
    QByteArray data;
    // The limit is inclusive: a 5-byte file passes with limit 5 and is refused with limit 4.
    EXPECT_TRUE(func.readFile(path, data, 5));
    EXPECT_EQ(data, "12345");
    EXPECT_FALSE(func.readFile(path, data, 4));
}

TEST_F(CheckSignatureTest, SeveralChecksAtOnceGetTheirOwnResults)
{
    if (!signing::hasDevelopmentKey())
        GTEST_SKIP() << "built with the publisher's key";
    // At least four pool threads, also on small machines, so that the checks really overlap.
    QThreadPool *pool = QThreadPool::globalInstance();
    // The old thread count is saved, and the deleter below restores it when the test leaves by any
    // path, including a failed ASSERT. The deleter only resets the count and never deletes the
    // global pool.
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(std::max(4, threads));
    const std::unique_ptr<QThreadPool, std::function<void(QThreadPool *)>> restore(
        pool, [threads](QThreadPool *p) { p->setMaxThreadCount(threads); });
    struct Check
    {
        std::unique_ptr<CheckSignatureTaskSpecification> task;
        bool ok;
    };
    std::vector<Check> checks;
    // Even indices use the RSA check, odd ones the digest. good is false for 0, 3, 6 and 9: files
    // 0 and 6 are changed after signing, and files 3 and 9 get a "!" the expected digest does not
    // cover.
    for (int i = 0; i < 12; ++i) {
        const QString path = file(QString("file %1").arg(i));
        const QByteArray data = kManyA + QByteArray::number(i);
        const bool good = i % 3 != 0;
        QString expected;
        if (i % 2 == 0) {
            writeSigned(path, data);
            if (!good)
                Sandbox::writeFile(path, data + "!");
        } else {
            Sandbox::writeFile(path, good ? data : data + "!");
            expected = QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex();
        }
        // Cancel-on-failure is on, so every bad file must end in TASK_CANCELED.
        checks.push_back({std::make_unique<CheckSignatureTaskSpecification>(path, expected, true, nullptr, 1.0), good});
    }

    // The map is keyed by the pointer that arrives with checkDone. A result reported under the
    // wrong task therefore lands on the wrong key and fails the comparison.
    std::map<CheckSignatureTaskSpecification *, bool> results;
    for (Check &check : checks) {
        QObject::connect(check.task.get(), &CheckSignatureTaskSpecification::checkDone,
                         [&results](bool ok, CheckSignatureTaskSpecification *task) { results[task] = ok; });
    }
    for (Check &check : checks)
        check.task->execute();
    // Waits until all twelve tasks have reported under distinct keys.
    ASSERT_TRUE(QTest::qWaitFor([&] { return results.size() == checks.size(); }, scaledMs(60000)));
    for (size_t i = 0; i < checks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[checks[i].task.get()], checks[i].ok);
        EXPECT_EQ(checks[i].task->state(), checks[i].ok ? TASK_FINISHED : TASK_CANCELED);
    }
}

TEST_F(CheckSignatureTest, ResultAfterResetChangesNothing)
{
    const QString path = file("data");
    ASSERT_TRUE(Sandbox::writeFile(path, "abc"));
    CheckSignatureTaskSpecification task(path, kSha512Abc, true, nullptr, 1.0);
    QSignalSpy done(&task, &CheckSignatureTaskSpecification::checkDone);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    task.reset(); // waits for the pool, so the result is already queued
    // Delivers any queued result; after the reset, none may count, and the task stays idle.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(done.count(), 0);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(task.state(), TASK_IDLE);
}
