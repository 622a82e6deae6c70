// The capture's clock: which frames a section keeps, the music position
// each frame shows (the frames decoded once video time x byte rate + lead
// bytes are), and the frames on which the music's marked changes fall.
#include "capture/clock.h"
#include "tools/compose/music.h"

#include <gtest/gtest.h>

#include <cmath>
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

// The capture hears each change where the music maker put its sound in the
// decoded music: the maker's moment plus the codec's delay.
TEST(CaptureClock, HearsEachChangeWhereTheMusicMakerPutIt)
{
    for (const capture::Change& c : capture::changes) {
        const double made =
            compose::lead::at(c.threshold, c.shown) + double(compose::lead::codec_samples) / compose::sample_rate;
        EXPECT_NEAR(capture::heard_at(c.threshold, pcm::lead_bytes) + c.shown, made, 1e-9) << c.threshold;
    }
}

// The threshold's frame in the scene's terms: the first frame whose music
// position passes it.
int64_t first_past(const capture::ShowClock& clock, int threshold, int64_t frames)
{
    for (int64_t k = 0; k < frames; ++k)
        if (int64_t(capture::clock_frame(clock, k).music_frames) * pcm::frame_bytes > threshold)
            return k;
    return -1;
}

TEST(CaptureClock, EachChangeBeginsInTheFrameNearestItsSound)
{
    const auto ends = frame_ends(8400); // 219 s of music
    for (const int fps : {24, 30, 60}) {
        const auto clock = capture::show_clock(fps, pcm::lead_bytes, ends);
        for (const capture::Change& c : capture::changes) {
            const double sound = capture::heard_at(c.threshold, pcm::lead_bytes) + c.shown;
            const int64_t k = first_past(clock, c.threshold, 219 * fps) + c.frames_before;
            EXPECT_LE(std::abs(double(k) / fps - sound), 0.5 / fps) << c.threshold << " at " << fps << " fps";
        }
    }
}

TEST(CaptureClock, TheMusicPositionNeverGoesBack)
{
    const auto ends = frame_ends(8400);
    for (const int lead : {0, pcm::lead_bytes, 200000}) {
        const auto clock = capture::show_clock(60, lead, ends);
        int last = 0;
        for (int64_t k = 0; k < 219 * 60; ++k) {
            const int frames = capture::clock_frame(clock, k).music_frames;
            ASSERT_GE(frames, last) << "frame " << k << ", lead " << lead;
            ASSERT_LE(frames, 8400);
            last = frames;
        }
    }
}

// A beat section's flashes, as the scene finds them on its show time: beat
// n flashes in the first frame whose show time is n beats past the one in
// which the section began. Each falls on the frame nearest its kick, the
// section's sound of its flash clock n beats on.
TEST(CaptureClock, EachFlashFallsOnTheFrameNearestItsKick)
{
    const auto ends = frame_ends(8400);
    for (const int fps : {30, 60}) {
        for (const capture::Change& c : capture::changes) {
            if (c.flashes == 0)
                continue;
            const auto clock = capture::show_clock(fps, pcm::lead_bytes, ends);
            const int64_t start = first_past(clock, c.threshold, 219 * fps);
            std::vector<float> show_time;
            for (int64_t k = 0; k < start + 30 * fps; ++k)
                show_time.push_back(capture::clock_frame(clock, k).show_time);
            const float began = show_time[size_t(start)];
            const double origin = capture::heard_at(c.threshold, pcm::lead_bytes) + c.flashes;
            for (int n = 1; n < 60; ++n) {
                const double kick = origin + n * timeline::beat_seconds;
                auto k = size_t(start) + 1;
                while (double(show_time[k]) - double(began) < n * timeline::beat_seconds)
                    ++k;
                EXPECT_LE(std::abs(double(k) / fps - kick), 0.5 / fps + 1e-4)
                    << "beat " << n << " of " << c.threshold << " at " << fps << " fps";
            }
        }
    }
}

} // namespace
