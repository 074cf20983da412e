// Google Benchmark of the two things an update does once per file on the window's thread whatever the file:
// a composed task runs and releases a sub-task, and the window's details view takes a line; and of the
// deletion of a run's ended task tree, with the longest the event loop was held by it. Each runs at
// 1,000, 10,000 and 100,000 items; items_per_second (and the heap bytes per item) staying flat across the
// three sizes shows that nothing grows with the number of files. Not run by CI.
//
//   build-bench/benchmarks/scaling_bench [--benchmark_repetitions=3 ...]
#include "composedtaskspecification.h"
#include "configuration.h"
#include "mainwindow.h"
#include "taskspecification.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <memory>

namespace {

// Not timed: it walks the allocator's lists.
size_t heapInUse()
{
    return mallinfo2().uordblks;
}

// Ends inside execute(), as a check of a file that is already in place does.
class TrivialTask : public TaskSpecification
{
public:
    TrivialTask(QObject *parent, qreal weight)
        : TaskSpecification(parent, weight)
    {
    }
    void execute() override
    {
        setState(TASK_RUNNING);
        setFinished();
    }
};

// count sub-tasks, each a trivial task or, nested, a composed task of two (the shape of a download of one file:
// the transfer and its check), at most maxParallel at once. Rebuilt on every run, as the list steps are.
class TrivialComposedTask : public ComposedTaskSpecification
{
public:
    TrivialComposedTask(int count, bool nested, int maxParallel, QObject *parent, qreal weight)
        : ComposedTaskSpecification(maxParallel, weight, parent)
        , m_count(count)
        , m_nested(nested)
    {
    }
    void execute() override
    {
        for (int i = 0; i < m_count; ++i) {
            if (m_nested)
                addTask(new TrivialComposedTask(2, false, 1, this, 1.0 / m_count));
            else
                addTask(new TrivialTask(this, 1.0 / m_count));
        }
        setState(TASK_RUNNING);
        startTasks();
    }

private:
    int m_count;
    bool m_nested;
};

// Outside a running loop, deferred deletes are only delivered when asked for.
void turnLoop()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// One iteration: build, run to the end through the event loop, release the sub-tasks (clearTasks(), as a reset
// does) and let the deferred deletes happen, then destroy the emptied task.
void composedRunAndClear(benchmark::State &state, bool nested)
{
    const int count = int(state.range(0));
    size_t heapPerItem = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const size_t before = heapInUse();
        state.ResumeTiming();
        auto task = std::make_unique<TrivialComposedTask>(count, nested, 6, nullptr, 1.0);
        task->execute();
        while (task->state() == TASK_RUNNING)
            QCoreApplication::processEvents();
        if (task->state() != TASK_FINISHED) {
            state.SkipWithError("the composed task did not finish");
            break;
        }
        state.PauseTiming();
        heapPerItem = (heapInUse() - before) / size_t(count);
        state.ResumeTiming();
        const QPointer<TaskSpecification> last = task->allTasks().last();
        task->clearTasks();
        // Many released tasks go a slice per turn of the loop, a few on one deferred delete.
        while (!last.isNull())
            turnLoop();
        task.reset();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["heap_bytes_per_item"] = double(heapPerItem);
}

void BM_ComposedTaskRunAndClear(benchmark::State &state)
{
    composedRunAndClear(state, false);
}

void BM_NestedComposedTaskRunAndClear(benchmark::State &state)
{
    composedRunAndClear(state, true);
}

// The end of a run: the ended tree (nested, as above) is deleted, and the loop turns until all of it is gone.
// longest_turn_ms is the longest the loop was held meanwhile, what a timer due then (the hand-over) waits.
void BM_EndedTreeDeleted(benchmark::State &state)
{
    const int count = int(state.range(0));
    double longestTurnMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto *task = new TrivialComposedTask(count, true, 6, nullptr, 1.0);
        task->execute();
        while (task->state() == TASK_RUNNING)
            QCoreApplication::processEvents();
        const QPointer<TaskSpecification> last = task->allTasks().last();
        state.ResumeTiming();
        QElapsedTimer turn;
        turn.start();
        task->deleteLater();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        longestTurnMs = std::max(longestTurnMs, turn.nsecsElapsed() / 1e6);
        while (!last.isNull()) {
            turn.start();
            turnLoop();
            longestTurnMs = std::max(longestTurnMs, turn.nsecsElapsed() / 1e6);
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["longest_turn_ms"] = longestTurnMs;
}

QString line(int i)
{
    return QStringLiteral("Downloading client/data/d%1/file%2.dat finished").arg(i % 40).arg(i);
}

// The window's onAppendText(), the receiver of every progress text of a run, with lines like a run's, and the
// event loop turned every 64 lines as a run turns it between files. Hidden (the default) or with "Details" on,
// where the view is painted; the view keeps the newest 10,000 lines. The time ends once the last line is in the
// view, which can be a
// batch's wait later (the view takes quick lines in batches): the CPU time is what the lines cost.
void detailsView(benchmark::State &state, bool shown)
{
    const int count = int(state.range(0));
    Configuration config;
    size_t heapPerItem = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto window = std::make_unique<MainWindow>(&config);
        if (shown) {
            window->show();
            window->ui->detailsButton->click();
            QCoreApplication::processEvents();
        }
        QTextDocument *document = window->ui->outputTextEdit->document();
        const QString last = line(count - 1);
        const size_t before = heapInUse();
        state.ResumeTiming();
        for (int i = 0; i < count; ++i) {
            window->onAppendText(line(i));
            if (i % 64 == 63)
                QCoreApplication::processEvents();
        }
        // The lines of the last batch go in at its end: the loop sleeps until then.
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (document->lastBlock().text() == last)
                loop.quit();
        });
        poll.start(1);
        loop.exec();
        QCoreApplication::processEvents();
        state.PauseTiming();
        heapPerItem = heapInUse() > before ? (heapInUse() - before) / size_t(count) : 0;
        if (document->blockCount() != qMin(count, 10000))
            state.SkipWithError("the view does not hold the newest lines");
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["heap_bytes_per_item"] = double(heapPerItem);
}

void BM_DetailsViewHidden(benchmark::State &state)
{
    detailsView(state, false);
}

void BM_DetailsViewShown(benchmark::State &state)
{
    detailsView(state, true);
}

void dropMessages(QtMsgType, const QMessageLogContext &, const QString &) { }

} // namespace

BENCHMARK(BM_ComposedTaskRunAndClear)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedComposedTaskRunAndClear)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndedTreeDeleted)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetailsViewHidden)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetailsViewShown)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // No display is needed, and the window's lines would otherwise all go to the terminal.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(dropMessages);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
