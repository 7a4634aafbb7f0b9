#include "about_dlg.h"

#include <QPushButton>

#include "dialog_template.h"
#include "font_match.h"
#include "resource.h"
#include "templates.h"

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    const QFont font = TemplateFont(kAboutTemplate.fontFace, kAboutTemplate.fontPointSize);
    const DialogBaseUnits units = MeasureBaseUnits(font);
    setFont(font);
    setWindowTitle(QString::fromUtf8(kAboutTemplate.caption));
    setFixedSize(MapDialogX(kAboutTemplate.cx, units), MapDialogY(kAboutTemplate.cy, units));
    setModal(true);
    m_controls = CreateTemplateControls(this, kAboutTemplate, units, font);
    if (auto* ok = qobject_cast<QPushButton*>(FindDialogItem(m_controls, IDOK))) {
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
        ok->setFocus();
    }
}

QWidget* CAboutDlg::TemplateItem(int index) const {
    if (index < 1 || index > static_cast<int>(m_controls.size())) return nullptr;
    return m_controls[static_cast<size_t>(index - 1)];
}
