// The About box: its template, and how the main window opens it.
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QtTest>
#include <functional>

#include "about_dlg.h"
#include "monitor_dlg.h"
#include "oxidesk_app.h"
#include "resource.h"
#include "version.h"

// Each private slot is a QtTest test; a slot ending in _data supplies the rows that QtTest runs
// through the slot of the same name.
class AboutDlgTest : public QObject {
    Q_OBJECT
  private slots:
    void showsItsTemplate();
    void okEscAndCloseBoxEndIt_data();
    void okEscAndCloseBoxEndIt();
    void altAOpensItModallyWhileTimersRun();
    void contextMenuOffersIt();
    void sysCommandMasksTheLowBits_data();
    void sysCommandMasksTheLowBits();
    void applicationCarriesItsVersionAndIcon();

  private:
    // Runs check on the About box once it is open and modal, then closes it.
    static void WhenAboutOpens(const std::function<void(QDialog*)>& check);
};

// WhenAboutOpens posts check on a zero-delay timer, so it runs inside the nested modal loop that
// the caller's next step starts. Call it before the step that opens the box: that step blocks
// until the box ends.
void AboutDlgTest::WhenAboutOpens(const std::function<void(QDialog*)>& check) {
    QTimer::singleShot(0, [check] {
        // This waits, polling the event loop, until the active modal widget is a CAboutDlg and not
        // some other dialog.
        QTRY_VERIFY(qobject_cast<CAboutDlg*>(QApplication::activeModalWidget()) != nullptr);
        auto* about = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        check(about);
        // Rejecting ends the modal loop, so the caller's opening step returns and the test goes
        // on.
        about->reject();
    });
}

void AboutDlgTest::showsItsTemplate() {
    // The box is built but never shown; the template's items can be checked by their place (1
    // icon, 2 text, 3 OK).
    CAboutDlg about;
    QCOMPARE(about.windowTitle(), QStringLiteral("OXIDESK 정보"));
    // Equal minimum and maximum sizes pin the box to one size.
    QVERIFY(about.minimumSize() == about.maximumSize());
    auto* icon = qobject_cast<QLabel*>(about.TemplateItem(1));
    QVERIFY(icon);
    QCOMPARE(icon->pixmap().size(), QSize(32, 32));
    auto* text = qobject_cast<QLabel*>(about.TemplateItem(2));
    QVERIFY(text);
    QCOMPARE(text->text(), QStringLiteral("MODULE TEST PROGRAM  버전 1.0"));
    // The template's version word is the program's own major.minor, and the
    // whole version with the build is on the text's tooltip.
    QVERIFY(text->text().endsWith(QStringLiteral("버전 ") + QLatin1String(VersionShort())));
    // The tooltip joins VersionNumber and BuildDescription, so it changes with each build while
    // the visible text does not.
    QCOMPARE(text->toolTip(),
             QStringLiteral("OXIDESK %1 (git %2)")
                 .arg(QLatin1String(VersionNumber()), QLatin1String(BuildDescription())));
    // The whole line fits its rectangle.
    QVERIFY(text->fontMetrics().horizontalAdvance(text->text()) <= text->width());
    auto* ok = qobject_cast<QPushButton*>(about.TemplateItem(3));
    QVERIFY(ok);
    QCOMPARE(ok->text(), QStringLiteral("확인"));
    QVERIFY(ok->isDefault());
    // Buttons carry their template id in the controlId property; OK's is IDOK.
    QCOMPARE(ok->property("controlId").toInt(), IDOK);
}

void AboutDlgTest::okEscAndCloseBoxEndIt_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("OK button") << "ok";
    QTest::newRow("Enter presses the default OK") << "enter";
    QTest::newRow("Esc") << "esc";
    QTest::newRow("close box") << "close";
}

void AboutDlgTest::okEscAndCloseBoxEndIt() {
    QFETCH(QString, how);
    CAboutDlg about;
    // The timer is posted before DoModal and fires inside its loop. QTRY_VERIFY waits until the
    // box is shown before sending the click, key or close.
    QTimer::singleShot(0, &about, [&] {
        QTRY_VERIFY(about.isVisible());
        if (how == "ok")
            QTest::mouseClick(about.TemplateItem(3), Qt::LeftButton);
        else if (how == "enter")
            QTest::keyClick(&about, Qt::Key_Return);
        else if (how == "esc")
            QTest::keyClick(&about, Qt::Key_Escape);
        else
            about.close();
    });
    // DoModal blocks until the lambda ends the box. OK and Enter accept; Esc and the close box
    // reject.
    const int result = about.DoModal();
    QCOMPARE(result,
             how == "ok" || how == "enter" ? int(QDialog::Accepted) : int(QDialog::Rejected));
}

