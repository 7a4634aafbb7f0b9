#pragma once
// Plays a scenario in-process and runs its bytes through the monitor's own
// data path: stream ring, framer, DecodeFrame, and the link watchdog ticking
// every 100 ms of stream time. Bytes reach the ring in batches of at most
// 1024 (the link ring's size), cut at random places, so frames arrive split.
#include <cstdint>
#include <string>
#include <vector>

#include "monitor/decoder.h"
#include "sim_stream.h"

struct DecodedFrame {
    double time = 0;  // stream time of the slot whose byte completed the frame
    Payload payload{};
    FrameReading reading;
    std::string heartRate;  // the field texts, for readable assertions
    std::string spo2;
};

struct Playback {
    std::vector<Slot> slots;
    std::vector<DecodedFrame> frames;
    std::vector<double> errTimes;  // ticks that wrote "Err"
    uint64_t framesCompleted = 0;
    uint64_t framesDropped = 0;
    uint64_t bytes = 0;

    // Every frame a receiver should accept, by the simulator's own model.
    std::vector<Payload> Expected() const;
    // Payloads the module meant to send.
    std::vector<Payload> Intended() const;
};

Playback Play(const SimSettings& settings, double seconds, uint64_t batchSeed = 7);

SimSettings ScenarioSettings(const char* name, uint64_t seed = 1);

bool IsNumber(const std::string& text);
