/*
 * Builds the modal About box from a dialog template: the template's font gives the base units that
 * turn its dialog units into pixels, then its controls are created in template order and kept in
 * m_controls.
 */
#include "about_dlg.h"

#include <QPushButton>

#include "dialog_template.h"
#include "font_match.h"
#include "resource.h"
#include "templates.h"
#include "version.h"

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    const QFont font = TemplateFont(kAboutTemplate.fontFace, kAboutTemplate.fontPointSize);
    const DialogBaseUnits units = MeasureBaseUnits(font);
    setFont(font);
    setWindowTitle(QString::fromUtf8(kAboutTemplate.caption));
    // The fixed size is the template's cx and cy in dialog units, mapped with the units measured
    // from the template's font.
    setFixedSize(MapDialogX(kAboutTemplate.cx, units), MapDialogY(kAboutTemplate.cy, units));
    setModal(true);
    m_controls = CreateTemplateControls(this, kAboutTemplate, units, font);
    // The template's text names the version as major.minor only; which
    // build a station runs is one hover away.
    if (QWidget* text = TemplateItem(2)) {
        text->setToolTip(QStringLiteral("OXIDESK %1 (git %2)")
                             .arg(QString::fromLatin1(VersionNumber()),
                                  QString::fromLatin1(BuildDescription())));
    }
    // Without an IDOK control nothing gets connected.
    if (auto* ok = qobject_cast<QPushButton*>(FindDialogItem(m_controls, IDOK))) {
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
        ok->setFocus();
    }
}

QWidget* CAboutDlg::TemplateItem(int index) const {
    // With three controls, index 1 gives m_controls[0] and 3 gives m_controls[2]; 0 or 4 give
    // nullptr.
    if (index < 1 || index > static_cast<int>(m_controls.size())) return nullptr;
    return m_controls[static_cast<size_t>(index - 1)];
}
