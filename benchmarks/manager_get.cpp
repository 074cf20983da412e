// Google Benchmark of what QNetworkAccessManager::get() of a plain-HTTP request costs the calling thread (the
// window's thread in an update, which asks for every file this way), at 1,000 and 10,000 requests in a row.
// The requests go to a socket on 127.0.0.1 that listens but never answers, so that only the calls are timed:
// the replies are aborted and deleted, untimed, after each batch. per_request is the calling thread's CPU
// time for one get(); it staying flat from 1,000 to 10,000 shows that the cost does not grow with the queue.
// Not run by CI.
//
//   build-bench/benchmarks/manager_get_bench [--benchmark_repetitions=3 ...]
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVector>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace {

// A socket on 127.0.0.1 (a free port) that takes connections into its backlog and never reads: its port, or 0.
int silentListener(int *fd)
{
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (*fd < 0 || bind(*fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(*fd, 64) != 0 || getsockname(*fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

int port = 0;

// The manager lives as long as the process: its network thread and connection cache are set up by the warm-up
// request, as they are by an update's first download, not in a timed batch.
QNetworkAccessManager &manager()
{
    static QNetworkAccessManager instance;
    return instance;
}

void dropReplies(QVector<QNetworkReply *> &replies)
{
    for (QNetworkReply *reply : replies) {
        reply->abort();
        delete reply;
    }
    replies.clear();
    QCoreApplication::processEvents();
}

// The requests as a download builds them: a file's URL under the version, identity encoding.
QVector<QNetworkRequest> requests(int count)
{
    QVector<QNetworkRequest> list;
    list.reserve(count);
    for (int i = 0; i < count; ++i) {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/7/client/d%2/file%3.dat")
                                         .arg(port)
                                         .arg(i % 50)
                                         .arg(i)));
        request.setRawHeader("Accept-Encoding", "identity");
        list << request;
    }
    return list;
}

void BM_ManagerGet(benchmark::State &state)
{
    const int count = int(state.range(0));
    const QVector<QNetworkRequest> batch = requests(count);
    QVector<QNetworkReply *> replies;
    replies.reserve(count);
    for (auto _ : state) {
        for (const QNetworkRequest &request : batch)
            replies << manager().get(request);
        state.PauseTiming();
        const bool running = !replies.isEmpty() && replies.last() && replies.last()->isRunning();
        dropReplies(replies);
        if (!running) {
            state.SkipWithError("the last request did not start");
            break;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["per_request"] =
        benchmark::Counter(double(state.iterations() * count), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_ManagerGet)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    int listener = -1;
    port = silentListener(&listener);
    if (port == 0) {
        std::perror("listening socket on 127.0.0.1");
        return 1;
    }
    manager().setProxy(QNetworkProxy::NoProxy);
    QVector<QNetworkReply *> warmUp{manager().get(requests(1).first())};
    dropReplies(warmUp);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    close(listener);
    return 0;
}
