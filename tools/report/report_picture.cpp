/*
 * Gathers a session, frame by frame and event by event, into a bounded set of time buckets and
 * draws it as one picture. Add for frames folds heart rate and SpO2 minimum and maximum, missing
 * flags and status counts into the bucket of the frame's time, and keeps a ring of recent wave
 * points from which a strip around the worst moment is frozen; Add for events records silences,
 * hang-ups and drops. When a time lies past the last bucket, Grow merges neighbours and doubles
 * the bucket width, so memory stays bounded however long the session. Finish closes an open
 * hang-up; Render lays out the panels, draws the charts through a QGraphicsScene and paints the
 * strip, marks and legend over them, and the save methods render into memory before writing the
 * file in one step.
 */
#include "report_picture.h"

#include <QApplication>
#include <QAreaSeries>
#include <QBuffer>
#include <QChart>
#include <QFile>
#include <QGraphicsScene>
#include <QLineSeries>
#include <QPainter>
#include <QSvgGenerator>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <string_view>

#include "session/atomic_file.h"

namespace {

using session::FigureName;

// In Render's status strip the indices below this one are the trouble statuses that may win a
// bucket.
constexpr int kMeasuring = 4;    // index of "Measuring" in kStatusNames
// Render joins a figure's trace across every gap once it would break into more runs than this.
constexpr size_t kMaxRuns = 64;  // separate pieces of a trace before gaps are bridged

// Seconds, minutes or hours, whichever keeps the labels short.
struct TimeUnit {
    double seconds;
    const char* name;
};
// Up to 300 s the axis is in seconds, up to 10800 s in minutes, beyond that in hours; a 7200 s
// session gets a 0 to 120 min axis.
TimeUnit UnitFor(double span) {
    if (span <= 300) return {1, "s"};
    if (span <= 3 * 3600) return {60, "min"};
    return {3600, "h"};
}

// A shown value prints as its number, a held figure as "blank" and any other kind as "---".
QString FigureText(const Figure& f) {
    if (f.kind == Figure::Kind::Value) return QString::number(f.value);
    return f.kind == Figure::Kind::Held ? QStringLiteral("blank") : QStringLiteral("---");
}

// A step of 1, 2 or 5 times a power of ten giving about `ticks` intervals.
double NiceStep(double span, int ticks) {
    // Example: span 70 over 5 ticks gives raw 14 and power 10; 1 x 10 is too small, so the step is
    // 2 x 10 = 20.
    const double raw = span / std::max(1, ticks);
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0}) {
        if (m * power >= raw) return m * power;
    }
    // Reached when raw is above five times its power, as for raw 60, where 50 falls short and the
    // step becomes 100.
    return 10 * power;
}

// The chart that the axis is added to takes ownership of it.
QValueAxis* Axis(const QString& title, double low, double high, int ticks) {
    auto* a = new QValueAxis;
    a->setRange(low, high);
    a->setTitleText(title);
    // Ticks on round values, whatever the range.
    a->setTickType(QValueAxis::TicksDynamic);
    // With the anchor at 0, ticks fall on whole multiples of the step whatever the range's ends.
    a->setTickAnchor(0);
    a->setTickInterval(NiceStep(high - low, ticks));
    // %.6g drops trailing zeros, so a tick prints as 20, not 20.000000.
    a->setLabelFormat(QStringLiteral("%.6g"));
    QFont f = a->labelsFont();
    f.setPointSizeF(8);
    a->setLabelsFont(f);
    f.setPointSizeF(9);
    a->setTitleFont(f);
    a->setGridLineColor(QColor(225, 225, 225));
    return a;
}

// geometry is in scene coordinates; the plot rectangle is also given in scene coordinates and
// shifted into the chart's own, so a chart placed at y 60 with a plot at y 64 gets a plot area at
// y 4.
QChart* NewChart(const QRectF& geometry, const QRectF& plot) {
    auto* c = new QChart;
    c->legend()->hide();
    c->setBackgroundRoundness(0);
    c->setMargins(QMargins(0, 0, 0, 0));
    c->setBackgroundBrush(Qt::white);
    c->setGeometry(geometry);
    c->setPlotArea(plot.translated(-geometry.topLeft()));
    c->setAnimationOptions(QChart::NoAnimation);
    return c;
}

// attachAxis needs the series and the axis both in the chart, so the series is added first and the
// caller adds the axes before any Attach.
void Attach(QChart* chart, QAbstractSeries* s, QValueAxis* x, QValueAxis* y) {
    chart->addSeries(s);
    s->attachAxis(x);
    s->attachAxis(y);
}

