#include "comm.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "lock_holder.h"
#include "network_address.h"
#include "network_port.h"
#include "port_names.h"
#include "posix_port.h"

namespace {

// A hung-up device is looked for again this often; the wait is on the wake
// descriptor, so ClosePort still ends it at once.
constexpr int kReopenIntervalMs = 500;

// The debug channel: stderr, only when OXIDESK_TRACE_LINK is set.
bool TraceEnabled() {
    static const bool enabled = std::getenv("OXIDESK_TRACE_LINK") != nullptr;
    return enabled;
}

__attribute__((format(printf, 1, 2))) void Trace(const char* format, ...) {
    if (!TraceEnabled()) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

}  // namespace

CComm::CComm() = default;

CComm::~CComm() {
    ClosePort();
    JoinFinishedReader();
    if (m_hComm >= 0) {
        posix_port::Close(m_hComm);
        m_hComm = -1;
    }
    CloseWake();
}

void CComm::SetPortParams(uint8_t port, uint32_t baudRate, uint8_t byteSize, uint8_t parity,
                          uint8_t stopBits) {
    m_nPortNo = port;
    m_dwBaudRate = baudRate;
    m_nByteSize = byteSize;
    m_nParity = parity;
    m_nStopBits = stopBits;
}

void CComm::SetNotifyWindow(CCommNotify* notify) { m_hNotifyWnd = notify; }

BOOL CComm::InitEvents() {
    if (m_bConnected) return TRUE;  // the running reader keeps the descriptor it polls
    JoinFinishedReader();
    CloseWake();
    m_hWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_hWake >= 0 ? TRUE : FALSE;
}

BOOL CComm::OpenPort() {
    const std::string name = PortName(m_nPortNo);
    m_strLastPath.clear();
    m_strLastReason.clear();
    if (m_bConnected) {
        // A second open would orphan the running reader and its descriptor.
        m_strLastError = name + ": the link is already open";
        m_strLastReason = "the link is already open";
        return FALSE;
    }
    if (std::this_thread::get_id() == m_readerId.load()) {
        // Inside an inline handler: this thread is the reader being ended.
        m_strLastError = name + ": cannot open from inside a delivery";
        m_strLastReason = "cannot open from inside a delivery";
        return FALSE;
    }
    JoinFinishedReader();
    m_strLastError.clear();
    m_strLastNegotiation.clear();
    m_pNetwork.reset();
    m_nOpenPortNo = m_nPortNo;
    m_dwOpenBaudRate = m_dwBaudRate;
    m_strOpenDevicePath = m_strDevicePath;
    m_pOpenNotify = m_hNotifyWnd;
    m_pOpenObserver = m_pObserver;

    // The reader cannot be stopped without its wake descriptor, so it never
    // starts without one.
    if (m_hWake < 0 && !InitEvents()) {
        return FailOpen(name, "Failed to create event for thread!", errno);
    }

    ResolvedPort resolved;
    if (m_strOpenDevicePath.empty()) {
        resolved = ResolvePort(m_nOpenPortNo);
    } else {
        resolved.path = m_strOpenDevicePath;
        // A link given by path is pinned like a port-directory link.
        struct stat st {};
        if (::lstat(resolved.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            resolved.link = resolved.path;
    }
    if (!resolved.problem.empty()) return FailOpen(name, resolved.problem, 0);
    const std::string path = resolved.path;
    m_strLastPath = path;
    if (path.empty()) {
        std::string reason =
            "no device (no link " + PortDirectory() + "/" + PortLinkName(m_nOpenPortNo);
        reason += m_nOpenPortNo <= 200 ? " and no serial device with that number)" : ")";
        return FailOpen(name, reason, 0);
    }

    int err = 0;
    std::string why;
    if (IsNetworkAddress(path)) {
        if (!OpenNetwork(path, why)) return FailOpen(name, why, 0);
        return StartReader(name);
    }
    const int fd = OpenLocked(path, err, why);
    if (fd < 0) return FailOpen(name, path + ": " + why, 0);
    m_hComm = fd;
    posix_port::Flush(fd);
    if (!SetupDCB()) {
        err = errno;
        posix_port::Close(fd);
        m_hComm = -1;
        m_lock.Release();
        return FailOpen(name, path + ": cannot configure the port", err);
    }
    m_identity = PinDevice(resolved.link, path);
    char real[PATH_MAX];
    m_strHeldDevice = ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
    return StartReader(name);
}

BOOL CComm::StartReader(const std::string& name) {
    // Bytes of a batch whose delivery a ClosePort cancelled are from the
    // previous connection; left in the ring they would lag every later batch
    // (the owner drains m_dwRxCount bytes per batch) and pile up towards an
    // overrun. The positions themselves carry on.
    m_nRxRead = m_nRxWrite;

    m_bConnected = TRUE;
    m_bReaderDone = false;
    Tell(CommLinkEvent::Kind::Opened, m_strHeldDevice);
    try {
        m_thread = std::thread([this] { CommWatchProc(); });
    } catch (const std::system_error& e) {
        m_bConnected = FALSE;
        m_bReaderDone = true;
        posix_port::Close(m_hComm);
        m_hComm = -1;
        m_lock.Release();
        Tell(CommLinkEvent::Kind::Closed, m_strHeldDevice);
        return FailOpen(name, "cannot start the reader thread", e.code().value());
    }
    return TRUE;
}

// The UUCP lock first, as other serial programs do, so that a device one of
// them holds is not even opened (opening a UART raises its modem lines).
int CComm::OpenLocked(const std::string& path, int& err, std::string& why) {
    if (const std::string what = posix_port::NotATerminal(path); !what.empty()) {
        why = what;
        err = ENOTTY;
        return -1;
    }
    // Other programs lock the device itself, not a link to it.
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) == nullptr) {
        err = errno;  // nothing there to lock or open
        why = posix_port::ErrorText(err);
        return -1;
    }
    const std::string device = real;
    const UucpLock::Result locked = m_lock.Take(device);
    if (locked == UucpLock::Result::Skipped && !m_lock.SkipReason().empty()) {
        // The third guard is lost: say so, once a program.
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) {
            std::fprintf(stderr, "%s: warning: %s; %s is still kept by flock and TIOCEXCL\n",
                         program_invocation_short_name, m_lock.SkipReason().c_str(),
                         device.c_str());
        }
    }
    if (locked == UucpLock::Result::Busy) {
        err = EBUSY;
        why = posix_port::ErrorText(EBUSY) + " (locked by process " +
              std::to_string(m_lock.Holder()) + ", " + UucpLock::Directory() + "/" +
              UucpLock::FileName(device) + ")";
        return -1;
    }
    const int fd = posix_port::OpenExclusive(path);
    if (fd < 0) {
        err = errno;
        m_lock.Release();
        why = posix_port::ErrorText(err);
        if (err == EACCES || err == EPERM) why += "; " + posix_port::AccessAdvice(path);
        // /dev/null and its kind: a character device, but no terminal.
        if (err == ENOTTY) why = "a character device but not a terminal (no serial port)";
        // Held by flock (picocom, our programs): name the holder if we can.
        if (err == EBUSY) {
            if (const std::string holder = DescribeHolder(device); !holder.empty())
                why += " (held by " + holder + ")";
        }
        return -1;
    }
    return fd;
}

