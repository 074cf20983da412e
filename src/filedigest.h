#pragma once

#include <QByteArray>
#include <QString>

struct evp_md_ctx_st;

// SHA-512 and SHA-1 of files and byte streams on OpenSSL's libcrypto, whose assembler block functions run
// about twice as fast here as libtomcrypt's portable ones (benchmarks/file_check.sh). Files are read in large
// sequential pieces into one fixed buffer, so a file of any size costs the same memory.
namespace filedigest {

enum class Algorithm { Sha512, Sha1 };

// The size of one read(2) of hashFile().
constexpr qint64 kReadSize = 1024 * 1024;

// The digest of a stream fed piece by piece. Not shared between threads.
class Hasher
{
public:
    explicit Hasher(Algorithm algorithm = Algorithm::Sha512);
    ~Hasher();
    Hasher(const Hasher &) = delete;
    Hasher &operator=(const Hasher &) = delete;

    // Starts a new stream.
    void reset();
    void addData(const char *data, qint64 length);
    // The raw digest of everything added since the last reset(); empty when the library refused a call, so
    // that no comparison can match. Ends the stream: add nothing more before the next reset().
    QByteArray result();
    // result() as lower-case hex.
    QString hexResult();

private:
    Algorithm m_algorithm;
    evp_md_ctx_st *m_context;
    bool m_failed = false;
};

enum class FileStatus { Done, CannotOpen, CannotRead };

// Hashes the whole file at path into digest (raw bytes). CannotOpen for a missing file or a directory;
// CannotRead for a read error, or a file that ends before the size it had when opened.
FileStatus hashFile(const QString &path, Algorithm algorithm, QByteArray &digest);

// Sets up the crypto library on the calling thread, once per process. Loading its configuration gives the
// loading thread per-thread error state, which only that thread's end frees; on a pool thread that end can
// come while exit() already runs the library's clean-up, and the state leaks. Done here, on the main thread
// before any hashing goes to a pool, no pool thread gets such state. Later digests need none.
void initialize();

// True when hex (any case) spells digest.
bool sameDigest(const QString &hex, const QByteArray &digest);

} // namespace filedigest