// A shaded band across the whole time axis.
void AddBand(QChart* chart, QValueAxis* x, QValueAxis* y, double t0, double t1, double low,
             double high, const QColor& color) {
    // Two flat lines at high and low from t0 to t1; the area series fills between them.
    auto* upper = new QLineSeries;
    auto* lower = new QLineSeries;
    upper->append(t0, high);
    upper->append(t1, high);
    lower->append(t0, low);
    lower->append(t1, low);
    auto* area = new QAreaSeries(upper, lower);
    // An area series does not own its boundary lines.
    upper->setParent(area);
    lower->setParent(area);
    area->setBrush(color);
    area->setPen(QPen(color.darker(115), 1));
    Attach(chart, area, x, y);
}

}  // namespace

// Indices 0 to 4 are the five known statuses; any other index gets white, the picture's
// background.
QColor ReportPicture::StatusColor(int status) {
    switch (status) {
        case 0:
            return QColor(90, 90, 90);  // No Sensor
        case 1:
            return QColor(150, 90, 200);  // No Finger
        case 2:
            return QColor(255, 150, 0);  // Motion
        case 3:
            return QColor(235, 205, 0);  // No Signal
        case 4:
            return QColor(60, 180, 75);  // Measuring
        default:
            break;
    }
    return QColor(255, 255, 255);
}

// A null evaluator means no bands, no settle veil and a badness of 0 for every frame. Grow keeps
// the bucket count below kMaxBuckets, so this capacity means the vector never reallocates.
ReportPicture::ReportPicture(const session::Evaluator* evaluator, double settleSeconds)
    : m_evaluator(evaluator), m_settle(settleSeconds) {
    m_buckets.reserve(kMaxBuckets);
}

// The verdict is drawn under the title only after this call, green when passed and red otherwise.
void ReportPicture::SetVerdict(const QString& line, bool passed) {
    m_verdict = line;
    m_passed = passed;
    m_judged = true;
}

// Each round halves the count, rounding up: bucket i takes buckets 2i and 2i+1, and an odd last
// bucket stays alone, so 5 buckets become 3. Writing in place works because bucket i is written
// only after 2i and 2i+1 are read, and later steps read only higher indices.
void ReportPicture::Grow(size_t index) {
    // Twice the width: each bucket takes the two it covers.
    while (index >= kMaxBuckets) {
        const size_t half = (m_buckets.size() + 1) / 2;
        for (size_t i = 0; i < half; ++i) {
            Bucket merged = m_buckets[2 * i];
            if (2 * i + 1 < m_buckets.size()) {
                const Bucket& b = m_buckets[2 * i + 1];
                // A side's minimum and maximum join only when that side showed the figure, so an
                // empty neighbour never pulls them toward its unset values.
                if (b.hasHr) {
                    merged.hrMin = merged.hasHr ? std::min(merged.hrMin, b.hrMin) : b.hrMin;
                    merged.hrMax = merged.hasHr ? std::max(merged.hrMax, b.hrMax) : b.hrMax;
                    merged.hasHr = true;
                }
                if (b.hasSp) {
                    merged.spMin = merged.hasSp ? std::min(merged.spMin, b.spMin) : b.spMin;
                    merged.spMax = merged.hasSp ? std::max(merged.spMax, b.spMax) : b.spMax;
                    merged.hasSp = true;
                }
                // Status counts add up, while drop and missing flags survive the merge if either
                // bucket had them.
                for (size_t s = 0; s < merged.status.size(); ++s) merged.status[s] += b.status[s];
                merged.dropped = merged.dropped || b.dropped;
                merged.hrMissing = merged.hrMissing || b.hrMissing;
                merged.spMissing = merged.spMissing || b.spMissing;
            }
            m_buckets[i] = merged;
        }
        m_buckets.resize(half);
        // Bucket width doubles with each round, and the index is halved to stay on the new scale
        // until it fits.
        m_bucketSeconds *= 2;
        index /= 2;
    }
    // Buckets between the last one and index are new and empty, which Render reads as gaps.
    if (index >= m_buckets.size()) m_buckets.resize(index + 1);
}

size_t ReportPicture::BucketAt(double t) {
    // A reader passes no t beyond kMaxSeconds; the picture holds to that
    // bound itself, so the cast below is defined for any t it is given.
    t = std::clamp(std::isnan(t) ? 0.0 : t, 0.0, session::kMaxSeconds);
    auto index = static_cast<size_t>(t / m_bucketSeconds);
    if (index >= m_buckets.size()) {
        Grow(index);
        // Recomputed at the new width: t 10.5 at 1 s per bucket is bucket 10, and bucket 5 once
        // Grow has made the width 2 s.
        index = static_cast<size_t>(t / m_bucketSeconds);
    }
    return index;
}

