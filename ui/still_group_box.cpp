#include "still_group_box.h"

#include <QPaintEvent>
#include <QPainter>
#include <QStyleOptionGroupBox>

void CStillGroupBox::paintEvent(QPaintEvent* e) {
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    const qreal ratio = devicePixelRatioF();
    const Key key{size(),
                  ratio,
                  option.text,
                  option.textAlignment,
                  static_cast<int>(option.features),
                  option.lineWidth,
                  option.subControls,
                  option.activeSubControls,
                  option.state,
                  palette().cacheKey(),
                  font(),
                  style()};
    if (m_image.isNull() || !(key == m_key)) {
        m_image = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
        m_image.setDevicePixelRatio(ratio);
        m_image.fill(Qt::transparent);
        QPainter painter(&m_image);
        // What QPainter takes from a widget it begins on.
        painter.setFont(font());
        painter.setPen(palette().color(foregroundRole()));
        painter.setBrush(palette().brush(backgroundRole()));
        painter.setLayoutDirection(layoutDirection());
        style()->drawComplexControl(QStyle::CC_GroupBox, &option, &painter, this);
        m_key = key;
        ++m_nRenders;
    }
    QPainter painter(this);
    for (const QRect& r : e->region()) painter.drawImage(r, m_image, QRectF(r.topLeft() * ratio, r.size() * ratio));
}