void CComm::Tell(CommLinkEvent::Kind kind, const std::string& device) {
    if (m_pOpenObserver == nullptr) return;
    CommLinkEvent event;
    event.kind = kind;
    event.portNo = m_nOpenPortNo;
    event.portName = PortName(m_nOpenPortNo);
    event.device = device;
    event.identity = DescribeIdentity(m_identity);
    event.when = std::chrono::system_clock::now();
    m_pOpenObserver->OnLinkEvent(event);
}

BOOL CComm::FailOpen(const std::string& name, const std::string& reason, int err) {
    m_strLastReason = err != 0 ? reason + ": " + posix_port::ErrorText(err) : reason;
    m_strLastError = name + ": " + m_strLastReason;
    CloseWake();
    return FALSE;
}

BOOL CComm::SetupDCB() {
    std::lock_guard<std::mutex> lock(m_portMutex);
    if (m_hComm < 0) {
        errno = EBADF;
        return FALSE;
    }
    const bool configured = posix_port::Configure(m_hComm, m_dwBaudRate);
    const int err = errno;
    posix_port::DropDtrAndRts(m_hComm);
    errno = err;
    return configured ? TRUE : FALSE;
}

BOOL CComm::ClosePort() {
    if (!m_bConnected) {
        JoinFinishedReader();
        return TRUE;
    }
    ShutdownPort();
    CloseWake();
    return TRUE;
}