void ReportPicture::Add(const session::FrameRecord& frame) {
    // Negative times count as 0 and land in bucket 0.
    const double t = std::max(0.0, frame.t);
    if (m_tFirst < 0) m_tFirst = t;
    m_tEnd = std::max(m_tEnd, t);
    Bucket& b = m_buckets[BucketAt(t)];
    const FrameReading& r = frame.reading;
    // Only shown values widen the range; a held or dashed figure marks the bucket, which Render
    // draws as a mark along the panel's foot.
    if (r.heartRate.kind == Figure::Kind::Value) {
        const auto v = static_cast<float>(r.heartRate.value);
        b.hrMin = b.hasHr ? std::min(b.hrMin, v) : v;
        b.hrMax = b.hasHr ? std::max(b.hrMax, v) : v;
        b.hasHr = true;
    } else {
        b.hrMissing = true;
    }
    if (r.spo2.kind == Figure::Kind::Value) {
        const auto v = static_cast<float>(r.spo2.value);
        b.spMin = b.hasSp ? std::min(b.spMin, v) : v;
        b.spMax = b.hasSp ? std::max(b.spMax, v) : v;
        b.hasSp = true;
    } else {
        b.spMissing = true;
    }
    // A negative index is a status the picture does not count.
    const int status = m_statusOf(r.status);
    if (status >= 0) ++b.status[status];

    // The wave: a rolling few seconds, frozen around the worst moment.
    m_recent[m_recentNext] = {t, r.wave};
    m_recentNext = (m_recentNext + 1) % kRecent;
    m_recentCount = std::min(m_recentCount + 1, kRecent);
    // After a moment is taken, frames up to m_stripUntil keep extending its strip, at most twice
    // the ring's size.
    if (t <= m_stripUntil && m_strip.size() < 2 * kRecent) m_strip.push_back({t, r.wave});
    // No frame before the settle time can become the moment. Without an evaluator every score is
    // 0, so the first frame after the settle time is taken and, as only a greater score replaces
    // it, stays.
    if (t >= m_settle) {
        const double score = m_evaluator != nullptr ? m_evaluator->Badness(frame) : 0.0;
        if (!m_haveMoment || score > m_worstScore) {
            const FrameReading& fr = frame.reading;
            TakeMoment(t, score, t + kStripSeconds,
                       QStringLiteral("heart rate %1, SpO2 %2, %3")
                           .arg(FigureText(fr.heartRate), FigureText(fr.spo2),
                                QString::fromLatin1(fr.status)));
        }
    }
}

// Takes the moment and rebuilds the wave strip from the ring.
void ReportPicture::TakeMoment(double t, double score, double until, const QString& what) {
    m_haveMoment = true;
    m_worstScore = score;
    m_worstT = t;
    m_worstWhat = what;
    // The ring's points of the last kStripSeconds before t, oldest first.
    m_strip.clear();
    // k runs from m_recentCount - 1 down to 0, so the slot read moves from the oldest point to the
    // newest, the one just before m_recentNext; adding kRecent first keeps the unsigned index from
    // going below zero.
    for (size_t k = m_recentCount; k-- > 0;) {
        const WavePoint& pt = m_recent[(m_recentNext + kRecent - 1 - k) % kRecent];
        if (pt.t >= t - kStripSeconds && pt.t <= t) m_strip.push_back(pt);
    }
    // Frames up to until are still appended to the strip by Add.
    m_stripUntil = until;
}

void ReportPicture::Add(const session::EventRecord& event) {
    using session::EventKind;
    switch (event.kind) {
        case EventKind::Silence:
            if (m_silences.size() < kMaxMarks) {
                // The span runs from the silence's start, its end time less its length, to its
                // end; past kMaxMarks silences are no longer marked but can still take the moment.
                m_silences.push_back({event.t - event.seconds, event.t});
            }
            // A silence competes with its fixed score, and its strip runs only half a strip length
            // past the moment.
            if (!m_haveMoment || kSilenceScore > m_worstScore) {
                TakeMoment(event.t - event.seconds, kSilenceScore, event.t + kStripSeconds / 2,
                           QStringLiteral("silence of %1 s").arg(event.seconds, 0, 'f', 3));
            }
            break;
        case EventKind::HangUp:
            // Further hang-ups before the link opens again keep the first one's time.
            if (!m_hangupSince) m_hangupSince = event.t;
            if (!m_haveMoment || kHangupScore > m_worstScore) {
                TakeMoment(event.t, kHangupScore, event.t + kStripSeconds,
                           QStringLiteral("hang-up"));
            }
            break;
        // Any of these ends an open hang-up and records its span, while there is room for marks.
        case EventKind::Reopened:
        case EventKind::Opened:
        case EventKind::Closed:
            if (m_hangupSince) {
                if (m_hangups.size() < kMaxMarks) m_hangups.push_back({*m_hangupSince, event.t});
                m_hangupSince.reset();
            }
            break;
        case EventKind::Dropped: {
            // May grow the buckets like a frame's time does.
            m_buckets[BucketAt(event.t)].dropped = true;
            break;
        }
    }
    // Events stretch the time axis as frames do.
    m_tEnd = std::max(m_tEnd, event.t);
}

