// The capture's clock: which frames a run goes through and keeps, and for
// each frame the show time and the music position the live program would
// have when that moment of the music is heard. Frame k is shown at video
// time k / fps; the music is heard from video time 0. Every change of the
// picture that the music marks falls on the frame nearest its sound.
#pragma once

#include "mp3lib/pcm.h"
#include "timeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

namespace capture {

// Frames [0, end) go through the scene; frames [first, end) are kept.
struct FrameRange {
    int64_t first = 0;
    int64_t end = 0;
};

// The first frame at or after a time in seconds (a hair of slack, so that
// 94 s at 30 fps is frame 2820 and not 2821).
constexpr int64_t frame_at_or_after(double seconds, int fps)
{
    const double f = seconds * fps - 1e-6;
    const auto whole = static_cast<int64_t>(f);
    return f > 0 && double(whole) < f ? whole + 1 : std::max<int64_t>(whole, 0);
}

// The frames shown while music of pcm_bytes plays, from `from` to `to`
// seconds of it (to < 0: to the end).
constexpr FrameRange frame_range(int64_t pcm_bytes, int fps, double from, double to)
{
    const int64_t show_end = (pcm_bytes * fps + pcm::bytes_per_second - 1) / pcm::bytes_per_second;
    // Times past the music are its end, before they become frame counts,
    // which they could overflow.
    const double length = double(pcm_bytes) / pcm::bytes_per_second;
    FrameRange r;
    r.first = from >= length ? show_end : std::min(frame_at_or_after(from, fps), show_end);
    r.end = to < 0 || to >= length ? show_end : std::clamp(frame_at_or_after(to, fps), r.first, show_end);
    return r;
}

// The first sample pair heard at frame k.
constexpr int64_t sample_at_frame(int64_t k, int fps)
{
    return k * pcm::sample_rate / fps;
}

// The music position at frame k: the frames decoded once (video time x
// byte rate + lead) bytes are, the lead being what the live program has
// decoded but not yet played. frame_ends holds the running total of PCM
// bytes after each decoded frame of the music.
inline int music_frames_at(int64_t k, int fps, int lead, std::span<const int64_t> frame_ends)
{
    const int64_t decoded = k * pcm::bytes_per_second / fps + lead;
    return static_cast<int>(std::upper_bound(frame_ends.begin(), frame_ends.end(), decoded) - frame_ends.begin());
}

// The show time: the frame's video time rounded to float. Not a float sum
// of its intervals as the live loop keeps: a constant interval rounds the
// same way at every step and the sum drifts (10 ms by 140 s at 60 fps),
// where the live program's varying intervals round either way.
inline float show_time_at(int64_t k, int fps)
{
    return static_cast<float>(static_cast<long double>(k) / fps);
}

// A change of the picture that the music marks: its threshold, the live
// picture's delay in showing it (timeline::delay), for a beat section the
// delay of its flashes, whose clock it starts, and the frames before the one
// that shows it in which it begins (a ramp shows from the frame after its
// start; the beat's pattern turns a frame before its first flash).
struct Change {
    int threshold;
    double shown;
    double flashes; // 0: no flash clock
    int frames_before;
};

inline constexpr std::array changes = {
    Change{timeline::feny_at, timeline::delay::glow, 0, 1},
    Change{timeline::nyil_at, timeline::delay::opening, 0, 1},
    Change{timeline::indul_at, timeline::delay::beat, timeline::delay::flash_first, 0},
    Change{timeline::everybeat_at, timeline::delay::flash_first, 0, 1},
    Change{timeline::indul2_at, timeline::delay::second, timeline::delay::flash, 0},
    Change{timeline::vege_at, timeline::delay::end, 0, 0},
};

// Seconds into the music heard as the decoded position first passes a
// threshold, with the sound's lead the music is timed for.
constexpr double heard_at(int threshold, int lead)
{
    return (threshold - pcm::heard_behind(threshold, lead)) / pcm::bytes_per_second;
}

// The frame nearest a moment of video time.
inline int64_t nearest_frame(double seconds, int fps)
{
    return static_cast<int64_t>(std::floor(seconds * fps + 0.5));
}

// The clock of one run.
struct ShowClock {
    int fps = 0;
    int lead = 0;
    std::span<const int64_t> frame_ends;
    std::array<int64_t, changes.size()> starts{}; // the frame in which each change begins
};

inline ShowClock show_clock(int fps, int lead, std::span<const int64_t> frame_ends)
{
    ShowClock c{fps, lead, frame_ends};
    for (size_t i = 0; i < changes.size(); ++i)
        c.starts[i] =
            nearest_frame(heard_at(changes[i].threshold, lead) + changes[i].shown, fps) - changes[i].frames_before;
    return c;
}

struct FrameTimes {
    float show_time;
    int music_frames;
};

// Frame k: the show time and the music position, lead bytes ahead of the
// video time, but holding back or passing each threshold so that its change
// begins in its own frame. A change that starts a flash clock has for show
// time the moment the clock starts, its flash delay after its crossing is
// heard less half a frame, so that each flash falls on the frame nearest
// its kick.
inline FrameTimes clock_frame(const ShowClock& c, int64_t k)
{
    int frames = music_frames_at(k, c.fps, c.lead, c.frame_ends);
    float show_time = show_time_at(k, c.fps);
    for (size_t i = 0; i < changes.size(); ++i) {
        const int before = changes[i].threshold / pcm::frame_bytes; // the frames that stay under it
        if (k < c.starts[i]) {
            frames = std::min(frames, before);
        } else {
            frames = std::max(frames, std::min(before + 1, int(c.frame_ends.size())));
            if (k == c.starts[i] && changes[i].flashes > 0)
                show_time =
                    static_cast<float>(heard_at(changes[i].threshold, c.lead) + changes[i].flashes - 0.5 / c.fps);
        }
    }
    return {show_time, frames};
}

} // namespace capture
