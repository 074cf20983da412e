#include "ensemblepatch.h"

#include "binarydiff.h"
#include "ensembleapplier.h"
#include "helperthread.h"
#include "lzmaioin.h"
#include "mappedfile.h"
#include "replacefile.h"
#include "sinkstream.h"
#include "sinkstreamset.h"
#include "sourcestream.h"
#include "sourcestreamset.h"
#include "status.h"
#include "zeroedpages.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CORVAPATCH_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVAPATCH_SANITIZER_HEAP 1
#endif

#if defined(__GLIBC__) && !defined(CORVAPATCH_SANITIZER_HEAP)
#include <malloc.h>
#endif

namespace corvapatch {

namespace {

// Enough of a payload's start for the descriptions of hundreds of elements.
constexpr size_t kPayloadPrefixLength = 4096;

// Gives the heap's free pages back to the system. The transformation frees tens of megabytes in pieces that
// the allocator keeps for reuse, while the next steps allocate buffers of their own.
// Not where a sanitizer serves the heap: glibc's own heap is then never set up, and its first trim sets it up
// without a lock, so two patches trimming at once can crash or hang there.
void ReleaseFreeMemory()
{
#if defined(__GLIBC__) && !defined(CORVAPATCH_SANITIZER_HEAP)
    (void)malloc_trim(0);
#endif
}

// Everything after the header: the payload's four streams in turn, ending in the new file appended to output.
// What is no longer needed is given back as soon as it is not: the old file's pages and the heap's free pages
// once its elements are transformed (the final correction reads back only what it copies), and the element
// correction's pages once it is applied.
int ApplyPayload(EnsembleApplier *applier, SourceStreamSet *payload, ZeroedPages *payloadPages,
                 SinkStream *reassembled, SinkStream *output, const DiffProgress &progress)
{
    // A set of fewer streams than the patch needs is as unreadable as missing descriptions; its absent streams
    // are never touched. A set that did not parse has empty streams and fails at the descriptions the same way.
    if (payload->count() < PATCH_STREAM_COUNT)
        return Status::BAD_HEADER;
    if (const int status = applier->ReadTransformationDescriptions(payload->stream(PATCH_STREAM_DESCRIPTIONS));
        status != Status::OK)
        return status;

    SinkStreamSet predicted;
    if (const int status = applier->PredictAllParameters(&predicted); status != Status::OK)
        return status;
    SourceStreamSet parameters;
    if (const int status =
            applier->SubpatchParameters(&predicted, payload->stream(PATCH_STREAM_PARAMETER_CORRECTION), &parameters);
        status != Status::OK)
        return status;

    SinkStreamSet transformed;
    if (const int status = applier->TransformElements(&parameters, &transformed); status != Status::OK)
        return status;
    applier->DropOldPages();
    ReleaseFreeMemory();
    SourceStream *elementCorrection = payload->stream(PATCH_STREAM_ELEMENT_CORRECTION);
    const uint8_t *correctionStart = elementCorrection->Current();
    const size_t correctionLength = elementCorrection->Remaining();
    SourceStreamSet elements;
    if (const int status = applier->SubpatchElements(&transformed, elementCorrection, &elements);
        status != Status::OK)
        return status;
    payloadPages->Release(correctionStart, correctionLength);

    if (const int status = applier->ReassembleElements(&elements, reassembled); status != Status::OK)
        return status;
    SourceStream reassembledCursor;
    reassembledCursor.Init(*reassembled);
    return applier->ApplyFinalCorrection(&reassembledCursor, payload->stream(PATCH_STREAM_FINAL_CORRECTION),
                                         output, progress);
}

// What an application holds besides its output: tens of megabytes for a large file, whose release takes the
// kernel a while. The file entry point releases it on another thread while it writes the new file.
struct Workspace
{
    EnsembleApplier applier;
    // Most of a payload is zeros (the corrections of what did not change): only its other pages take memory.
    ZeroedPages payload;
    SinkStream reassembled;
};

int ApplyStreams(SourceStream *old, SourceStream *patch, SinkStream *output, size_t maxSize,
                 const EnsembleApplier::OldPagesDropper &dropOld, Workspace *workspace,
                 const DiffProgress &progress = {})
{
    EnsembleApplier &applier = workspace->applier;
    applier.SetMaxOutputSize(maxSize);
    applier.SetOldPagesDropper(dropOld);
    if (const int status = applier.ReadHeader(patch); status != Status::OK)
        return status;
    if (const int status = applier.InitBase(old->Current(), old->Remaining()); status != Status::OK)
        return status;
    // The old file's crc, the payload's decoding and the transformation of the elements its first bytes describe
    // do not depend on each other: a second thread takes the crc and then decodes while this one transforms. The
    // statuses stay in their order: a crc mismatch first, then a payload that does not decode.
    int baseStatus = Status::OK;
    bool decoded = false;
    ZeroedPages &payloadBytes = workspace->payload;
    const SourceStream payloadStart = *patch; // the decoding moves patch's cursor
    const auto checkAndDecode = [&applier, &baseStatus, &decoded, patch, &payloadBytes] {
        try {
            baseStatus = applier.ValidateBase();
            decoded = baseStatus == Status::OK && ReadLzma2BlockToPages(patch, &payloadBytes);
        } catch (const std::exception &) {
            decoded = false; // as when it ran on the calling thread: a stream error
        }
    };
    HelperThread helper(checkAndDecode);
    if (helper.Started()) {
        uint8_t prefix[kPayloadPrefixLength];
        size_t prefixLength = sizeof prefix;
        // Work ahead only: when it cannot be done, each element is transformed in its turn.
        try {
            if (PeekLzma2Block(payloadStart, prefix, &prefixLength))
                applier.TransformAhead(prefix, prefixLength);
        } catch (const std::exception &) {
        }
        helper.Join();
    } else {
        checkAndDecode(); // no thread to be had: in turn, nothing ahead
    }
    if (baseStatus != Status::OK)
        return baseStatus;
    if (!decoded)
        return Status::STREAM_ERROR;
    SourceStreamSet payload;
    // The result is not needed on its own: a set that did not parse leaves no readable descriptions.
    (void)payload.Init(payloadBytes.Data(), payloadBytes.Length());
    return ApplyPayload(&applier, &payload, &payloadBytes, &workspace->reassembled, output, progress);
}

// Writes the new file's bytes as the final correction reports them final, on a thread of its own, so that
// writing the file mostly overlaps making it. The thread is had at the first report, when the correction's
// threads are running anyway: none is kept waiting through the whole application.
class WriteBehind
{
public:
    explicit WriteBehind(FileReplacement *file) : m_file(file) { }
    ~WriteBehind() { Finish(); }
    WriteBehind(const WriteBehind &) = delete;
    WriteBehind &operator=(const WriteBehind &) = delete;

