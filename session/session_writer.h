#pragma once
// Writes a session stream (and, beside it, the raw bytes as a capture) from
// a thread of its own. Producers (the window's thread, a link's reader) only
// hand records over: a short lock around a vector append, never a wait for
// the disk. The queue is bounded; what does not fit is counted, not waited
// for.
//
// The writer wakes at least every flush interval and writes everything
// queued as whole lines in one block, so the file is behind by less than a
// second and a process killed at any moment leaves only whole lines (the
// kernel keeps what write() took). The first write error (a full disk, a
// vanished directory, a reader of standard output that went away) stops the
// writing for good: the file is cut back to its last whole line, the error is
// reported once through the error callback (on the writer thread), and
// later records are dropped quietly.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line_format.h"
#include "record_sink.h"

namespace session {

// Takes records from any thread.

class SessionWriter : public RecordSink {
  public:
    struct Options {
        StreamFormat format = StreamFormat::JsonLines;
        // Seconds between writes. 0: write as soon as anything is queued
        // (a pipe that a test station reads line by line).
        double flushSeconds = 0.25;
        size_t maxQueuedRecords = 1 << 16;  // about three minutes at the line rate
        size_t maxQueuedBytes = 4u << 20;   // of capture
    };
    // Called once, on the writer thread, with the reason writing stopped.
    using ErrorHandler = std::function<void(const std::string& error, int err)>;

    // Takes the descriptors: streamFd for the lines, captureFd (-1: none) for
    // the raw bytes. A descriptor is closed at the end only when owned.
    SessionWriter(int streamFd, bool ownStream, int captureFd, std::string streamName,
                  Options options, ErrorHandler onError);
    ~SessionWriter() override;  // Finish()
    SessionWriter(const SessionWriter&) = delete;
    SessionWriter& operator=(const SessionWriter&) = delete;

    // Creates path and, when capturePath is not empty, the capture; null
    // with the reason in error when either cannot be opened. The stream
    // holds an exclusive lock (flock) for as long as it is written, so that
    // two recorders given one name never write one file: the second is
    // refused. An existing file is refused too unless overwrite is given (a
    // recording is a test record: a finished one is never replaced by
    // accident; appending would put two sessions in one stream, which no
    // reader takes); with it, a file nobody records into is replaced.
    static std::unique_ptr<SessionWriter> Open(const std::string& path,
                                               const std::string& capturePath, Options options,
                                               ErrorHandler onError, std::string& error,
                                               bool overwrite = false);

    bool Put(Record record) override;
    bool PutBytes(const uint8_t* data, size_t size) override;

    // Writes what is queued, stops the thread and closes what it owns.
    // Returns false when writing had failed.
    bool Finish();

    // Records and bytes that found the queue full.
    uint64_t NotQueued() const { return m_notQueued.load(std::memory_order_relaxed); }
    uint64_t BytesNotQueued() const { return m_bytesNotQueued.load(std::memory_order_relaxed); }
    bool Failed() const { return m_failed.load(std::memory_order_acquire); }
    std::string Error() const;
    uint64_t LinesWritten() const { return m_linesWritten.load(std::memory_order_relaxed); }

  private:
    void Run();
    bool WriteBlock(int fd, const std::string& text, const std::string& name, off_t& goodEnd);
    void Fail(const std::string& what, int err);

    const int m_streamFd;
    const bool m_ownStream;
    const int m_captureFd;
    const std::string m_streamName;
    const Options m_options;
    const ErrorHandler m_onError;

    mutable std::mutex m_mutex;  // guards everything below up to m_thread
    std::condition_variable m_wake;
    std::vector<Record> m_pending;
    std::string m_pendingBytes;
    bool m_stop = false;
    std::string m_error;

    std::atomic<bool> m_failed{false};
    std::atomic<uint64_t> m_notQueued{0};
    std::atomic<uint64_t> m_bytesNotQueued{0};
    std::atomic<uint64_t> m_linesWritten{0};
    std::thread m_thread;
    bool m_finished = false;  // owner's thread only
};

}  // namespace session
