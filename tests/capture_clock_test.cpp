// The capture's clock: which frames a section keeps, and the music position
// each frame shows (the frames decoded once video time x byte rate + lead
// bytes are).
#include "capture/clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using capture::frame_range;
using capture::music_frames_at;

// The running totals of music of n MPEG-1 frames.
std::vector<int64_t> frame_ends(int n)
{
    std::vector<int64_t> ends;
    for (int i = 1; i <= n; ++i)
        ends.push_back(int64_t(i) * pcm::frame_bytes);
    return ends;
}

TEST(CaptureClock, SectionsStartAtTheFirstFrameAtOrAfterTheirSecondAndStopAtTheMusicsEnd)
{
    const int64_t ten_seconds = 10 * int64_t(pcm::bytes_per_second);
    struct Case {
        int64_t pcm_bytes;
        int fps;
        double from, to;
        int64_t first, end;
    } cases[] = {
        {ten_seconds, 30, 0, -1, 0, 300},      // the whole music
        {ten_seconds + 1, 30, 0, -1, 0, 301},  // a last frame for the music's last sample
        {ten_seconds, 30, 4, 8, 120, 240},     // whole seconds fall on frames
        {ten_seconds, 24, 0.1, 0.2, 3, 5},     // 2.4 and 4.8 frames: the next frames
        {ten_seconds, 60, 9.5, 20, 570, 600},  // the end past the music: the music's end
        {ten_seconds, 30, 2.0 / 3, 1, 20, 30}, // a frame's time given in decimals
        {ten_seconds, 60, 0, 1e18, 0, 600},    // an end far past any frame count: the music's end
        {ten_seconds, 60, 1e18, -1, 600, 600}, // so a start
    };
    for (const Case& c : cases) {
        const auto r = frame_range(c.pcm_bytes, c.fps, c.from, c.to);
        EXPECT_EQ(r.first, c.first) << c.from << " at " << c.fps;
        EXPECT_EQ(r.end, c.end) << c.to << " at " << c.fps;
    }
}

TEST(CaptureClock, TheMusicPositionRunsTheLeadAheadOfTheVideoTimeAndStopsAtTheMusicsEnd)
{
    const auto ends = frame_ends(100);
    // At video time 0 the lead has been decoded: its whole frames, 65536 /
    // 4608 = 14.2.
    EXPECT_EQ(music_frames_at(0, 30, pcm::lead_bytes, ends), 14);
    EXPECT_EQ(music_frames_at(0, 30, 0, ends), 0);
    // A frame counts once all its bytes are decoded, not before.
    const int lead = pcm::frame_bytes - 1;
    EXPECT_EQ(music_frames_at(0, 30, lead, ends), 0);
    EXPECT_EQ(music_frames_at(0, 30, lead + 1, ends), 1);
    // One second: 176400 bytes, 38.28 frames.
    EXPECT_EQ(music_frames_at(30, 30, 0, ends), 38);
    EXPECT_EQ(music_frames_at(60, 60, 0, ends), 38);
    // A second and a half at 24 fps: 264600 bytes and 4 more of the lead,
    // 57.42 frames.
    EXPECT_EQ(music_frames_at(36, 24, 4, ends), 57);
    // Past the end: every frame, no more.
    EXPECT_EQ(music_frames_at(3000, 30, pcm::lead_bytes, ends), 100);
}

} // namespace
