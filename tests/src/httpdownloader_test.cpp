/*
 * Tests HTTPDownloader, a thread object that fetches one request, emits download_available once
 * and then deletes itself. Each test serves paths from a local HttpTestServer, some with injected
 * faults such as error statuses, stalls, oversized or gzip bodies. It starts downloaders on the
 * heap and waits for their destroyed signal. runDownloader records how many deliveries came, on
 * which thread, and whether the thread finished before the object was destroyed. Every failure
 * case must still deliver exactly once, with an empty array.
 */
#include "httpdownloader.h"

#include "support/hostilebodies.h"
#include "support/httptestserver.h"
#include "support/machinetime.h"

#include <QCoreApplication>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTcpServer>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

// A port on 127.0.0.1 where nothing listens (any more).
quint16 closedPort()
{
    // Port 0 lets the system pick a free port. Returning destroys the probe and closes that port,
    // so a connection to it is refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Runs one downloader to its end and records what a caller could observe.
struct Outcome
{
    int deliveries = 0;
    QByteArray data;
    bool onCreatingThread = false;
    bool destroyed = false;
    bool threadFinishedBeforeDestroyed = false;
};

// The downloader is created with new and never deleted here, because it deletes itself. The result
// is read only after its destroyed signal or after the wait times out.
Outcome runDownloader(const QNetworkRequest &request)
{
    Outcome out;
    // The finished slot runs on the downloader's own thread (DirectConnection), so the flag is
    // atomic. It is shared by value so it outlives this frame for as long as the lambda does.
    auto threadFinished = std::make_shared<std::atomic<bool>>(false);
    auto *downloader = new HTTPDownloader(request);
    QObject::connect(
        downloader, &QThread::finished, downloader, [threadFinished] { *threadFinished = true; }, Qt::DirectConnection);
    // Without a context object the lambda runs on whichever thread emits the signal. This makes
    // onCreatingThread show where download_available is actually emitted.
    QObject::connect(downloader, &HTTPDownloader::download_available, [&out](const QByteArray &data) {
        ++out.deliveries;
        out.data = data;
        out.onCreatingThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    // The spy is attached before start() so a fast self-deletion is not missed.
    QSignalSpy destroyed(downloader, &QObject::destroyed);
    QObject::connect(downloader, &QObject::destroyed,
                     [&out, threadFinished] { out.threadFinishedBeforeDestroyed = *threadFinished; });
    downloader->start();
    // wait() spins the event loop, which lets queued deliveries and deferred deletion run.
    out.destroyed = destroyed.wait(scaledMs(15000));
    return out;
}

} // namespace

TEST(HTTPDownloader, DeliversBodyOrEmptyArrayOnceAndDeletesItselfAfterItsThread)
{
    HttpTestServer server;
    ASSERT_TRUE(server.start());
    // The explicit length keeps the embedded zero bytes, which a plain C-string conversion would
    // cut off.
    server.setContent("/versions", QByteArray("\x08\x01\x12\x00", 4));
    server.setContent("/empty", QByteArray());
    server.setContent("/missing-page", QByteArray("ignored"));
    server.addFault("/missing-page", HttpTestServer::Fault::withStatus(404), -1);
    server.setContent("/broken", QByteArray("ignored"));
    server.addFault("/broken", HttpTestServer::Fault::withStatus(500), -1);
    server.setContent("/silent", QByteArray("never sent"));
    server.addFault("/silent", HttpTestServer::Fault::stalled(0), -1);
    server.setContent("/halfway", QByteArray("abcdef"));
    server.addFault("/halfway", HttpTestServer::Fault::stalled(3), -1);

    struct Case
    {
        const char *name;
        QString url;
        QByteArray expected;
    };
    const Case cases[] = {
        {"body", server.url("versions"), QByteArray("\x08\x01\x12\x00", 4)},
        {"empty body", server.url("empty"), QByteArray()},
        {"404", server.url("missing-page"), QByteArray()},
        {"500", server.url("broken"), QByteArray()},
        {"connection refused", QStringLiteral("http://127.0.0.1:%1/versions").arg(closedPort()), QByteArray()},
        {"silent after the header", server.url("silent"), QByteArray()},
        {"silent after part of the body", server.url("halfway"), QByteArray()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QNetworkRequest request {QUrl(c.url)};
        // A 300 ms transfer timeout ends the stalled cases quickly instead of after the 30 s
        // default.
        request.setTransferTimeout(300); // the silent servers are given up after this
        const Outcome out = runDownloader(request);
        ASSERT_TRUE(out.destroyed);
        EXPECT_EQ(out.deliveries, 1);
        EXPECT_EQ(out.data, c.expected);
        EXPECT_TRUE(out.onCreatingThread);
        EXPECT_TRUE(out.threadFinishedBeforeDestroyed);
    }
}

// The answer is held in memory, and nothing signs it: above 1 MiB, or in an encoding Qt would expand, it
// counts as no answer, and the transfer stops there instead of running on.
TEST(HTTPDownloader, AnswerAboveOneMebibyteOrEncodedCountsAsNone)
{
    using Fault = HttpTestServer::Fault;
    const qint64 kMiB = 1024 * 1024;
    // Zeros compress very well, so 64 MiB shrinks to a small gzip body that Qt would expand if
    // allowed.
    Fault gzipped = Fault::withBody(hostilebodies::gzipOfZeros(64 * kMiB));
    gzipped.headers = {{"Content-Encoding", "gzip"}};
    struct Case
    {
        const char *name;
        Fault answer;
        QByteArray expected;
    };
    const Case cases[] = {
        {"exactly 1 MiB without a length", Fault::unbounded(kMiB), QByteArray(int(kMiB), 'x')},
        {"one byte more", Fault::unbounded(kMiB + 1), QByteArray()},
        {"2 MiB announced", Fault::withBody(QByteArray(int(2 * kMiB), 'y')), QByteArray()},
        {"endless body", Fault::unbounded(1024 * kMiB), QByteArray()},
        {"64 MiB as 64 KiB of gzip", gzipped, QByteArray()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case keeps requests() and bodyBytesSent() limited to that case.
        HttpTestServer server;
        ASSERT_TRUE(server.start());
        server.setDefaultFault(c.answer);
        const Outcome out = runDownloader(QNetworkRequest(QUrl(server.url("versions"))));
        ASSERT_TRUE(out.destroyed);
        EXPECT_EQ(out.deliveries, 1);
        EXPECT_EQ(out.data.size(), c.expected.size());
        EXPECT_EQ(out.data, c.expected);
        // One request; Qt sends it once more when the server's close arrives while Qt still counts the request
        // as being written (seen under load with the answer that ends by closing the connection).
        ASSERT_GE(server.requests().size(), 1);
        EXPECT_LE(server.requests().size(), 2);
        for (const auto &request : server.requests())
            EXPECT_EQ(request.header("Accept-Encoding"), QByteArray("identity"));
        // The server writes only as fast as the client reads.
        EXPECT_LT(server.bodyBytesSent(), 16 * kMiB);
    }
}

TEST(HTTPDownloader, TwoQueriesAtOnceEachDeliverTheirOwnBody)
{
    HttpTestServer server;
    ASSERT_TRUE(server.start());
    server.setContent("/one", "first");
    server.setContent("/two", "second");

    QList<QByteArray> bodies[2];
    QSignalSpy *spies[2];
    for (int i = 0; i < 2; ++i) {
        auto *downloader = new HTTPDownloader(QNetworkRequest(QUrl(server.url(i == 0 ? "one" : "two"))));
        QObject::connect(downloader, &HTTPDownloader::download_available,
                         [&bodies, i](const QByteArray &data) { bodies[i].append(data); });
        spies[i] = new QSignalSpy(downloader, &QObject::destroyed);
        downloader->start();
    }
    for (QSignalSpy *spy : spies) {
        // Checking count() first matters because wait() only sees a new emission. A downloader
        // that was destroyed while the first spy waited would otherwise look like a timeout.
        EXPECT_TRUE(spy->count() == 1 || spy->wait(scaledMs(15000)));
        delete spy;
    }
    EXPECT_EQ(bodies[0], QList<QByteArray> {"first"});
    EXPECT_EQ(bodies[1], QList<QByteArray> {"second"});
    EXPECT_EQ(server.requestCount("/one"), 1);
    EXPECT_EQ(server.requestCount("/two"), 1);
}

TEST(HTTPDownloader, RequestWithoutTimeOutGetsThirtySeconds)
{
    // start() is never called, so port 1 is never contacted; only the stored request is inspected.
    const QUrl url("http://127.0.0.1:1/versions");
    HTTPDownloader plain {QNetworkRequest(url)};
    // A request without its own transfer timeout is given 30000 ms.
    EXPECT_EQ(plain.request().transferTimeout(), 30000);

    QNetworkRequest own(url);
    own.setTransferTimeout(1234);
    HTTPDownloader withOwn(own);
    // An explicit timeout is kept as is, and the URL passes through unchanged.
    EXPECT_EQ(withOwn.request().transferTimeout(), 1234);
    EXPECT_EQ(withOwn.request().url(), url);
}
