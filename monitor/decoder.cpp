/*
 * Gives a heart-rate or SpO2 figure its field text, and packs values into the BCD bytes that
 * DecodeBcd1 and DecodeBcd2 read back.
 */
#include "decoder.h"

std::string Figure::Text() const {
    switch (kind) {
        case Kind::Value:
            return std::to_string(value);
        case Kind::Held:
            return kTextHeld;
        case Kind::Invalid:
            break;
    }
    // Invalid, and any kind value outside the enum, shows "---".
    return kTextInvalid;
}

uint8_t EncodeBcd1(uint32_t value) {
    value %= 100;
    return static_cast<uint8_t>(((value / 10) << 4) | (value % 10));
}

void EncodeBcd2(uint32_t value, uint8_t& high, uint8_t& low) {
    // For example, 12345 keeps 2345, giving high 0x23 and low 0x45.
    value %= 10000;
    high = EncodeBcd1(value / 100);
    low = EncodeBcd1(value % 100);
}
