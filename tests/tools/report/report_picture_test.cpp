// The session picture drawn from a known session and checked where its
// bands and marks must be, by the colour of single pixels: not against a
// stored image, which would pin fonts and antialiasing.
#include "report_picture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <cmath>
#include <string>

namespace {

using session::EventKind;

// Seconds between frames: 100 frames a second, so 2000 frames cover 0 to 19.99 s.
constexpr double kPeriod = 0.01;

// 20 s at 100 frames a second, heart rate 72 and SpO2 98 measuring; motion
// from 8 to 10 s; no byte from 12 to 14 s (a silence); the device gone from
// 16 to 17.5 s; heart rate "---" from 18 to 18.5 s.
struct Drawn {
    QImage image;
    // Filled by RenderImage; maps times and figure values to pixel positions for the checks.
    ReportPicture::Layout layout;
};

// Each record goes to the evaluator first and then to the picture, in time order. The picture
// draws from the evaluator it was given, so both must see the same records.
Drawn DrawKnownSession() {
    session::ExpectationConfig config;
    std::string error;
    session::FigureExpectation hr;
    session::FigureExpectation spo2;
    EXPECT_TRUE(session::ParseFigureExpectation("hr=72±2", hr, error));
    EXPECT_TRUE(session::ParseFigureExpectation("spo2=98±1", spo2, error));
    config.figures = {hr, spo2};
    session::Evaluator evaluator(config);
    // The picture uses the config's default settle time, which is not set here.
    ReportPicture picture(&evaluator, config.settleSeconds);
    picture.SetTitle(QStringLiteral("known session"));

    const auto event = [&](double t, EventKind kind, double seconds) {
        session::EventRecord e;
        e.t = t;
        e.kind = kind;
        e.seconds = seconds;
        evaluator.Add(e);
        picture.Add(e);
    };
    bool silenceTold = false;
    bool hangupTold = false;
    for (int i = 0; i < 2000; ++i) {
        const double t = i * kPeriod;
        // No frame from 12 to 14 s. The first frame at or after 14 s then reports a 2 s silence
        // once.
        if (t >= 12 && t < 14) continue;
        if (t >= 14 && !silenceTold) {
            event(t, EventKind::Silence, 2.0);
            silenceTold = true;
        }
        // Frames from 16 to 17.5 s are dropped. The hang-up is reported once, at 16.0, and the
        // flag makes the reopen at 17.5 s happen only once.
        if (t >= 16 && t < 17.5) {
            if (!hangupTold) event(16.0, EventKind::HangUp, 0);
            hangupTold = true;
            continue;
        }
        if (t >= 17.5 && hangupTold) {
            event(17.5, EventKind::Reopened, 1.5);
            hangupTold = false;
        }
        session::FrameRecord f;
        f.t = t;
        f.frame = static_cast<uint64_t>(i) + 1;
        f.reading.heartRate = {Figure::Kind::Value, 72};
        // A default figure stands for heart rate not shown, from 18 to 18.5 s.
        if (t >= 18 && t < 18.5) f.reading.heartRate = {};
        f.reading.spo2 = {Figure::Kind::Value, 98};
        f.reading.status = t >= 8 && t < 10 ? "Motion" : "Measuring";
        // The wave swings between 200 and 1800 around 1000.
        f.reading.wave = static_cast<uint16_t>(1000 + 800 * std::sin(t * 7.5));
        evaluator.Add(f);
        picture.Add(f);
    }
    session::SessionSummary summary;
    // The summary time is that of the last frame, 1999 × 0.01 s.
    summary.t = 19.99;
    picture.Finish(summary);
    Drawn d;
    d.image = picture.RenderImage(QSize(1200, 860), &d.layout);
    return d;
}

// Rounds to the nearest pixel, since the layout gives positions as fractions.
QColor At(const Drawn& d, double x, double y) {
    return d.image.pixelColor(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

std::string Show(const QColor& c) {
    return "rgb(" + std::to_string(c.red()) + "," + std::to_string(c.green()) + "," +
           std::to_string(c.blue()) + ")";
}

// Allows 6 levels per channel for blending and antialiasing.
bool Near(const QColor& a, const QColor& b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

class ReportPictureTest : public ::testing::Test {
  protected:
    // The session is drawn once and shared by every test in the suite; the suite hooks create it
    // and delete it.
    static void SetUpTestSuite() { drawn = new Drawn(DrawKnownSession()); }
    static void TearDownTestSuite() { delete drawn; }
    static Drawn* drawn;
};
Drawn* ReportPictureTest::drawn = nullptr;

TEST_F(ReportPictureTest, ExpectedBandsAreShadedInsideAndNotOutside) {
    const Drawn& d = *drawn;
    const auto& L = d.layout;
    // At t = 7 s, 73.5 lies inside 72±2 while 75.5 lies outside it, and 98.6 lies inside 98±1.
    EXPECT_TRUE(Near(At(d, L.X(7), L.YHr(73.5)), ReportPicture::HrBandColor()))
        << Show(At(d, L.X(7), L.YHr(73.5)));
    EXPECT_TRUE(Near(At(d, L.X(7), L.YHr(75.5)), Qt::white)) << Show(At(d, L.X(7), L.YHr(75.5)));
    EXPECT_TRUE(Near(At(d, L.X(7), L.YSpO2(98.6)), ReportPicture::SpO2BandColor()))
        << Show(At(d, L.X(7), L.YSpO2(98.6)));
    // The trace itself, in the window's heart-rate green.
    const QColor trace = At(d, L.X(7), L.YHr(72));
    EXPECT_LT(trace.red(), 110) << Show(trace);
    EXPECT_GT(trace.green(), trace.red() + 40) << Show(trace);
}

TEST_F(ReportPictureTest, TheSettleTimeIsVeiled) {
    const Drawn& d = *drawn;
    // The test expects t = 3 s to fall inside the settle time. There the band is lighter, but
    // still not white.
    const QColor veiled = At(d, d.layout.X(3), d.layout.YHr(73.5));
    EXPECT_GT(veiled.red(), ReportPicture::HrBandColor().red() + 30) << Show(veiled);
    EXPECT_LT(veiled.red(), 250) << Show(veiled);
}

TEST_F(ReportPictureTest, StatusBandsShowTheirStatusAtTheirTime) {
    const Drawn& d = *drawn;
    const double y = d.layout.statusStrip.center().y();
    EXPECT_EQ(At(d, d.layout.X(9), y), ReportPicture::StatusColor(2)) << "Motion";
    EXPECT_EQ(At(d, d.layout.X(7), y), ReportPicture::StatusColor(4)) << "Measuring";
    EXPECT_EQ(At(d, d.layout.X(11), y), ReportPicture::StatusColor(4)) << "Measuring";
}

TEST_F(ReportPictureTest, FiguresNotShownAreMarkedAtThePanelFoot) {
    const Drawn& d = *drawn;
    const auto& L = d.layout;
    // 18.25 s lies inside the missing-heart-rate interval; 17.9 s lies just before it.
    EXPECT_EQ(At(d, L.X(18.25), L.hrPlot.bottom() - 2), ReportPicture::MissingColor());
    EXPECT_NE(At(d, L.X(17.9), L.hrPlot.bottom() - 2), ReportPicture::MissingColor());
    EXPECT_NE(At(d, L.X(18.25), L.spo2Plot.bottom() - 2), ReportPicture::MissingColor())
        << "SpO2 was shown";
}

TEST_F(ReportPictureTest, SilencesAndHangupsAreMarked) {
    const Drawn& d = *drawn;
    const auto& L = d.layout;
    // t = 13 s is in the silence and t = 16.75 s in the hang-up; 75.5 lies outside the band, so
    // only the mark colours the pixel.
    const QColor silence = At(d, L.X(13), L.YHr(75.5));
    EXPECT_NEAR(silence.red(), silence.green(), 6) << Show(silence);
    EXPECT_NEAR(silence.red(), silence.blue(), 6) << Show(silence);
    EXPECT_LT(silence.red(), 235) << "grey over white: " << Show(silence);
    const QColor hangup = At(d, L.X(16.75), L.YSpO2(96.5));
    EXPECT_GT(hangup.red(), hangup.green() + 50) << Show(hangup);
    EXPECT_GT(hangup.red(), hangup.blue() + 50) << Show(hangup);
    // Nothing of either before them.
    EXPECT_TRUE(Near(At(d, L.X(11), L.YHr(75.5)), Qt::white)) << Show(At(d, L.X(11), L.YHr(75.5)));
}

}  // namespace

int main(int argc, char** argv) {
    // Listing the tests at build time runs this without a display too.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
