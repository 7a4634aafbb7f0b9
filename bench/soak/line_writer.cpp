/*
 * Paces the simulator's stream onto the line at 3840 bytes a second. Run pulls slots from a
 * CSimStream, queues each frame slot's bytes in a CPacer at the slot's nominal time, then sleeps
 * until each paced write is due. Before writing, it steps a receiver model over those bytes and
 * pushes the frames they complete into CExpectedFrames. m_pending counts unwritten bytes per slot,
 * and m_acceptedAhead holds the frames the simulator said would be accepted, matched in order.
 * Counters go to the atomics after every write.
 */
#include "line_writer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "bench/common/write_all.h"
#include "pacing.h"
#include "sim_stream.h"

namespace {

// XORed with plan.seed so the pacer's seed differs from plan.seed itself.
constexpr uint64_t kPacerSeedSalt = 0x5EED0003;
constexpr uint64_t kRateProbeSlots = 100000;
constexpr double kNoisyHeadroom = 1.005;

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

SimSettings SettingsFor(const ScenarioInfo& scenario, double slotRate, uint64_t seed) {
    SimSettings s;
    s.scenario = &scenario;
    s.slotRate = slotRate;
    s.seed = seed;
    return s;
}

}  // namespace

double SlotRateAtLineRate(const ScenarioInfo& scenario, uint64_t seed) {
    // With 11-byte frames, 3840 / 11 ≈ 349.1 slots a second.
    const double clean = kLineBytesPerSecond / static_cast<double>(kSimFrameSize);
    if (!scenario.noisyLine) return clean;
    CSimStream probe(SettingsFor(scenario, clean, seed));
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < kRateProbeSlots; ++i) bytes += probe.Next().line.bytes.size();
    const double mean = static_cast<double>(bytes) / static_cast<double>(kRateProbeSlots);
    // A mean of 11.2 bytes gives 3840 / (11.2 × 1.005) ≈ 341.1 slots a second. The max keeps a
    // mean below a clean frame from raising the rate above the clean one.
    return kLineBytesPerSecond /
           (std::max(mean, static_cast<double>(kSimFrameSize)) * kNoisyHeadroom);
}

CLineWriter::CLineWriter(int fd, const SoakPlan& plan, CExpectedFrames& expected)
    : m_fd(fd), m_plan(plan), m_expected(expected) {
    for (const ScenarioInfo* s : m_plan.cycle)
        m_rates.push_back(SlotRateAtLineRate(*s, m_plan.seed));
}

