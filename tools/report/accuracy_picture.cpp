/*
 * Draws the accuracy appendix of a report: for each figure, SpO2 then heart rate, a staircase of
 * readings over the set points in session time and a Bland–Altman plot of reading minus reference
 * against the reference. Draw splits the area into two rows, each with a wide staircase on the
 * left and a narrower Bland–Altman on the right, and writes their titles and summary figures.
 * Staircase and BlandAltman each pick their own value ranges through RoundAxis and NiceStep, draw
 * the grid with Frame, and map values to pixels with Axis. AddAccuracyPanels gives the report
 * picture a drawing callable that holds its own copy of the result.
 */
#include "accuracy_picture.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <memory>

namespace accuracy_picture {

namespace {

using session::AccuracyFigure;
using session::AccuracyPair;
using session::AccuracyResult;
using session::AccuracyStats;

// Splits the span into the given number of ticks and returns the first of 1, 2 or 5 times that
// power of ten that covers the raw step, else 10 times it. Example: span 23 with 5 ticks gives raw
// 4.6 and step 5; span 37 with 6 ticks gives raw 6.17 and step 10. A tick count below 1 counts as
// 1.
double NiceStep(double span, int ticks) {
    const double raw = span / std::max(1, ticks);
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0}) {
        if (m * power >= raw) return m * power;
    }
    return 10 * power;
}

// Linear map from [low, high] onto [from, to]; passing the bottom edge as from and the top as to
// puts larger values higher on screen. Along divides by high minus low, so callers keep the two
// apart.
struct Axis {
    double low = 0, high = 1;
    double Along(double v, double from, double to) const {
        return from + (v - low) / (high - low) * (to - from);
    }
};

// Widens a range to round steps with some room around the data.
Axis RoundAxis(double low, double high, int ticks) {
    // An empty or reversed range is first widened by one on each side. Example: low = high = 95
    // with 6 ticks becomes 94..96, step 0.5, axis 94..96.
    if (!(high > low)) {
        low -= 1;
        high += 1;
    }
    const double step = NiceStep(high - low, ticks);
    return {std::floor(low / step) * step, std::ceil(high / step) * step};
}

QColor FigureColor(AccuracyFigure f) {
    // The window's colours: SpO2 blue, heart rate green.
    return f == AccuracyFigure::SpO2 ? QColor(0, 0, 255) : QColor(0, 128, 0);
}

// Fixed decimals. A negative value that rounds to all zeros loses its minus sign (-0.001 at 2
// decimals prints "0.00"). With sign set, "+" is added only when some digit is non-zero, so zero
// stays unsigned.
QString Number(double v, int decimals, bool sign = false) {
    QString s = QString::number(v, 'f', decimals);
    if (s.startsWith(QLatin1Char('-')) && s.count(QRegularExpression(QStringLiteral("[1-9]"))) == 0)
        s.remove(0, 1);
    if (sign && !s.startsWith(QLatin1Char('-')) &&
        s.contains(QRegularExpression(QStringLiteral("[1-9]"))))
        s.prepend(QLatin1Char('+'));
    return s;
}

