#pragma once

#include "filedigest.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <functional>
#include <memory>

// The download's ordered write-and-hash queue: what it receives is written and hashed on a helper thread while
// it goes on receiving.
namespace filedigest {

// What a PipelinedHasher's stream came to once all of it was written and hashed.
struct StreamResult
{
    QString hexDigest; // as Hasher::hexResult(); empty when the stream was not hashed
    int createError = 0; // errno of the output file's creation; 0: created (or no output)
    int writeError = 0; // errno of the first failed write to the output, or of its close; 0: all written
    bool committed = false; // the output was renamed over the commit target
    int commitError = 0; // errno of that rename, which failed; the output is removed then
};

// A Hasher whose pieces are written to the stream's output file, if it has one, and hashed, in the order given,
// on helper threads shared by all streams (a few drainers, each taking stream after stream), while the caller
// goes on receiving. The output file is created there too, with the first piece, while the rest arrives:
// creating a file costs the file system more than writing a small one. Later pieces wait until kEagerBacklog
// bytes are queued or the stream finishes, and a body that arrives whole waits for its end, so a small body
// takes one or two hand-offs. At most kMaxBacklog bytes wait; a piece beyond that is handled by the caller
// itself, after those queued before it. Used from one thread; reset() and destruction never wait for a
// drainer, which finishes with the piece it has, closes that stream's output and lets it go.
class PipelinedHasher
{
public:
    static constexpr qint64 kMaxBacklog = 2 * 1024 * 1024;
    // Queued bytes from which a stream goes to a drainer before its end.
    static constexpr qint64 kEagerBacklog = 256 * 1024;

    explicit PipelinedHasher(Algorithm algorithm = Algorithm::Sha512);
    ~PipelinedHasher();
    PipelinedHasher(const PipelinedHasher &) = delete;
    PipelinedHasher &operator=(const PipelinedHasher &) = delete;

    // Starts a new stream without an output; the pieces of the old one still waiting are dropped, and a file
    // it created stays.
    void reset();
    // The same, then the new stream creates a new file at outputPath (exclusively: an existing name fails)
    // and writes every piece there. hash false: only written, no digest.
    void start(const QString &outputPath, bool hash);
    // Ends the stream as reset() does, but removes the file it created; waits for the piece or the creation
    // under way on a drainer, so that nothing is created or written after it returns.
    void discard();
    // Takes a share of piece (QByteArray is shared on copy): the caller must not change it afterwards. more
    // false: the stream's end follows at once, so the piece waits for it rather than going over alone.
    void addData(const QByteArray &piece, bool more = true);
    // The errno of the output's creation, or of a write to it, that failed; 0 while none has. After a failure
    // the rest of the stream is dropped, not written.
    int createError() const;
    int writeError() const;
    // Handles what is still queued on a drainer, so that the caller is not held up, then closes the output and
    // calls done with the result there (on the caller's thread, before returning, when no thread can be had).
    // With a commitTarget, an output that was written whole and, when commitSha512 is given, matches it is
    // renamed over that target in the same step, unless the stream has been reset or discarded by then; the
    // result tells whether it was. The stream ends here: the next piece belongs to a new stream after reset()
    // or start().
    void finishThen(std::function<void(const StreamResult &)> done, const QString &commitTarget = QString(),
                    const QString &commitSha512 = QString());
    // The same, with the result through a future.
    QFuture<StreamResult> finishLater();

    struct Stream;

private:
    // Hands the stream to a drainer unless it has one; false when no thread could be had. Callers hold the
    // stream's queueLock.
    bool schedule();
    // The current stream, made on first use.
    Stream &stream();

    Algorithm m_algorithm;
    std::shared_ptr<Stream> m_stream; // null until the stream is used
};

} // namespace filedigest
