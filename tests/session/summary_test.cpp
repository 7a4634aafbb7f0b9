/*
 * Checks SummaryBuilder against short hand-made sequences of frames and events: which frames count
 * toward the heart-rate and SpO2 figures, and how status time, silences, hang-ups and drops add
 * up. It also checks that event names round-trip. Then come the number formats: very long times
 * printed whole by the summary table, JUnitXml and AppendFixed3, and AppendLine refusing times
 * outside the stream's range without touching its output.
 */
#include "session/summary.h"

#include <gtest/gtest.h>

#include <limits>
#include <variant>
#include <vector>

namespace {

using session::EventKind;
using session::EventRecord;
using session::FrameRecord;
using session::SessionSummary;
using session::SummaryBuilder;

// A negative hr or spo2 leaves that figure unset, standing for a frame that showed none.
FrameRecord Frame(double t, const char* status, int hr, int spo2) {
    FrameRecord f;
    f.t = t;
    f.reading.status = status;
    if (hr >= 0) f.reading.heartRate = {Figure::Kind::Value, static_cast<uint16_t>(hr)};
    if (spo2 >= 0) f.reading.spo2 = {Figure::Kind::Value, static_cast<uint16_t>(spo2)};
    return f;
}

EventRecord Event(double t, EventKind kind, double seconds = 0, uint64_t frames = 0) {
    EventRecord e;
    e.t = t;
    e.kind = kind;
    e.seconds = seconds;
    e.frames = frames;
    return e;
}

using Record = std::variant<FrameRecord, EventRecord>;

// std::visit picks the Add overload for each record's type, in order, and Finish then closes the
// summary at tEnd.
SessionSummary Summarise(const std::vector<Record>& records, double tEnd) {
    SummaryBuilder b;
    for (const Record& r : records) std::visit([&](const auto& x) { b.Add(x); }, r);
    return b.Finish(tEnd);
}

// Heart rate counts three frames, with mean (70 + 74 + 72) / 3 = 72. SpO2 counts only two, (97 +
// 99) / 2 = 98, while all four frames still count.
TEST(SessionSummary, FiguresCountOnlyFramesThatShowedOne) {
    const SessionSummary s =
        Summarise({Frame(0.0, "Measuring", 70, 97), Frame(0.1, "Measuring", 74, -1),
                   Frame(0.2, "No Finger", -1, -1), Frame(0.3, "Measuring", 72, 99)},
                  0.3);
    EXPECT_EQ(s.frames, 4u);
    EXPECT_EQ(s.hr.count, 3u);
    EXPECT_EQ(s.hr.min, 70u);
    EXPECT_EQ(s.hr.max, 74u);
    EXPECT_DOUBLE_EQ(s.hr.Mean(), 72.0);
    EXPECT_EQ(s.spo2.count, 2u);
    EXPECT_DOUBLE_EQ(s.spo2.Mean(), 98.0);
}

// Motion earns 0.5 s, and Measuring earns 0.5 s from 0.5 to 1.0. The 4 s from 1.0 to 5.0 are the
// silence and go to no status.
TEST(SessionSummary, StatusTimeRunsToTheNextFrameButNotAcrossASilence) {
    const SessionSummary s =
        Summarise({Frame(0.0, "Motion", -1, -1), Frame(0.5, "Measuring", 72, 98),
                   Frame(1.0, "Measuring", 72, 98), Frame(5.0, "Measuring", 72, 98),
                   Event(5.0, EventKind::Silence, 4.0)},
                  5.0);
    EXPECT_DOUBLE_EQ(s.statusSeconds[session::StatusIndexOf("Motion")], 0.5);
    EXPECT_DOUBLE_EQ(s.statusSeconds[session::StatusIndexOf("Measuring")], 0.5);
    EXPECT_EQ(s.silences, 1u);
    EXPECT_DOUBLE_EQ(s.silenceSeconds, 4.0);
}

// Drops add up as 2 + 1 = 3; the hang-up lasts from 1.0 to the reopen at 3.5, 2.5 s.
TEST(SessionSummary, HangUpsLastUntilReopenedOrUntilTheEnd) {
    const SessionSummary back =
        Summarise({Event(1.0, EventKind::HangUp), Event(3.5, EventKind::Reopened, 2.5),
                   Event(4.0, EventKind::Dropped, 0, 2), Event(5.0, EventKind::Dropped, 0, 1)},
                  6.0);
    EXPECT_EQ(back.hangups, 1u);
    EXPECT_DOUBLE_EQ(back.hangupSeconds, 2.5);
    EXPECT_FALSE(back.deviceLost);
    EXPECT_EQ(back.dropped, 3u);

    // With no reopen, the absence runs from the first hang-up at 1.0 to the end at 6.0, 5 s, and
    // the device counts as lost.
    const SessionSummary lost =
        Summarise({Event(1.0, EventKind::HangUp), Event(2.0, EventKind::HangUp)}, 6.0);
    EXPECT_EQ(lost.hangups, 1u) << "a second report of the same absence is not a second hang-up";
    EXPECT_DOUBLE_EQ(lost.hangupSeconds, 5.0);
    EXPECT_TRUE(lost.deviceLost);
}

TEST(SessionRecord, EventNamesRoundTrip) {
    for (auto k : {EventKind::Opened, EventKind::Closed, EventKind::HangUp, EventKind::Reopened,
                   EventKind::Silence, EventKind::Dropped}) {
        EXPECT_EQ(session::EventFromName(session::EventName(k)), k);
    }
    // A name that is no event gives an empty result.
    EXPECT_FALSE(session::EventFromName("frame"));
}

}  // namespace

