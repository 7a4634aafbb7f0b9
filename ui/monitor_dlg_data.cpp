// CMonitorDlg's data path: the link's batches and events as the window
// handles them, and what a decoded frame changes on the screen.
#include <QProgressBar>
#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>

#include "link/port_names.h"
#include "live_link.h"
#include "monitor_dlg.h"
#include "station/station_strip.h"
#include "window_recording.h"

namespace {

// The signal bar's range. Levels above it (byte 6 reads up to 165) fill the
// bar: QProgressBar ignores a value outside its range and would go on
// showing the previous level.
constexpr int kSignalBarMax = 10;

// Text assignments that leave an equal text alone, so that a frame that
// repeats the last one allocates nothing and the refresh after it finds
// nothing to send to the controls.
void AssignText(QString& member, const char* text) {
    const QLatin1String view(text);
    if (member != view) member = view;
}

void AssignFigure(QString& member, const Figure& figure) {
    if (figure.kind != Figure::Kind::Value) {
        AssignText(member, figure.kind == Figure::Kind::Held ? kTextHeld : kTextInvalid);
        return;
    }
    char digits[8];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), figure.value).ptr;
    const QLatin1String view(digits, end);
    if (member != view) member = view;
}

void AssignNumber(QString& member, unsigned value) {
    char digits[12];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    const QLatin1String view(digits, end);
    if (member != view) member = view;
}

}  // namespace

// ---- The link's hand-over (window_handover.h) --------------------------------

void CMonitorDlg::SendCommData(CComm& /*comm*/, uint8_t portNo) {
    m_handover.Send(portNo);
}

void CMonitorDlg::AwaitCommData() {
    m_handover.Await();
}

void CMonitorDlg::CancelCommData() {
    m_handover.Cancel();
}

void CMonitorDlg::OnLinkEvent(const CommLinkEvent& event) {
    m_handover.Tell(event);
}

bool CMonitorDlg::event(QEvent* e) {
    if (m_refreshPacer.Holds(e)) return true;
    if (m_handover.Dispatch(e)) return true;
    return QDialog::event(e);
}

void CMonitorDlg::OnCommLink(const CommLinkEvent& event) {
    switch (event.kind) {
        case CommLinkEvent::Kind::Opened: {
            // The first bytes are taken on this thread, after this.
            const bool cut = m_decoder.Framer().CutAtOpen();
            // A --record waiting for the port starts here. The stream names
            // the device as OPEN was asked for it, not as the link resolved it.
            m_pRecording->OnPortOpened(QString::fromStdString(PortName(m_nPort)),
                                       m_comm.LastOpenPath(), m_decoder.FramesDropped());
            if (cut) m_pRecording->OnPartialAtOpen();
            return;
        }
        case CommLinkEvent::Kind::Closed:
            m_pRecording->OnPortClosed();
            return;
        case CommLinkEvent::Kind::HungUp:
        case CommLinkEvent::Kind::Reopened: {
            // Posted before the reopened port's first batch, so the frame the
            // hang-up cut is let go before its successor's tail arrives.
            const bool cut =
                event.kind == CommLinkEvent::Kind::Reopened && m_decoder.Framer().CutAtOpen();
            m_pRecording->OnLinkEvent(SessionEventOf(event.kind), event.device);
            if (m_pStation != nullptr) m_pStation->OnLinkEvent(SessionEventOf(event.kind), event.device);
            if (cut) m_pRecording->OnPartialAtOpen();
            return;
        }
    }
}

// ---- One batch ------------------------------------------------------------------

static_assert(CBatchDecoder::kMaxBatch >= CComm::kRxRingSize,
              "a link batch must fit the batch decoder in one piece");

intptr_t CMonitorDlg::OnCommData(uintptr_t /*wParam*/, intptr_t /*lParam*/) {
    // The batch's frames reach the screen together, after it.
    CRefreshPacer::Batch screen(m_refreshPacer);
    // Picks up SOUND OFF. The combo's typed text and a click on the box
    // since the last batch are what the controls show, so the read-back
    // keeps them.
    UpdateData(true);
    uint8_t bBeatSeen = 0;
    {
        // The chart's drawing objects, once for the whole batch.
        CChartSurface::Batch chart(m_chartSurface);
        m_pChartBatch = &chart;

        // Copied out of the link's ring once; the decoder and the recording
        // take the same bytes.
        uint8_t bytes[CComm::kRxRingSize];
        const size_t size = TakeLinkBatch(m_comm, bytes, sizeof bytes);
        if (m_pStation != nullptr) m_pStation->OnBatch(bytes, size);
        const bool recording = m_pRecording->IsRecording();
        std::array<FrameReading, CBatchDecoder::kMaxFramesPerBatch> frames;
        size_t count = 0;
        bBeatSeen = m_decoder.Decode(bytes, size, [&](const FrameReading& reading) {
            if (recording) frames[count++] = reading;
            ShowReading(reading);
            DrawChartStep(reading.wave);
            const int level = std::min<int>(reading.signal, kSignalBarMax);
            if (level != m_nSignalBarPos) {
                m_nSignalBarPos = level;
                m_ctlSignalBar->setValue(level);
                // QProgressBar repaints only a change it judges wide enough
                // to see at its style's chunk width: a step of one level
                // would stay off the screen until something else repaints it.
                m_ctlSignalBar->update();
            }
            UpdateData(false);
        });
        m_pChartBatch = nullptr;
        if (recording) {
            m_pRecording->OnBatch(bytes, size, std::span(frames.data(), count),
                                  m_decoder.FramesDropped());
        }
        // What the batch's steps changed, once for the batch: the screen
        // catches up at the next refresh.
        for (const QRect& changed : {chart.DirtyUpper(), chart.DirtyLower()})
            if (!changed.isEmpty()) update(changed);
    }

    // Once per batch, after all of its frames are on show, however many of
    // them carried a beat.
    if (bBeatSeen != 0) {
        SetTimer(TIMER_BEAT, 100);
        if (m_bSoundOff == 0) PlayBeep();
    }
    // Any batch, a frame in it or not, shows the link is alive.
    m_watchdog.ResetIdle();
    return 1;
}

void CMonitorDlg::ShowReading(const FrameReading& reading) {
    AssignFigure(m_strHeartRate, reading.heartRate);
    AssignFigure(m_strSpO2, reading.spo2);
    AssignText(m_strStatus, reading.status);
    AssignNumber(m_strWaveGain, reading.waveGain);
    AssignText(m_strLinkState, reading.arrows);
    if (reading.beatMark) AssignText(m_strBeat, kTextBeatMark);
}

void CMonitorDlg::DrawChartStep(uint32_t wave) {
    const ChartStep step = ComputeChartStep(m_chart, wave);
    // Within a batch, the batch collects what its steps change and asks for
    // the repaint once at its end.
    if (m_pChartBatch) {
        m_pChartBatch->Step(step);
        return;
    }
    // Only what the step touched; the screen catches up at the next repaint.
    const QRect changed = m_chartSurface.PaintStep(step);
    if (!changed.isEmpty()) update(changed);
}

void CMonitorDlg::PlayBeep() {
    m_beepPlayer.PlayBeep();
}

QString CMonitorDlg::GetModuleDir() {
    return ::GetModuleDir();
}