// The reader is stopped and joined before the port is touched: once
// ShutdownPort drops DTR and closes the descriptor, no other thread can
// still poll or read it, nor a descriptor the kernel hands out again.
BOOL CComm::ShutdownPort() {
    m_bConnected = FALSE;
    if (std::this_thread::get_id() != m_readerId.load()) StopReader();
    // On the reader thread (an inline handler closing its own link) the
    // reader is right here: it checks m_bConnected as soon as the handler
    // returns and touches nothing after that.
    const std::string device = m_strHeldDevice;
    {
        std::lock_guard<std::mutex> lock(m_portMutex);
        if (m_hComm >= 0) {
            if (m_pNetwork) m_pNetwork->SayGoodbye(m_hComm);
            posix_port::DropDtr(m_hComm);
            posix_port::Flush(m_hComm);
            posix_port::Close(m_hComm);
            m_hComm = -1;
        }
    }
    // The reader has ended (or is this thread, about to end): the lock is
    // ours to drop.
    m_lock.Release();
    Tell(CommLinkEvent::Kind::Closed, device);
    return TRUE;
}

void CComm::StopReader() {
    if (!m_thread.joinable()) return;
    if (m_hWake >= 0) {
        const uint64_t one = 1;
        (void)!::write(m_hWake, &one, sizeof one);
    }
    // A reader that was between its flag test and its post when the first
    // cancel went out waits on a fresh delivery; cancelling again releases
    // it. Usually the first wait ends the loop.
    std::unique_lock<std::mutex> lock(m_readerMutex);
    while (!m_bReaderDone) {
        lock.unlock();
        if (m_pOpenNotify != nullptr) m_pOpenNotify->CancelCommData();
        lock.lock();
        m_readerEnded.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_bReaderDone; });
    }
    lock.unlock();
    m_thread.join();
    // A batch the reader posted without waiting for it, then ended: it
    // belongs to the connection being closed and must never be handled.
    if (m_pOpenNotify != nullptr) m_pOpenNotify->CancelCommData();
}

void CComm::JoinFinishedReader() {
    if (m_thread.joinable() && std::this_thread::get_id() != m_thread.get_id()) m_thread.join();
}

void CComm::CloseWake() {
    if (m_hWake >= 0) {
        ::close(m_hWake);
        m_hWake = -1;
    }
}

BOOL CComm::WritePort(const uint8_t* data, uint32_t count) {
    std::lock_guard<std::mutex> lock(m_portMutex);
    if (m_hComm < 0 || (data == nullptr && count != 0)) return FALSE;
    const ssize_t written = ::write(m_hComm, data, count);
    return written >= 0 && static_cast<uint32_t>(written) == count ? TRUE : FALSE;
}

BOOL CComm::IsRxPending() const { return m_nRxRead != m_nRxWrite ? TRUE : FALSE; }

uint8_t CComm::ReadRxByte() {
    m_nRxRead %= kRxRingSize;
    const uint8_t byte = m_abRxRing[m_nRxRead];
    ++m_nRxRead;
    return byte;
}

void CComm::ClearRx() {
    m_nRxWrite = 0;
    m_nRxRead = 0;
}

