#pragma once
// CAboutDlg: the About box, template 100. Modal; OK, Esc and the close box
// end it. No member is bound.
#include <QDialog>
#include <vector>

class CAboutDlg : public QDialog {
    Q_OBJECT

  public:
    // The window's About command passes itself as the parent, so the box
    // opens over it.
    explicit CAboutDlg(QWidget* parent = nullptr);

    int DoModal() { return exec(); }

    // A control by its place in the template, 1-based.
    QWidget* TemplateItem(int index) const;

  private:
    std::vector<QWidget*> m_controls;
};