#include "session/expectations.h"
#include "session/junit.h"
#include "session/line_format.h"
#include "session/summary_table.h"

namespace {

// Times print whole however long: a fixed buffer once cut the table's
// length and the JUnit time attribute short.
TEST(SessionNumbers, LongTimesAreWrittenWhole) {
    const double t = 1e20;  // 21 digits, beyond any buffer sized for a day
    session::SummaryTableInput table;
    // The summary's t sets the length line, printed with three decimals.
    table.summary.t = t;
    EXPECT_NE(session::SummaryTable(table).find("length      100000000000000000000.000 s\n"),
              std::string::npos)
        << session::SummaryTable(table);
    session::Verdict verdict;
    verdict.seconds = t;
    EXPECT_NE(session::JUnitXml(verdict, {}).find(R"(time="100000000000000000000.000")"),
              std::string::npos);
    std::string fixed;
    session::AppendFixed3(fixed, 1e300);
    EXPECT_EQ(fixed.size(), 301u + 4u) << "every digit, the point and three decimals";
}

// What the writer cannot carry it refuses whole: no line, never a line
// with unformatted bytes in it.
TEST(SessionNumbers, TheWriterRefusesTimesOutOfTheStreamsRange) {
    struct Row {
        double t;
        bool written;
    };
    // The lower edge falls between -0.0004, written, and -0.001, refused; the upper edge is
    // kMaxSeconds. NaN and infinity are refused.
    for (const Row row : {Row{0, true}, Row{-0.0004, true}, Row{session::kMaxSeconds, true},
                          Row{-0.001, false}, Row{session::kMaxSeconds + 1, false},
                          Row{1e36, false}, Row{std::numeric_limits<double>::quiet_NaN(), false},
                          Row{std::numeric_limits<double>::infinity(), false}}) {
        EventRecord e = Event(row.t, EventKind::Silence, 1.0);
        for (const auto format : {session::StreamFormat::JsonLines, session::StreamFormat::Csv}) {
            // A prefilled line shows that a refusal leaves the output untouched.
            std::string line = "kept";
            EXPECT_EQ(session::AppendLine(line, e, format), row.written) << row.t;
            if (!row.written) {
                EXPECT_EQ(line, "kept") << row.t;
            }
        }
        // The same bounds then apply to an event's seconds field, with t held in range.
        e.t = 1.0;
        e.seconds = row.t;
        std::string line;
        EXPECT_EQ(session::AppendLine(line, e, session::StreamFormat::JsonLines), row.written)
            << "seconds " << row.t;
    }
}

}  // namespace
