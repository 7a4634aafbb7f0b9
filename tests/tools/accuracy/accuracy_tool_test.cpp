// Accuracy against a reference as a bench sees it: a module with a known
// reading error played by oxidesk-sim through a set-point sequence, its
// capture judged by oxidesk-report --reference, and the figures compared
// with the test's own computation over the stream's frame lines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QImage>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "session/line_format.h"
#include "session/session_reader.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using tool_test::Result;
using tool_test::ToolProcess;

// Four plateaus over the range an SpO2 claim covers; 40 s each keeps a
// capture small (about 56000 frames) and leaves 30 pairs a plateau.
constexpr const char* kSequence =
    "seconds,spo2,hr,label\n"
    "40,70,60,low\n"
    "40,80,75,mid\n"
    "40,90,90,\"high, near normal\"\n"
    "40,97,110,normal\n";
constexpr double kSettle = 10;

struct Row {
    double seconds, spo2, hr;
};
std::vector<Row> Rows(const std::string& csv) {
    std::vector<Row> rows;
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        Row r{};
        if (std::sscanf(line.c_str(), "%lf,%lf,%lf", &r.seconds, &r.spo2, &r.hr) == 3)
            rows.push_back(r);
    }
    return rows;
}

// The test's own figures for one plateau or all of them.
struct Figures {
    size_t pairs = 0;
    size_t missing = 0;
    double bias = 0, sd = 0, arms = 0;
};
Figures Compute(const std::vector<double>& d, size_t missing) {
    Figures f;
    f.pairs = d.size();
    f.missing = missing;
    if (d.empty()) return f;
    double sum = 0;
    for (double x : d) sum += x;
    f.bias = sum / d.size();
    double ss = 0, sq = 0;
    for (double x : d) {
        ss += (x - f.bias) * (x - f.bias);
        sq += x * x;
    }
    f.sd = d.size() > 1 ? std::sqrt(ss / (d.size() - 1)) : 0;
    f.arms = std::sqrt(sq / d.size());
    return f;
}

struct FrameLine {
    double t;
    std::optional<double> spo2;
};

// From the frame lines of a session stream: per plateau, then over all.
std::vector<Figures> Independent(const std::string& jsonl, const std::string& sequence,
                                 double referenceStart = -1) {
    std::vector<FrameLine> frames;
    std::istringstream in(jsonl);
    for (std::string line; std::getline(in, line);) {
        const auto j = nlohmann::json::parse(line);
        if (j["type"] != "frame") continue;
        frames.push_back({j["t"].get<double>(), j["spo2_pct"].is_null()
                                                    ? std::nullopt
                                                    : std::optional<double>(j["spo2_pct"])});
    }
    const double end = frames.empty() ? 0 : frames.back().t;
    const double start = referenceStart >= 0 ? referenceStart : frames.front().t;
    std::vector<Figures> out;
    std::vector<double> all;
    size_t allMissing = 0;
    double from = 0;
    for (const Row& r : Rows(sequence)) {
        std::vector<double> d;
        size_t missing = 0;
        for (double k = std::ceil(from + kSettle); k < from + r.seconds; k += 1) {
            const double t = start + k;
            // The last frame at or before t.
            const auto after =
                std::upper_bound(frames.begin(), frames.end(), t,
                                 [](double v, const FrameLine& f) { return v < f.t; });
            if (t > end + 1e-9 || after == frames.begin() || !std::prev(after)->spo2 ||
                t - std::prev(after)->t > 1.1) {
                ++missing;
                continue;
            }
            d.push_back(*std::prev(after)->spo2 - r.spo2);
        }
        out.push_back(Compute(d, missing));
        all.insert(all.end(), d.begin(), d.end());
        allMissing += missing;
        from += r.seconds;
    }
    out.push_back(Compute(all, allMissing));
    return out;
}

