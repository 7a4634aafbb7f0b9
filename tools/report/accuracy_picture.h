#pragma once
// The accuracy panels of the session picture: per figure, the readings
// paired each second over the set-point staircase (settle times shaded,
// missing seconds marked), and a Bland–Altman panel (difference against
// the reference, the bias line, bias ± 1.96 SD, and the Arms limit when one
// was expected).
#include <QColor>
#include <QRectF>

#include "session/accuracy.h"
#include "report_picture.h"

namespace accuracy_picture {

inline QColor SetPointColor() {
    return QColor(0, 0, 0);
}
inline QColor SettleColor() {
    return QColor(232, 232, 232);
}
inline QColor BiasColor() {
    return QColor(200, 0, 160);
}
inline QColor AgreementColor() {
    return QColor(120, 120, 120);
}  // bias ± 1.96 SD
inline QColor LimitColor() {
    return QColor(220, 30, 30);
}  // ± the Arms limit

// Where the panels are, in the picture's pixels, for tests that read pixels.
struct Layout {
    std::array<QRectF, session::kAccuracyFigures> staircase;
    std::array<QRectF, session::kAccuracyFigures> blandAltman;
};

// The strip's height for a picture width.
int HeightFor(int width);
void Draw(class QPainter& p, const QRectF& area, const session::AccuracyResult& result,
          Layout* layout = nullptr);

}  // namespace accuracy_picture

// Appends the panels below a session picture that will be drawn `width` wide.
void AddAccuracyPanels(ReportPicture& picture, const session::AccuracyResult& result, int width);
