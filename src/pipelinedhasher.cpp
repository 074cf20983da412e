#include "pipelinedhasher.h"

#include "filedescriptor.h"
#include "workthread.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QFutureInterface>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace filedigest {

// One stream of a PipelinedHasher, shared with the pool thread that works on it.
struct PipelinedHasher::Stream
{
    Stream(Algorithm algorithm, const QString &outputPath, bool hash)
        : outputPath(QFile::encodeName(outputPath))
        , hash(hash)
        , hasher(algorithm)
    {
    }

    int failure() const { return createError.load() ? createError.load() : writeError.load(); }

    // Creates the output on first use; false when there is none to write to. Callers hold workLock.
    bool ensureOutput()
    {
        if (outputPath.isEmpty() || failure() != 0)
            return false;
        if (created)
            return true;
        {
            QMutexLocker lock(&queueLock);
            if (dropped)
                return false; // the owner has moved on: it must find nothing created after it did
        }
        output.reset(::open(outputPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (output.get() < 0) {
            createError.store(errno ? errno : EIO);
            drop();
            return false;
        }
        created = true;
        return true;
    }

    // Writes and hashes the oldest queued piece; false when none is left. Callers hold workLock: a piece is
    // taken off the queue and handled in one go, so nobody can handle a later piece before it.
    bool handleOne()
    {
        QByteArray piece;
        {
            QMutexLocker lock(&queueLock);
            if (queue.empty())
                return false;
            piece = std::move(queue.front());
            queue.pop_front();
            queuedBytes -= piece.size();
        }
        handle(piece);
        return true;
    }

    // Callers hold workLock.
    void handle(const QByteArray &piece)
    {
        if (!outputPath.isEmpty()) {
            if (!ensureOutput())
                return;
            if (!output.writeAll(piece.constData(), size_t(piece.size()))) {
                writeError.store(errno ? errno : EIO);
                drop(); // the file is lost anyway: nothing more to write or hash
                return;
            }
        }
        if (hash)
            hasher.addData(piece.constData(), piece.size());
    }

    // Callers hold workLock.
    void handleAll()
    {
        while (handleOne()) {
        }
    }

    // Callers hold workLock.
    StreamResult finish()
    {
        ensureOutput(); // an empty body still makes a file
        handleAll();
        if (output.get() >= 0 && !output.close() && failure() == 0)
            writeError.store(errno ? errno : EIO);
        StreamResult result;
        result.createError = createError.load();
        result.writeError = writeError.load();
        if (hash)
            result.hexDigest = hasher.hexResult();
        return result;
    }

    // Callers hold workLock. An output already renamed over the commit target whose result the owner has not
    // taken (it gave up on the stream meanwhile) goes too: a file the owner never reported must not be left.
    void removeOutput()
    {
        if (output.get() >= 0)
            output.close();
        if (created)
            ::unlink(outputPath.constData());
        created = false;
        if (committedUnclaimed)
            ::unlink(commitTarget.constData());
        committedUnclaimed = false;
    }

    // The owner has moved on: a pool thread finds nothing more to do.
    void drop()
    {
        QMutexLocker lock(&queueLock);
        dropped = true;
        queue.clear();
        queuedBytes = 0;
    }

    // Creates the output, writes and hashes what is queued and, once asked to, finishes the stream and reports
    // its result; on a drainer's thread, or on the caller's when no thread can be had. True when there is more
    // to do, false once the stream has nothing left for now.
    bool work()
    {
        {
            QMutexLocker working(&workLock);
            ensureOutput();
        }
        // The lock is taken per piece, so a caller that catches up waits for one piece at most.
        for (;;) {
            QMutexLocker working(&workLock);
            if (!handleOne())
                break;
        }
        std::function<void(const StreamResult &)> done;
        {
            QMutexLocker lock(&queueLock);
            if (!queue.empty())
                return true;
            if (!finishing) {
                scheduled = false;
                return false;
            }
            done = std::move(finishing);
            finishing = nullptr;
            scheduled = false;
        }
        StreamResult result;
        {
            QMutexLocker working(&workLock);
            result = finish();
            commit(result);
        }
        done(result);
        return false;
    }

    // Renames the finished output over commitTarget when it is complete and matches commitSha512, unless the
    // owner has moved on: under workLock, so discard() either finds the output still there or finds nothing to
    // remove. A failed rename removes the output. Callers hold workLock.
    void commit(StreamResult &result)
    {
        if (commitTarget.isEmpty() || !created || result.createError != 0 || result.writeError != 0)
            return;
        if (!commitSha512.isEmpty() && result.hexDigest != commitSha512)
            return;
        {
            QMutexLocker lock(&queueLock);
            if (dropped)
                return;
        }
        if (std::rename(outputPath.constData(), commitTarget.constData()) == 0) {
            result.committed = true;
            committedUnclaimed = true;
        } else {
            result.commitError = errno ? errno : EIO;
            ::unlink(outputPath.constData());
        }
        created = false; // no longer ours to remove
    }

    QMutex queueLock; // guards queue, queuedBytes, scheduled, finishing and dropped
    std::deque<QByteArray> queue;
    qint64 queuedBytes = 0;
    bool scheduled = false; // waiting for a drainer or being worked on by one
    std::function<void(const StreamResult &)> finishing; // set once the stream is to end
    bool handedOver = false; // a piece has gone to a drainer, which creates the output first
    QByteArray commitTarget; // set with finishing
    QString commitSha512;
    bool dropped = false;
    bool committedUnclaimed = false; // renamed over commitTarget; the owner drops the stream once it has the result
    QMutex workLock; // held by whoever creates or writes the output or feeds hasher; guards created
    const QByteArray outputPath;
    FileDescriptor output {-1};
    bool created = false;
    const bool hash;
    Hasher hasher;
    std::atomic<int> createError {0};
    std::atomic<int> writeError {0};
};

namespace {

// The streams with work waiting, served by a few drainers: work objects on helper threads (workthread.h) that
// take stream after stream until none is left. A drainer is started only when no running one is free to take
// the stream, so a run of small files costs a thread hand-off for several files, not several for each, and a
// file does not wait behind another's hashing.
class Drainers
{
public:
    static Drainers &instance()
    {
        static Drainers *drainers = new Drainers; // never destroyed: a drainer may outlive static destruction
        return *drainers;
    }

    // Queues the stream (whose queueLock the caller holds, and whose scheduled flag it has just set). False
    // when no drainer runs and none could be started: the caller then does the work itself.
    bool schedule(std::shared_ptr<PipelinedHasher::Stream> stream)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ready.push_back(std::move(stream));
        if (m_ready.size() <= size_t(m_running - m_busy) || m_running >= kMaxDrainers)
            return true;
        ++m_running;
        if (workthread::start([this] { drain(); }))
            return true;
        --m_running;
        if (m_running > 0)
            return true;
        m_ready.pop_back();
        return false;
    }

private:
    // As many as downloads run at once, so that each can be written and hashed while the next arrives.
    static constexpr int kMaxDrainers = 6;

    void drain()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_ready.empty()) {
            std::shared_ptr<PipelinedHasher::Stream> stream = std::move(m_ready.front());
            m_ready.pop_front();
            ++m_busy;
            lock.unlock();
            const bool more = stream->work();
            lock.lock();
            --m_busy;
            // A stream with more to do goes to the back, so a long file holds up no short one.
            if (more)
                m_ready.push_back(std::move(stream));
        }
        --m_running;
    }

