#pragma once
// CComm: the monitor's one serial link. It opens the port exclusively at
// 38400 8N1, raw, without flow control, runs a reader thread that moves
// received bytes into a 1024-byte ring and hands each batch to its owner
// synchronously, and closes it again. The monitor never transmits.
//
// Threads: every operation except CommWatchProc/ReceiveData runs on the
// owner's thread. The ring, its positions and m_dwRxCount are written by the
// reader and read by the owner, never at the same time: the reader is blocked
// in SendCommData while the owner drains them. m_bConnected is atomic because
// the owner clears it while the reader polls it.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "comm_notify.h"

using BOOL = int;
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

class CComm {
public:
    static constexpr uint32_t kRxRingSize = 1024;

    CComm() = default;
    ~CComm();  // closes a port still open (the window closes it first)
    CComm(const CComm&) = delete;
    CComm& operator=(const CComm&) = delete;

    void SetPortParams(uint8_t port, uint32_t baudRate, uint8_t byteSize, uint8_t parity,
                       uint8_t stopBits);
    void SetNotifyWindow(CCommNotify* notify);
    BOOL InitEvents();   // makes the reader's wake descriptor
    BOOL OpenPort();     // FALSE: nothing open, no thread, nothing leaked
    BOOL SetupDCB();
    BOOL ClosePort();    // TRUE; nothing at all when not connected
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

    // Test and tool hook: open this device path instead of resolving the
    // port name (used by oxidesk-decode --device).
    void SetDevicePath(std::string path) { m_strDevicePath = std::move(path); }

    int m_hComm = -1;                       // descriptor of the open port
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
    uint32_t m_dwRxCount = 0;  // bytes the last read delivered

private:
    void CommWatchProc();
    BOOL ReceiveData(uint8_t* buffer, uint32_t maxCount);
    // ... the implementation adds what it needs (wake descriptor, thread,
    // reopen state) below.
    int m_hWake = -1;
    std::thread m_thread;
    std::string m_strDevicePath;
    std::string m_strLastError;
    std::string m_strLastPath;
};
