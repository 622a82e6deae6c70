// The PCM the music is played as, the pump that feeds it to an output, and
// how far decoding runs ahead of what is heard. The one home of these facts:
// the frame reader, the sound outputs, the scene's timeline, the music maker,
// the video capture and the tests all take them from here.
#pragma once

namespace pcm {

// 16-bit signed little-endian stereo at 44100 Hz.
constexpr int sample_rate = 44100; // sample pairs a second
constexpr int channels = 2;
constexpr int bytes_per_sample = 2;
constexpr int pair_bytes = channels * bytes_per_sample;
constexpr int bytes_per_second = sample_rate * pair_bytes;

// One MPEG-1 layer III frame: 1152 sample pairs.
constexpr int frame_pairs = 1152;
constexpr int frame_bytes = frame_pairs * pair_bytes;

// The pump runs on a timer tick and writes the output's burst at a time;
// an output's burst is kept within these bounds.
constexpr int tick_us = 10000;
constexpr int burst_min = 512;
constexpr int burst_max = 4096;

// The sound's lead: PCM decoded but not yet heard, queued between the pump
// and the listener. Measured from the OSS device's default queue (64 KiB,
// 0.372 s), which the pump keeps full; every other output (the ALSA bridge,
// the video capture) keeps the same lead, and the show's music is timed for it.
constexpr int lead_bytes = 65536;

// How far behind a position the byte being heard lies as the decoded
// position first passes it, in bytes, with a given lead. The pump decodes
// the frame that holds the position's byte in the tick in which the device
// has room for a burst: the device then holds the lead less that burst and,
// on average, half a tick's drain; the pump's buffer holds what whole
// bursts left of the frames before; and the frame's own bytes before the
// position come first. The music is timed by it and the video capture
// places its changes by it. A whole number of bytes (half a tick's drain is
// 882), so sums and differences of it are exact.
constexpr double heard_behind(int position, int lead = lead_bytes)
{
    const double queue = lead - burst_max - tick_us / 1e6 / 2 * bytes_per_second;
    const int frames_before = position / frame_bytes;
    const auto buffer = static_cast<int>(frames_before * static_cast<long long>(frame_bytes) % burst_max);
    const int into_frame = position % frame_bytes;
    return queue + buffer + into_frame;
}

} // namespace pcm
