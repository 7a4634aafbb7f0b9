#pragma once
// CComm: the monitor's one serial link. It opens the port exclusively at
// 38400 8N1, raw, without flow control, runs a reader thread that moves
// received bytes into a 1024-byte ring and hands each batch to its owner
// synchronously, and closes it again. The monitor never transmits.
//
// Threads: every operation except CommWatchProc/ReceiveData runs on the
// owner's thread. The ring, its positions and m_dwRxCount are written by the
// reader and read by the owner, never at the same time: from SendCommData
// until the owner has drained them, the reader is blocked there or, before
// it reads again, in AwaitCommData. m_bConnected is atomic because
// the owner clears it while the reader polls it.
//
// A device that hangs up (unplugged adapter, closed pseudo-terminal) does not
// end the link: m_bConnected stays 1, the reader closes the dead descriptor,
// delivers nothing, and looks for the same device about twice a second until
// it is back or the link is closed. "The same device" is what OpenPort
// pinned (device_identity.h): never what the port number resolves to later.
// OpenPort takes its port number, device override, notify target and
// observer once; SetPortParams while connected only affects the next OPEN.
//
// Exclusivity: flock, TIOCEXCL (cleared again before every close) and a UUCP
// lock file in /run/lock, which other serial programs honour and which we
// honour in turn. The lock file goes at ClosePort, at a hang-up, and with the
// object; a program that is killed leaves it stale, and the next one takes
// it over.
//
// A port whose device is a network address (rfc2217://HOST:PORT, tcp://…;
// network_port.h) is a socket to a serial device server instead: OPEN
// connects and negotiates the line, the reader polls the socket, and a
// closed connection is a hang-up after which the reader reconnects to the
// same address with a back-off.
//
// ClosePort ends the reader by waking it and cancelling a pending delivery,
// then joins it; no thread is ever killed and no descriptor is used after it
// was closed.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "comm_notify.h"
#include "device_identity.h"
#include "uucp_lock.h"

class NetworkPort;

// What happened to the link's device, for whoever keeps a log of the run
// (oxidesk-decode writes it to stderr; a session recorder stores it).
struct CommLinkEvent {
    enum class Kind {
        Opened,    // OpenPort succeeded (owner's thread)
        HungUp,    // the device went away; the link waits for it (reader thread)
        Reopened,  // the pinned device is back and open again (reader thread)
        Closed,    // ClosePort closed a connected link (owner's thread)
    };
    Kind kind = Kind::Opened;
    uint8_t portNo = 0;    // the open port's number (0 for a device given by path)
    std::string portName;  // "COM3"
    std::string device;    // the device path it concerns ("" when none)
    std::string identity;  // what was pinned at OPEN (DescribeIdentity)
    std::chrono::system_clock::time_point when;
};

// Told of every CommLinkEvent. Opened and Closed arrive on the owner's
// thread inside OpenPort and ClosePort; HungUp and Reopened on the reader
// thread, between batches (never during a delivery). State an observer
// shares with the owner's thread is therefore shared across threads and
// must be atomic or locked. It must not call back into the CComm. Once
// ClosePort has returned, no further event arrives.
class CCommObserver {
public:
    virtual ~CCommObserver() = default;
    virtual void OnLinkEvent(const CommLinkEvent& event) = 0;
};

using BOOL = int;
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

class CComm {
public:
    static constexpr uint32_t kRxRingSize = 1024;

    CComm();   // out of line: NetworkPort is complete only in comm.cpp
    ~CComm();  // closes a port still open (the window closes it first)
    CComm(const CComm&) = delete;
    CComm& operator=(const CComm&) = delete;

    void SetPortParams(uint8_t port, uint32_t baudRate, uint8_t byteSize, uint8_t parity,
                       uint8_t stopBits);
    void SetNotifyWindow(CCommNotify* notify);
    BOOL InitEvents();   // makes the reader's wake descriptor
    BOOL OpenPort();     // FALSE: nothing open, no thread, nothing leaked
    BOOL SetupDCB();     // configures m_hComm; the result of tcsetattr
    // TRUE; nothing at all when not connected. Returns once the reader has
    // ended, also when it was waiting on a delivery the owner never handles.
    // Called from inside an inline handler (on the reader thread) it closes
    // everything and the reader ends as soon as the handler returns.
    BOOL ClosePort();
    // Clears m_bConnected, ends the reader, drops DTR, flushes and closes the
    // port; ClosePort is this plus closing the wake descriptor.
    BOOL ShutdownPort();
    BOOL WritePort(const uint8_t* data, uint32_t count);  // no caller in the monitor

    // Owner's side of the ring.
    BOOL IsRxPending() const;
    uint8_t ReadRxByte();
    void ClearRx();

    // Why the last OpenPort failed: the port's name, the device it resolved
    // to ("" when none) and the system's reason. For messages and logs.
    std::string LastOpenError() const { return m_strLastError; }
    std::string LastOpenPath() const { return m_strLastPath; }
    // The same without the port's name: "/dev/ttyUSB0: Permission denied; you
    // lack access …", the line a window shows under its own message.
    std::string LastOpenReason() const { return m_strLastReason; }

