#pragma once
// The columns of a session stream written as CSV, in order: the one place
// the writer and the reader take them from (session_format.md describes
// them for people).
#include <cstddef>
#include <string_view>

namespace session::csv_layout {

enum Column : size_t {
    kT,
    kType,
    kFrame,
    kWave,
    kHeartRate,
    kSpO2,
    kStatus,
    kWaveGain,
    kSignal,
    kArrows,
    kBeat,
    kHr,
    kSpO2Pct,
    kGain,
    kEvent,
    kSeconds,
    kFrames,
    kDevice,
    kDetail,
    kColumns
};

// The header row, without its line end.
inline constexpr std::string_view kHeaderRow =
    "t,type,frame,wave,heart_rate,spo2,status,wave_gain,signal,arrows,beat,hr,spo2_pct,gain,"
    "event,seconds,frames,device,detail";

}  // namespace session::csv_layout