    std::mutex m_mutex; // guards m_ready, m_running and m_busy
    std::deque<std::shared_ptr<PipelinedHasher::Stream>> m_ready;
    int m_running = 0;
    int m_busy = 0; // running drainers at work on a stream; the others are about to take the next
};

} // namespace

PipelinedHasher::PipelinedHasher(Algorithm algorithm)
    : m_algorithm(algorithm)
{
}

PipelinedHasher::~PipelinedHasher()
{
    if (m_stream)
        m_stream->drop();
}

PipelinedHasher::Stream &PipelinedHasher::stream()
{
    if (!m_stream)
        m_stream = std::make_shared<Stream>(m_algorithm, QString(), true);
    return *m_stream;
}

void PipelinedHasher::reset()
{
    if (m_stream)
        m_stream->drop();
    // The next stream is made when it is used: a download keeps its hasher from its end to its release, and a
    // stream's queue and digest state cost about a kilobyte.
    m_stream.reset();
}

void PipelinedHasher::start(const QString &outputPath, bool hash)
{
    reset();
    // The output is made with the first piece (or the end): a request is on its way by then, and a small body
    // usually arrives whole, so its creation, writing and hashing take one hand-off to a drainer.
    m_stream = std::make_shared<Stream>(m_algorithm, outputPath, hash);
}

void PipelinedHasher::discard()
{
    const std::shared_ptr<Stream> old = m_stream;
    reset();
    if (!old)
        return;
    QMutexLocker working(&old->workLock);
    old->removeOutput();
}

bool PipelinedHasher::schedule()
{
    if (m_stream->scheduled)
        return true;
    m_stream->scheduled = true;
    if (Drainers::instance().schedule(m_stream))
        return true;
    // Without a thread the queue waits for the caller: addData() catches up once it is full, finishing does
    // the rest.
    m_stream->scheduled = false;
    return false;
}

void PipelinedHasher::addData(const QByteArray &piece, bool more)
{
    if (piece.isEmpty() || stream().failure() != 0)
        return;
    {
        QMutexLocker lock(&m_stream->queueLock);
        if (m_stream->queuedBytes + piece.size() <= kMaxBacklog) {
            m_stream->queue.push_back(piece);
            m_stream->queuedBytes += piece.size();
            // The first piece goes at once, so the output is made while the rest arrives; a body that came
            // whole waits for its end. The others of a small body wait for its end and go to a drainer in one
            // hand-off with it; a large one is written and hashed while it arrives.
            if ((more && !m_stream->handedOver) || m_stream->queuedBytes >= kEagerBacklog) {
                m_stream->handedOver = true;
                schedule();
            }
            return;
        }
    }
    // The drainers are behind: catch up here, in order.
    QMutexLocker working(&m_stream->workLock);
    m_stream->handleAll();
    if (m_stream->failure() == 0)
        m_stream->handle(piece);
}

int PipelinedHasher::createError() const
{
    return m_stream ? m_stream->createError.load() : 0;
}

int PipelinedHasher::writeError() const
{
    return m_stream ? m_stream->writeError.load() : 0;
}

void PipelinedHasher::finishThen(std::function<void(const StreamResult &)> done, const QString &commitTarget,
                                 const QString &commitSha512)
{
    stream();
    const std::shared_ptr<Stream> stream = m_stream;
    {
        QMutexLocker lock(&stream->queueLock);
        stream->finishing = std::move(done);
        stream->commitTarget = QFile::encodeName(commitTarget);
        stream->commitSha512 = commitSha512;
        if (schedule())
            return;
    }
    // No thread could be had: the rest is done here.
    while (stream->work()) {
    }
}

QFuture<StreamResult> PipelinedHasher::finishLater()
{
    auto promise = std::make_shared<QFutureInterface<StreamResult>>();
    promise->reportStarted();
    const QFuture<StreamResult> future = promise->future();
    finishThen([promise](const StreamResult &result) {
        promise->reportResult(result);
        promise->reportFinished();
    });
    return future;
}

} // namespace filedigest
