#pragma once
// Icon 128: the program's icon, a 32 x 32 and a 16 x 16 image.
#include <QIcon>

QIcon AppIcon();
