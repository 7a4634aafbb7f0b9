#include "font_match.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QString>
#include <cmath>
#include <cstdlib>
#include <span>

namespace {

struct StandIn {
    const char* family;
    QFont::Weight weight;
    int stretch;  // percent of the family's normal width
};

// Arial Narrow is Arial at about 82 % of its width; Arial Black is Arial's
// heaviest cut, for which Liberation's bold is the nearest installed weight.
// Gulim is a Korean gothic (sans-serif) face.
constexpr StandIn kNarrow[] = {
    {"Arial Narrow", QFont::Normal, 100},
    {"Liberation Sans Narrow", QFont::Normal, 100},
    {"Liberation Sans", QFont::Normal, 82},
    {"DejaVu Sans", QFont::Normal, 75},
};
constexpr StandIn kBlack[] = {
    {"Arial Black", QFont::Black, 100},
    {"Liberation Sans", QFont::Bold, 100},
    {"DejaVu Sans", QFont::Bold, 100},
};
constexpr StandIn kArial[] = {
    {"Arial", QFont::Normal, 100},
    {"Liberation Sans", QFont::Normal, 100},
    {"DejaVu Sans", QFont::Normal, 100},
};
constexpr StandIn kGulim[] = {
    {"굴림", QFont::Normal, 100},
    {"Gulim", QFont::Normal, 100},
    {"NanumGothic", QFont::Normal, 100},
    {"NanumBarunGothic", QFont::Normal, 100},
};

std::span<const StandIn> StandInsFor(const QString& face) {
    if (face == QLatin1String("Arial Narrow")) return kNarrow;
    if (face == QLatin1String("Arial Black")) return kBlack;
    if (face == QLatin1String("Arial")) return kArial;
    if (face == QString::fromUtf8("굴림")) return kGulim;
    return {};
}

QFont ResolveFace(const char* face) {
    const QString name = QString::fromUtf8(face);
    for (const StandIn& s : StandInsFor(name)) {
        QFont font(QString::fromUtf8(s.family));
        font.setWeight(s.weight);
        if (s.stretch != 100) font.setStretch(s.stretch);
        if (QFontInfo(font).family().compare(font.family(), Qt::CaseInsensitive) == 0) return font;
    }
    return QFont(name);  // no stand-in exists: whatever fontconfig gives
}

}  // namespace

QFont TemplateFont(const char* face, int pointSize) {
    QFont font = ResolveFace(face);
    font.setPixelSize((pointSize * 96 + 36) / 72);
    return font;
}

QFont MatchFont(const char* face, int cellHeight, int averageWidth) {
    QFont font = ResolveFace(face);
    font.setStretch(100);

    // Cell heights are whole pixels; the first size that comes closest wins.
    int bestSize = 1;
    int bestDiff = cellHeight + 1;
    for (int px = 1; px <= cellHeight * 2; ++px) {
        font.setPixelSize(px);
        const int diff = std::abs(QFontMetrics(font).height() - cellHeight);
        if (diff < bestDiff) {
            bestDiff = diff;
            bestSize = px;
        }
    }
    font.setPixelSize(bestSize);

    const double natural = QFontMetricsF(font).averageCharWidth();
    if (natural > 0 && averageWidth > 0) {
        int stretch = static_cast<int>(std::lround(100.0 * averageWidth / natural));
        if (stretch < 1) stretch = 1;
        if (stretch > 4000) stretch = 4000;
        font.setStretch(stretch);
    }
    return font;
}
