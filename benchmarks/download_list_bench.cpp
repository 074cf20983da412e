// Downloads a list of files the way the update's download step does: the list task with "streams" files at
// once on one network access manager, the counters pulled once a second as the engine does, and every file
// checked against its SHA-512. Meant for whole-process measurements (time, memory), side by side with other
// clients on the same tree; see download_list.sh.
//
// Usage: download_list_bench <base-url> <version> <manifest> <target-dir> [streams]
// The manifest has one line per file: "<section> <name> <size> <sha512-hex>", with "-" for no digest (then, as
// in an update, the server must hold the file's ".sig" too, and the signature is checked after the download).
// A file with a digest is checked while it arrives. Exit code 0 when every file arrived and matched.
// Before it ends it prints the CPU time of its threads, read from /proc: the main thread (the window's thread
// in an update), the others by name, and those that have already ended.
#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "filelogger.h"
#include "globals.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

// utime + stime of a /proc stat file, in seconds; its command name goes to *name. -1 when unreadable.
double cpuSeconds(const QString &statPath, QByteArray *name)
{
    QFile file(statPath);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = file.readAll();
    const int open = line.indexOf('('), close = line.lastIndexOf(')');
    if (open < 0 || close < open)
        return -1;
    if (name)
        *name = line.mid(open + 1, close - open - 1);
    // After the name: state, ppid, ..., utime and stime are the 12th and 13th fields.
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields[11].toDouble() + fields[12].toDouble()) / sysconf(_SC_CLK_TCK);
}

// The CPU time of the main thread, then of the other threads by name (the helper threads carry the
// program's name, Qt's network thread is "QNetworkAccessM"), then of the threads that have ended.
QString threadCpu()
{
    double main = 0, live = 0;
    QMap<QByteArray, QPair<double, int>> others;
    const QString tasks = QStringLiteral("/proc/self/task");
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QByteArray name;
        const double seconds = cpuSeconds(tasks + '/' + tid + "/stat", &name);
        if (seconds < 0)
            continue;
        live += seconds;
        if (tid.toInt() == getpid()) {
            main = seconds;
        } else {
            others[name].first += seconds;
            ++others[name].second;
        }
    }
    QString text = QString::asprintf("thread CPU: main %.2f s", main);
    for (auto it = others.cbegin(); it != others.cend(); ++it)
        text += QString::asprintf(", %s x%d %.2f s", it.key().constData(), it.value().second, it.value().first);
    const double ended = cpuSeconds(QStringLiteral("/proc/self/stat"), nullptr) - live;
    return text + QString::asprintf(", ended %.2f s", ended > 0 ? ended : 0.0);
}

} // namespace

int main(int argc, char **argv)
{
    // Logging as the updater does it: with no log asked for, nothing is written, and the per-file lines are
    // not made at all.
    FileLogger::instance();
    qInstallMessageHandler(logMessageHandler);
    disableFileLinesWithoutLog();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        std::fprintf(stderr, "usage: %s <base-url> <version> <manifest> <target-dir> [streams]\n", argv[0]);
        return 2;
    }
    updateBaseUrl = args[1].endsWith('/') ? args[1] : args[1] + '/';

    QList<DownloadEntry> downloads;
    QFile manifest(args[3]);
    if (!manifest.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(args[3]));
        return 2;
    }
    QTextStream in(&manifest);
    while (!in.atEnd()) {
        const QStringList f = in.readLine().split(' ', Qt::SkipEmptyParts);
        if (f.size() == 4)
            downloads << DownloadEntry{f[0], f[1], f[3] == "-" ? QString() : f[3], f[2].toULongLong()};
    }

    Configuration config;
    config.m_version = args[2].toInt();
    config.m_tempDir = args[4];
    config.m_streams = args.size() > 5 ? args[5].toInt() : 6;

    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    DownloadFileListTaskSpecification list(&downloads, &manager, &config, nullptr, 1.0);
    QStringList failures;
    QObject::connect(&list, &TaskSpecification::message, [&failures](const QString &text) {
        if (text.contains("failed") || text.contains("Unable") || text.contains("timed out") ||
            text.contains("returned"))
            failures << text;
    });
    QTimer pull;
    QObject::connect(&pull, &QTimer::timeout, [&list] {
        quint64 received = 0, total = 0, sinceLastPoll = 0;
        bool active = false;
        list.getDownloadProgress(received, total, sinceLastPoll, active);
    });
    QObject::connect(&list, &TaskSpecification::finished, &app, &QCoreApplication::quit);
    QObject::connect(&list, &TaskSpecification::canceled, &app, &QCoreApplication::quit);

    QElapsedTimer clock;
    clock.start();
    pull.start(1000);
    QTimer::singleShot(0, &list, &DownloadFileListTaskSpecification::execute);
    app.exec();

    quint64 bytes = 0;
    for (const DownloadEntry &e : downloads)
        bytes += e.size;
    const double seconds = clock.elapsed() / 1000.0;
    std::printf("updater: %d files, %llu bytes, %.2f s, %.1f MB/s, state %d, %d failure messages\n",
                int(downloads.size()), static_cast<unsigned long long>(bytes), seconds,
                seconds > 0 ? bytes / seconds / 1e6 : 0.0, list.state(), int(failures.size()));
    for (const QString &f : failures.mid(0, 5))
        std::printf("  %s\n", qPrintable(f));
    std::printf("%s\n", qPrintable(threadCpu()));
    return list.state() == TASK_FINISHED ? 0 : 1;
}