// The rows of the SpO2 table oxidesk-report prints: per plateau, then "all".
struct Printed {
    size_t pairs = 0, missing = 0;
    std::optional<double> bias, sd, arms;
};
std::vector<Printed> PrintedSpO2(const std::string& out) {
    std::vector<Printed> rows;
    bool in = false;
    for (const std::string& line : tool_test::Lines(out)) {
        if (line.rfind("SpO2 (%) against", 0) == 0) {
            in = true;
            continue;
        }
        if (!in || line.find("label") != std::string::npos) continue;
        std::istringstream cells(line);
        std::vector<std::string> c;
        for (std::string s; cells >> s;) c.push_back(s);
        // all: pairs missing bias SD Arms worst; a plateau has # label set from to first.
        const bool last = !c.empty() && c[0] == "all";
        if (c.size() < 6) break;
        const size_t at = c.size() - 6;
        const auto num = [](const std::string& s) -> std::optional<double> {
            if (s == "-") return std::nullopt;
            return std::stod(s);
        };
        rows.push_back({std::stoul(c[at]), std::stoul(c[at + 1]), num(c[at + 2]), num(c[at + 3]),
                        num(c[at + 4])});
        if (last) break;
    }
    return rows;
}

class Accuracy : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/oxidesk-accuracy-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream(dir / "reference.csv") << kSequence;
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }

    static fs::path Write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return dir / name;
    }

    static Result Run(const char* exe, const std::vector<std::string>& args,
                      const std::string& tag) {
        ToolProcess p(exe, args, dir, tag);
        return p.Wait();
    }

    // The module played through `sequence` with its error, written unpaced;
    // returns the capture's path.
    static fs::path Capture(const std::string& tag, const std::string& sequence,
                            const std::vector<std::string>& error) {
        const fs::path seq = Write(tag + ".csv", sequence);
        std::vector<std::string> args{"--stdout", "--quiet", "--sequence", seq.string()};
        args.insert(args.end(), error.begin(), error.end());
        const Result r = Run(OXIDESK_SIM_EXE, args, tag + ".sim");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return dir / (tag + ".sim.stdout");
    }

    // The capture as a recording holds it: frame lines with their times.
    static fs::path Stream(const fs::path& capture) {
        class Lines : public session::RecordHandler {
          public:
            std::string text;
            void OnFrame(const session::FrameRecord& f) override {
                session::AppendLine(text, f, session::StreamFormat::JsonLines);
            }
            void OnSummary(const session::SessionSummary& s) override {
                session::AppendLine(text, s, session::StreamFormat::JsonLines);
            }
        } lines;
        session::SessionHeader h;
        h.program = "accuracy_tool_test";
        session::AppendLine(lines.text, h, session::StreamFormat::JsonLines);
        std::FILE* in = std::fopen(capture.c_str(), "rb");
        EXPECT_NE(in, nullptr);
        session::ReadStats stats;
        std::string error;
        EXPECT_TRUE(session::ReadSession(in, {}, session::InputKind::Raw, lines, stats, error))
            << error;
        std::fclose(in);
        fs::path out = capture;
        out.replace_extension(".jsonl");
        std::ofstream(out) << lines.text;
        return out;
    }

    static std::string FrameLinesOf(const fs::path& stream) {
        std::string frames;
        for (const std::string& l : tool_test::Lines(tool_test::ReadText(stream))) {
            if (l.find("\"type\":\"frame\"") != std::string::npos) frames += l + "\n";
        }
        return frames;
    }

    static inline fs::path dir;
};

struct Module {
    const char* name;
    std::vector<std::string> error;  // oxidesk-sim's options
    const char* played;              // the set points the module really sees
    double biasNear, sdNear;         // what the error should come out as, roughly
    bool hasHole;                    // a plateau without a single pair
};

void PrintTo(const Module& m, std::ostream* os) {
    *os << m.name;
}

std::string Played(const char* played) {
    return played != nullptr ? played : kSequence;
}

