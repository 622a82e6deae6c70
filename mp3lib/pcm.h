// The PCM the music is played as, and how far decoding runs ahead of what is
// heard. Shared by the frame reader, the sound outputs, the scene's timeline,
// the music maker and the video capture.
#pragma once

namespace pcm {

// 16-bit stereo at 44100 Hz: 4 bytes a sample pair.
constexpr int bytes_per_second = 44100 * 4;
// One MPEG-1 layer III frame: 1152 sample pairs.
constexpr int frame_bytes = 1152 * 4;

// The sound's lead: PCM decoded but not yet heard, queued between the pump
// and the listener. Measured from the OSS device's default queue (64 KiB,
// 0.372 s), which the pump keeps full; every other output (the ALSA bridge,
// the video capture) keeps the same lead, and the show's music is timed for it.
constexpr int lead_bytes = 65536;

} // namespace pcm
