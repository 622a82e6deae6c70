// The browser's music position: what the scene reads as "frames decoded" when
// the sound is played by the page. On the desktop the pump decodes a frame in
// the tick in which the sound queue has room for it, so each frame is counted
// once what is heard reaches its first byte less how far behind it the byte
// heard then lies (pcm::heard_behind). Here what is heard comes from the
// audio context's output clock, and the frames are counted by the same rule,
// so the scene sees each crossing when the desktop's does and the music's
// timing holds.
#pragma once

#include "mp3lib/pcm.h"

#include <algorithm>
#include <cstdint>
#include <span>

namespace web_music {

// The whole sample pairs heard at which a frame starting at byte `start` of
// the PCM is counted: the first ones at which the desktop's pump has decoded
// it. Whole frames before it, as the reader gives them.
inline int64_t counted_at(int64_t start)
{
    const auto ahead = start - static_cast<int64_t>(pcm::heard_behind(static_cast<int>(start)));
    return ahead <= 0 ? 0 : (ahead + pcm::pair_bytes - 1) / pcm::pair_bytes;
}

// The frames decoded once heard_samples are heard: frame_ends holds the PCM
// bytes after each frame decoded so far (a frame that gave no PCM counts when
// the next one does). Nothing heard yet counts as none.
inline int frames_at(double heard_samples, std::span<const int64_t> frame_ends)
{
    const auto heard = static_cast<int64_t>(heard_samples > 0 ? heard_samples : 0);
    // Frame k starts where frame k - 1 ends; the frames counted are a prefix.
    const auto counted = [&](size_t k) { return counted_at(k == 0 ? 0 : frame_ends[k - 1]) <= heard; };
    size_t lo = 0, hi = frame_ends.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (counted(mid))
            lo = mid + 1;
        else
            hi = mid;
    }
    return static_cast<int>(lo);
}

// The sample pairs heard once the decoded position first passes `position`
// (a threshold, in bytes): the moment the frame holding it is counted.
inline int64_t crossing_heard(int position)
{
    return counted_at(position / pcm::frame_bytes * int64_t(pcm::frame_bytes));
}

// The end of the music as the desktop pump finds it: it looks for the next
// frame once the queue has room for one, and finds none.
inline bool at_end(double heard_samples, int64_t total_bytes, bool decoding_done)
{
    const auto heard = static_cast<int64_t>(heard_samples > 0 ? heard_samples : 0);
    return decoding_done && heard >= counted_at(total_bytes);
}

} // namespace web_music
