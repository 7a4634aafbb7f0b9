/*
 * Runs a writer thread that turns queued records into stream lines and queued bytes into the
 * capture. Put and PutBytes append under m_mutex and, when stopped or at their bound, refuse and
 * count instead of waiting. Each wakeup Run swaps both queues out under the lock, then formats
 * lines into blocks and writes them with the lock released. WriteBlock and Fail share the failure
 * state: m_failed set, queues cleared, the handler called, and Run writes nothing more. Finish
 * sets m_stop and joins the thread after its last pass, then closes the descriptors.
 */
#include "session_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace session {

namespace {
// Once the gathered text reaches this size it is written, so a failed block costs only its own
// lines.
constexpr size_t kBlockSize = 16 * 1024;
}  // namespace

SessionWriter::SessionWriter(int streamFd, bool ownStream, int captureFd, std::string streamName,
                             Options options, ErrorHandler onError)
    : m_streamFd(streamFd),
      m_ownStream(ownStream),
      m_captureFd(captureFd),
      m_streamName(std::move(streamName)),
      m_options(options),
      m_onError(std::move(onError)) {
    // Reserved ahead so the first 1024 appends in Put do not reallocate while holding the lock.
    m_pending.reserve(1024);
    // Started in the body, after every member Run reads has been initialized.
    m_thread = std::thread([this] { Run(); });
}

SessionWriter::~SessionWriter() {
    // A second Finish returns early through m_finished, so an explicit Finish before destruction
    // is harmless.
    Finish();
}

std::unique_ptr<SessionWriter> SessionWriter::Open(const std::string& path,
                                                   const std::string& capturePath, Options options,
                                                   ErrorHandler onError, std::string& error,
                                                   bool overwrite) {
    // Without overwrite, O_EXCL makes an existing file fail with EEXIST; with it, the file is
    // opened as it stands and emptied only after the lock below is held, so a file another
    // recorder holds is left as it is.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? 0 : O_EXCL);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        error = errno == EEXIST && !overwrite
                    ? "'" + path + "' exists; a recording never replaces one (choose another name)"
                    : "cannot create '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    // Held until the writer closes the file: another recorder is refused.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        error = err == EWOULDBLOCK ? "'" + path + "' is being recorded by another program"
                                   : "cannot lock '" + path + "': " + std::strerror(err);
        ::close(fd);
        return nullptr;
    }
    if (overwrite && ::ftruncate(fd, 0) != 0) {
        error = "cannot create '" + path + "': " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    int capture = -1;
    if (!capturePath.empty()) {
        capture = ::open(capturePath.c_str(), flags | (overwrite ? O_TRUNC : 0), 0644);
        if (capture < 0) {
            error = errno == EEXIST && !overwrite
                        ? "'" + capturePath +
                              "' exists; a recording never replaces one (choose another name)"
                        : "cannot create '" + capturePath + "': " + std::strerror(errno);
            // The stream was made a moment ago, empty: it goes again.
            if (!overwrite) ::unlink(path.c_str());
            ::close(fd);
            return nullptr;
        }
    }
    // ownStream is true, so Finish closes the descriptor, which also lets go of the flock.
    return std::make_unique<SessionWriter>(fd, true, capture, path, options, std::move(onError));
}

bool SessionWriter::Put(Record record) {
    // After a failure records are refused without being counted in NotQueued.
    if (m_failed.load(std::memory_order_relaxed)) return false;
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_stop || m_pending.size() >= m_options.maxQueuedRecords) {
            m_notQueued.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        m_pending.push_back(std::move(record));
        // With flushSeconds 0 every record wakes the writer; otherwise it waits out its interval.
        wake = m_options.flushSeconds <= 0;
    }
    if (wake) m_wake.notify_one();
    return true;
}

bool SessionWriter::PutBytes(const uint8_t* data, size_t size) {
    // Without a capture the bytes are accepted and thrown away. Bytes never wake the writer; they
    // wait for its next pass.
    if (m_captureFd < 0 || size == 0) return true;
    if (m_failed.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(m_mutex);
    // The bound is on all queued bytes: with the default 4 MiB, a single larger chunk is always
    // refused.
    if (m_stop || m_pendingBytes.size() + size > m_options.maxQueuedBytes) {
        m_bytesNotQueued.fetch_add(size, std::memory_order_relaxed);
        return false;
    }
    m_pendingBytes.append(reinterpret_cast<const char*>(data), size);
    return true;
}

bool SessionWriter::Finish() {
    if (m_finished) return !Failed();
    m_finished = true;
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so the wait predicate in Run cannot miss it.
        m_stop = true;
    }
    m_wake.notify_one();
    // The join comes before the closes: Run's last pass still writes what was queued before
    // m_stop.
    if (m_thread.joinable()) m_thread.join();
    if (m_ownStream && m_streamFd >= 0) ::close(m_streamFd);
    if (m_captureFd >= 0) ::close(m_captureFd);
    return !Failed();
}

std::string SessionWriter::Error() const {
    std::lock_guard lock(m_mutex);
    return m_error;
}