void ReportPicture::Finish(const session::SessionSummary& summary) {
    m_tEnd = std::max(m_tEnd, summary.t);
    if (m_hangupSince) {
        // A hang-up still open at the end is drawn up to the session's last time.
        m_hangups.push_back({*m_hangupSince, m_tEnd});
        m_hangupSince.reset();
    }
}

// Lays out the panels, draws the charts through a scene, then paints the status strip, marks,
// veils, titles and legend over them with p; the same drawing feeds PNG and SVG.
void ReportPicture::Render(QPainter& p, const QSize& size, Layout* layout) const {
    const double w = size.width();
    const double h = size.height();
    p.fillRect(QRectF(0, 0, w, h), Qt::white);

    const double left = 70;
    const double right = 20;
    const double plotW = w - left - right;
    const double titleH = 56;
    const double axisH = 40;  // time labels and their title under a panel
    const double stripH = 22;
    // Height left for the three panels after the fixed rows; at 860 px that is 860 - 238 = 622,
    // giving 223.92 px to heart rate, 161.72 to SpO2 and 236.36 to the wave.
    const double avail = h - titleH - 8 - 14 - axisH - 6 - stripH - 52 - axisH;
    const double hrH = avail * 0.36;
    const double spH = avail * 0.26;
    const double waveH = avail - hrH - spH;

    Layout L;
    L.hrPlot = QRectF(left, titleH + 8, plotW, hrH);
    L.spo2Plot = QRectF(left, L.hrPlot.bottom() + 14, plotW, spH);
    L.statusStrip = QRectF(left, L.spo2Plot.bottom() + axisH + 6, plotW, stripH);
    L.wavePlot = QRectF(left, L.statusStrip.bottom() + 52, plotW, waveH);
    L.t0 = 0;
    // The time axis starts at 0 and spans at least 1 s, so a session with a single frame at t 0
    // still has a width to divide by.
    L.t1 = std::max(m_tEnd, 1.0);
    const TimeUnit unit = UnitFor(L.t1);

    // Value ranges: the data and every band in view, with a little room.
    const auto range = [&](FigureName f, double fallbackLow, double fallbackHigh, double& low,
                           double& high) {
        bool any = false;
        double lo = 0;
        double hi = 0;
        const auto take = [&](double a, double b) {
            lo = any ? std::min(lo, a) : a;
            hi = any ? std::max(hi, b) : b;
            any = true;
        };
        for (const Bucket& b : m_buckets) {
            if (f == FigureName::HeartRate && b.hasHr) take(b.hrMin, b.hrMax);
            if (f == FigureName::SpO2 && b.hasSp) take(b.spMin, b.spMax);
        }
        if (m_evaluator != nullptr) {
            for (const auto& e : m_evaluator->Config().figures) {
                if (e.figure == f) take(e.low, e.high);
            }
        }
        if (!any) {
            lo = fallbackLow;
            hi = fallbackHigh;
        }
        // Example: data 60 to 90 gives pad 3.6 and the range 56 to 94; heart rate with neither
        // data nor bands falls back to 50 to 120 and becomes 41 to 129.
        const double pad = std::max(2.0, (hi - lo) * 0.12);
        low = std::floor(lo - pad);
        high = std::ceil(hi + pad);
    };
    range(FigureName::HeartRate, 50, 120, L.hrLow, L.hrHigh);

    // Buckets without a frame inside a stretch shorter than a silence are
    // the spacing of frames that come in bursts, not a gap in the session.
    std::vector<bool> bridged(m_buckets.size(), false);
    {
        // A bucket counts as holding frames only through its status counts.
        const auto frames = [&](size_t i) {
            uint32_t n = 0;
            for (const uint32_t k : m_buckets[i].status) n += k;
            return n;
        };
        size_t i = 0;
        while (i < m_buckets.size()) {
            if (frames(i) != 0) {
                ++i;
                continue;
            }
            size_t j = i;
            while (j < m_buckets.size() && frames(j) == 0) ++j;
            // Only gaps with frames on both sides are joined; a short gap is measured one bucket
            // longer than its empty run.
            const bool inside = i > 0 && j < m_buckets.size();
            const bool shortGap =
                static_cast<double>(j - i + 1) * m_bucketSeconds <= session::kSilenceSeconds;
            for (size_t k = i; k < j; ++k) bridged[k] = inside && shortGap;
            i = j;
        }
    }
    range(FigureName::SpO2, 85, 100, L.spLow, L.spHigh);

    // The scene takes the charts as items and deletes them when it goes out of scope.
    QGraphicsScene scene(QRectF(0, 0, w, h));
    const double xs = 1.0 / unit.seconds;  // seconds to axis units
    const QString timeTitle = QStringLiteral("time (%1)").arg(QString::fromLatin1(unit.name));

    const auto figurePanel = [&](FigureName f, const QRectF& plot, double low, double high,
                                 const QString& title, const QColor& line, const QColor& band,
                                 bool timeLabels) {
        // Each chart spans the whole width, starts 4 px above its plot and reaches 40 px below it
        // when it carries time labels, 8 px otherwise.
        QChart* c =
            NewChart(QRectF(0, plot.top() - 4, w, plot.height() + (timeLabels ? 40 : 8)), plot);
        scene.addItem(c);
        QValueAxis* x = Axis(timeLabels ? timeTitle : QString(), L.t0 * xs, L.t1 * xs, 11);
        x->setLabelsVisible(timeLabels);
        QValueAxis* y = Axis(title, low, high, 5);
        c->addAxis(x, Qt::AlignBottom);
        c->addAxis(y, Qt::AlignLeft);
        if (m_evaluator != nullptr) {
            for (const auto& e : m_evaluator->Config().figures) {
                if (e.figure == f) AddBand(c, x, y, L.t0 * xs, L.t1 * xs, e.low, e.high, band);
            }
        }
        // The trace: min and max per bucket, one area per run of buckets
        // that showed the figure; gaps stay open unless there are too many.
        size_t runs = 0;
        bool inRun = false;
        for (const Bucket& b : m_buckets) {
            const bool has = f == FigureName::HeartRate ? b.hasHr : b.hasSp;
            // Runs are counted first, since their number decides whether every gap is joined.
            if (has && !inRun) ++runs;
            inRun = has;
        }
        // Beyond kMaxRuns every gap is joined; otherwise only the gaps marked in bridged are.
        const bool bridge = runs > kMaxRuns;
        QLineSeries* upper = nullptr;
        QLineSeries* lower = nullptr;
        const auto close = [&] {
            if (upper == nullptr) return;
            auto* area = new QAreaSeries(upper, lower);
            // An area series does not own its boundary lines.
            upper->setParent(area);
            lower->setParent(area);
            // Half way to white: the band stays readable behind the spread.
            area->setBrush(
                QColor((line.red() + 255) / 2, (line.green() + 255) / 2, (line.blue() + 255) / 2));
            area->setPen(QPen(line, 1.6));
            Attach(c, area, x, y);
            upper = lower = nullptr;
        };
        for (size_t i = 0; i < m_buckets.size(); ++i) {
            const Bucket& b = m_buckets[i];
            const bool has = f == FigureName::HeartRate ? b.hasHr : b.hasSp;
            if (!has) {
                if (!bridge && !bridged[i]) close();
                continue;
            }
            if (upper == nullptr) {
                upper = new QLineSeries;
                lower = new QLineSeries;
            }
            const double lo = f == FigureName::HeartRate ? b.hrMin : b.spMin;
            const double hi = f == FigureName::HeartRate ? b.hrMax : b.spMax;
            // Each bucket is a flat step from its start to its end, the last one cut off at t1.
            const double ta = static_cast<double>(i) * m_bucketSeconds * xs;
            const double tb = std::min(L.t1, static_cast<double>(i + 1) * m_bucketSeconds) * xs;
            upper->append(ta, hi);
            upper->append(tb, hi);
            lower->append(ta, lo);
            lower->append(tb, lo);
        }
        // Closes the run still open at the last bucket.
        close();
    };
    figurePanel(FigureName::HeartRate, L.hrPlot, L.hrLow, L.hrHigh,
                QStringLiteral("heart rate (/min)"), HrColor(), HrBandColor(), false);
    figurePanel(FigureName::SpO2, L.spo2Plot, L.spLow, L.spHigh, QStringLiteral("SpO2 (%)"),
                SpO2Color(), SpO2BandColor(), true);

    // The wave strip around the worst moment.
    double w0 = 0;
    double w1 = 1;
    if (!m_strip.empty()) {
        w0 = m_strip.front().t;
        // At least 0.1 s wide, so a strip of one point still gives the axis a range.
        w1 = std::max(m_strip.back().t, w0 + 0.1);
    }
    {
        QChart* c =
            NewChart(QRectF(0, L.wavePlot.top() - 4, w, L.wavePlot.height() + 44), L.wavePlot);
        scene.addItem(c);
        // lo starts at the largest wave value and hi at 0, so the first point sets both; an empty
        // strip uses 0 to 1.
        uint16_t lo = 0xFFFF;
        uint16_t hi = 0;
        for (const WavePoint& pt : m_strip) {
            lo = std::min(lo, pt.wave);
            hi = std::max(hi, pt.wave);
        }
        if (m_strip.empty()) {
            lo = 0;
            hi = 1;
        }
        // The lower bound stops at 0 instead of going negative: lo 0 with pad 1 gives 0.
        const double pad = std::max(1.0, (hi - lo) * 0.08);
        const double waveLow = lo >= pad ? lo - pad : 0.0;
        QValueAxis* x = Axis(QStringLiteral("time (s)"), w0, w1, 9);
        QValueAxis* y = Axis(QStringLiteral("wave"), waveLow, hi + pad, 5);
        c->addAxis(x, Qt::AlignBottom);
        c->addAxis(y, Qt::AlignLeft);
        // One line per stretch without a gap: a hang-up is no straight line.
        QList<QPointF> points;
        const auto flush = [&] {
            if (points.isEmpty()) return;
            auto* wave = new QLineSeries;
            wave->replace(points);
            wave->setPen(QPen(QColor(20, 20, 20), 1.4));
            Attach(c, wave, x, y);
            points.clear();
        };
        for (size_t k = 0; k < m_strip.size(); ++k) {
            // Points farther apart than a silence start a new line instead of being joined across
            // the gap.
            if (k > 0 && m_strip[k].t - m_strip[k - 1].t > session::kSilenceSeconds) flush();
            points.append(QPointF(m_strip[k].t, m_strip[k].wave));
        }
        flush();
        // The dashed mark spans the wave panel's whole value range at the worst moment's time.
        if (m_haveMoment) {
            auto* mark = new QLineSeries;
            mark->append(m_worstT, waveLow);
            mark->append(m_worstT, hi + pad);
            mark->setPen(QPen(WorstColor(), 2, Qt::DashLine));
            Attach(c, mark, x, y);
        }
    }

    // Each chart gets its pending updates and events handled before the scene is painted into p.
    for (QGraphicsItem* item : scene.items()) item->update();
    QApplication::processEvents();
    scene.render(&p, QRectF(0, 0, w, h), QRectF(0, 0, w, h));

    // Over the charts: the status strip, the link marks and the worst
    // moment, on the same time scale as the panels.
    p.setRenderHint(QPainter::Antialiasing, false);
    // One bucket's width in pixels: 1 s buckets over a 600 s axis in a 1110 px plot are 1.85 px
    // each.
    const double bucketPx = m_bucketSeconds / (L.t1 - L.t0) * plotW;
    std::optional<QColor> previous;
    for (size_t i = 0; i < m_buckets.size(); ++i) {
        const Bucket& b = m_buckets[i];
        uint32_t total = 0;
        for (const uint32_t n : b.status) total += n;
        const double x0 = L.X(static_cast<double>(i) * m_bucketSeconds);
        // At least 1 px wide with half a pixel of overlap, so neighbouring cells leave no seam.
        const QRectF cell(x0, L.statusStrip.top(), std::max(bucketPx, 1.0) + 0.5,
                          L.statusStrip.height());
        // An empty bucket in a joined gap repeats the previous colour; a real gap clears it so no
        // colour carries across.
        if (total == 0) {
            if (bridged[i] && previous) p.fillRect(cell, *previous);
            if (!bridged[i]) previous.reset();
            continue;
        }
        // The most frequent status, but a trouble status that holds a tenth
        // of the bucket is shown: a short motion must not vanish in a long
        // session's bucket.
        int pick = kMeasuring;
        uint32_t best = 0;
        // The first most frequent trouble status wins; with 100 frames, 12 in Motion shows Motion
        // even beside 88 Measuring, while 9 fall under the tenth and show Measuring, and exactly
        // 10 keep Motion.
        for (int s = 0; s < kMeasuring; ++s) {
            if (b.status[s] > best) {
                best = b.status[s];
                pick = s;
            }
        }
        if (best * 10 < total) pick = kMeasuring;
        // A bucket whose frames are counted only under statuses after Measuring is left unpainted.
        if (b.status[kMeasuring] == 0 && best == 0) continue;
        previous = StatusColor(pick);
        p.fillRect(cell, *previous);
    }
    p.setPen(QPen(QColor(120, 120, 120), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(L.statusStrip);
    // Drops: a dark red tick above the strip.
    p.setPen(QPen(DroppedColor(), 1));
    for (size_t i = 0; i < m_buckets.size(); ++i) {
        if (!m_buckets[i].dropped) continue;
        // The tick sits at the bucket's centre.
        const double x0 = L.X((static_cast<double>(i) + 0.5) * m_bucketSeconds);
        p.drawLine(QPointF(x0, L.statusStrip.top() - 5), QPointF(x0, L.statusStrip.top()));
    }

    // Figures not shown ("---" or blanks): a red mark along the panel's foot.
    p.setPen(Qt::NoPen);
    for (size_t i = 0; i < m_buckets.size(); ++i) {
        const Bucket& b = m_buckets[i];
        const double x0 = L.X(static_cast<double>(i) * m_bucketSeconds);
        const double w = std::max(bucketPx, 1.5);
        // A bucket ending within the settle time gets the settling colour: with 2 s buckets and a
        // 5 s settle time, buckets 0 and 1 do and bucket 2, ending at 6 s, does not.
        const QColor mark = static_cast<double>(i + 1) * m_bucketSeconds <= m_settle
                                ? SettleMissingColor()
                                : MissingColor();
        if (b.hrMissing) p.fillRect(QRectF(x0, L.hrPlot.bottom() - 5, w, 5), mark);
        if (b.spMissing) p.fillRect(QRectF(x0, L.spo2Plot.bottom() - 5, w, 5), mark);
    }

    // Spans are clipped to the axis, at least 2 px wide, half transparent over both figure panels,
    // and labelled only when wider than 40 px.
    const auto spans = [&](const std::vector<Span>& list, QColor color, const QString& label) {
        color.setAlpha(120);
        for (const Span& s : list) {
            const double x0 = L.X(std::max(L.t0, s.from));
            const double x1 = std::max(x0 + 2, L.X(std::min(L.t1, s.to)));
            for (const QRectF& plot : {L.hrPlot, L.spo2Plot}) {
                p.fillRect(QRectF(x0, plot.top(), x1 - x0, plot.height()), color);
            }
            if (x1 - x0 > 40) {
                p.setPen(color.darker(200));
                p.drawText(QRectF(x0 + 2, L.hrPlot.top() + 2, x1 - x0 - 4, 16),
                           Qt::AlignLeft | Qt::AlignTop, label);
            }
        }
    };
    // The settle time is not judged: veiled, not hidden.
    if (m_settle > 0 && m_evaluator != nullptr && m_evaluator->Config().Any()) {
        const double xs0 = L.X(L.t0);
        const double xs1 = L.X(std::min(L.t1, m_settle));
        for (const QRectF& plot : {L.hrPlot, L.spo2Plot}) {
            p.fillRect(QRectF(xs0, plot.top(), xs1 - xs0, plot.height()),
                       QColor(255, 255, 255, 150));
        }
        if (xs1 - xs0 > 40) {
            p.setPen(QColor(110, 110, 110));
            p.drawText(QRectF(xs0 + 3, L.hrPlot.bottom() - 18, xs1 - xs0 - 6, 16),
                       Qt::AlignLeft | Qt::AlignBottom, QStringLiteral("settling"));
        }
    }
    // Hang-ups are painted after silences, so they lie on top where both overlap.
    spans(m_silences, SilenceColor(), QStringLiteral("silence"));
    spans(m_hangups, HangupColor(), QStringLiteral("hang-up"));

    if (m_haveMoment) {
        const double x = L.X(m_worstT);
        p.setPen(QPen(WorstColor(), 1.5, Qt::DashLine));
        // The dashed line runs from the top of the heart-rate panel to the bottom of the status
        // strip.
        p.drawLine(QPointF(x, L.hrPlot.top()), QPointF(x, L.statusStrip.bottom()));
    }

    // Titles and the legend of the strip.
    QFont font = p.font();
    font.setPixelSize(16);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QRectF(left, 4, plotW, 22), Qt::AlignLeft | Qt::AlignVCenter, m_title);
    font.setPixelSize(13);
    p.setFont(font);
    if (m_judged) {
        p.setPen(m_passed ? QColor(0, 130, 0) : QColor(200, 0, 0));
        p.drawText(QRectF(left, 28, plotW, 20), Qt::AlignLeft | Qt::AlignVCenter,
                   p.fontMetrics().elidedText(m_verdict, Qt::ElideRight, static_cast<int>(plotW)));
    }
    font.setBold(false);
    font.setPixelSize(11);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QRectF(4, L.statusStrip.top(), left - 8, L.statusStrip.height()),
               Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("status"));
    double lx = left;
    const double ly = L.statusStrip.bottom() + 7;
    // The statuses are listed from the last index to the first, each entry shifted right by the
    // width of the previous name.
    for (size_t s = session::kStatusNames.size(); s-- > 0;) {
        p.fillRect(QRectF(lx, ly, 12, 12), StatusColor(static_cast<int>(s)));
        p.drawText(QRectF(lx + 16, ly - 3, 100, 18), Qt::AlignLeft | Qt::AlignVCenter,
                   QString::fromLatin1(session::kStatusNames[s]));
        lx += 20 +
              p.fontMetrics().horizontalAdvance(QString::fromLatin1(session::kStatusNames[s])) + 14;
    }
    // Same transparency as the spans, so each box matches its marks in the panels.
    const auto legendBox = [&](QColor color, const QString& text) {
        color.setAlpha(120);
        p.fillRect(QRectF(lx, ly, 12, 12), color);
        p.drawText(QRectF(lx + 16, ly - 3, 160, 18), Qt::AlignLeft | Qt::AlignVCenter, text);
        lx += 20 + p.fontMetrics().horizontalAdvance(text) + 14;
    };
    p.fillRect(QRectF(lx, ly + 7, 12, 5), MissingColor());
    p.drawText(QRectF(lx + 16, ly - 3, 160, 18), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("no figure"));
    lx += 20 + p.fontMetrics().horizontalAdvance(QStringLiteral("no figure")) + 14;
    p.fillRect(QRectF(lx, ly + 7, 12, 5), SettleMissingColor());
    p.drawText(QRectF(lx + 16, ly - 3, 200, 18), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("no figure, settling"));
    lx += 20 + p.fontMetrics().horizontalAdvance(QStringLiteral("no figure, settling")) + 14;
    p.setPen(QPen(DroppedColor(), 1));
    p.drawLine(QPointF(lx + 6, ly), QPointF(lx + 6, ly + 12));
    p.setPen(Qt::black);
    p.drawText(QRectF(lx + 16, ly - 3, 160, 18), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("frames dropped"));
    lx += 20 + p.fontMetrics().horizontalAdvance(QStringLiteral("frames dropped")) + 14;
    legendBox(SilenceColor(), QStringLiteral("silence"));
    legendBox(HangupColor(), QStringLiteral("hang-up"));
    p.setPen(QPen(WorstColor(), 1.5, Qt::DashLine));
    p.drawLine(QPointF(lx, ly + 6), QPointF(lx + 14, ly + 6));
    p.setPen(Qt::black);
    p.drawText(QRectF(lx + 18, ly - 3, 200, 18), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("worst moment"));

    QString waveTitle;
    if (!m_haveMoment) {
        waveTitle = QStringLiteral("plethysmogram: no frame after the settle time");
    } else {
        // When the worst score is not above 0 the moment is the first one taken, and the title
        // calls it the settle time.
        waveTitle = QStringLiteral("plethysmogram around %1 at %2 s: %3")
                        .arg(m_worstScore > 0 ? QStringLiteral("the worst moment")
                                              : QStringLiteral("the settle time"))
                        .arg(m_worstT, 0, 'f', 3)
                        .arg(m_worstWhat);
    }
    font.setPixelSize(12);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRectF(left, L.wavePlot.top() - 22, plotW, 18), Qt::AlignLeft | Qt::AlignVCenter,
               waveTitle);
    // The layout is handed out only when asked for, after the whole picture is drawn.
    if (layout != nullptr) *layout = L;
}