// Grid lines and labels fall on multiples of the NiceStep step. xScale keeps x in seconds while
// the step is chosen in display units: 7200 s shown in minutes is 120 min over 8 ticks, raw 15, so
// a 20 min step, which is 1200 s; labels are divided back by xScale.
void Frame(QPainter& p, const QRectF& plot, const Axis& x, const Axis& y, int xTicks, int yTicks,
           const QString& xTitle, const QString& yTitle, double xScale = 1) {
    p.setPen(QPen(QColor(225, 225, 225), 1));
    QFont font = p.font();
    font.setPixelSize(11);
    font.setBold(false);
    p.setFont(font);
    const double ys = NiceStep(y.high - y.low, yTicks);
    // The small tolerance keeps the last tick at the axis end when repeated additions land just
    // past it.
    for (double v = std::ceil(y.low / ys) * ys; v <= y.high + 1e-9; v += ys) {
        const double py = y.Along(v, plot.bottom(), plot.top());
        p.setPen(QPen(QColor(225, 225, 225), 1));
        p.drawLine(QPointF(plot.left(), py), QPointF(plot.right(), py));
        p.setPen(Qt::black);
        p.drawText(QRectF(plot.left() - 46, py - 8, 42, 16), Qt::AlignRight | Qt::AlignVCenter,
                   QString::number(v, 'g', 6));
    }
    const double xs = NiceStep((x.high - x.low) / xScale, xTicks) * xScale;
    for (double v = std::ceil(x.low / xs) * xs; v <= x.high + 1e-9; v += xs) {
        const double px = x.Along(v, plot.left(), plot.right());
        p.setPen(QPen(QColor(225, 225, 225), 1));
        p.drawLine(QPointF(px, plot.top()), QPointF(px, plot.bottom()));
        p.setPen(Qt::black);
        p.drawText(QRectF(px - 30, plot.bottom() + 2, 60, 16), Qt::AlignCenter,
                   QString::number(v / xScale, 'g', 6));
    }
    p.setPen(QPen(QColor(120, 120, 120), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(plot);
    p.setPen(Qt::black);
    p.drawText(QRectF(plot.left(), plot.bottom() + 17, plot.width(), 16), Qt::AlignCenter, xTitle);
    // The y title is turned to read bottom to top, left of the tick labels; restore undoes the
    // translation and rotation for the rest of the drawing.
    p.save();
    p.translate(plot.left() - 52, plot.center().y());
    p.rotate(-90);
    p.drawText(QRectF(-plot.height() / 2, -16, plot.height(), 16), Qt::AlignCenter, yTitle);
    p.restore();
}

void Title(QPainter& p, const QRectF& r, const QString& text, bool bold = true) {
    QFont font = p.font();
    font.setPixelSize(12);
    font.setBold(bold);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, text);
}

// The y range covers every set point and every reading that is present, with 2 units of room each
// side. The x range runs from the first plateau's start to the last plateau's end and is at least
// 1 s wide.
void Staircase(QPainter& p, const QRectF& plot, const AccuracyResult& r, AccuracyFigure f) {
    const size_t fi = static_cast<size_t>(f);
    const auto setOf = [&](size_t i) {
        return f == AccuracyFigure::SpO2 ? r.plateaus[i].spo2 : r.plateaus[i].hr;
    };
    double low = 1e9, high = -1e9;
    for (size_t i = 0; i < r.plateaus.size(); ++i) {
        low = std::min(low, setOf(i));
        high = std::max(high, setOf(i));
    }
    for (const AccuracyPair& a : r.pairs[fi]) {
        if (std::isnan(a.reading)) continue;
        low = std::min<double>(low, a.reading);
        high = std::max<double>(high, a.reading);
    }
    const Axis y = RoundAxis(low - 2, high + 2, 6);
    const double t0 = r.perPlateau.empty() ? 0 : r.perPlateau.front().from;
    const double t1 = r.perPlateau.empty() ? 1 : r.perPlateau.back().to;
    const Axis x{t0, std::max(t1, t0 + 1)};
    const double span = x.high - x.low;
    // Example: a 1200 s span is over 300 s but under 3 h, so ticks are in minutes.
    const double unit = span > 3 * 3600 ? 3600 : span > 300 ? 60 : 1;
    const QString unitName = unit == 3600 ? QStringLiteral("h")
                             : unit == 60 ? QStringLiteral("min")
                                          : QStringLiteral("s");

    // The settle time of each plateau: shown, not judged.
    for (const session::PlateauResult& pl : r.perPlateau) {
        // The grey settle band starts with the plateau and is cut at the plateau's end, so a
        // plateau shorter than the settle time is shaded only as far as it lasts.
        const double a = x.Along(pl.from, plot.left(), plot.right());
        const double b =
            x.Along(std::min(pl.to, pl.from + r.settleSeconds), plot.left(), plot.right());
        p.fillRect(QRectF(a, plot.top(), b - a, plot.height()), SettleColor());
    }
    Frame(p, plot, x, y, 8, 5,
          QStringLiteral("session time (%1); grey: settle time, not paired").arg(unitName),
          f == AccuracyFigure::SpO2 ? QStringLiteral("SpO2 %") : QStringLiteral("bpm"), unit);
    // Clipping keeps steps and dots inside the plot; it is restored before the plateau names are
    // written.
    p.save();
    p.setClipRect(plot);
    // The set points as steps.
    QPainterPath steps;
    for (const session::PlateauResult& pl : r.perPlateau) {
        const double py = y.Along(setOf(pl.index), plot.bottom(), plot.top());
        const QPointF a(x.Along(pl.from, plot.left(), plot.right()), py);
        // Plateau 0 starts the path. Each later plateau joins its start to the previous step's end
        // with a vertical riser, then draws its own flat step.
        if (pl.index == 0) {
            steps.moveTo(a);
        } else {
            steps.lineTo(a);
        }
        steps.lineTo(QPointF(x.Along(pl.to, plot.left(), plot.right()), py));
    }
    p.setPen(QPen(SetPointColor(), 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(steps);
    // The readings paired, one dot a second; missing seconds under the plot.
    QColor dot = FigureColor(f);
    dot.setAlpha(170);
    p.setPen(Qt::NoPen);
    p.setBrush(dot);
    // Dots scale with pixels per second and are clamped to 1.2..2.6 px. Example: 900 px over 600 s
    // gives 1.5 × 0.45 = 0.675, clamped up to 1.2.
    const double radius = std::clamp(plot.width() / std::max<double>(1, span) * 0.45, 1.2, 2.6);
    for (const AccuracyPair& a : r.pairs[fi]) {
        const double px = x.Along(a.t, plot.left(), plot.right());
        // A NaN reading is a missing second: it is drawn as a tick on the bottom edge instead of a
        // dot.
        if (std::isnan(a.reading)) {
            p.fillRect(QRectF(px - 1, plot.bottom() - 7, 2.5, 7), LimitColor());
            continue;
        }
        p.drawEllipse(QPointF(px, y.Along(a.reading, plot.bottom(), plot.top())), radius, radius);
    }
    p.restore();
    // Plateau names over their steps.
    QFont font = p.font();
    font.setPixelSize(10);
    p.setFont(font);
    p.setPen(QColor(60, 60, 60));
    for (const session::PlateauResult& pl : r.perPlateau) {
        const double a = x.Along(pl.from, plot.left(), plot.right());
        const double b = x.Along(pl.to, plot.left(), plot.right());
        // A plateau without a label is named by its set point. Its missing count is appended, and
        // the text is elided to the step's width less 4 px of padding.
        const QString name = r.plateaus[pl.index].label.empty()
                                 ? QString::number(setOf(pl.index), 'g', 6)
                                 : QString::fromStdString(r.plateaus[pl.index].label);
        const AccuracyStats& s = pl.figures[fi];
        const QString missing =
            s.missing != 0 ? QStringLiteral(", %1 missing").arg(s.missing) : QString();
        p.drawText(QRectF(a + 2, plot.top() + 1, b - a - 4, 14),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   p.fontMetrics().elidedText(name + missing, Qt::ElideRight,
                                              static_cast<int>(b - a - 4)));
    }
}

// The y range always includes zero because yLow and yHigh start there. It is widened by every
// difference, by bias ± 1.96 SD when there are pairs, and by ± the Arms limit when one is given,
// plus 1 unit of room.
void BlandAltman(QPainter& p, const QRectF& plot, const AccuracyResult& r, AccuracyFigure f) {
    const size_t fi = static_cast<size_t>(f);
    const AccuracyStats& all = r.overall[fi];
    const std::optional<double> limit = r.maxArms[fi];
    double xLow = 1e9, xHigh = -1e9, yLow = 0, yHigh = 0;
    for (const session::Plateau& pl : r.plateaus) {
        const double v = f == AccuracyFigure::SpO2 ? pl.spo2 : pl.hr;
        xLow = std::min(xLow, v);
        xHigh = std::max(xHigh, v);
    }
    for (const AccuracyPair& a : r.pairs[fi]) {
        if (std::isnan(a.reading)) continue;
        const double d = static_cast<double>(a.reading) - a.reference;
        yLow = std::min(yLow, d);
        yHigh = std::max(yHigh, d);
    }
    const double agree = 1.96 * all.sd;
    if (all.pairs != 0) {
        yLow = std::min(yLow, all.bias - agree);
        yHigh = std::max(yHigh, all.bias + agree);
    }
    if (limit) {
        yLow = std::min(yLow, -*limit);
        yHigh = std::max(yHigh, *limit);
    }
    // The x padding is 6 % of the set-point span, taken as at least 10. Example: set points
    // 70..100 give span 30 and padding 1.8; 68.2..101.8 rounds with 5 ticks (raw 6.72, step 10) to
    // 60..110.
    const Axis x = RoundAxis(xLow - 0.06 * std::max(xHigh - xLow, 10.0),
                             xHigh + 0.06 * std::max(xHigh - xLow, 10.0), 5);
    const Axis y = RoundAxis(yLow - 1, yHigh + 1, 6);
    Frame(p, plot, x, y, 5, 6,
          f == AccuracyFigure::SpO2
              ? QStringLiteral("reference SpO2 % (dots spread sideways around their set point)")
              : QStringLiteral("reference heart rate, bpm (dots spread around their set point)"),
          QStringLiteral("reading \u2212 reference"));
    p.save();
    p.setClipRect(plot);
    // Draws a full-width horizontal line with its label right-aligned just above it. The 10 px
    // font it sets stays for later text.
    const auto line = [&](double v, const QPen& pen, const QString& label) {
        const double py = y.Along(v, plot.bottom(), plot.top());
        p.setPen(pen);
        p.drawLine(QPointF(plot.left(), py), QPointF(plot.right(), py));
        QFont font = p.font();
        font.setPixelSize(10);
        p.setFont(font);
        p.drawText(QRectF(plot.right() - 150, py - 14, 146, 13), Qt::AlignRight | Qt::AlignBottom,
                   label);
    };
    p.setPen(QPen(QColor(150, 150, 150), 1));
    const double zero = y.Along(0, plot.bottom(), plot.top());
    p.drawLine(QPointF(plot.left(), zero), QPointF(plot.right(), zero));
    // Integer readings against integer set points stack on a few spots: a
    // small fixed spread across each set point shows how many there are.
    QColor dot = FigureColor(f);
    dot.setAlpha(70);
    p.setPen(Qt::NoPen);
    p.setBrush(dot);
    const double spread = 0.012 * plot.width();
    // The sideways jitter comes from a hash of each pair's time in milliseconds, not from a random
    // source, so the same result always draws the same dots. hash % 1001 scaled to -0.5..0.5 and
    // multiplied by twice the spread gives ±1.2 % of the plot width.
    uint32_t hash = 2166136261u;
    for (const AccuracyPair& a : r.pairs[fi]) {
        if (std::isnan(a.reading)) continue;
        hash = (hash ^ static_cast<uint32_t>(a.t * 1000)) * 16777619u;
        const double jitter = (static_cast<double>(hash % 1001) / 1000.0 - 0.5) * 2 * spread;
        const double d = static_cast<double>(a.reading) - a.reference;
        p.drawEllipse(QPointF(x.Along(a.reference, plot.left(), plot.right()) + jitter,
                              y.Along(d, plot.bottom(), plot.top())),
                      2.4, 2.4);
    }
    if (limit) {
        QPen pen(LimitColor(), 1.5, Qt::DotLine);
        line(*limit, pen, QStringLiteral("+%1 (Arms limit)").arg(*limit));
        line(-*limit, pen, QStringLiteral("\u2212%1").arg(*limit));
    }
    // The agreement lines need more than one pair and a positive SD; with a single pair there is
    // no spread to show.
    if (all.pairs > 1 && all.sd > 0) {
        QPen pen(AgreementColor(), 1.5, Qt::DashLine);
        line(all.bias + agree, pen,
             QStringLiteral("+1.96 SD %1").arg(Number(all.bias + agree, 2, true)));
        line(all.bias - agree, pen,
             QStringLiteral("\u22121.96 SD %1").arg(Number(all.bias - agree, 2, true)));
    }
    // The bias line is drawn last so that it lies over the other lines.
    if (all.pairs != 0)
        line(all.bias, QPen(BiasColor(), 2),
             QStringLiteral("bias %1").arg(Number(all.bias, 2, true)));
    p.restore();
}

}  // namespace

// Height is three fifths of the width, clamped to 480..2400. Example: 1000 gives 600; 600 gives
// 360, raised to 480.
int HeightFor(int width) {
    return std::clamp(width * 3 / 5, 480, 2400);
}

// The Layout is filled locally and copied to the caller only when a pointer is given. Row fi holds
// figure fi, so the row order follows the AccuracyFigure numbering.
void Draw(QPainter& p, const QRectF& area, const AccuracyResult& r, Layout* layout) {
    p.save();
    p.fillRect(area, Qt::white);
    p.setPen(QPen(QColor(180, 180, 180), 1));
    p.drawLine(area.topLeft() + QPointF(10, 4), area.topRight() + QPointF(-10, 4));
    const double left = area.left() + 70;
    const double right = area.right() - 20;
    const double gap = 90;
    const double stairW = (right - left - gap) * 0.58;
    const double baW = right - left - gap - stairW;
    const double top = area.top() + 52;
    // Example: an area 1000 × 600 at the origin gives left 70, right 980, stairW (910 − 90) × 0.58
    // = 475.6, baW 344.4, top 52 and rowH (590 − 52) / 2 = 269.
    const double rowH = (area.bottom() - 10 - top) / 2;
    Title(p, QRectF(area.left() + 12, area.top() + 8, area.width() - 24, 22),
          QStringLiteral("Accuracy against %1: %2 plateaus from %3 s, settle %4 s")
              .arg(QString::fromStdString(r.sequenceName.empty() ? std::string("the reference")
                                                                 : r.sequenceName))
              .arg(r.plateaus.size())
              .arg(r.start, 0, 'f', 3)
              .arg(r.settleSeconds));
    Layout L;
    for (size_t fi = 0; fi < session::kAccuracyFigures; ++fi) {
        const auto f = static_cast<AccuracyFigure>(fi);
        const AccuracyStats& s = r.overall[fi];
        const double y0 = top + rowH * static_cast<double>(fi);
        // Under each plot: its tick labels and its axis title, clear of the
        // next row's titles.
        const QRectF stair(left, y0 + 22, stairW, rowH - 22 - 58);
        const QRectF ba(left + stairW + gap, y0 + 22, baW, rowH - 22 - 58);
        L.staircase[fi] = stair;
        L.blandAltman[fi] = ba;
        const QString unit =
            f == AccuracyFigure::SpO2 ? QStringLiteral(" %") : QStringLiteral(" bpm");
        const QString name =
            f == AccuracyFigure::SpO2 ? QStringLiteral("SpO2") : QStringLiteral("Heart rate");
        Title(p, QRectF(left, y0 - 14, stairW, 20),
              QStringLiteral("%1 readings over the set points").arg(name));
        Title(p, QRectF(left, y0 + 2, stairW, 20),
              QStringLiteral("set points: black steps; the reading paired each second: dots; "
                             "seconds missing: red ticks"),
              false);
        // %5 appears twice, so the unit follows both the bias and the Arms. SD shows "-" when
        // there is only one pair.
        QString figures = s.pairs == 0
                              ? QStringLiteral("no pairs")
                              : QStringLiteral("bias %1%5, SD %2, Arms %3%5, %4 pairs")
                                    .arg(Number(s.bias, 2, true))
                                    .arg(s.pairs > 1 ? Number(s.sd, 2) : QStringLiteral("-"))
                                    .arg(Number(s.arms, 2))
                                    .arg(s.pairs)
                                    .arg(unit);
        if (s.missing != 0) figures += QStringLiteral(", %1 missing").arg(s.missing);
        Title(p, QRectF(ba.left(), y0 - 14, ba.width() + 20, 20),
              QStringLiteral("%1 Bland\u2013Altman").arg(name));
        Title(p, QRectF(ba.left(), y0 + 2, ba.width() + 20, 20), figures, false);
        Staircase(p, stair, r, f);
        BlandAltman(p, ba, r, f);
    }
    if (layout != nullptr) *layout = L;
    p.restore();
}

}  // namespace accuracy_picture

// The panel height is fixed from the width given here, while the callable draws into whatever area
// it is handed. Capturing a shared pointer lets the callable be copied without copying the result
// again.
void AddAccuracyPanels(ReportPicture& picture, const session::AccuracyResult& result, int width) {
    // The picture outlives nothing it is given: it keeps its own copy.
    auto kept = std::make_shared<session::AccuracyResult>(result);
    picture.SetAppendix(
        [kept](QPainter& p, const QRectF& area) { accuracy_picture::Draw(p, area, *kept); },
        accuracy_picture::HeightFor(width));
}
