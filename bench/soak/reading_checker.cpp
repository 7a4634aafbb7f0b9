/*
 * Mirrors each data message the monitor window handles through a reference path and compares the
 * results. BeforeDelivery must run just before the handler drains the link ring: it copies the
 * pending bytes by walking copies of the ring positions, and may corrupt one frame there.
 * AfterDelivery, run right after the handler, feeds that copy to the reference framer, checks each
 * payload against the expected frames, and decodes it with the checker's own counters and chart
 * state. It then compares the window's fields, labels, counters and chart position with that
 * reference. CompareChart compares the pixels separately, and every problem goes through Complain,
 * which limits what is printed.
 */
#include "reading_checker.h"

#include <QLabel>
#include <QProgressBar>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <span>

#include "monitor_dlg.h"
#include "resource.h"

namespace {

// Enough to see what went wrong without flooding an hour's log.
constexpr uint32_t kMaxComplaints = 8;
// Highest value the signal bar is compared against; larger reference signals are clamped to it.
constexpr int kSignalBarTop = 10;

// Reads the calling thread's CPU clock, so the checker's cost leaves out time the thread spent
// blocked.
int64_t ThreadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Each byte formats as two hex digits and a space, three characters plus the terminator, which
// exactly fills b. The trailing space is dropped, so {0x0A, 0xFF} gives "0A FF" and an empty span
// gives an empty string.
std::string HexBytes(std::span<const uint8_t> bytes) {
    std::string out;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02X ", v);
        out += b;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

std::string Hex(const Payload& p) {
    return HexBytes(p);
}

std::string Quoted(const QString& s) {
    return "\"" + s.toStdString() + "\"";
}

// When the id is not a QLabel or is missing, the placeholder names the id, so the complaint shows
// which control was absent.
QString LabelText(const CMonitorDlg& dlg, int id) {
    const auto* label = qobject_cast<const QLabel*>(dlg.GetDlgItem(id));
    return label ? label->text() : QStringLiteral("<no label %1>").arg(id);
}

}  // namespace

// Snapshots the window's decoder totals so FramesDecoded and FramesDropped report only what
// happened after the checker was created.
CReadingChecker::CReadingChecker(CMonitorDlg& dlg, CExpectedFrames& expected)
    : m_dlg(dlg),
      m_expected(expected),
      m_nCompletedAtStart(dlg.m_decoder.FramesDecoded()),
      m_nDroppedAtStart(dlg.m_decoder.FramesDropped()) {
    // The reference starts where the window stands: its decoder counters
    // live for the whole program, and a window that has decoded nothing yet
    // still has them at zero.
    m_counters = ProgramDecoderCounters();
    // The reference chart geometry starts as a copy of the window's, so the later x, y and wave
    // height comparisons start from agreement.
    m_chart = dlg.m_chart;
    // Reserves capacity up front so batches up to the ring size do not reallocate on the window's
    // thread.
    m_batch.reserve(CComm::kRxRingSize);
}

uint64_t CReadingChecker::FramesDecoded() const {
    return m_dlg.m_decoder.FramesDecoded() - m_nCompletedAtStart;
}

uint64_t CReadingChecker::FramesDropped() const {
    return m_dlg.m_decoder.FramesDropped() - m_nDroppedAtStart;
}

template <class Visit>
void CReadingChecker::ForEachBatchByte(Visit&& visit) const {
    // The handler's drain, on copies of the ring positions: at most
    // m_dwRxCount steps, each taking a byte only while the ring holds one.
    const CComm& comm = m_dlg.m_comm;
    // Local copies: the walk reads the ring without advancing the handler's positions.
    uint32_t read = comm.m_nRxRead;
    const uint32_t write = comm.m_nRxWrite;
    for (uint32_t i = 0; i < comm.m_dwRxCount; ++i) {
        // Once read meets write it stops moving, so the remaining steps of the count visit
        // nothing.
        if (read == write) continue;
        // Wraps before use, so a position that has reached the ring size visits slot 0.
        read %= CComm::kRxRingSize;
        visit(read);
        ++read;
    }
}

void CReadingChecker::BeforeDelivery() {
    m_nCpuMark = ThreadCpuNs();
    // m_nMessages is only incremented in AfterDelivery, so m_nMessages + 1 numbers the message
    // about to be handled. With m_nCorruptEvery 5, messages 5, 10, 15 and so on are corrupted.
    const bool corrupt = m_nCorruptEvery != 0 && (m_nMessages + 1) % m_nCorruptEvery == 0;
    // Message 5 gives 5/5 = 1, which is odd, so the ring is altered before the copy and the
    // reference sees the same bad frame. Message 10 gives 2, which is even, so the copy stays
    // clean and only the window sees the change.
    const bool onTheLine = corrupt && ((m_nMessages + 1) / m_nCorruptEvery) % 2 == 1;
    if (onTheLine) CorruptLastFrame();
    m_batch.clear();
    ForEachBatchByte([&](uint32_t at) { m_batch.push_back(m_dlg.m_comm.m_abRxRing[at]); });
    if (corrupt && !onTheLine) CorruptLastFrame();
    // Totals are taken after any corruption, so AfterDelivery's differences cover only this
    // message.
    m_nCompletedBefore = m_dlg.m_decoder.FramesDecoded();
    m_nDroppedBefore = m_dlg.m_decoder.FramesDropped();
    m_nCheckCpuNs += ThreadCpuNs() - m_nCpuMark;
}

void CReadingChecker::CorruptLastFrame() {
    std::vector<uint32_t> at;
    // Collects the pending bytes' ring positions in order, so the scan can index backwards across
    // a wrap.
    ForEachBatchByte([&](uint32_t i) { at.push_back(i); });
    const auto& ring = m_dlg.m_comm.m_abRxRing;
    // Scans from the last byte so the latest frame is chosen. It needs an end byte at i, a start
    // byte ten positions earlier, and nine bytes between them that are neither start nor end: an
    // eleven-byte frame held whole in this batch.
    for (size_t i = at.size(); i-- > 0;) {
        if (ring[at[i]] != kSimFrameEnd || i < 10 || ring[at[i - 10]] != kSimFrameStart) continue;
        bool whole = true;
        for (size_t k = i - 9; k < i; ++k)
            whole = whole && ring[at[k]] != kSimFrameEnd && ring[at[k]] != kSimFrameStart;
        if (!whole) continue;
        // Flips the lowest bit of the byte after the start marker, in the window's own ring. If no
        // whole frame is found, nothing changes and m_nCorrupted stays as it was.
        m_dlg.m_comm.m_abRxRing[at[i - 9]] ^= 0x01;
        ++m_nCorrupted;
        return;
    }
}

void CReadingChecker::AfterDelivery() {
    m_nCpuMark = ThreadCpuNs();
    ++m_nMessages;

    // The reference framer keeps its state across messages, so a frame split between batches still
    // completes. Only the accepted list is cleared, and the cumulative drop total is differenced.
    m_framer.ClearAccepted();
    m_nRefDropsBefore = m_framer.Dropped();
    for (uint8_t b : m_batch) m_framer.Step(b);
    const std::vector<Payload>& frames = m_framer.Accepted();
    const uint64_t refDrops = m_framer.Dropped() - m_nRefDropsBefore;
    m_nReferenceDrops += refDrops;

    const uint64_t completed = m_dlg.m_decoder.FramesDecoded() - m_nCompletedBefore;
    const uint64_t dropped = m_dlg.m_decoder.FramesDropped() - m_nDroppedBefore;
    if (completed != frames.size() || dropped != refDrops) {
        ++m_nFramingDisagreements;
        Complain("message " + std::to_string(m_nMessages) + " of " +
                 std::to_string(m_batch.size()) + " bytes: the window completed " +
                 std::to_string(completed) + " and dropped " + std::to_string(dropped) +
                 " frames, the reference framer " + std::to_string(frames.size()) + " and " +
                 std::to_string(refDrops));
    }

    uint8_t bBeatSeen = 0;
    if (!frames.empty()) {
        CChartSurface::Batch chart(m_surface);
        for (const Payload& p : frames) {
            ++m_nFramesChecked;
            // Take matches the payload against the simulator's sequence; skipped counts the
            // expected frames passed over to reach it.
            const CExpectedFrames::Outcome o = m_expected.Take(p);
            m_nFramesSkipped += o.skipped;
            if (o.verdict == CExpectedFrames::Verdict::Wrong) {
                ++m_nWrongFrames;
                Complain("frame " + std::to_string(m_nFramesChecked) + ": decoded " + Hex(p) +
                         ", the simulator sent " + Hex(o.expected) + ", in the batch " +
                         HexBytes(m_batch));
            } else if (o.verdict == CExpectedFrames::Verdict::Unexpected) {
                ++m_nUnexpectedFrames;
                Complain("frame " + std::to_string(m_nFramesChecked) + ": decoded " + Hex(p) +
                         " when no frame was due, in the batch " + HexBytes(m_batch));
            }
            // Every frame is decoded with the reference counters whatever its verdict. bBeatSeen
            // stays set once any frame of this message reports a beat.
            m_last = DecodeFrame(p.data(), m_counters, bBeatSeen);
            m_bHaveLast = true;
            chart.Step(ComputeChartStep(m_chart, m_last.wave));
        }
    }
    // Runs even when no frame came, since the persistent fields must still match the last reading.
    CheckDisplay(!frames.empty(), bBeatSeen != 0);
    m_nCheckCpuNs += ThreadCpuNs() - m_nCpuMark;
}

void CReadingChecker::CheckDisplay(bool anyFrame, bool beatSeen) {
    // Until the reference has decoded a frame, there is nothing to compare the window with.
    if (!m_bHaveLast) return;
    std::string diff;
    // Gathers every differing field into one line, so each message gives at most one display
    // complaint.
    auto expect = [&](const char* what, const QString& shown, const QString& wanted) {
        if (shown != wanted)
            diff += std::string(" ") + what + " " + Quoted(shown) + " not " + Quoted(wanted) + ";";
    };
    const QString heartRate = QString::fromStdString(m_last.heartRate.Text());
    const QString spo2 = QString::fromStdString(m_last.spo2.Text());
    const QString status = QLatin1String(m_last.status);
    const QString gain = QString::number(m_last.waveGain);
    // A message without a frame changes none of these.
    expect("heart rate", m_dlg.m_strHeartRate, heartRate);
    expect("SpO2", m_dlg.m_strSpO2, spo2);
    expect("status", m_dlg.m_strStatus, status);
    expect("wave gain", m_dlg.m_strWaveGain, gain);
    expect("heart rate label", LabelText(m_dlg, IDC_STATIC_HEARTRATE), heartRate);
    expect("SpO2 label", LabelText(m_dlg, IDC_STATIC_SPO2), spo2);
    expect("status label", LabelText(m_dlg, IDC_STATIC_STATUS), status);
    expect("wave gain label", LabelText(m_dlg, IDC_STATIC_WAVEGAIN), gain);
    if (anyFrame) {
        // Only frames write these; timers may change them between messages.
        const QString arrows = QLatin1String(m_last.arrows);
        expect("link state", m_dlg.m_strLinkState, arrows);
        expect("link state label", LabelText(m_dlg, IDC_STATIC_LINK), arrows);
        if (beatSeen) expect("beat mark", m_dlg.m_strBeat, QLatin1String(kTextBeatMark));
        const int bar = std::min<int>(m_last.signal, kSignalBarTop);
        if (m_dlg.m_ctlSignalBar->value() != bar) {
            diff += " signal bar " + std::to_string(m_dlg.m_ctlSignalBar->value()) + " not " +
                    std::to_string(bar) + ";";
        }
    }
    // The program-wide decoder counters must have moved exactly as the reference counters did
    // through DecodeFrame.
    const DecoderCounters& c = ProgramDecoderCounters();
    if (c.g_nArtifactCount != m_counters.g_nArtifactCount ||
        c.g_bArtifactBlank != m_counters.g_bArtifactBlank ||
        c.g_nArrowPhase != m_counters.g_nArrowPhase || c.g_nArrowTick != m_counters.g_nArrowTick) {
        diff += " decoder counters differ;";
    }
    const ChartState& chart = m_dlg.m_chart;
    if (chart.m_nChartX != m_chart.m_nChartX || chart.m_nChartPrevY != m_chart.m_nChartPrevY ||
        chart.g_nWaveHeight != m_chart.g_nWaveHeight) {
        diff += " chart at x " + std::to_string(chart.m_nChartX) + " y " +
                std::to_string(chart.m_nChartPrevY) + ", not x " +
                std::to_string(m_chart.m_nChartX) + " y " + std::to_string(m_chart.m_nChartPrevY) +
                ";";
    }
    if (!diff.empty()) {
        ++m_nDisplayMismatches;
        Complain("after message " + std::to_string(m_nMessages) + " the window shows" + diff);
    }
}

// Uses its own mark rather than m_nCpuMark, so calling it does not disturb the other methods'
// accounting.
bool CReadingChecker::CompareChart() {
    const int64_t mark = ThreadCpuNs();
    ++m_nChartComparisons;
    const QImage& shown = m_dlg.m_chartSurface.Image();
    const QImage& wanted = m_surface.Image();
    bool same = shown == wanted;
    if (!same) {
        ++m_nChartMismatches;
        uint64_t pixels = 0;
        // Pixels are counted only when both images have the same size; otherwise the complaint
        // reports 0.
        if (shown.size() == wanted.size()) {
            for (int y = 0; y < shown.height(); ++y) {
                for (int x = 0; x < shown.width(); ++x)
                    pixels += shown.pixel(x, y) != wanted.pixel(x, y);
            }
        }
        Complain("the chart differs from the reference in " + std::to_string(pixels) + " pixels");
    }
    m_nCheckCpuNs += ThreadCpuNs() - mark;
    return same;
}

void CReadingChecker::Complain(const std::string& text) {
    // Every complaint is counted. With the limit 8, the eighth prints its text and the notice, and
    // the ninth and later return here.
    if (++m_nComplaints > kMaxComplaints) return;
    std::printf("  WRONG: %s\n", text.c_str());
    if (m_nComplaints == kMaxComplaints)
        std::printf("  (further problems are counted, not shown)\n");
    // Flushed at once so each complaint appears immediately even when stdout is a pipe.
    std::fflush(stdout);
}
