#include "filedigest.h"

#include "filedescriptor.h"

#include <QFile>

#include <memory>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace filedigest {

namespace {

// The algorithm's implementation, looked up once: an initialisation with EVP_sha512() looks it up among the
// providers every time, under a lock, which costs more than hashing a small file.
const EVP_MD *digestOf(Algorithm algorithm)
{
    static const EVP_MD *const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    static const EVP_MD *const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (algorithm == Algorithm::Sha512)
        return sha512 ? sha512 : EVP_sha512();
    return sha1 ? sha1 : EVP_sha1();
}

} // namespace

Hasher::Hasher(Algorithm algorithm)
    : m_algorithm(algorithm)
    , m_context(EVP_MD_CTX_new())
{
    reset();
}

Hasher::~Hasher()
{
    EVP_MD_CTX_free(m_context);
}

void Hasher::reset()
{
    m_failed = m_context == nullptr || EVP_DigestInit_ex(m_context, digestOf(m_algorithm), nullptr) != 1;
}

void Hasher::addData(const char *data, qint64 length)
{
    if (m_failed || length <= 0)
        return;
    m_failed = EVP_DigestUpdate(m_context, data, size_t(length)) != 1;
}

QByteArray Hasher::result()
{
    if (m_failed)
        return QByteArray();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done = EVP_DigestFinal_ex(m_context, out, &length) == 1;
    m_failed = true; // the state is spent until reset()
    return done ? QByteArray(reinterpret_cast<const char *>(out), int(length)) : QByteArray();
}

QString Hasher::hexResult()
{
    return QString::fromLatin1(result().toHex());
}

FileStatus hashFile(const QString &path, Algorithm algorithm, QByteArray &digest)
{
    digest.clear();
    const FileDescriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return FileStatus::CannotOpen;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return FileStatus::CannotRead;
    // A directory opens for reading but is no file to check.
    if (S_ISDIR(info.st_mode))
        return FileStatus::CannotOpen;
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    const std::unique_ptr<char[]> buffer(new char[kReadSize]);
    Hasher hasher(algorithm);
    qint64 total = 0;
    for (;;) {
        const ssize_t count = file.read(buffer.get(), size_t(kReadSize));
        if (count < 0)
            return FileStatus::CannotRead;
        if (count == 0)
            break;
        hasher.addData(buffer.get(), count);
        total += count;
    }
    if (total < qint64(info.st_size))
        return FileStatus::CannotRead;
    digest = hasher.result();
    return FileStatus::Done;
}

void initialize()
{
    static const bool done = [] {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        // The first digest of each kind fetches its implementation: done here, not on a pool thread.
        for (const Algorithm algorithm : {Algorithm::Sha512, Algorithm::Sha1}) {
            Hasher hasher(algorithm);
            hasher.addData("", 0);
            hasher.result();
        }
        return true;
    }();
    Q_UNUSED(done)
}

bool sameDigest(const QString &hex, const QByteArray &digest)
{
    return !digest.isEmpty() && hex.compare(QString::fromLatin1(digest.toHex()), Qt::CaseInsensitive) == 0;
}

} // namespace filedigest
