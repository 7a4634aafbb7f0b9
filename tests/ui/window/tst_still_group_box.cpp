// A group box kept as a drawn image looks like the style's group box after
// any change that alters its look, and a repaint that changes nothing of it
// does not draw it again.
#include <QFont>
#include <QGroupBox>
#include <QPalette>
#include <QtTest>
#include <functional>

#include "still_group_box.h"

namespace {

using Change = std::function<void(QGroupBox&)>;

// Largest difference of any channel of any pixel.
int LargestDifference(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return 256;
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    int largest = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row);
            const QRgb q = y.pixel(col, row);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        }
    }
    return largest;
}

}  // namespace

Q_DECLARE_METATYPE(Change)

class StillGroupBoxTest : public QObject {
    Q_OBJECT
  private slots:
    void looksLikeTheStylesGroupBox_data();
    void looksLikeTheStylesGroupBox();
    void aRepaintInsideIsACopy_data();
    void aRepaintInsideIsACopy();
};

void StillGroupBoxTest::looksLikeTheStylesGroupBox_data() {
    QTest::addColumn<Change>("change");
    QTest::addColumn<bool>("drawnAgain");

    QTest::newRow("as made") << Change([](QGroupBox&) {}) << false;
    QTest::newRow("title") << Change([](QGroupBox& b) { b.setTitle("WAVE_GAIN"); }) << true;
    QTest::newRow("no title") << Change([](QGroupBox& b) { b.setTitle(QString()); }) << true;
    QTest::newRow("resized") << Change([](QGroupBox& b) { b.resize(90, 140); }) << true;
    QTest::newRow("font") << Change([](QGroupBox& b) {
        QFont f = b.font();
        f.setPointSize(f.pointSize() + 6);
        b.setFont(f);
    }) << true;
    QTest::newRow("palette") << Change([](QGroupBox& b) {
        QPalette p = b.palette();
        p.setColor(QPalette::WindowText, Qt::red);
        p.setColor(QPalette::Window, Qt::yellow);
        b.setPalette(p);
    }) << true;
    QTest::newRow("disabled") << Change([](QGroupBox& b) { b.setEnabled(false); }) << true;
    QTest::newRow("left title") << Change([](QGroupBox& b) { b.setAlignment(Qt::AlignLeft); }) << true;
    QTest::newRow("flat") << Change([](QGroupBox& b) { b.setFlat(true); }) << true;
    QTest::newRow("checkable") << Change([](QGroupBox& b) { b.setCheckable(true); }) << true;
    QTest::newRow("unchecked") << Change([](QGroupBox& b) {
        b.setCheckable(true);
        b.setChecked(false);
    }) << true;
}

// Side by side on one parent, the kept box and the style's own, each change
// made to both: the two halves of the parent's picture agree to a level of
// rounding (the kept image is blended over the background in two steps).
void StillGroupBoxTest::looksLikeTheStylesGroupBox() {
    QFETCH(Change, change);
    QFETCH(bool, drawnAgain);

    QWidget parent;
    parent.resize(400, 200);
    CStillGroupBox still("HEART RATE", &parent);
    QGroupBox plain("HEART RATE", &parent);
    for (QGroupBox* b : {static_cast<QGroupBox*>(&still), &plain}) b->setAlignment(Qt::AlignHCenter);
    still.setGeometry(0, 0, 120, 80);
    plain.setGeometry(200, 0, 120, 80);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    (void)parent.grab();
    const int rendersBefore = still.Renders();
    QVERIFY(rendersBefore >= 1);

    change(still);
    change(plain);
    plain.move(200, 0);
    const QImage picture = parent.grab().toImage();
    const QSize size = still.size();
    QCOMPARE(plain.size(), size);
    const QImage left = picture.copy(QRect(QPoint(0, 0), size * picture.devicePixelRatio()));
    const QImage right = picture.copy(QRect(QPoint(200, 0) * picture.devicePixelRatio(),
                                            size * picture.devicePixelRatio()));
    QVERIFY2(LargestDifference(left, right) <= 2,
             qPrintable(QString("differs by %1 levels").arg(LargestDifference(left, right))));
    QCOMPARE(still.Renders() > rendersBefore, drawnAgain);

    // The middle, shaded rather than copied, repainted on its own looks the
    // same in both.
    const QRect middle = still.UniformMiddle();
    QVERIFY(!middle.isEmpty());
    const auto renderAlone = [&](const QRect& area) {
        QImage image(area.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::magenta);
        parent.render(&image, QPoint(), QRegion(area));
        return image;
    };
    QCOMPARE(renderAlone(middle.translated(still.pos())), renderAlone(middle.translated(plain.pos())));
}

// What a reading or the trace over a box asks of it many times a second:
// repaint a part of its middle. The style draws the box once, and a repaint
// inside the middle copies nothing; one that crosses the frame copies.
void StillGroupBoxTest::aRepaintInsideIsACopy_data() {
    QTest::addColumn<QString>("title");
    QTest::newRow("titled") << "STATUS";
    QTest::newRow("untitled") << QString();
}

void StillGroupBoxTest::aRepaintInsideIsACopy() {
    QFETCH(QString, title);
    QWidget parent;
    parent.resize(300, 200);
    CStillGroupBox box(title, &parent);
    box.setGeometry(10, 10, 200, 100);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QTRY_VERIFY(box.Renders() >= 1);
    const int renders = box.Renders();
    const QRect middle = box.UniformMiddle();
    QVERIFY(middle.width() > 150 && middle.height() > 60);

    const int copies = box.Copies();
    for (int i = 0; i < 20; ++i) box.repaint(QRect(middle.left() + i, middle.top() + 2, 40, 20));
    QCOMPARE(box.Copies(), copies);
    box.repaint(QRect(0, middle.top(), 40, 20));
    QCOMPARE(box.Copies(), copies + 1);
    QCOMPARE(box.Renders(), renders);
}

QTEST_MAIN(StillGroupBoxTest)
#include "tst_still_group_box.moc"