class Modules : public Accuracy, public ::testing::WithParamInterface<Module> {};

TEST_P(Modules, figuresAgreeWithTheFrameLinesAndTheVerdictFollows) {
    const Module& m = GetParam();
    const fs::path stream = Stream(Capture(m.name, Played(m.played), m.error));
    const fs::path junit = dir / (std::string(m.name) + ".xml");
    const Result r =
        Run(OXIDESK_REPORT_EXE,
            {stream.string(), "--reference", (dir / "reference.csv").string(), "--max-arms",
             "spo2=3", "--max-bias", "spo2=1.5", "--junit", junit.string()},
            std::string(m.name) + ".report");
    // Every slot of the simulator came through as a valid frame: 160 s at
    // the line rate.
    EXPECT_NE(r.out.find("frames      55855 decoded, 0 dropped"), std::string::npos) << r.out;
    const std::vector<Figures> mine = Independent(FrameLinesOf(stream), kSequence);
    const std::vector<Printed> printed = PrintedSpO2(r.out);
    ASSERT_EQ(printed.size(), mine.size()) << r.out;
    for (size_t i = 0; i < mine.size(); ++i) {
        SCOPED_TRACE(i + 1 == mine.size() ? std::string("all")
                                          : "plateau " + std::to_string(i + 1));
        EXPECT_EQ(printed[i].pairs, mine[i].pairs);
        EXPECT_EQ(printed[i].missing, mine[i].missing);
        if (mine[i].pairs == 0) {
            EXPECT_FALSE(printed[i].arms);
            continue;
        }
        ASSERT_TRUE(printed[i].bias && printed[i].arms);
        // Printed to two decimals.
        EXPECT_NEAR(*printed[i].bias, mine[i].bias, 0.0051);
        EXPECT_NEAR(*printed[i].arms, mine[i].arms, 0.0051);
        if (mine[i].pairs > 1) {
            EXPECT_NEAR(*printed[i].sd, mine[i].sd, 0.0051);
        }
    }
    const Figures& all = mine.back();
    // The error the module was given shows through, within what 120 pairs allow.
    EXPECT_NEAR(all.bias, m.biasNear, 0.45);
    EXPECT_NEAR(all.sd, m.sdNear, 0.5);

    const bool pass = !m.hasHole && all.arms <= 3 && std::fabs(all.bias) <= 1.5;
    EXPECT_EQ(r.exitCode, pass ? 0 : 3) << r.out << r.err;
    EXPECT_NE(r.out.find(pass ? "PASS:" : "FAIL:"), std::string::npos) << r.out;
    const std::string xml = tool_test::ReadText(junit);
    EXPECT_NE(xml.find("<testcase name=\"spo2 Arms&lt;=3\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<testcase name=\"spo2 |bias|&lt;=1.5\""), std::string::npos) << xml;
    // Each testcase carries the per-plateau table.
    EXPECT_NE(xml.find("high, near normal"), std::string::npos) << xml;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Modules,
    ::testing::Values(Module{"noError", {}, nullptr, 0, 0, false},
                      Module{"bias1", {"--spo2-bias", "1"}, nullptr, 1, 0, false},
                      Module{"sd1_5", {"--spo2-sd", "1.5", "--seed", "3"}, nullptr, 0, 1.5, false},
                      Module{"bias2sd2",
                             {"--spo2-bias", "2", "--spo2-sd", "2", "--seed", "4"},
                             nullptr,
                             2,
                             2,
                             false},
                      // The module reads 86 where the reference says 80: the plateau's
                      // bias is 6, the overall bias 1.5 and the Arms 3 (sqrt(36 / 4)).
                      Module{"sixHighAt80",
                             {},
                             "seconds,spo2,hr\n40,70,60\n40,86,75\n40,90,90\n40,97,110\n",
                             1.5,
                             3.0,
                             false},
                      // A module that cannot read below 75 % shows "---" for the first plateau.
                      Module{"dashesAt70", {"--spo2-floor", "75"}, nullptr, 0, 0, true}),
    [](const ::testing::TestParamInfo<Module>& info) { return std::string(info.param.name); });

