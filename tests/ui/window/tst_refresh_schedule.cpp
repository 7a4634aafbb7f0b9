// When held screen updates go out: a stream of deliveries run through the
// schedule the way the window's pacer runs it (a delivery begins, its frames
// ask for an update, the delivery ends and lets a due update through; a
// timer lets it through at the release time otherwise), on simulated time.
#include <QtTest>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "refresh_schedule.h"

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kPeriod = 16'666'667;  // 60 Hz
constexpr int64_t kDeliveryTakes = kMs / 5;
constexpr int64_t kLineRate = 2'865'330;  // a frame's spacing at 349 frames a second

struct Outcome {
    std::vector<int64_t> refreshes;
    int64_t longestWait = 0;  // from a delivery's end to the update showing it
    std::vector<int64_t> byTimer;  // updates the timer sent
};

// Deliveries begin at the given times; each changes what the window shows.
Outcome Run(const std::vector<int64_t>& deliveries) {
    CRefreshSchedule schedule(kPeriod);
    Outcome out;
    bool holding = false;
    int64_t releaseAt = 0;
    int64_t oldestWaiting = -1;  // end of the first delivery not yet shown
    const auto refresh = [&](int64_t at, int64_t scheduled) {
        out.refreshes.push_back(at);
        schedule.OnRefresh(scheduled);
        if (oldestWaiting >= 0) out.longestWait = std::max(out.longestWait, at - oldestWaiting);
        oldestWaiting = -1;
        holding = false;
    };
    for (const int64_t begins : deliveries) {
        if (holding && releaseAt < begins) {
            refresh(releaseAt, releaseAt);
            out.byTimer.push_back(releaseAt);
        }
        schedule.OnDelivery(begins);
        const int64_t ends = begins + kDeliveryTakes;
        if (oldestWaiting < 0) oldestWaiting = ends;
        if (!holding) {
            // Within a delivery every request is held; its end decides.
            holding = true;
            releaseAt = schedule.ReleaseTime(begins);
        }
        if (schedule.IsDue(ends)) refresh(ends, ends);
    }
    return out;
}

std::vector<int64_t> Steady(int64_t every, int count, int64_t from = 100 * kMs) {
    std::vector<int64_t> times;
    for (int i = 0; i < count; ++i) times.push_back(from + i * every);
    return times;
}

}  // namespace

class RefreshScheduleTest : public QObject {
    Q_OBJECT
  private slots:
    void releaseTime_data();
    void releaseTime();
    void stream_data();
    void stream();
};

void RefreshScheduleTest::releaseTime_data() {
    QTest::addColumn<std::vector<int64_t>>("deliveries");
    // The last update, this long before the last delivery began; the change
    // is held just after that delivery.
    QTest::addColumn<int64_t>("refreshedBefore");
    QTest::addColumn<bool>("waitsForDelivery");

    // 100 frames a second, the last update one delivery back: the delivery
    // after next comes after the period and in time for the held change.
    QTest::newRow("steady, in step") << Steady(10 * kMs, 10) << 10 * kMs << true;
    // The last update fell between deliveries (the timer sent it), so that
    // the first delivery after the period comes too late for the change.
    QTest::newRow("steady, out of step") << Steady(10 * kMs, 10) << 5 * kMs << false;
    QTest::newRow("steady, the update just sent") << Steady(10 * kMs, 10) << int64_t{0} << false;
    QTest::newRow("line rate") << Steady(kLineRate, 40) << 2 * kLineRate << true;
    QTest::newRow("slower than the screen") << Steady(20 * kMs, 10) << 20 * kMs << false;
    std::vector<int64_t> uneven;
    for (int i = 0; i < 20; ++i) uneven.push_back(100 * kMs + i * 8 * kMs + (i % 2) * 5 * kMs);
    QTest::newRow("uneven, like an adapter's packets") << uneven << 3 * kMs << false;
    QTest::newRow("a single delivery") << std::vector<int64_t>{100 * kMs} << 5 * kMs << false;
    std::vector<int64_t> paused = Steady(5 * kMs, 10);
    paused.push_back(paused.back() + 40 * kMs);
    QTest::newRow("after a pause") << paused << 2 * kMs << false;
    // Not yet seen to be steady: the first few spacings are not trusted.
    QTest::newRow("three deliveries") << Steady(5 * kMs, 3) << 5 * kMs << false;
}

void RefreshScheduleTest::releaseTime() {
    QFETCH(std::vector<int64_t>, deliveries);
    QFETCH(int64_t, refreshedBefore);
    QFETCH(bool, waitsForDelivery);
    CRefreshSchedule schedule(kPeriod);
    for (const int64_t t : deliveries) schedule.OnDelivery(t);
    const int64_t refreshedAt = deliveries.back() - refreshedBefore;
    const int64_t heldAt = deliveries.back() + kMs / 10;
    schedule.OnRefresh(refreshedAt);
    const int64_t release = schedule.ReleaseTime(heldAt);
    // Never before the period is over, never a period after the change.
    QVERIFY(release >= refreshedAt + kPeriod);
    QVERIFY(release < heldAt + kPeriod);
    QCOMPARE(release > refreshedAt + kPeriod, waitsForDelivery);
}

void RefreshScheduleTest::stream_data() {
    QTest::addColumn<std::vector<int64_t>>("deliveries");
    QTest::addColumn<bool>("inStep");  // updates only at deliveries, once settled

    QTest::newRow("100 frames a second") << Steady(10 * kMs, 300) << true;
    QTest::newRow("the line rate, a frame per delivery") << Steady(kLineRate, 1000) << true;
    QTest::newRow("59 deliveries a second") << Steady(16'949'153, 200) << false;
    QTest::newRow("30 deliveries a second") << Steady(33'333'333, 100) << false;
    std::vector<int64_t> uneven;
    int64_t t = 100 * kMs;
    for (int i = 0; i < 400; ++i) {
        uneven.push_back(t);
        t += (1 + (i * 7919) % 16) * kMs;  // 1 to 16 ms, in no steady pattern
    }
    QTest::newRow("uneven, like an adapter's packets") << uneven << false;
}

void RefreshScheduleTest::stream() {
    QFETCH(std::vector<int64_t>, deliveries);
    QFETCH(bool, inStep);
    const Outcome out = Run(deliveries);
    QVERIFY(!out.refreshes.empty());
    // At most one update per refresh period...
    for (size_t i = 1; i < out.refreshes.size(); ++i)
        QVERIFY2(out.refreshes[i] - out.refreshes[i - 1] >= kPeriod,
                 qPrintable(QString::number(i)));
    // ...and no change waits a period for it.
    QVERIFY2(out.longestWait < kPeriod, qPrintable(QString::number(out.longestWait)));
    // A steady stream faster than the screen settles into updates at the
    // ends of its deliveries (once a few spacings have shown it steady):
    // the timer is there for its end.
    if (inStep) {
        const int64_t settled = deliveries.front() + (deliveries.back() - deliveries.front()) / 4;
        for (const int64_t at : out.byTimer) QVERIFY2(at < settled, qPrintable(QString::number(at)));
    }
}

QTEST_APPLESS_MAIN(RefreshScheduleTest)
#include "tst_refresh_schedule.moc"
