// The music position the scene reads in the browser: the frames decoded once
// what is heard plus the sound's lead is, and the end as the pump finds it.
#include "web/music_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int64_t> whole_frames(int count)
{
    std::vector<int64_t> ends;
    for (int i = 1; i <= count; ++i)
        ends.push_back(int64_t(i) * pcm::frame_bytes);
    return ends;
}

TEST(WebMusicClock, ThePositionIsWhatIsHeardPlusTheLeadInWholeFrames)
{
    const auto ends = whole_frames(10000);
    struct Case {
        double heard; // sample pairs
        int frames;
    } cases[] = {
        {-500, pcm::lead_bytes / pcm::frame_bytes}, // before the first sample: the queue is full already
        {0, pcm::lead_bytes / pcm::frame_bytes},
        {44100, (pcm::bytes_per_second + pcm::lead_bytes) / pcm::frame_bytes},
        // Heard plus lead reach the end of frame 15 at sample pair 896, not before.
        {895.9, 14},
        {896, 15},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web_music::frames_at(c.heard, ends), c.frames) << c.heard;
}

TEST(WebMusicClock, ThePositionIsNeverPastWhatWasDecoded)
{
    // A frame that gave no PCM does not move the position; the decoder's end bounds it.
    const std::vector<int64_t> ends{4608, 4608, 9216};
    EXPECT_EQ(web_music::frames_at(0, ends), 3);
    EXPECT_EQ(web_music::frames_at(1e9, ends), 3);
    EXPECT_EQ(web_music::frames_at(1e9, {}), 0);
}

TEST(WebMusicClock, TheMusicEndsWhenTheQueueHasRoomForAFrameThatIsNotThere)
{
    const int64_t total = 1000 * int64_t(pcm::frame_bytes);
    const double last_room = double(total + pcm::frame_bytes - pcm::lead_bytes) / 4; // sample pairs
    EXPECT_FALSE(web_music::at_end(last_room - 1, total, true));
    EXPECT_TRUE(web_music::at_end(last_room, total, true));
    EXPECT_FALSE(web_music::at_end(last_room + 1e6, total, false)) << "still decoding";
}

} // namespace
