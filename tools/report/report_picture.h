#pragma once
// The session picture: heart rate and SpO2 over time with the expected
// bands shaded, the status as coloured bands under them, silences and
// hang-ups marked, and a strip of the plethysmogram around the worst moment.
//
// It is fed one record at a time and keeps a fixed amount: the figures are
// decimated into at most kMaxBuckets time buckets (min and max per bucket;
// the bucket width doubles whenever the session outgrows them), and the wave
// strip is a small rolling buffer that is frozen around the worst moment.
#include <QColor>
#include <QImage>
#include <QRectF>
#include <QString>
#include <array>
#include <string>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "session/expectations.h"
#include "session/session_reader.h"

class ReportPicture {
  public:
    static constexpr size_t kMaxBuckets = 2048;
    static constexpr double kStripSeconds = 3.0;  // each side of the worst moment
    static constexpr size_t kMaxMarks = 1000;     // silences and hang-ups drawn

    // The colours a reader (and a test) finds in the picture.
    static QColor StatusColor(int status);                   // index into session::kStatusNames
    static QColor HrColor() { return QColor(0, 128, 0); }    // the window's heart-rate green
    static QColor SpO2Color() { return QColor(0, 0, 255); }  // the window's SpO2 blue
    static QColor HrBandColor() { return QColor(150, 220, 150); }
    static QColor SpO2BandColor() { return QColor(170, 190, 255); }
    static QColor SilenceColor() { return QColor(160, 160, 160); }
    static QColor HangupColor() { return QColor(230, 60, 60); }
    static QColor WorstColor() { return QColor(200, 0, 160); }
    // "---" or blanks after the settle time: orange, apart from the hang-ups'
    // red; within the settle time (not judged): grey.
    static QColor MissingColor() { return QColor(235, 130, 0); }
    static QColor SettleMissingColor() { return QColor(150, 150, 150); }
    static QColor DroppedColor() { return QColor(140, 0, 0); }  // the framer's drops, ticks

    // The evaluator names the worst moment (may be null: then the first frame
    // after the settle time stands in).
    explicit ReportPicture(const session::Evaluator* evaluator, double settleSeconds);

    void SetTitle(const QString& title) { m_title = title; }
    // More panels below the session's own, in the same picture: the picture
    // grows by `height` pixels and draw paints into that strip.
    using Appendix = std::function<void(class QPainter&, const QRectF&)>;
    void SetAppendix(Appendix draw, int height) {
        m_appendix = std::move(draw);
        m_appendixHeight = height;
    }
    // The whole picture's size for the session panels' size.
    QSize TotalSize(const QSize& size) const { return size + QSize(0, m_appendixHeight); }
    void SetVerdict(const QString& line, bool passed);

    void Add(const session::FrameRecord& frame);
    void Add(const session::EventRecord& event);
    void Finish(const session::SessionSummary& summary);

    // Where things are in the last picture drawn, in its pixels.
    struct Layout {
        QRectF hrPlot;
        QRectF spo2Plot;
        QRectF statusStrip;
        QRectF wavePlot;
        double t0 = 0, t1 = 1;         // the time axis of the upper panels, seconds
        double hrLow = 0, hrHigh = 1;  // value axis of the heart-rate panel
        double spLow = 0, spHigh = 1;
        double X(double t) const { return hrPlot.left() + (t - t0) / (t1 - t0) * hrPlot.width(); }
        double YHr(double v) const {
            return hrPlot.bottom() - (v - hrLow) / (hrHigh - hrLow) * hrPlot.height();
        }
        double YSpO2(double v) const {
            return spo2Plot.bottom() - (v - spLow) / (spHigh - spLow) * spo2Plot.height();
        }
    };

    // Draws the picture. Needs a QApplication (the charts are graphics
    // widgets); renders without a display.
    QImage RenderImage(const QSize& size, Layout* layout = nullptr) const;
    // Write the picture whole or not at all (session/atomic_file.h): false
    // with one line in error ("cannot write 'x.png': No space left on device").
    bool SavePng(const QString& path, const QSize& size, std::string& error) const;
    bool SaveSvg(const QString& path, const QSize& size, std::string& error) const;

  private:
    struct Bucket {
        float hrMin = 0, hrMax = 0, spMin = 0, spMax = 0;
        bool hasHr = false, hasSp = false;
        bool hrMissing = false, spMissing = false;  // a frame showed "---" or blanks
        std::array<uint32_t, session::kStatusNames.size()> status{};
        bool dropped = false;
    };
    struct Span {
        double from, to;
    };
    struct WavePoint {
        double t;
        uint16_t wave;
    };

    // Between a status (0.25) or a blank figure (0.5) and a figure out of
    // its band (1 and more): what the evaluator's Badness() says of frames.
    static constexpr double kSilenceScore = 0.6;
    static constexpr double kHangupScore = 0.75;

    void Grow(size_t index);
    size_t BucketAt(double t);  // grows the buckets to hold t
    void TakeMoment(double t, double score, double until, const QString& what);
    void Render(class QPainter& painter, const QSize& size, Layout* layout) const;

    const session::Evaluator* m_evaluator;
    double m_settle;
    QString m_title;
    Appendix m_appendix;
    int m_appendixHeight = 0;
    QString m_verdict;
    bool m_passed = true;
    bool m_judged = false;

    double m_bucketSeconds = 1.0 / 64;
    std::vector<Bucket> m_buckets;
    double m_tEnd = 0;
    double m_tFirst = -1;

    std::vector<Span> m_silences;
    std::vector<Span> m_hangups;
    std::optional<double> m_hangupSince;

    // The wave: the last seconds, and the strip frozen around the worst.
    // A ring of the last frames' wave: enough for kStripSeconds at the line rate.
    static constexpr size_t kRecent = 2048;
    std::vector<WavePoint> m_recent = std::vector<WavePoint>(kRecent);
    size_t m_recentNext = 0;  // where the next point goes
    size_t m_recentCount = 0;
    session::StatusLookup m_statusOf;
    std::vector<WavePoint> m_strip;
    double m_stripUntil = -1;
    bool m_haveMoment = false;
    double m_worstScore = 0;
    double m_worstT = 0;
    QString m_worstWhat;
};
