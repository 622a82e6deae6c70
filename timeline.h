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
constexpr double beat_seconds = 1 / beats_per_second;

// The picture's delay: from the moment the decoded position first passes a
// threshold to the moment the change it starts is on the screen, at the
// reference, 1280x720 under llvmpipe on two idle cores. A frame reads the
// position as it begins, so the first frame begun after the crossing acts
// on it, half a frame interval of the frames before it later on average.
// Then a ramp of the sky (the glow, the opening) is seen as from the frames
// drawn after it begins, one interval more; a white frame is a bare clear,
// on the screen in a millisecond; and a flash of a beat section waits for
// the first frame begun after its moment on the flash clock, which started
// with that first frame, another half interval, and its drawing, one more.
// The music is timed for these; the video capture takes the second beat
// section's flash delay back out of the lead, keeping only its own frame
// roundings.
namespace pace {
// The frame intervals at the reference in each part of the show
// (bench/av_offset.sh, medians of six idle runs).
constexpr double dark = 0.009;    // before the sky glows
constexpr double glowing = 0.015; // from the glow to the beat
constexpr double beat = 0.027;    // the first beat section
constexpr double waves = 0.030;   // its last seconds, and the second beat section
} // namespace pace

// From the crossing to the first frame begun after it, which latches the
// phase: half the frame interval of the part of the show before it.
namespace first_frame {
constexpr double glow = pace::dark / 2;
constexpr double opening = pace::glowing / 2;
constexpr double beat = pace::glowing / 2;
constexpr double second = pace::waves / 2;
constexpr double end = pace::waves / 2;
} // namespace first_frame

namespace delay {
constexpr double white_frame = 0.001; // drawing a white frame
constexpr double glow = first_frame::glow + pace::glowing;
constexpr double opening = first_frame::opening + pace::glowing;
constexpr double beat = first_frame::beat + white_frame;             // the white frame that starts the beat
constexpr double flash_first = first_frame::beat + 1.5 * pace::beat; // the first beat section's flashes
constexpr double second = first_frame::second + white_frame;         // the white frame that starts the second
constexpr double flash = first_frame::second + 1.5 * pace::waves;    // the second's flashes: two intervals
constexpr double end = first_frame::end + white_frame;               // the white frame that starts the end
} // namespace delay

// The phases the scene latches at the first frame begun after their
// threshold, in order, with the reference's wait for that frame.
struct Phase {
    int at;
    double first_frame;
};
inline constexpr Phase phases[] = {
    {feny_at, first_frame::glow},
    {nyil_at, first_frame::opening},
    {indul_at, first_frame::beat},
    {indul2_at, first_frame::second},
    {vege_at, first_frame::end},
};

// A music position in seconds of music.
constexpr double seconds(int position)
{
    return position / double(pcm::bytes_per_second);
}

} // namespace timeline
