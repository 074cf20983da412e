#include "pipelinedhasher.h"

#include "filedescriptor.h"
#include "workthread.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QFutureInterface>

#include <atomic>
#include <deque>
#include <memory>

#include <cerrno>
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

    // Callers hold workLock.
    void removeOutput()
    {
        if (output.get() >= 0)
            output.close();
        if (created)
            ::unlink(outputPath.constData());
        created = false;
    }

    // The owner has moved on: a pool thread finds nothing more to do.
    void drop()
    {
        QMutexLocker lock(&queueLock);
        dropped = true;
        queue.clear();
        queuedBytes = 0;
    }

    QMutex queueLock; // guards queue, queuedBytes, workerQueued and dropped
    std::deque<QByteArray> queue;
    qint64 queuedBytes = 0;
    bool workerQueued = false;
    bool dropped = false;
    QMutex workLock; // held by whoever creates or writes the output or feeds hasher; guards created
    const QByteArray outputPath;
    FileDescriptor output {-1};
    bool created = false;
    const bool hash;
    Hasher hasher;
    std::atomic<int> createError {0};
    std::atomic<int> writeError {0};
};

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
    m_stream = std::make_shared<Stream>(m_algorithm, outputPath, hash);
    // The worker creates the file right away, while the caller goes on (with a request, say).
    QMutexLocker lock(&m_stream->queueLock);
    startWorker();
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

void PipelinedHasher::startWorker()
{
    if (m_stream->workerQueued)
        return;
    m_stream->workerQueued = true;
    const std::shared_ptr<Stream> stream = m_stream;
    // Without a thread the queue waits for the caller: addData() catches up once it is full, finishing does
    // the rest.
    const bool started = workthread::start([stream] {
        {
            QMutexLocker lock(&stream->queueLock);
            stream->workerQueued = false;
        }
        // The lock is taken per piece, so a caller that catches up waits for one piece at most.
        {
            QMutexLocker working(&stream->workLock);
            stream->ensureOutput();
        }
        for (;;) {
            QMutexLocker working(&stream->workLock);
            if (!stream->handleOne())
                return;
        }
    });
    if (!started)
        m_stream->workerQueued = false;
}

void PipelinedHasher::addData(const QByteArray &piece)
{
    if (piece.isEmpty() || stream().failure() != 0)
        return;
    {
        QMutexLocker lock(&m_stream->queueLock);
        if (m_stream->queuedBytes + piece.size() <= kMaxBacklog) {
            m_stream->queue.push_back(piece);
            m_stream->queuedBytes += piece.size();
            startWorker();
            return;
        }
    }
    // The pool thread is behind: catch up here, in order.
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

QFuture<StreamResult> PipelinedHasher::finishLater()
{
    stream();
    const std::shared_ptr<Stream> stream = m_stream;
    // The result is reported through the future from whichever thread does the work (the caller's when no
    // thread can be had), so a watcher always gets it.
    auto promise = std::make_shared<QFutureInterface<StreamResult>>();
    promise->reportStarted();
    const QFuture<StreamResult> future = promise->future();
    workthread::startOrRunHere([stream, promise] {
        StreamResult result;
        {
            QMutexLocker working(&stream->workLock);
            result = stream->finish();
        }
        promise->reportResult(result);
        promise->reportFinished();
    });
    return future;
}

} // namespace filedigest