void SessionWriter::Fail(const std::string& what, int err) {
    {
        std::lock_guard lock(m_mutex);
        m_error = what;
        if (err != 0) m_error += std::string(": ") + std::strerror(err);
        m_pending.clear();
        m_pendingBytes.clear();
    }
    m_failed.store(true, std::memory_order_release);
    // The handler runs outside the lock, with a copy taken through Error(), which locks m_mutex
    // again.
    if (m_onError) m_onError(Error(), err);
}

// Writes text whole or reports why not. A block cut short by a full disk is
// taken back to goodEnd, so the file ends in a whole line.
bool SessionWriter::WriteBlock(int fd, const std::string& text, const std::string& name,
                               off_t& goodEnd) {
    size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        // A partial write continues from off and EINTR retries; a write that returns 0 counts as
        // ENOSPC.
        if (n < 0 && errno == EINTR) continue;
        const int err = n < 0 ? errno : ENOSPC;
        // Only when part of the block reached a regular file with a known end: goodEnd 32768 and
        // 10000 of a 16384-byte block written, the file is cut back to 32768.
        if (off != 0 && goodEnd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)!::ftruncate(fd, goodEnd);
        }
        Fail("cannot write '" + name + "'", err);
        return false;
    }
    if (goodEnd >= 0) goodEnd += static_cast<off_t>(text.size());
    return true;
}

void SessionWriter::Run() {
    using namespace std::chrono;
    const auto interval = duration_cast<steady_clock::duration>(
        duration<double>(m_options.flushSeconds > 0 ? m_options.flushSeconds : 1.0));
    std::vector<Record> batch;
    batch.reserve(1024);
    std::string bytes;
    std::string text;
    text.reserve(1 << 16);
    // Where the whole lines end: a regular file may already hold something
    // (standard output appending to one); -1 for a pipe.
    off_t streamEnd = ::lseek(m_streamFd, 0, SEEK_CUR);
    off_t captureEnd = m_captureFd >= 0 ? ::lseek(m_captureFd, 0, SEEK_CUR) : -1;
    // The preamble sits in text before any line, so it goes out with the first block, even when no
    // record is queued.
    AppendPreamble(text, m_options.format);
    for (;;) {
        bool stop = false;
        {
            std::unique_lock lock(m_mutex);
            // Returns on stop, on queued records when flushSeconds is 0, or after the interval; a
            // spurious wake re-checks the predicate.
            m_wake.wait_for(lock, interval, [&] {
                return m_stop || (m_options.flushSeconds <= 0 && !m_pending.empty());
            });
            // Swapping gives producers the emptied vector back, its capacity kept, so the next
            // appends rarely allocate.
            batch.swap(m_pending);
            bytes.swap(m_pendingBytes);
            // Read in the same lock as the swap: whatever was queued before m_stop is in this
            // batch, and Put refuses anything later.
            stop = m_stop;
        }
        if (!m_failed.load(std::memory_order_relaxed)) {
            // Blocks of whole lines, so that a disk that fills up midway
            // keeps every block before the one that did not fit.
            uint64_t lines = 0;
            for (const Record& r : batch) {
                if (!AppendLine(text, r, m_options.format)) {
                    // A clock or a count gone wrong: the lines so far are
                    // written, and the stream ends there rather than carry
                    // a line no reader takes.
                    if (!text.empty() && WriteBlock(m_streamFd, text, m_streamName, streamEnd)) {
                        m_linesWritten.fetch_add(lines, std::memory_order_relaxed);
                    }
                    Fail("a record holds a number the stream cannot carry", EINVAL);
                    break;
                }
                ++lines;
                if (text.size() >= kBlockSize) {
                    // On failure the rest of the batch is dropped; m_failed then keeps the writes
                    // below from running.
                    if (!WriteBlock(m_streamFd, text, m_streamName, streamEnd)) break;
                    m_linesWritten.fetch_add(lines, std::memory_order_relaxed);
                    lines = 0;
                    text.clear();
                }
            }
            if (!text.empty() && !m_failed.load(std::memory_order_relaxed) &&
                WriteBlock(m_streamFd, text, m_streamName, streamEnd)) {
                m_linesWritten.fetch_add(lines, std::memory_order_relaxed);
            }
            // A file whose folder was removed takes writes without a
            // complaint and keeps them nowhere: that is a failure too.
            if (streamEnd >= 0 && !m_failed.load(std::memory_order_relaxed)) {
                struct stat st {};
                // A link count of 0 is how a regular file whose directory entry has gone shows
                // itself.
                if (::fstat(m_streamFd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0) {
                    Fail("'" + m_streamName + "' was removed", ENOENT);
                }
            }
            if (!bytes.empty() && !m_failed.load(std::memory_order_relaxed)) {
                // A capture failure sets m_failed too, which stops the stream on the next pass.
                WriteBlock(m_captureFd, bytes, m_streamName + " capture", captureEnd);
            }
        }
        // clear() keeps the capacity for the next pass.
        batch.clear();
        bytes.clear();
        text.clear();
        if (stop) break;
    }
}

}  // namespace session