TEST_F(Accuracy, aPlateauReadingSixHighShowsInItsOwnRow) {
    const fs::path stream = Stream(
        Capture("sixHigh", "seconds,spo2,hr\n40,70,60\n40,86,75\n40,90,90\n40,97,110\n", {}));
    const Result r =
        Run(OXIDESK_REPORT_EXE, {stream.string(), "--reference", (dir / "reference.csv").string()},
            "sixHigh.report");
    EXPECT_EQ(r.exitCode, 0) << r.err;  // figures only: nothing expected
    const std::vector<Printed> rows = PrintedSpO2(r.out);
    ASSERT_EQ(rows.size(), 5u) << r.out;
    EXPECT_EQ(*rows[1].bias, 6.0);
    EXPECT_EQ(*rows[1].sd, 0.0);
    for (size_t i : {0, 2, 3}) EXPECT_EQ(*rows[i].arms, 0.0) << i;
}

TEST_F(Accuracy, aReferenceThatStartsLateIsJudgedFromItsStart) {
    // Twenty seconds at rest before the patient simulator's sequence begins.
    const std::string played = std::string("seconds,spo2,hr,label\n20,99,65,rest\n") +
                               std::string(kSequence).substr(std::string(kSequence).find('\n') + 1);
    const fs::path stream = Stream(Capture("late", played, {}));
    const std::string ref = (dir / "reference.csv").string();
    const Result late = Run(
        OXIDESK_REPORT_EXE,
        {stream.string(), "--reference", ref, "--reference-start", "20", "--max-arms", "spo2=1"},
        "late.report");
    EXPECT_EQ(late.exitCode, 0) << late.out;
    const std::vector<Printed> rows = PrintedSpO2(late.out);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows.back().pairs, 120u);
    ASSERT_TRUE(rows.back().arms);
    EXPECT_EQ(*rows.back().arms, 0.0);
    const std::vector<Figures> mine = Independent(FrameLinesOf(stream), kSequence, 20);
    EXPECT_EQ(mine.back().arms, 0.0);
    // From the first frame instead, every plateau is judged 20 s early.
    const Result early =
        Run(OXIDESK_REPORT_EXE, {stream.string(), "--reference", ref, "--max-arms", "spo2=1"},
            "early.report");
    EXPECT_EQ(early.exitCode, 3) << early.out;
}

