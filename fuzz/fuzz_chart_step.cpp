// The chart step over any state and any wave values.
//
// Input: byte 0 mode (bit 0: arbitrary state instead of a reachable one;
// bit 1: 32-bit wave values instead of 16-bit), then m_nChartX (u32),
// m_nChartPrevY (i32), g_nWaveHeight (i32), then the wave values, all
// little-endian.
//
// A reachable state is one the window can be in: the initial state, or any
// sweep position 15..1500 with a height 0..221 and the trace y the previous
// step left behind. From there every step must match the reference model
// exactly. From an arbitrary state (the fields are public) a step must still
// keep every coordinate inside one panel, move the sweep into 15..1500 and
// never overflow; whatever it draws need not match the model.
//
// FUZZ_CHART_STATES=reachable in the environment limits the run to reachable
// states, for as long as arbitrary states are known to fail.
#include <cstdlib>
#include <cstring>

#include "chart_reference.h"
#include "fuzz_support.h"

namespace {

bool g_reachableOnly = false;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* states = std::getenv("FUZZ_CHART_STATES");
    g_reachableOnly = states != nullptr && std::strcmp(states, "reachable") == 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader in(data, size);
    const uint8_t mode = in.U8();
    const bool arbitrary = (mode & 1) != 0 && !g_reachableOnly;
    const bool wideWaves = (mode & 2) != 0;
    const uint32_t x = in.U32();
    const int32_t y = in.I32();
    const int32_t h = in.I32();

    ChartState state = arbitrary ? ChartState{x, y, h} : ref::ReachableState(x, static_cast<uint32_t>(h));
    ref::State model{state.m_nChartX, state.m_nChartPrevY, state.g_nWaveHeight};

    // At least one step, so that the state alone is probed.
    do {
        const uint32_t wave = wideWaves ? in.U32() : in.U16();
        const ::ChartStep step = ComputeChartStep(state, wave);
        const ref::Step expected = ref::ChartStep(model, wave);

        FUZZ_CHECK(ref::StepInsideOnePanel(step));
        FUZZ_CHECK(state.m_nChartX >= 15 && state.m_nChartX <= 1500);
        FUZZ_CHECK(state.g_nWaveHeight >= 0 && state.g_nWaveHeight <= kMaxWaveHeight);
        FUZZ_CHECK(state.g_nWaveHeight == WaveHeight(wave));
        if (!arbitrary) {
            FUZZ_CHECK(ref::SameStep(expected, step));
            FUZZ_CHECK(ref::SameState(model, state));
        }
    } while (!in.Empty());
    return 0;
}
