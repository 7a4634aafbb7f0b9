#pragma once
// Dialog templates as data, and the one routine that turns a template into
// Qt widgets. Coordinates are dialog units: a horizontal unit is a quarter of
// the base width, a vertical unit an eighth of the base height.
#include <QFont>
#include <QRect>
#include <QString>
#include <cstdint>
#include <span>
#include <vector>

class QWidget;

enum class ControlKind : uint8_t {
    GroupBox,
    PushButton,
    ComboBox,
    StaticText,
    ProgressBar,
    CheckBox,
    StaticIcon
};

// Control styles, in words the templates use.
enum ControlStyle : uint32_t {
    kStyleNone = 0,
    kStyleTabStop = 1u << 0,
    kStyleCentre = 1u << 1,      // text centred horizontally (group box: its title)
    kStyleVCentre = 1u << 2,     // text centred vertically
    kStyleSunkenEdge = 1u << 3,  // client edge and modal-frame border
    kStyleStaticEdge = 1u << 4,
    kStyleDropDown = 1u << 5,  // combo: drop-down list with an editable text
    kStyleVScroll = 1u << 6,
    kStyleDefault = 1u << 7,   // the default push button
    kStyleNoPrefix = 1u << 8,  // '&' is shown, not a mnemonic
    kStyleGroup = 1u << 9,
    kStyleRealSize = 1u << 10,  // icon shown at its own size
};

struct TemplateControl {
    int id;
    const char* name;  // the id's symbol, also the widget's objectName
    ControlKind kind;
    const char* text;  // UTF-8; "" for none
    int x, y, cx, cy;  // dialog units
    uint32_t style;
};

struct DialogTemplate {
    int id;
    const char* caption;  // UTF-8
    int cx, cy;           // dialog units
    const char* fontFace;
    int fontPointSize;
    std::span<const TemplateControl> controls;
};

// The pixel size of one base unit pair: average character width and cell
// height of the template font.
struct DialogBaseUnits {
    int cx = 0;
    int cy = 0;
    bool operator==(const DialogBaseUnits&) const = default;
};

// Base units measured the way the dialog manager does it: the average width
// of the 52 Latin letters, rounded, and the cell height.
DialogBaseUnits MeasureBaseUnits(const QFont& font);

// Dialog units to pixels. Corners are converted one by one, so that controls
// which touch in dialog units still touch in pixels.
QRect MapDialogRect(const QRect& dialogUnits, DialogBaseUnits units);
int MapDialogX(int x, DialogBaseUnits units);
int MapDialogY(int y, DialogBaseUnits units);

// Creates the template's controls as children of parent, in template order
// (which is the tab and drawing order), each at its converted rectangle, with
// its kind, text and style. Every widget carries its id in the property
// "controlId" and the template index (1-based) in "templateIndex".
std::vector<QWidget*> CreateTemplateControls(QWidget* parent, const DialogTemplate& tmpl,
                                             DialogBaseUnits units, const QFont& font);

// The widget of a control id, or nullptr (ids of -1 are not unique).
QWidget* FindDialogItem(const std::vector<QWidget*>& controls, int id);
