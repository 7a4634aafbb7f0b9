#pragma once
// What every fuzz target shares: a check that stops the run with a readable
// reason, and a reader that takes fields from the front of the input so that
// seed files can be written by hand.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// abort() rather than __builtin_trap(): libFuzzer catches both, but abort
// lets the message reach stderr first, and the message is what a report needs.
#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

// Little-endian fields from the front; a field that runs past the end reads
// the missing bytes as zero, so every input, however short, is valid.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    uint8_t U8() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t U16() {
        const uint16_t lo = U8();
        return static_cast<uint16_t>(lo | (U8() << 8));
    }
    uint32_t U32() {
        const uint32_t lo = U16();
        return lo | (static_cast<uint32_t>(U16()) << 16);
    }
    int32_t I32() { return static_cast<int32_t>(U32()); }

    bool Empty() const { return m_pos >= m_size; }
    size_t Remaining() const { return m_pos < m_size ? m_size - m_pos : 0; }
    const uint8_t* Rest() const { return m_data + (m_pos < m_size ? m_pos : m_size); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};
