// The browser's music position: what the scene reads as "frames decoded" when
// the sound is played by the page. On the desktop the pump keeps the sound
// queue full, so the frames decoded run the sound's lead ahead of what is
// heard; here what is heard comes from the audio context's output clock, and
// the same lead is added to it.
#pragma once

#include "mp3lib/pcm.h"

#include <algorithm>
#include <cstdint>
#include <span>

namespace web_music {

// The frames decoded once heard + lead bytes are: frame_ends holds the PCM
// bytes after each frame decoded so far (a frame that gave no PCM counts
// when the next one does). Nothing heard yet counts as none.
inline int frames_at(double heard_samples, std::span<const int64_t> frame_ends)
{
    const double heard = heard_samples > 0 ? heard_samples : 0;
    const auto decoded = static_cast<int64_t>(heard) * 4 + pcm::lead_bytes;
    return static_cast<int>(std::upper_bound(frame_ends.begin(), frame_ends.end(), decoded) - frame_ends.begin());
}

// The end of the music as the desktop pump finds it: it looks for the next
// frame once the queue has room for one, and finds none.
inline bool at_end(double heard_samples, int64_t total_bytes, bool decoding_done)
{
    const double heard = heard_samples > 0 ? heard_samples : 0;
    return decoding_done && static_cast<int64_t>(heard) * 4 + pcm::lead_bytes >= total_bytes + pcm::frame_bytes;
}

} // namespace web_music