// TotalSize adds the appendix's height below the main picture, and the appendix is drawn in that
// band from size.height() down. Antialiasing starts on for the charts; Render switches it off for
// the strip and marks.
QImage ReportPicture::RenderImage(const QSize& size, Layout* layout) const {
    QImage image(TotalSize(size), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    Render(p, size, layout);
    if (m_appendix) m_appendix(p, QRectF(0, size.height(), size.width(), m_appendixHeight));
    p.end();
    return image;
}

// Pictures are made in memory and written through the session room's
// atomic file: no half picture is ever left, and a failure says why in the
// system's words instead of a library's.
bool ReportPicture::SavePng(const QString& path, const QSize& size, std::string& error) const {
    // The picture is encoded in memory first, so a failed encoding writes no file at all.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!RenderImage(size).save(&buffer, "PNG")) {
        error = "cannot write '" + QFile::encodeName(path).toStdString() +
                "': the picture could not be encoded as PNG";
        return false;
    }
    // The file gets the whole encoded picture or, on failure, nothing, with the reason in error.
    return session::WriteFileAtomically(QFile::encodeName(path).toStdString(),
                                        std::string_view(bytes.constData(), bytes.size()), error);
}

// Draws the same picture as RenderImage into an SVG generator; a view box equal to the size keeps
// SVG units at one per pixel.
bool ReportPicture::SaveSvg(const QString& path, const QSize& size, std::string& error) const {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QSvgGenerator svg;
    svg.setOutputDevice(&buffer);
    svg.setSize(TotalSize(size));
    svg.setViewBox(QRect(QPoint(0, 0), TotalSize(size)));
    svg.setTitle(m_title);
    QPainter p;
    // A painter that cannot begin leaves the file unwritten.
    if (!p.begin(&svg)) {
        error = "cannot write '" + QFile::encodeName(path).toStdString() +
                "': the picture could not be drawn as SVG";
        return false;
    }
    Render(p, size, nullptr);
    if (m_appendix) m_appendix(p, QRectF(0, size.height(), size.width(), m_appendixHeight));
    p.end();
    // Written only after p.end(), once the generator has finished the document in the buffer.
    return session::WriteFileAtomically(QFile::encodeName(path).toStdString(),
                                        std::string_view(bytes.constData(), bytes.size()), error);
}