void AboutDlgTest::altAOpensItModallyWhileTimersRun() {
    CMonitorDlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    bool opened = false;
    // Installed before Alt+A, because the key click does not return until the box has been closed.
    WhenAboutOpens([&](QDialog* about) {
        opened = true;
        QCOMPARE(about->windowTitle(), QStringLiteral("OXIDESK 정보"));
        QVERIFY(about->isModal());
        // The box is parented to the main window, which keeps running behind it.
        QCOMPARE(about->parentWidget(), &dlg);
        // The watchdog goes on behind the box.
        QTRY_COMPARE(qobject_cast<QLabel*>(dlg.GetDlgItem(IDC_STATIC_LINK))->text(),
                     QStringLiteral("Close"));
    });
    QTest::keyClick(&dlg, Qt::Key_A, Qt::AltModifier);
    QVERIFY(opened);
    // Closing the About box leaves the main window open.
    QVERIFY(dlg.isVisible());
}

void AboutDlgTest::contextMenuOffersIt() {
    CMonitorDlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    bool opened = false;
    QString itemText;
    // The menu runs its own loop inside sendEvent, and this timer fires in it. The lambda reads
    // the first action's text and arms WhenAboutOpens before the keys. Down then highlights an
    // item and Return triggers it, which opens the box.
    QTimer::singleShot(0, [&] {
        QTRY_VERIFY(qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        itemText = menu->actions().value(0)->text();
        WhenAboutOpens([&](QDialog*) { opened = true; });
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
    });
    // A mouse-style context event at (380, 300), given both local and mapped global positions.
    const QPoint at(380, 300);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, dlg.mapToGlobal(at));
    // sendEvent is synchronous: it returns only after the menu and the box it opened have closed.
    QCoreApplication::sendEvent(&dlg, &event);
    QCOMPARE(itemText, QStringLiteral("OXIDESK 정보(&A)..."));
    QVERIFY(opened);
}

void AboutDlgTest::sysCommandMasksTheLowBits_data() {
    QTest::addColumn<unsigned>("command");
    QTest::addColumn<bool>("opens");
    QTest::newRow("0x0010 About") << 0x0010u << true;
    // Same About command with its low bits set: the handler ignores them, so 0x0013 acts like
    // 0x0010.
    QTest::newRow("0x0013 About with low bits set") << 0x0013u << true;
    QTest::newRow("0x0020 another command") << 0x0020u << false;
    QTest::newRow("0xF060 close box: the window's own, not About") << 0xF060u << false;
}

void AboutDlgTest::sysCommandMasksTheLowBits() {
    QFETCH(unsigned, command);
    QFETCH(bool, opens);
    CMonitorDlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    bool opened = false;
    // Only rows that expect the box arm the watcher. Otherwise no check runs and opened stays
    // false.
    if (opens) WhenAboutOpens([&](QDialog*) { opened = true; });
    // Called directly, with zero as the second argument.
    dlg.OnSysCommand(command, 0);
    QCOMPARE(opened, opens);
    // The close command ends the window; nothing else does.
    QCOMPARE(dlg.isVisible(), command != 0xF060u);
}

void AboutDlgTest::applicationCarriesItsVersionAndIcon() {
    // ConfigureApplication sets the version, desktop file name and window icon on the running
    // application.
    CMonitorApp::ConfigureApplication();
    QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("1.0.0.1"));
    QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("oxidesk"));
    const QIcon icon = QApplication::windowIcon();
    // The icon holds exactly two sizes, listed 32 then 16.
    QCOMPARE(icon.availableSizes(), (QList<QSize>{QSize(32, 32), QSize(16, 16)}));
    // The application's name is left alone: message boxes take it as caption.
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("tst_about_dlg"));
}

QTEST_MAIN(AboutDlgTest)
#include "tst_about_dlg.moc"