TEST_F(Accuracy, aRunShorterThanItsSequenceFailsOnTheMissingPlateaus) {
    // The module is unplugged 70 s into a 160 s sequence.
    const fs::path stream = Stream(Capture("short", kSequence, {"--seconds", "70"}));
    const Result r = Run(OXIDESK_REPORT_EXE,
                         {stream.string(), "--reference", (dir / "reference.csv").string(),
                          "--max-arms", "spo2=3", "--max-arms", "hr=3"},
                         "short.report");
    EXPECT_EQ(r.exitCode, 3) << r.out;
    const std::vector<Printed> rows = PrintedSpO2(r.out);
    ASSERT_EQ(rows.size(), 5u) << r.out;
    EXPECT_EQ(rows[0].pairs, 30u);
    EXPECT_EQ(rows[1].pairs, 20u);  // 50..69 paired, 70..79 after the end
    EXPECT_EQ(rows[1].missing, 10u);
    EXPECT_EQ(rows[2].pairs, 0u);
    EXPECT_EQ(rows[2].missing, 30u);
    EXPECT_EQ(rows[3].missing, 30u);
    EXPECT_NE(r.out.find("spo2 Arms<=3 first failed at 80.000 s"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("hr Arms<=3"), std::string::npos) << r.out;
}

TEST_F(Accuracy, aSequenceWithABadRowIsRefusedWithItsLine) {
    const fs::path bad = Write("bad.csv", "seconds,spo2,hr\n30,97,75\n30,9O,75\n");
    const fs::path stream = Stream(Capture("forBad", kSequence, {"--seconds", "5"}));
    const Result report =
        Run(OXIDESK_REPORT_EXE, {stream.string(), "--reference", bad.string()}, "bad.report");
    EXPECT_EQ(report.exitCode, 2);
    EXPECT_NE(report.err.find("line 3: spo2 '9O' is not a number"), std::string::npos)
        << report.err;
    const Result sim = Run(OXIDESK_SIM_EXE, {"--stdout", "--sequence", bad.string()}, "bad.sim");
    EXPECT_EQ(sim.exitCode, 2);
    EXPECT_NE(sim.err.find("line 3"), std::string::npos) << sim.err;
}

TEST_F(Accuracy, thePictureAddsTheAccuracyPanels) {
    const fs::path stream =
        Stream(Capture("picture", kSequence, {"--spo2-bias", "1", "--spo2-sd", "1.5"}));
    const fs::path png = dir / "picture.png";
    const Result r = Run(OXIDESK_REPORT_EXE,
                         {stream.string(), "--reference", (dir / "reference.csv").string(),
                          "--max-arms", "spo2=3", "--png", png.string()},
                         "picture.report");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const QImage image(QString::fromStdString(png.string()));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 1200);
    EXPECT_GT(image.height(), 860 + 400);
    // The bias line (magenta) and the limit (red) in the strip below the
    // session's own panels.
    int bias = 0, limit = 0;
    for (int y = 860; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            bias += c == QColor(200, 0, 160);
            // Dotted and thin: its edges blend with the white.
            limit += c.red() > 180 && c.red() - c.green() > 100 && c.green() < 130 &&
                     std::abs(c.green() - c.blue()) < 20;
        }
    }
    EXPECT_GT(bias, 100);
    EXPECT_GT(limit, 50);
}

// oxidesk-decode judges while it reads: the simulator at the line rate into
// a FIFO, a short sequence, a module reading 3 % high (the set point stays,
// so the module's lag after a step does not enter a one-second settle time).
TEST_F(Accuracy, aLiveDecodeJudgesAgainstTheReference) {
    const fs::path seq = Write("live.csv", "seconds,spo2,hr\n3,95,70\n3,95,80\n");
    const fs::path fifo = dir / "live-sim.stdout";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path junit = dir / "live.xml";
    ToolProcess decode(OXIDESK_DECODE_EXE,
                       {fifo.string(), "--stats-only", "--reference", seq.string(),
                        "--plateau-settle", "1", "--max-bias", "spo2=1", "--junit", junit.string()},
                       dir, "live-decode");
    ToolProcess sim(
        OXIDESK_SIM_EXE,
        {"--stdout", "--line-rate", "--quiet", "--sequence", seq.string(), "--spo2-bias", "3"}, dir,
        "live-sim");
    // The decode ends when the simulator closes the FIFO.
    const Result r = decode.Wait();
    // The simulator's output file is the FIFO: opening it to read its
    // "output" would wait for a writer forever.
    fs::remove(fifo);
    std::ofstream(fifo).flush();
    EXPECT_EQ(sim.Wait().exitCode, 0);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("FAIL: spo2 |bias|<=1"), std::string::npos) << r.err;
    // Two pairs a plateau (seconds 1 and 2, 4 and 5), each 3 high.
    EXPECT_NE(r.err.find("+3.00"), std::string::npos) << r.err;
    const std::string xml = tool_test::ReadText(junit);
    EXPECT_NE(xml.find("<failure type=\"expectation\" message=\"spo2 |bias|&lt;=1"),
              std::string::npos)
        << xml;
}

}  // namespace