    // The first ready bytes at data are final.
    void Ready(const uint8_t *data, size_t ready)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_data = data;
        m_ready = ready;
        if (!m_thread && !m_threadless) {
            try {
                m_thread = std::make_unique<HelperThread>([this] { Run(); });
            } catch (const std::exception &) {
            }
            if (!m_thread || !m_thread->Started()) {
                m_thread.reset();
                m_threadless = true; // the caller writes it all at the end
            }
        }
        m_wake.notify_one();
    }
    // Ends without writing what is not written yet: the new file is not wanted.
    void Abandon()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ready = 0;
        }
        Finish();
    }
    // Writes what is still to be written of what was reported, ends, and gives the length written: the rest is
    // the caller's to write.
    size_t Finish()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ended = true;
        }
        m_wake.notify_one();
        if (m_thread)
            m_thread->Join();
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_written;
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_ready > m_written || m_ended; });
            if (m_ready <= m_written)
                return;
            const uint8_t *data = m_data;
            const size_t from = m_written;
            const size_t to = m_ready;
            lock.unlock();
            (void)m_file->Write(data + from, to - from); // a failure is kept for the commit
            lock.lock();
            m_written = to;
        }
    }

    FileReplacement *m_file;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    const uint8_t *m_data = nullptr;
    size_t m_ready = 0;
    size_t m_written = 0;
    bool m_ended = false;
    bool m_threadless = false;
    std::unique_ptr<HelperThread> m_thread;
};

} // namespace

int ApplyEnsemblePatchStreams(SourceStream *old, SourceStream *patch, SinkStream *output, size_t maxSize)
{
    // The engine's own containers never throw, but the disassembly's maps and the programs' allocations may;
    // running out of memory is then a stream error like a failed sink.
    try {
        Workspace workspace;
        return ApplyStreams(old, patch, output, maxSize, {}, &workspace);
    } catch (const std::exception &) {
        return Status::STREAM_ERROR;
    }
}

int ApplyEnsemblePatchFiles(const char *oldPath, const char *patchPath, const char *newPath, size_t maxSize)
{
    try {
        SinkStream output;
        // The new file's hidden copy and the thread that writes it, made once the patch and the old file open:
        // declared after the output they read, so that they end before it goes. The copy is removed again unless
        // it is put in place.
        std::optional<FileReplacement> replacement;
        std::unique_ptr<WriteBehind> writeBehind;
        // Declared before the workspace, so that they outlive it: its applier may drop the old file's pages.
        MappedFile patchFile(patchPath, 0, 0);
        MappedFile oldFile;
        auto workspace = std::make_unique<Workspace>();
        {
            if (!patchFile.IsValid())
                return Status::PATCH_OPEN_FAILED;
            SourceStream patch;
            patch.Init(patchFile.Data(), patchFile.ViewLength());
            {
                // The header alone first, so that the old file is not opened for something that is no patch.
                EnsembleApplier scratch;
                SourceStream header = patch;
                if (const int status = scratch.ReadHeader(&header); status != Status::OK)
                    return status;
            }
            if (!oldFile.Open(oldPath, 0, 0))
                return Status::FILE_ACCESS_FAILED;
            SourceStream old;
            old.Init(oldFile.Data(), oldFile.ViewLength());
            const auto dropOld = [&oldFile](const uint8_t *from, size_t length) {
                oldFile.DropResidentPages(size_t(from - oldFile.Data()), length);
            };
            // The new file is written beside the final correction as its bytes are made, and put in place only
            // once they are all checked.
            replacement.emplace(newPath);
            writeBehind = std::make_unique<WriteBehind>(&*replacement);
            WriteBehind *writer = writeBehind.get();
            const DiffProgress progress = [writer](const uint8_t *data, size_t ready) { writer->Ready(data, ready); };
            if (const int status = ApplyStreams(&old, &patch, &output, maxSize, dropOld, workspace.get(),
                                                replacement->IsOpen() ? progress : DiffProgress());
                status != Status::OK) {
                writeBehind->Abandon();
                return status;
            }
        }
        // Everything but the output goes while the rest of the new file is written.
        HelperThread release([&workspace, &oldFile, &patchFile] {
            workspace.reset();
            oldFile.Close();
            patchFile.Close();
        });
        const size_t written = writeBehind->Finish();
        if (written < output.Length() && !replacement->Write(output.Buffer() + written, output.Length() - written))
            return Status::FILE_ACCESS_FAILED;
        // Not flushed to disk: see ReplaceFile.
        return replacement->Commit(false) ? Status::OK : Status::FILE_ACCESS_FAILED;
    } catch (const std::exception &) {
        return Status::STREAM_ERROR;
    }
}

} // namespace corvapatch
