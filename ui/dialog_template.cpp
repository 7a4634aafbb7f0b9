/*
 * Turns a dialog template's control list into positioned Qt widgets. MeasureBaseUnits derives
 * pixels per base unit from the template font, the Map functions scale dialog-unit coordinates
 * with that pair, and CreateTemplateControls walks the template in order, building each widget
 * through CreateControl. It then sets the font on each widget, tags it with its id and 1-based
 * index, and chains the tab stops. FindDialogItem looks widgets up later by the "controlId"
 * property set here.
 */
#include "dialog_template.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include "app_icon.h"
#include "still_group_box.h"

// The letter string's advance divided by 26 is twice the average width, so adding one before
// halving rounds the average to the nearest pixel. For example, a 364-pixel advance gives 364 / 26
// = 14, then (14 + 1) / 2 = 7.
DialogBaseUnits MeasureBaseUnits(const QFont& font) {
    const QFontMetrics fm(font);
    const int letters = fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(letters / 26 + 1) / 2, fm.height()};
}

// The multiplication comes before the integer division so that fractions of a unit are not lost
// early. With cx = 6, x = 10 gives 60 / 4 = 15 pixels.
int MapDialogX(int x, DialogBaseUnits units) {
    return x * units.cx / 4;
}
int MapDialogY(int y, DialogBaseUnits units) {
    return y * units.cy / 8;
}

// The width and height come from the mapped edges, not from mapping the size alone. With units {6,
// 16}, a rectangle at x = 1 with width 1 maps to left 1 and right 3, so its width is 2, while a
// width of 1 mapped alone would give 1.
QRect MapDialogRect(const QRect& du, DialogBaseUnits units) {
    const int left = MapDialogX(du.x(), units);
    const int top = MapDialogY(du.y(), units);
    const int right = MapDialogX(du.x() + du.width(), units);
    const int bottom = MapDialogY(du.y() + du.height(), units);
    return QRect(left, top, right - left, bottom - top);
}

namespace {

Qt::Alignment TextAlignment(uint32_t style) {
    Qt::Alignment a = (style & kStyleCentre) ? Qt::AlignHCenter : Qt::AlignLeft;
    a |= (style & kStyleVCentre) ? Qt::AlignVCenter : Qt::AlignTop;
    return a;
}

// Builds one widget as a child of parent, so the parent's lifetime governs it, and places it at
// rect, which is already in pixels.
QWidget* CreateControl(QWidget* parent, const TemplateControl& c, const QRect& rect) {
    const QString text = QString::fromUtf8(c.text);
    switch (c.kind) {
        case ControlKind::GroupBox: {
            auto* box = new CStillGroupBox(text, parent);
            box->setAlignment((c.style & kStyleCentre) ? Qt::AlignHCenter : Qt::AlignLeft);
            // A group box only frames: the controls drawn over it take the mouse.
            box->setAttribute(Qt::WA_TransparentForMouseEvents);
            box->setGeometry(rect);
            return box;
        }
        case ControlKind::PushButton: {
            auto* button = new QPushButton(text, parent);
            // Enter is the dialog's business (see CMonitorDlg::keyPressEvent);
            // only the template's default button is one.
            button->setAutoDefault((c.style & kStyleDefault) != 0);
            button->setDefault((c.style & kStyleDefault) != 0);
            button->setGeometry(rect);
            return button;
        }
        case ControlKind::ComboBox: {
            auto* combo = new QComboBox(parent);
            combo->setEditable((c.style & kStyleDropDown) != 0);
            combo->setInsertPolicy(QComboBox::NoInsert);
            combo->setCompleter(nullptr);  // the template's combo completes nothing
            combo->setDuplicatesEnabled(true);
            // The template's height includes the dropped-down list; the closed
            // combo is as high as its font needs.
            const int closed = combo->sizeHint().height();
            combo->setGeometry(rect.x(), rect.y(), rect.width(), closed);
            // The full template height is kept here, so that whoever sizes the drop-down list can
            // work out the list's share.
            combo->setProperty("dropDownHeight", rect.height());
            if (c.style & kStyleVScroll)
                combo->view()->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
            return combo;
        }
        case ControlKind::StaticText: {
            auto* label = new QLabel(text, parent);
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(TextAlignment(c.style));
            if (c.style & kStyleSunkenEdge) {
                label->setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
            }
            label->setGeometry(rect);
            return label;
        }
        case ControlKind::ProgressBar: {
            auto* bar = new QProgressBar(parent);
            bar->setOrientation(Qt::Horizontal);
            bar->setTextVisible(false);
            bar->setRange(0, 100);
            bar->setValue(0);
            bar->setGeometry(rect);
            return bar;
        }
        case ControlKind::CheckBox: {
            auto* box = new QCheckBox(text, parent);
            box->setGeometry(rect);
            return box;
        }
        case ControlKind::StaticIcon: {
            auto* label = new QLabel(parent);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            // Shown at its own size, not stretched to the rectangle.
            label->setPixmap(AppIcon().pixmap(32, 32));
            // The label is at least 32 by 32 pixels, so a smaller template rectangle never clips
            // the icon.
            label->setGeometry(rect.x(), rect.y(), std::max(rect.width(), 32),
                               std::max(rect.height(), 32));
            return label;
        }
    }
    return nullptr;
}

}  // namespace

std::vector<QWidget*> CreateTemplateControls(QWidget* parent, const DialogTemplate& tmpl,
                                             DialogBaseUnits units, const QFont& font) {
    std::vector<QWidget*> controls;
    controls.reserve(tmpl.controls.size());
    int index = 0;
    QWidget* previousTabStop = nullptr;
    for (const TemplateControl& c : tmpl.controls) {
        const QRect rect = MapDialogRect(QRect(c.x, c.y, c.cx, c.cy), units);
        QWidget* w = CreateControl(parent, c, rect);
        w->setFont(font);
        if (c.kind == ControlKind::ComboBox) {
            // Re-measure after the font: the closed height follows the font.
            w->setGeometry(rect.x(), rect.y(), rect.width(), w->sizeHint().height());
        }
        w->setObjectName(QString::fromLatin1(c.name));
        w->setProperty("controlId", c.id);
        // The pre-increment makes the first control's index 1, which matches the 1-based places
        // used to look controls up.
        w->setProperty("templateIndex", ++index);
        // Only controls marked as tab stops join the tab chain, each linked after the previous one
        // in template order. Every other control gets NoFocus, so the keyboard skips it.
        if (c.style & kStyleTabStop) {
            w->setFocusPolicy(Qt::StrongFocus);
            if (previousTabStop) QWidget::setTabOrder(previousTabStop, w);
            previousTabStop = w;
        } else {
            w->setFocusPolicy(Qt::NoFocus);
        }
        controls.push_back(w);
    }
    return controls;
}

// A linear scan in template order. With duplicate ids, the first control carrying the id is
// returned.
QWidget* FindDialogItem(const std::vector<QWidget*>& controls, int id) {
    for (QWidget* w : controls) {
        if (w->property("controlId").toInt() == id) return w;
    }
    return nullptr;
}
