#pragma once
// Fonts by the names the templates and the window ask for. The faces named
// there ("Arial Narrow", "Arial Black", "굴림") are often not installed; each
// has a list of stand-ins, tried in order, and the first one that fontconfig
// really provides is used.
#include <QFont>

// The template font: face at pointSize points of a 96-dpi screen (so that
// the layout does not depend on the screen's dpi).
QFont TemplateFont(const char* face, int pointSize);

// Like CreateFont(cellHeight, averageWidth, ...): the face's stand-in at the
// pixel size whose cell height (ascent + descent) comes closest to
// cellHeight, stretched so that its average character width comes closest
// to averageWidth.
QFont MatchFont(const char* face, int cellHeight, int averageWidth);
