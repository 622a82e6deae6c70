// The show's timeline: the music positions at which the picture's phases
// begin, and the beat. The scene reads them, the music maker composes
// against them, the video capture and the tests check them.
#pragma once

#include "mp3lib/pcm.h"

namespace timeline {

// Phase thresholds on the music position, PCM bytes decoded.
constexpr int feny_at = 8800000;       // the sky starts to glow
constexpr int nyil_at = 10700000;      // the sky opens, the tree spreads
constexpr int indul_at = 16814384;     // the beat: flashes on every second beat
constexpr int everybeat_at = 20542592; // flashes on every beat (not a phase of its own)
constexpr int indul2_at = 24800000;    // the second beat section
constexpr int vege_at = 32800000;      // the end

// 2.26 beats a second.
constexpr double beats_per_second = 2.26;
constexpr double beat_seconds = 50.0 / 113.0;

// A music position in seconds of music.
constexpr double seconds(int position) { return position / double(pcm::bytes_per_second); }

} // namespace timeline
