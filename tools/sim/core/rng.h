#pragma once
// The simulator's one source of chance. The standard library's distributions
// may differ between library versions, so the same --seed could give
// different streams on different machines; this generator and its draws are
// defined bit for bit here.
#include <cmath>
#include <cstdint>
#include <numbers>

class CRng {
public:
    explicit CRng(uint64_t seed) {
        // SplitMix64 spreads any seed (0 included) over the xoshiro state.
        for (uint64_t& word : m_state) {
            seed += 0x9E3779B97F4A7C15ull;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
        }
    }

    // xoshiro256**.
    uint64_t Next() {
        const uint64_t result = Rotl(m_state[1] * 5, 7) * 9;
        const uint64_t t = m_state[1] << 17;
        m_state[2] ^= m_state[0];
        m_state[3] ^= m_state[1];
        m_state[1] ^= m_state[2];
        m_state[0] ^= m_state[3];
        m_state[2] ^= t;
        m_state[3] = Rotl(m_state[3], 45);
        return result;
    }

    // Uniform in [0, 1).
    double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

    // Uniform integer in [lo, hi]; the tiny modulo bias is irrelevant here.
    uint32_t Between(uint32_t lo, uint32_t hi) {
        return lo + static_cast<uint32_t>(Next() % (static_cast<uint64_t>(hi) - lo + 1));
    }

    bool Chance(double p) { return Uniform() < p; }

    // Standard normal (Box-Muller, one value per call).
    double Normal() {
        const double u1 = 1.0 - Uniform();  // (0, 1]: log stays finite
        const double u2 = Uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
    }

private:
    static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t m_state[4]{};
};
