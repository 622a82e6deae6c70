// The capture's clock: which frames a run goes through and keeps, and for
// each frame the show time and the music position the live program would
// have when that moment of the music is heard. Frame k is shown at video
// time k / fps; the music is heard from video time 0.
#pragma once

#include "mp3lib/pcm.h"
#include "timeline.h"

#include <algorithm>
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
    FrameRange r;
    r.first = std::min(frame_at_or_after(from, fps), show_end);
    r.end = to < 0 ? show_end : std::clamp(frame_at_or_after(to, fps), r.first, show_end);
    return r;
}

// The first sample pair heard at frame k.
constexpr int64_t sample_at_frame(int64_t k, int fps)
{
    return k * pcm::sample_rate / fps;
}

// The lead the show's music is timed for, as a capture at fps frames a
// second sees it: the sound's lead, less the live program's picture delay
// that the music makes up for (the clock starting with the frame begun after
// the crossing, the flash shown in the frame begun after its moment, the
// drawing of that frame), of which a capture keeps only its own two frame
// roundings, one frame interval on average.
inline int default_lead(int fps)
{
    const double bytes = pcm::lead_bytes - (timeline::delay::flash - 1.0 / fps) * pcm::bytes_per_second;
    return bytes > 0 ? static_cast<int>(bytes + 0.5) : 0;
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

// The show time: the frame intervals summed and rounded to float frame by
// frame, as the live loop sums the wall clock's (long double) intervals.
inline float next_show_time(float previous, int fps)
{
    return static_cast<float>(previous + 1.0L / fps);
}

} // namespace capture