    // Told of opens, hang-ups, reopens and closes from the next OpenPort on;
    // nullptr for nobody.
    void SetObserver(CCommObserver* observer) { m_pObserver = observer; }

    // How often the reader has looked for its device after a hang-up (about
    // twice a second): lets a test wait for looks instead of for a time.
    uint64_t DeviceLooks() const { return m_nDeviceLooks.load(std::memory_order_relaxed); }

    // Test and tool hook: open this device path (or network address)
    // instead of resolving the port name (used by oxidesk-decode --device).
    void SetDevicePath(std::string path) { m_strDevicePath = std::move(path); }

    // For a network port, what the server acknowledged at the last OPEN
    // ("acknowledged: baud rate 38400, …; unanswered: DTR off"); "" for a
    // terminal. Owner's thread, while the reader does not reconnect (closed,
    // or right after OpenPort).
    std::string LastNegotiation() const { return m_strLastNegotiation; }

    // Descriptor of the open port, -1 when none. While connected the reader
    // owns it (it replaces it after a hang-up): the owner's thread reads it
    // only when the link is closed.
    int m_hComm = -1;
    std::atomic<BOOL> m_bConnected{FALSE};  // owner writes, reader polls
    CCommNotify* m_hNotifyWnd = nullptr;
    uint8_t m_nPortNo = 0;
    uint8_t m_nByteSize = 8;
    uint8_t m_nStopBits = 0;
    uint8_t m_nParity = 0;
    uint32_t m_dwBaudRate = 38400;
    std::array<uint8_t, kRxRingSize> m_abRxRing{};
    uint32_t m_nRxRead = 0;
    uint32_t m_nRxWrite = 0;
    // Bytes the last read delivered: at most 1024 while both ring positions
    // are still 0, otherwise at most what keeps the ring from looking empty
    // (1023 when the owner drained the previous batch).
    uint32_t m_dwRxCount = 0;

private:
    friend class CCommTestPeer;  // tests drive ReceiveData without a reader thread

    void CommWatchProc();
    BOOL ReceiveData(uint8_t* buffer, uint32_t maxCount);

    // Reader thread.
    uint32_t RxRoom() const;
    void HangUp();
    void WaitAndReopen();
    void DrainWake();
    void SetPortDescriptor(int fd);
    // Owner's thread.
    BOOL FailOpen(const std::string& name, const std::string& reason, int err);
    BOOL StartReader(const std::string& name);
    // comm_network.cpp: the same steps for a network address.
    bool OpenNetwork(const std::string& address, std::string& why);
    BOOL ReceiveNetworkData(uint8_t* buffer, uint32_t maxCount);
    void WaitAndReconnect();
    int OpenLocked(const std::string& path, int& err, std::string& why);
    void Tell(CommLinkEvent::Kind kind, const std::string& device);
    void StopReader();
    void JoinFinishedReader();
    void CloseWake();

    int m_hWake = -1;  // eventfd; owner makes and closes it, reader polls it
    std::thread m_thread;
    std::string m_strDevicePath;
    std::string m_strLastError;
    std::string m_strLastPath;
    std::string m_strLastReason;
    std::string m_strLastNegotiation;
    // The network port behind the open link, null for a terminal. Made by
    // OpenPort, used by the reader while connected, dropped by the next
    // OpenPort (the reader has been joined by then).
    std::unique_ptr<NetworkPort> m_pNetwork;

    // Taken by OpenPort before the reader starts; the reader reads only these.
    uint8_t m_nOpenPortNo = 0;
    uint32_t m_dwOpenBaudRate = 38400;
    std::string m_strOpenDevicePath;
    CCommNotify* m_pOpenNotify = nullptr;
    CCommObserver* m_pObserver = nullptr;
    CCommObserver* m_pOpenObserver = nullptr;
    // The device OPEN pinned; the reader looks only for it after a hang-up
    // and re-pins a re-created link. Owner's thread while closed.
    DeviceIdentity m_identity;
    // The UUCP lock of the device open now. Taken by OpenPort and by the
    // reader's reopen, released by the reader at a hang-up and by
    // ShutdownPort after the reader has ended.
    UucpLock m_lock;
    std::string m_strHeldDevice;  // the device open now (or last), for events

    std::mutex m_portMutex;       // guards m_hComm while the reader may replace it
    bool m_bHungUp = false;       // reader only: the last read saw the device go
    std::atomic<uint64_t> m_nDeviceLooks{0};  // reader writes, anyone reads
    std::atomic<std::thread::id> m_readerId{};  // set by the reader, for ClosePort's own-thread case

    std::mutex m_readerMutex;     // guards m_bReaderDone
    std::condition_variable m_readerEnded;
    bool m_bReaderDone = true;
};