void CComm::CommWatchProc() {
    m_readerId = std::this_thread::get_id();
    std::array<uint8_t, kRxRingSize> buffer{};
    while (m_bConnected) {
        const int fd = m_hComm;  // only this thread changes it while connected
        if (fd < 0) {
            WaitAndReopen();
            continue;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_hWake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            Trace("link: poll failed: %s\n", posix_port::ErrorText(errno).c_str());
            HangUp();  // the reopen loop waits, so a failing poll cannot spin
            continue;
        }
        if (fds[1].revents != 0) {
            DrainWake();
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0) ReceiveData(buffer.data(), kRxRingSize);
        if (m_bHungUp || (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) HangUp();
    }
    {
        std::lock_guard<std::mutex> lock(m_readerMutex);
        m_bReaderDone = true;
        m_readerId = std::thread::id();
    }
    m_readerEnded.notify_all();
}

BOOL CComm::ReceiveData(uint8_t* buffer, uint32_t maxCount) {
    if (m_pNetwork) return ReceiveNetworkData(buffer, maxCount);
    // The owner may still be draining the last batch.
    if (m_pOpenNotify != nullptr) m_pOpenNotify->AwaitCommData();
    m_bHungUp = false;
    const int fd = m_hComm;
    const int queued = posix_port::QueuedBytes(fd);
    if (queued < 0) {
        m_dwRxCount = 0;
        m_bHungUp = true;
        return TRUE;
    }
    m_dwRxCount = std::min({maxCount, static_cast<uint32_t>(queued), RxRoom()});
    Trace("dddd=%d\n", static_cast<int>(m_dwRxCount));
    if (m_dwRxCount == 0) return TRUE;

    const ssize_t got = ::read(fd, buffer, m_dwRxCount);
    if (got <= 0) {
        // 0 or EIO: the device is gone. EAGAIN: nothing after all.
        m_bHungUp = got == 0 || (errno != EAGAIN && errno != EINTR);
        m_dwRxCount = 0;
        return TRUE;
    }
    m_dwRxCount = static_cast<uint32_t>(got);
    for (uint32_t i = 0; i < m_dwRxCount; ++i) {
        m_nRxWrite %= kRxRingSize;
        m_abRxRing[m_nRxWrite] = buffer[i];
        ++m_nRxWrite;
    }
    if (m_pOpenNotify != nullptr && m_bConnected) m_pOpenNotify->SendCommData(*this, m_nOpenPortNo);
    return TRUE;
}

// Emptiness is equality of the two positions, so a batch that brought the
// unread bytes to 1024 would look like an empty ring and vanish. Only a ring
// whose positions are both still 0 can show 1024 (0 against 1024); otherwise
// 1023 less what the owner left unread. An owner that leaves the ring full
// gets it overwritten rather than a reader that can never read again.
uint32_t CComm::RxRoom() const {
    if (m_nRxRead == 0 && m_nRxWrite == 0) return kRxRingSize;
    uint32_t unread = 0;
    if (m_nRxRead != m_nRxWrite) {
        unread = (m_nRxWrite % kRxRingSize + kRxRingSize - m_nRxRead % kRxRingSize) % kRxRingSize;
        if (unread == 0) unread = kRxRingSize;
    }
    return unread >= kRxRingSize - 1 ? kRxRingSize - 1 : kRxRingSize - 1 - unread;
}

void CComm::SetPortDescriptor(int fd) {
    std::lock_guard<std::mutex> lock(m_portMutex);
    m_hComm = fd;
}

// The device went away under the reader. Its descriptor is closed here,
// once, and the reader looks for the device again; the owner still sees a
// connected link (its watchdog reports the silence).
void CComm::HangUp() {
    if (!m_bConnected || m_hComm < 0) return;  // closing: ShutdownPort owns the descriptor
    Trace("link: %s hung up\n", PortName(m_nOpenPortNo).c_str());
    const int fd = m_hComm;
    SetPortDescriptor(-1);
    posix_port::Close(fd);
    m_lock.Release();
    m_bHungUp = false;
    Tell(CommLinkEvent::Kind::HungUp, m_strHeldDevice);
}

void CComm::WaitAndReopen() {
    if (m_pNetwork) return WaitAndReconnect();
    pollfd wake{m_hWake, POLLIN, 0};
    const int ready = ::poll(&wake, 1, kReopenIntervalMs);
    if (ready != 0) {  // woken (or interrupted): the loop re-checks m_bConnected
        if (ready > 0) DrainWake();
        return;
    }
    if (!m_bConnected) return;
    m_nDeviceLooks.fetch_add(1, std::memory_order_relaxed);
    // A directory that has since become untrusted leads nowhere.
    if (m_identity.kind == DeviceIdentity::Kind::PortLink && !PortDirectoryProblem().empty())
        return;
    const std::string path = FindPinnedDevice(m_identity);
    if (path.empty()) return;
    int err = 0;
    std::string why;
    const int fd = OpenLocked(path, err, why);
    if (fd < 0) return;
    posix_port::Flush(fd);
    if (!posix_port::Configure(fd, m_dwOpenBaudRate)) {
        posix_port::Close(fd);
        m_lock.Release();
        return;
    }
    posix_port::DropDtrAndRts(fd);
    RepinLink(m_identity);
    Trace("link: %s reopened on %s\n", PortName(m_nOpenPortNo).c_str(), path.c_str());
    m_strHeldDevice = path;
    SetPortDescriptor(fd);
    Tell(CommLinkEvent::Kind::Reopened, path);
}

void CComm::DrainWake() {
    uint64_t count = 0;
    (void)!::read(m_hWake, &count, sizeof count);
}
