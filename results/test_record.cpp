/*
 * Builds, fills and serializes test records. Helpers supply the defaults a new record takes: host
 * name, account, random UUID and UTC time. AddVerdict turns each verdict outcome into a
 * Measurement, finding its limits and mean again in the expectation configuration and summary, and
 * AttachFile pins a file by a SHA-256 computed with OpenSSL. RecordToJson and RecordFromJson map a
 * record, its summary and its files to one nlohmann JSON object and back; SummaryToJson and
 * SummaryFromJson do the same for a summary alone, and any parse or type error becomes a false
 * return.
 */
#include "test_record.h"

#include "record_json.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

namespace results {

namespace {

using Json = nlohmann::json;

// Only what the record needs of the header's figures: which unit a limit is in.
const char* FigureUnit(session::FigureName name) {
    // Every figure other than heart rate is given in percent.
    return name == session::FigureName::HeartRate ? "bpm" : "%";
}

// Counts the code points of valid UTF-8 and refuses control characters (C0,
// DEL, C1): the id is printed in tables and files and must stay one line.
bool PrintableUtf8(std::string_view text, size_t& length) {
    length = 0;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t n = 0;
        uint32_t cp = 0;
        // The lead byte gives the sequence length and its payload bits: 0xxxxxxx one byte,
        // 110xxxxx two, 1110xxxx three, 11110xxx four; a stray continuation byte or 0xF8 and above
        // is refused.
        if (c < 0x80) {
            n = 1;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            n = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused.
        if (i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            // Each continuation byte must have the form 10xxxxxx and adds six bits to the code
            // point.
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // kMin holds the smallest code point each length may encode, refusing overlong forms: C0
        // 80 decodes to 0, below 0x80, and fails; code points above U+10FFFF and UTF-16 surrogates
        // fail too.
        static constexpr std::array<uint32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        // Controls are tested after decoding, so a two-byte C1 such as C2 85 is caught as U+0085.
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return false;
        // Counts code points, not bytes, which is what kMaxDutLength limits.
        ++length;
        i += n;
    }
    return true;
}

// An empty optional is written as JSON null, and NumberOf reads a missing key or a null back as
// empty, so the two round-trip.
Json OptionalNumber(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
std::optional<double> NumberOf(const Json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    // get<double> throws on a non-number, and RecordFromJson's catch turns that into a false
    // return.
    return it->get<double>();
}

Json FigureJson(const session::FigureStats& f) {
    return Json{{"count", f.count}, {"min", f.min}, {"max", f.max}, {"sum", f.sum}};
}
session::FigureStats FigureFrom(const Json& j) {
    session::FigureStats f;
    // A missing key reads as zero; a present key of an incompatible type makes value() throw.
    f.count = j.value("count", uint64_t{0});
    f.min = j.value("min", uint32_t{0});
    f.max = j.value("max", uint32_t{0});
    f.sum = j.value("sum", 0.0);
    return f;
}

Json SummaryJson(const session::SessionSummary& s) {
    // Status times are written as an object keyed by kStatusNames, so the JSON is read back by
    // name rather than by array position.
    Json status = Json::object();
    for (size_t i = 0; i < session::kStatusNames.size(); ++i)
        status[session::kStatusNames[i]] = s.statusSeconds[i];
    return Json{{"t", s.t},
                {"frames", s.frames},
                {"dropped", s.dropped},
                {"bytes", s.bytes},
                {"silences", s.silences},
                {"silence_seconds", s.silenceSeconds},
                {"hangups", s.hangups},
                {"hangup_seconds", s.hangupSeconds},
                {"device_lost", s.deviceLost},
                {"status_seconds", status},
                {"hr", FigureJson(s.hr)},
                {"spo2", FigureJson(s.spo2)}};
}

session::SessionSummary SummaryFrom(const Json& j) {
    session::SessionSummary s;
    s.t = j.value("t", 0.0);
    s.frames = j.value("frames", uint64_t{0});
    s.dropped = j.value("dropped", uint64_t{0});
    s.bytes = j.value("bytes", uint64_t{0});
    s.silences = j.value("silences", uint64_t{0});
    s.silenceSeconds = j.value("silence_seconds", 0.0);
    s.hangups = j.value("hangups", uint64_t{0});
    s.hangupSeconds = j.value("hangup_seconds", 0.0);
    s.deviceLost = j.value("device_lost", false);
    if (const auto st = j.find("status_seconds"); st != j.end()) {
        for (size_t i = 0; i < session::kStatusNames.size(); ++i)
            s.statusSeconds[i] = st->value(session::kStatusNames[i], 0.0);
    }
    // hr and spo2 are read only when present; otherwise they keep the default FigureStats.
    if (j.contains("hr")) s.hr = FigureFrom(j.at("hr"));
    if (j.contains("spo2")) s.spo2 = FigureFrom(j.at("spo2"));
    return s;
}

Json FileJson(const std::optional<RecordedFile>& f) {
    if (!f) return nullptr;
    return Json{{"path", f->path}, {"sha256", f->sha256}};
}
std::optional<RecordedFile> FileFrom(const Json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return RecordedFile{it->at("path").get<std::string>(), it->at("sha256").get<std::string>()};
}

}  // namespace

std::string SummaryToJson(const session::SessionSummary& summary) {
    // Indent -1 gives one compact line; invalid UTF-8 is replaced instead of throwing.
    return SummaryJson(summary).dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool SummaryFromJson(std::string_view text, session::SessionSummary& summary) {
    try {
        // Any parse error or wrongly typed field throws and is reported only as false, with
        // summary untouched.
        summary = SummaryFrom(Json::parse(text));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

const char* OutcomeName(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::Pass:
            return "PASS";
        case RunOutcome::Fail:
            return "FAIL";
        case RunOutcome::Error:
            return "ERROR";
        case RunOutcome::Aborted:
            return "ABORTED";
    }
    // Reached only by a value outside the four enumerators, which then reads as ERROR.
    return "ERROR";
}

std::optional<RunOutcome> OutcomeFromName(std::string_view name) {
    std::string upper(name);
    // Upper-cased first, so "pass" and "Pass" both match OutcomeName's "PASS"; each character goes
    // through unsigned char before toupper.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const RunOutcome o :
         {RunOutcome::Pass, RunOutcome::Fail, RunOutcome::Error, RunOutcome::Aborted}) {
        if (upper == OutcomeName(o)) return o;
    }
    return std::nullopt;
}

bool ValidateDut(std::string_view dut, std::string& error) {
    size_t length = 0;
    // Checked first to get its own reason, since PrintableUtf8 accepts an empty text with length
    // 0.
    if (dut.empty()) {
        error = "the unit's id is empty";
        return false;
    }
    if (!PrintableUtf8(dut, length)) {
        error = "the unit's id holds a control character or is not UTF-8";
        return false;
    }
    // The limit is in code points: 64 three-byte characters pass at 192 bytes.
    if (length > kMaxDutLength) {
        error = "the unit's id is longer than " + std::to_string(kMaxDutLength) + " characters";
        return false;
    }
    return true;
}

std::string DefaultStation() {
    std::array<char, 256> name{};
    // One byte is held back and the array is zeroed, so the name stays terminated even if
    // gethostname truncates it; an error or an empty name gives localhost.
    if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
    return name.data();
}

std::string DefaultOperator() {
    // The password database over $LOGNAME: a record names the account that
    // ran the test, not what the environment claims.
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    // The reentrant lookup writes its strings into buffer; only when it finds no entry or an empty
    // name do LOGNAME, then USER, serve.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && *found->pw_name)
        return found->pw_name;
    for (const char* var : {"LOGNAME", "USER"}) {
        if (const char* v = std::getenv(var); v && *v) return v;
    }
    // Last resort, e.g. effective uid 1000 with no entry and no variables gives "uid 1000".
    return "uid " + std::to_string(geteuid());
}

std::string NewUuid() {
    uuid_t id;
    // A random UUID, unparsed as 36 lower-case characters plus the terminator that the 37-byte
    // array holds.
    uuid_generate_random(id);
    std::array<char, 37> text{};
    uuid_unparse_lower(id, text.data());
    return text.data();
}

std::string UtcNow() {
    const auto now = std::chrono::system_clock::now();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Whole seconds go to gmtime_r and the remainder to the millisecond field: ms of 5123 gives
    // second 5 and ".123".
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                  utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                  utc.tm_sec, static_cast<int>(ms % 1000));
    return text.data();
}

// Only the header's own values are copied; an empty station, operator or start is filled from the
// defaults. outcome keeps TestRecord's default Error until AddVerdict, MarkError or MarkAborted
// sets it.
TestRecord NewRecord(const UnitIdentity& identity, const session::SessionHeader& header) {
    TestRecord r;
    r.uuid = NewUuid();
    r.dut = identity.dut;
    r.station = identity.station.empty() ? DefaultStation() : identity.station;
    r.operatorName = identity.operatorName.empty() ? DefaultOperator() : identity.operatorName;
    r.started = header.start.empty() ? UtcNow() : header.start;
    r.program = header.program;
    r.version = header.version;
    r.port = header.com;
    r.device = header.device;
    return r;
}

void SetSummary(TestRecord& record, const session::SessionSummary& summary) {
    record.summary = summary;
}

void AddVerdict(TestRecord& record, const session::Verdict& verdict,
                const session::ExpectationConfig& config, const session::SessionSummary& summary) {
    // Summary, outcome and reason are replaced, but measurements are appended after any already
    // pushed.
    record.summary = summary;
    record.outcome = verdict.passed ? RunOutcome::Pass : RunOutcome::Fail;
    record.reason.clear();
    for (const session::Outcome& o : verdict.outcomes) {
        Measurement m;
        m.name = o.name;
        m.text = o.detail;
        m.worst = o.worst;
        m.firstFailT = o.firstFailT;
        m.passed = o.passed;
        // The verdict names a figure expectation by its text: that is how
        // its band and the summary's mean are found again.
        for (const session::FigureExpectation& f : config.figures) {
            // Each expectation whose text matches sets the band, so if two share a text the later
            // one wins.
            if (f.text != o.name) continue;
            m.low = f.low;
            m.high = f.high;
            m.unit = FigureUnit(f.figure);
            const session::FigureStats& stats =
                f.figure == session::FigureName::HeartRate ? summary.hr : summary.spo2;
            // The mean is set only when the figure has samples; otherwise mean stays empty.
            if (stats.count != 0) m.mean = stats.Mean();
        }
        for (const session::StatusExpectation& s : config.statuses) {
            if (s.text != o.name) continue;
            (s.atLeast ? m.low : m.high) = s.percent;
            m.unit = "%";
            double judged = 0;
            for (const double t : summary.statusSeconds) judged += t;
            if (judged > 0) m.mean = 100.0 * summary.statusSeconds[s.status] / judged;
        }
        // The one-sided limits, known by the names the verdict gives them.
        const auto named = [&](const char* prefix) { return o.name.rfind(prefix, 0) == 0; };
        // These run after both loops and so override a limit they set; invalid figures always gets
        // a limit, the others only when the configuration has one, and frames set no unit.
        if (named("invalid figures<=")) {
            m.high = config.maxInvalidPercent;
            m.unit = "%";
        } else if (named("silence<=") && config.maxSilenceSeconds) {
            m.high = *config.maxSilenceSeconds;
            m.unit = "s";
        } else if (named("drop rate<=") && config.maxDropRatePercent) {
            m.high = *config.maxDropRatePercent;
            m.unit = "%";
        } else if (named("frames>=") && config.minFrames) {
            m.low = static_cast<double>(*config.minFrames);
        }
        record.measurements.push_back(std::move(m));
    }
}

void MarkError(TestRecord& record, std::string reason) {
    // Only outcome and reason change; any summary or measurements already added stay.
    record.outcome = RunOutcome::Error;
    record.reason = std::move(reason);
}

void MarkAborted(TestRecord& record, std::string reason) {
    record.outcome = RunOutcome::Aborted;
    record.reason = std::move(reason);
}

bool Sha256OfFile(const std::string& path, std::string& hex, std::string& error) {
    // The deleter closes the file on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        error = "SHA-256 is not available";
        return false;
    }
    std::array<unsigned char, 65536> buffer{};
    size_t n = 0;
    // Reads 64 KiB blocks until fread returns 0; ferror then tells a read failure from the end of
    // the file.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0)
        EVP_DigestUpdate(ctx.get(), buffer.data(), n);
    if (std::ferror(file.get())) {
        error = path + ": read error";
        return false;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // For SHA-256 length comes back as 32, giving 64 hex digits.
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
    static constexpr char kHex[] = "0123456789abcdef";
    hex.clear();
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: byte 0xA5 gives "a5".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return true;
}

bool AttachFile(TestRecord& record, FileRole role, const std::string& path, std::string& error) {
    RecordedFile f;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    // If absolute() fails the path is kept as given; lexically_normal removes . and .. without
    // touching the filesystem, e.g. /runs/./a/../b.bin becomes /runs/b.bin.
    f.path = ec ? path : absolute.lexically_normal().string();
    // On failure the record is left unchanged; the file is attached only after its hash is known.
    if (!Sha256OfFile(path, f.sha256, error)) return false;
    (role == FileRole::Stream ? record.stream : record.capture) = std::move(f);
    return true;
}

void FinishRecord(TestRecord& record) {
    // An end time already set is kept, so a second call does not move it.
    if (record.ended.empty()) record.ended = UtcNow();
}

// Every field is written, empty ones included, with empty optionals as null and each measurement's
// passed flag as PASS or FAIL.
std::string RecordToJson(const TestRecord& r, int indent) {
    Json measurements = Json::array();
    for (const Measurement& m : r.measurements) {
        measurements.push_back(Json{{"name", m.name},
                                    {"text", m.text},
                                    {"unit", m.unit},
                                    {"low", OptionalNumber(m.low)},
                                    {"high", OptionalNumber(m.high)},
                                    {"worst", m.worst},
                                    {"mean", OptionalNumber(m.mean)},
                                    {"first_fail_t", OptionalNumber(m.firstFailT)},
                                    {"outcome", m.passed ? "PASS" : "FAIL"}});
    }
    const Json summary = r.summary ? SummaryJson(*r.summary) : Json(nullptr);
    const Json j{{"uuid", r.uuid},
                 {"dut", r.dut},
                 {"station", r.station},
                 {"operator", r.operatorName},
                 {"started", r.started},
                 {"ended", r.ended},
                 {"program", r.program},
                 {"version", r.version},
                 {"port", r.port},
                 {"device", r.device},
                 {"outcome", OutcomeName(r.outcome)},
                 {"reason", r.reason},
                 {"judged_afterwards", r.judgedAfterwards},
                 {"measurements", measurements},
                 {"summary", summary},
                 {"stream", FileJson(r.stream)},
                 {"capture", FileJson(r.capture)}};
    // Replacement keeps a record whose texts came from a device printable,
    // where throwing would lose the whole record.
    return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

bool RecordFromJson(std::string_view text, TestRecord& r, std::string& error) {
    try {
        const Json j = Json::parse(text);
        // Reset only after parsing succeeds, so text that is not JSON leaves r as it was; an error
        // past this point returns false with r partly filled.
        r = TestRecord{};
        // uuid, dut, station, operator, started and outcome are required, since at() throws on a
        // missing key; the other fields take defaults.
        r.uuid = j.at("uuid").get<std::string>();
        r.dut = j.at("dut").get<std::string>();
        r.station = j.at("station").get<std::string>();
        r.operatorName = j.at("operator").get<std::string>();
        r.started = j.at("started").get<std::string>();
        r.ended = j.value("ended", "");
        r.program = j.value("program", "");
        r.version = j.value("version", "");
        r.port = j.value("port", "");
        r.device = j.value("device", "");
        const auto outcome = OutcomeFromName(j.at("outcome").get<std::string>());
        if (!outcome) {
            error = "unknown outcome";
            return false;
        }
        r.outcome = *outcome;
        r.reason = j.value("reason", "");
        r.judgedAfterwards = j.value("judged_afterwards", false);
        for (const Json& mj : j.value("measurements", Json::array())) {
            Measurement m;
            m.name = mj.at("name").get<std::string>();
            m.text = mj.value("text", "");
            m.unit = mj.value("unit", "");
            m.low = NumberOf(mj, "low");
            m.high = NumberOf(mj, "high");
            m.worst = mj.value("worst", "");
            m.mean = NumberOf(mj, "mean");
            m.firstFailT = NumberOf(mj, "first_fail_t");
            // Any outcome other than "PASS" reads as failed, and a missing one reads as passed.
            m.passed = mj.value("outcome", "PASS") == "PASS";
            r.measurements.push_back(std::move(m));
        }
        // A missing or null summary leaves it empty, matching the null RecordToJson writes.
        if (const auto it = j.find("summary"); it != j.end() && !it->is_null())
            r.summary = SummaryFrom(*it);
        r.stream = FileFrom(j, "stream");
        r.capture = FileFrom(j, "capture");
    } catch (const std::exception& e) {
        error = std::string("not a test record: ") + e.what();
        return false;
    }
    return true;
}

}  // namespace results
