// Moments of the show the scene's benchmarks measure, and how to put the
// scene at one: the phase starts as the show would have latched them, the
// music position past the last threshold passed.
#pragma once

#include "timeline.h"
#include "zelvar.h"

#include <array>
#include <csignal>

extern volatile sig_atomic_t MP3_frames;

struct Moment {
    const char* name;
    float t;         // show time of the frame
    int music;       // music position, PCM bytes
    float starts[5]; // timefeny, timenyil, timeindul, timeindul2, timevege
};

inline constexpr std::array<Moment, 4> moments{{
    {"before any phase", 45, 0, {-1, -1, -1, -1, -1}},
    {"the opening", 66, timeline::nyil_at + pcm::frame_bytes, {50, 61, -1, -1, -1}},
    {"the beat: foliage, lens sprites, waves", 150, timeline::indul2_at + pcm::frame_bytes, {50, 61, 95, 141, -1}},
    {"the end: swollen saplings", 210, timeline::vege_at + pcm::frame_bytes, {50, 61, 95, 141, 186}},
}};

inline void reach(const Moment& m)
{
    MP3_frames = m.music / pcm::frame_bytes;
    timefeny = m.starts[0];
    timenyil = m.starts[1];
    timeindul = m.starts[2];
    timeindul2 = m.starts[3];
    timevege = m.starts[4];
    zuforog = timevege != -1 ? 0.0f : timeindul2 != -1 ? 0.05f : 0.0f;
    cameray = 15;
}
