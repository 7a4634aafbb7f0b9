/*
 * Builds the two dialog templates from constant control tables. Each table row gives a control's
 * numeric id, that id's name as text, its kind, its caption, four numbers and its style flags.
 * Each DialogTemplate ties a table to a template id, a caption, two numbers, a font and a point
 * size. The tables have internal linkage and are reached only through kMonitorTemplate and
 * kAboutTemplate.
 */
#include "templates.h"

#include "resource.h"

namespace {

// Style shorthands: a group box's title is centred, a button only takes a tab stop, and a reading
// is centred both ways and opens a new group.
constexpr uint32_t kGroupTitle = kStyleCentre;
constexpr uint32_t kButton = kStyleTabStop;
constexpr uint32_t kReading = kStyleCentre | kStyleVCentre | kStyleGroup;

// Several rows share IDC_STATIC, so an id does not pick out one control here. The group boxes with
// an empty caption and kStyleNone draw a frame with no title. Only the heart rate and SpO2
// readings add a sunken edge to kReading.
constexpr TemplateControl kMonitorControls[] = {
    {IDC_STATIC, "IDC_STATIC", ControlKind::GroupBox, "SpO2", 105, 287, 83, 50, kGroupTitle},
    {IDC_STATIC, "IDC_STATIC", ControlKind::GroupBox, "HEART RATE", 7, 286, 84, 51, kGroupTitle},
    {IDC_BUTTON_CLOSE, "IDC_BUTTON_CLOSE", ControlKind::PushButton, "CLOSE", 389, 317, 56, 14,
     kButton},
    {IDC_BUTTON_OPEN, "IDC_BUTTON_OPEN", ControlKind::PushButton, "OPEN", 389, 298, 56, 15,
     kButton},
    {IDCANCEL, "IDCANCEL", ControlKind::PushButton, "EXIT", 454, 313, 51, 18, kButton},
    {IDC_COMBO_PORT, "IDC_COMBO_PORT", ControlKind::ComboBox, "", 325, 287, 50, 57,
     kStyleDropDown | kStyleVScroll | kStyleTabStop},
    {IDC_STATIC_HEARTRATE, "IDC_STATIC_HEARTRATE", ControlKind::StaticText, "Static", 7, 295, 83,
     41, kReading | kStyleSunkenEdge},
    {IDC_STATIC_SPO2, "IDC_STATIC_SPO2", ControlKind::StaticText, "Static", 103, 296, 85, 40,
     kReading | kStyleSunkenEdge},
    {IDC_STATIC, "IDC_STATIC", ControlKind::GroupBox, "STATUS", 193, 287, 122, 50, kGroupTitle},
    {IDC_STATIC_STATUS, "IDC_STATIC_STATUS", ControlKind::StaticText, "Static", 199, 302, 111, 24,
     kReading},
    {IDC_STATIC, "IDC_STATIC", ControlKind::GroupBox, "BAR", 453, 214, 52, 94, kGroupTitle},
    {IDC_STATIC, "IDC_STATIC", ControlKind::GroupBox, "WAVE_GAIN", 389, 255, 56, 39, kGroupTitle},
    {IDC_STATIC_WAVEGAIN, "IDC_STATIC_WAVEGAIN", ControlKind::StaticText, "Static", 394, 266, 46,
     21, kReading},
    {IDC_PROGRESS_SIGNAL, "IDC_PROGRESS_SIGNAL", ControlKind::ProgressBar, "Progress1", 458, 224,
     44, 80, kStyleStaticEdge | kStyleSunkenEdge},
    {IDC_STATIC, "IDC_STATIC", ControlKind::GroupBox, "", 327, 314, 48, 17, kStyleNone},
    {IDC_STATIC_LINK, "IDC_STATIC_LINK", ControlKind::StaticText, "Static", 331, 320, 40, 8,
     kStyleVCentre | kStyleGroup},
    {IDC_STATIC_BEAT, "IDC_STATIC_BEAT", ControlKind::StaticText, "Static", 393, 223, 43, 16,
     kReading},
    {IDC_STATIC, "IDC_STATIC", ControlKind::GroupBox, "BEEP", 389, 214, 54, 28, kGroupTitle},
    {IDC_STATIC, "IDC_STATIC", ControlKind::GroupBox, "", 7, 7, 501, 100, kStyleNone},
    {IDC_STATIC, "IDC_STATIC", ControlKind::GroupBox, "", 7, 111, 501, 100, kStyleNone},
    {IDC_CHECK_SOUNDOFF, "IDC_CHECK_SOUNDOFF", ControlKind::CheckBox, "SOUND OFF", 391, 243, 51, 9,
     kButton},
};

// The icon row keeps the id IDC_STATIC while its name field holds IDR_MAINFRAME, and only the IDOK
// button carries kStyleDefault.
constexpr TemplateControl kAboutControls[] = {
    {IDC_STATIC, "IDR_MAINFRAME", ControlKind::StaticIcon, "", 11, 17, 20, 21, kStyleRealSize},
    {IDC_STATIC, "IDC_STATIC", ControlKind::StaticText, "MODULE TEST PROGRAM  버전 1.0", 40, 10,
     123, 8, kStyleNoPrefix | kStyleGroup},
    {IDOK, "IDOK", ControlKind::PushButton, "확인", 178, 7, 50, 14,
     kStyleDefault | kStyleTabStop | kStyleGroup},
};

}  // namespace

const DialogTemplate kMonitorTemplate{
    IDD_MONITOR_DIALOG, "MODULE TEST PROGRAM", 511, 342, "Arial Narrow", 9, kMonitorControls};

const DialogTemplate kAboutTemplate{IDD_ABOUTBOX,  "OXIDESK 정보", 235, 55, "굴림", 9,
                                    kAboutControls};
