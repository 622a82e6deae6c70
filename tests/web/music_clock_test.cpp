// The music position the scene reads in the browser: each frame counted when
// the desktop's pump would have decoded it, so that every threshold is
// crossed when the desktop's music heard says, and the end as the pump finds
// it.
#include "web/music_clock.h"
#include "capture/clock.h"
#include "timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

std::vector<int64_t> whole_frames(int count)
{
    std::vector<int64_t> ends;
    for (int i = 1; i <= count; ++i)
        ends.push_back(int64_t(i) * pcm::frame_bytes);
    return ends;
}

TEST(WebMusicClock, EachThresholdIsCrossedWhenTheDesktopHearsItCrossed)
{
    const auto ends = whole_frames(9000);
    for (const int threshold : {timeline::feny_at, timeline::nyil_at, timeline::indul_at, timeline::everybeat_at,
             timeline::indul2_at, timeline::vege_at, 100 * pcm::frame_bytes, 100 * pcm::frame_bytes - 1}) {
        const int64_t h = web_music::crossing_heard(threshold);
        // The scene's position passes the threshold at h and not a sample before.
        EXPECT_GT(int64_t(web_music::frames_at(double(h), ends)) * pcm::frame_bytes, threshold) << threshold;
        EXPECT_LE(int64_t(web_music::frames_at(double(h) - 0.5, ends)) * pcm::frame_bytes, threshold) << threshold;
        // The same moment the capture places the crossing at, from the desktop's pump.
        const double desktop = capture::heard_at(threshold, pcm::lead_bytes) * pcm::sample_rate;
        EXPECT_GE(double(h), desktop) << threshold;
        EXPECT_LT(double(h), desktop + 1) << threshold;
    }
}

TEST(WebMusicClock, FramesAreCountedInOrderRunningTheLeadAhead)
{
    const auto ends = whole_frames(3000);
    // Before the first sample the queue is full already: the frames that fill it.
    EXPECT_EQ(web_music::frames_at(-500, ends), 14);
    EXPECT_EQ(web_music::frames_at(0, ends), 14);
    int before = 0;
    for (double heard = 0; heard < 2900 * pcm::frame_pairs; heard += 97.5) {
        const int frames = web_music::frames_at(heard, ends);
        ASSERT_GE(frames, before) << heard;
        // What is decoded runs ahead of what is heard by the lead, less at
        // most a burst, half a tick and a frame, more by at most the pump's
        // buffer and the frame just decoded.
        const double ahead = double(frames) * pcm::frame_bytes - std::floor(heard) * pcm::pair_bytes;
        ASSERT_GT(ahead, pcm::lead_bytes - pcm::burst_max - 882 - pcm::frame_bytes) << heard;
        ASSERT_LE(ahead, pcm::lead_bytes + pcm::burst_max + pcm::frame_bytes) << heard;
        before = frames;
    }
}

TEST(WebMusicClock, ThePositionIsNeverPastWhatWasDecoded)
{
    // A frame that gave no PCM does not move the position; the decoder's end bounds it.
    const std::vector<int64_t> ends{4608, 4608, 9216};
    EXPECT_EQ(web_music::frames_at(0, ends), 3);
    EXPECT_EQ(web_music::frames_at(1e9, ends), 3);
    EXPECT_EQ(web_music::frames_at(1e9, {}), 0);
}

TEST(WebMusicClock, TheMusicEndsWhenThePumpLooksForAFrameThatIsNotThere)
{
    const int64_t total = 1000 * int64_t(pcm::frame_bytes);
    const auto ends = whole_frames(1000);
    // The moment the frame after the last would be counted.
    const int64_t last_room = web_music::crossing_heard(int(total));
    EXPECT_EQ(web_music::frames_at(double(last_room), whole_frames(1001)), 1001);
    EXPECT_FALSE(web_music::at_end(double(last_room) - 1, total, true));
    EXPECT_TRUE(web_music::at_end(double(last_room), total, true));
    EXPECT_FALSE(web_music::at_end(double(last_room) + 1e6, total, false)) << "still decoding";
    EXPECT_EQ(web_music::frames_at(double(last_room) + 1e6, ends), 1000);
}

} // namespace
