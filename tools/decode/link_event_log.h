#pragma once
// Writes each hang-up and reopen of the live port to standard error as it
// happens, keeps count, and hands them to the session stream. They arrive on
// the reader thread; the main thread reads the counts after ClosePort has
// joined it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "comm.h"
#include "decode_pipeline.h"

class LinkEventLog : public CCommObserver {
  public:
    explicit LinkEventLog(DecodePipeline& session) : m_session(session) {}

    void OnLinkEvent(const CommLinkEvent& e) override;

    uint64_t HangUps() const { return m_nHangUps; }
    uint64_t Reopens() const { return m_nReopens; }
    // When the device went for the last time, "" while it is there.
    std::string LostAt() const;
    // ", 1 hang-up, 0 reopens" once the device has ever gone, else "".
    std::string SummaryTail() const;

  private:
    DecodePipeline& m_session;
    std::atomic<uint64_t> m_nHangUps{0};
    std::atomic<uint64_t> m_nReopens{0};
    mutable std::mutex m_mutex;  // guards m_strLostAt
    std::string m_strLostAt;
};