void CLineWriter::Run() {
    const double byteNs = 1e9 / kLineBytesPerSecond;
    CPacer pacer(byteNs, m_plan.seed ^ kPacerSeedSalt);
    // Times in Run count from start, so the end is plain nanoseconds of stream.
    const auto endNs = static_cast<int64_t>(m_plan.seconds * 1e9);
    const auto segmentNs = static_cast<int64_t>(m_plan.segmentSeconds * 1e9);
    const int64_t start = MonotonicNs();

    // The scenario on the line: its stream and where its slot 0 lies.
    std::unique_ptr<CSimStream> stream;
    size_t turn = 0;
    int64_t segmentStartNs = 0;
    int64_t segmentEndNs = 0;
    auto beginSegment = [&](int64_t atNs) {
        // Turns wrap around the cycle, and every turn gets a fresh seed.
        const size_t index = turn % m_plan.cycle.size();
        // Each turn plays with a seed of its own, so no two turns repeat.
        stream = std::make_unique<CSimStream>(
            SettingsFor(*m_plan.cycle[index], m_rates[index], m_plan.seed + turn));
        segmentStartNs = atNs;
        segmentEndNs = atNs + segmentNs;
        m_scenarioNow = static_cast<int>(index);
        ++m_segments;
        ++turn;
    };
    auto nominalNs = [&](uint64_t slotIndex) {
        // Slot times are relative to the segment, so they are shifted by where it began.
        return segmentStartNs + std::llround(stream->SlotTime(slotIndex) * 1e9);
    };
    beginSegment(0);
    bool switching = false;  // the turn is over; waiting for the receiver to hunt

    uint64_t nextSeq = 0;
    bool sourceDone = false;
    int64_t horizon = 0;
    PacedWrite w;
    std::vector<uint8_t> bytes;
    std::vector<Payload> completing;
    uint64_t sent = 0, expected = 0;
    while (!m_stop) {
        // horizon is the nominal time reached by the slots added so far; kNoMoreBytes, once the
        // source is done, lets the pacer hand out what is left.
        if (pacer.TakeWrite(horizon, w)) {
            const int64_t due = start + w.dueNs;
            timespec ts{static_cast<time_t>(due / kNsPerSecond),
                        static_cast<long>(due % kNsPerSecond)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
                if (m_stop) break;
            }
            const int64_t late = MonotonicNs() - due;
            if (late > m_maxLateNs) m_maxLateNs = late;
            // Lateness below 1 ms, including early, counts in bucket 0; a second or more counts in
            // bucket 1000.
            ++m_lateMs[static_cast<size_t>(std::clamp<int64_t>(late / 1000000, 0, 1000))];

            bytes.clear();
            completing.clear();
            m_lineModel.ClearAccepted();
            for (const PacedByte& b : w.bytes) {
                bytes.push_back(b.value);
                m_lineModel.Step(b.value);
                // Slots leave m_pending only from the front, so a tag minus the front seq is its
                // index: front 40, tag 42 gives index 2.
                --m_pending[b.tag - m_pending.front().seq].remaining;
            }
            // The frames these bytes complete are the next ones the
            // simulator meant a receiver to accept.
            for (const Payload& p : m_lineModel.Accepted()) {
                const auto match = std::find(m_acceptedAhead.begin(), m_acceptedAhead.end(), p);
                // Any accepted frame that is not the next one ahead is a disagreement; one that is
                // absent is skipped, and a match drops everything up to it.
                if (match != m_acceptedAhead.begin()) ++m_modelDisagreements;
                if (match == m_acceptedAhead.end()) continue;
                completing.push_back(p);
                m_acceptedAhead.erase(m_acceptedAhead.begin(), match + 1);
            }
            // Bytes go out in order, so slots complete from the front.
            while (!m_pending.empty() && m_pending.front().remaining == 0) {
                ++sent;
                m_pending.pop_front();
            }
            expected += completing.size();
            // Pushed before the write, so the checker never decodes a frame it has not yet been
            // given.
            m_expected.Push(completing);
            if (!WriteAll(bytes)) break;
            m_bytesWritten += bytes.size();
            m_framesSent = sent;
            m_framesExpected = expected;
            m_dropsPredicted = m_lineModel.Dropped();
            continue;
        }
        if (sourceDone) {
            // Once past the end, only waits for the pacer to drain.
            if (pacer.Empty()) break;
            horizon = CPacer::kNoMoreBytes;
            continue;
        }
        const Slot slot = stream->Next();
        const int64_t nominal = nominalNs(slot.index);
        if (nominal >= endNs) {
            sourceDone = true;
            continue;
        }
        if (!switching && nominal >= segmentEndNs && m_plan.cycle.size() > 1) switching = true;
        // The switch waits for a slot where the receiver hunts, so no frame spans two scenarios.
        if (switching && slot.line.startsHunting) {
            // This slot is never sent: the next scenario takes its place.
            switching = false;
            beginSegment(nominal);
            horizon = nominal;
            continue;
        }
        // Only frame slots with bytes are queued; every slot still advances the horizon.
        if (slot.kind == SlotKind::Frame && !slot.line.bytes.empty()) {
            m_pending.push_back({nextSeq, slot.line.bytes.size()});
            m_acceptedAhead.insert(m_acceptedAhead.end(), slot.line.accepted.begin(),
                                   slot.line.accepted.end());
            pacer.Add(nominal, slot.line.bytes, nextSeq);
            ++nextSeq;
        }
        horizon = nominalNs(slot.index + 1);
    }
    // Set last, so Error() is final for readers that see it.
    m_done = true;
}

uint32_t CLineWriter::LateQuantileMs(double p) const {
    uint64_t total = 0;
    for (uint64_t n : m_lateMs) total += n;
    // The first bucket whose running count exceeds p × total: with 1000 writes and p 0.99, the
    // bucket holding the 991st. With no writes it returns 1000.
    const auto want = static_cast<uint64_t>(p * static_cast<double>(total));
    uint64_t seen = 0;
    for (size_t ms = 0; ms < m_lateMs.size(); ++ms) {
        seen += m_lateMs[ms];
        if (seen > want) return static_cast<uint32_t>(ms);
    }
    return static_cast<uint32_t>(m_lateMs.size() - 1);
}

bool CLineWriter::WriteAll(const std::vector<uint8_t>& bytes) {
    // Gives up after kStallSeconds of a full line, leaving the reason in m_error.
    return WriteAllOrStall(m_fd, bytes, kStallSeconds, "the monitor", m_error);
}
