/*
 * Builds the program icon from two embedded images, 32 and 16 pixels square.
 */
#include "app_icon.h"

QIcon AppIcon() {
    QIcon icon;
    icon.addFile(QStringLiteral(":/oxidesk/oxidesk-32.png"), QSize(32, 32));
    icon.addFile(QStringLiteral(":/oxidesk/oxidesk-16.png"), QSize(16, 16));
    return icon;
}
