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

// The picture's delay: the flash clock starts with the first frame begun
// after the crossing, half a frame interval later on average; a flash shows
// in the first frame begun after its moment, another half; and a frame is
// shown when it has been drawn, one interval more at full load. Two frame
// intervals at the reference, 1280x720 under llvmpipe on two idle cores:
// 27 ms in the beat sections (46 ms of work a frame there, from
// bench/scene_frame_rate.sh between its two sizes, spread over the cores),
// as the offsets measured before the music was timed for the lead show too.
// The music is timed for it, and the video capture takes it back out of the
// lead, keeping only its own frame roundings.
constexpr double picture_delay = 2 * 0.027;

// A music position in seconds of music.
constexpr double seconds(int position) { return position / double(pcm::bytes_per_second); }

} // namespace timeline
