#pragma once
// A CCommNotify that handles each batch on the reader thread itself, inside
// SendCommData: trivially synchronous, nothing to cancel. For command-line
// tools and tests whose handler needs no other thread.
//
// The handler may drain the ring (IsRxPending/ReadRxByte up to m_dwRxCount)
// and may call ClosePort on the link; the link then finishes closing and
// ends its reader as soon as the handler returns.
#include <functional>
#include <string>
#include <utility>

#include "comm.h"
#include "comm_notify.h"

class InlineCommNotify : public CCommNotify {
public:
    using Handler = std::function<void(CComm& comm, uint8_t portNo)>;
    using ErrorHandler = std::function<void(const std::string& text, const std::string& caption)>;

    explicit InlineCommNotify(Handler onData, ErrorHandler onError = {})
        : m_onData(std::move(onData)), m_onError(std::move(onError)) {}

    void SendCommData(CComm& comm, uint8_t portNo) override { m_onData(comm, portNo); }
    void CancelCommData() override {}
    void ReportCommError(const char* text, const char* caption) override {
        if (m_onError) m_onError(text, caption);
    }

private:
    Handler m_onData;
    ErrorHandler m_onError;
};
