// The show's music: its kicks fall where the picture flashes, timed for the
// sound's lead (checked against the real pump, the fake device and the real
// codec), it keeps its headroom, and it fades to silence with the picture.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/files.h"
#include "mp3lib/mp3.h"
#include "mp3lib/pcm.h"
#include "tests/support/mp3_files.h"
#include "tests/support/onsets.h"
#include "timeline.h"
#include "tools/compose/music.h"

namespace {

using compose::beat_seconds;
using compose::sample_rate;

// The picture's flash moments in music seconds, worked out by hand from the
// show's thresholds T (PCM bytes, 176400 a second), independent of how the
// music maker computes its lead: each beat section's grid starts a lead
// before its threshold, as the flash clock does for the listener; the second
// section's first flash is its white frame, which shows sooner.
//   moment = T / 176400 - (pump + 1105 / 44100 - picture)
// pump: seconds until T's byte is heard once the pump decodes the frame that
// holds it = (the device's queue, 65536 - a 4096 burst - half a 10 ms tick
// (882) = 60558, + the pump's buffer, (T / 4608) * 4608 mod 4096, + the bytes
// of that frame before T, T mod 4608) / 176400. 1105 samples: the codec.
// picture: the flash delays, 15/2 + 1.5 x 27 = 48 ms in the first section,
// 30/2 + 1.5 x 30 = 60 ms in the second; a white frame 30/2 + 1 = 16 ms.
//   beat:   T 16814384 = 95.319637 s; frame 3648, 4400 in, buffer 0:
//           pump 64958 / 176400 = 0.368243; - 0.368243 - 0.025057 + 0.048
//   every:  T 20542592 = 116.454603 s; frame 4458, 128 in, buffer 1024:
//           pump 61710 / 176400 = 0.349830; - 0.349830 - 0.025057 + 0.048
//   second: T 24800000 = 140.589569 s; frame 5381, 4352 in, buffer 2560:
//           pump 67470 / 176400 = 0.382483; - 0.382483 - 0.025057 + 0.060
//           (its white frame + 0.016)
//   end:    T 32800000 = 185.941043 s; frame 7118, 256 in, buffer 3072:
//           pump 63886 / 176400 = 0.362166; - 0.362166 - 0.025057 + 0.016
struct Flashes {
    static constexpr double beat = 94.974338;
    static constexpr double every = 116.127717;
    static constexpr double second = 140.242029;
    static constexpr double second_white = 140.198029;
    static constexpr double end = 185.569821;
    std::vector<double> times;
    Flashes()
    {
        for (double t = beat + beat_seconds; t < every; t += 2 * beat_seconds)
            times.push_back(t); // every second beat
        for (int k = 0; beat + k * beat_seconds < second; ++k)
            if (beat + k * beat_seconds >= every)
                times.push_back(beat + k * beat_seconds);
        times.push_back(second_white);
        for (int k = 1; second + k * beat_seconds < end; ++k)
            times.push_back(second + k * beat_seconds);
    }
};

class Music : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        notes_ = new std::vector<compose::Note>(compose::arrange());
        pcm_ = new std::vector<float>(compose::render(*notes_, 0.84f));
    }
    static void TearDownTestSuite()
    {
        delete notes_;
        delete pcm_;
    }
    static double rms(double t, double len)
    {
        auto first = static_cast<std::size_t>(t * sample_rate) * 2, n = static_cast<std::size_t>(len * sample_rate) * 2;
        double sum = 0;
        for (std::size_t i = first; i < first + n; ++i)
            sum += (*pcm_)[i] * (*pcm_)[i];
        return std::sqrt(sum / static_cast<double>(n));
    }
    static std::vector<compose::Note>* notes_;
    static std::vector<float>* pcm_;
};

std::vector<compose::Note>* Music::notes_;
std::vector<float>* Music::pcm_;

TEST_F(Music, KicksFallOnTheFlashes)
{
    Flashes flashes;
    std::vector<double> kicks = compose::kick_times(*notes_);
    auto near = [](const std::vector<double>& in, double t) {
        return std::any_of(in.begin(), in.end(), [&](double x) { return std::fabs(x - t) < 0.001; });
    };
    for (double k : kicks)
        EXPECT_TRUE(near(flashes.times, k)) << "kick at " << k << " s has no flash";
    // Every flash has its kick, but for the short break before the second grid.
    for (double f : flashes.times) {
        if (f < Flashes::second - beat_seconds || f >= Flashes::second) {
            EXPECT_TRUE(near(kicks, f)) << "flash at " << f << " s has no kick";
        }
    }
    EXPECT_GT(kicks.size(), 170u);
}

TEST_F(Music, KicksAreHeardOnTheirBeatsOnly)
{
    // The kicks as a listener finds them in the sound, not as arranged.
    std::vector<double> heard;
    for (const onsets::Onset& k : onsets::kicks(onsets::mono(*pcm_)))
        heard.push_back(k.sample / sample_rate);
    auto heard_near = [&](double t, double within) {
        return std::any_of(heard.begin(), heard.end(), [&](double h) { return std::fabs(h - t) < within; });
    };
    // In the every-second-beat pattern the beats between the kicks carry no kick.
    for (int j = 2; j < 20; j += 3) {
        double on = Flashes::beat + (2 * j + 1) * beat_seconds, off = Flashes::beat + (2 * j + 2) * beat_seconds;
        EXPECT_TRUE(heard_near(on, 0.005)) << "beat " << j;
        EXPECT_FALSE(heard_near(off, 0.1)) << "off beat " << j;
    }
    // Later, on every beat of the second grid, and nothing in between.
    for (int k = 4; k < 100; k += 13) {
        double on = Flashes::second + k * beat_seconds;
        EXPECT_TRUE(heard_near(on, 0.005)) << "beat " << k;
        EXPECT_FALSE(heard_near(on + beat_seconds / 2, 0.1)) << "between beats " << k;
    }
}

TEST_F(Music, LengthHeadroomAndTheFadeToSilence)
{
    ASSERT_EQ(pcm_->size(), static_cast<std::size_t>(217.0 * sample_rate) * 2);
    float peak = 0;
    for (float s : *pcm_)
        peak = std::max(peak, std::fabs(s));
    EXPECT_NEAR(peak, 0.84f, 1e-4f);
    // The sections build up, then the outro falls away to nothing.
    EXPECT_LT(rms(10, 20), rms(65, 20));
    EXPECT_LT(rms(65, 20), rms(120, 15));
    double last = rms(Flashes::end + 1, 4);
    for (double t = Flashes::end + 6; t < Flashes::end + 28; t += 5) {
        double now = rms(t, 4);
        EXPECT_LT(now, last) << t;
        last = now;
    }
    for (std::size_t i = static_cast<std::size_t>((Flashes::end + 29.01) * sample_rate) * 2; i < pcm_->size(); ++i)
        ASSERT_EQ((*pcm_)[i], 0.0f) << "sample " << i / 2 << " after the fade";
}

TEST(Wav, HeaderAndSamples)
{
    std::vector<std::uint8_t> wav = compose::encode_wav({0.0f, 1.0f, -1.0f, 0.5f});
    ASSERT_EQ(wav.size(), 44u + 8);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(wav[22], 2);                    // channels
    EXPECT_EQ(wav[24] | wav[25] << 8, 44100); // rate
    EXPECT_EQ(wav[40], 8);                    // data bytes
    const std::uint8_t samples[] = {0, 0, 0xff, 0x7f, 0x01, 0x80, 0x00, 0x40};
    EXPECT_TRUE(std::equal(std::begin(samples), std::end(samples), wav.begin() + 44));
}

TEST_F(Music, EachChangeIsMarkedALeadBeforeItsThreshold)
{
    // A crash on each phase change of the picture, at the music second that
    // is heard as the picture shows it: the glow and the opening as ramps of
    // the sky, the rest as white frames.
    const std::pair<int, double> changes[] = {
        {timeline::feny_at, timeline::delay::glow},
        {timeline::nyil_at, timeline::delay::opening},
        {timeline::indul_at, timeline::delay::beat},
        {timeline::indul2_at, timeline::delay::second},
        {timeline::vege_at, timeline::delay::end},
    };
    for (auto [threshold, picture] : changes) {
        const double at = compose::lead::at(threshold, picture);
        EXPECT_TRUE(std::any_of(notes_->begin(), notes_->end(),
            [&](const compose::Note& n) { return n.voice == compose::Voice::Crash && std::fabs(n.start - at) < 1e-9; }))
            << "no crash at " << at << " s for the threshold " << threshold;
        EXPECT_GT(at, timeline::seconds(threshold) - 0.45) << threshold;
        EXPECT_LT(at, timeline::seconds(threshold) - 0.25) << threshold;
    }
}

// Where the loudest sample of the left channel lies in [from, from + n).
long loudest(const std::string& pcm16, long from, long n)
{
    long best = from;
    int top = -1;
    for (long i = from; i < from + n && 4 * i + 1 < static_cast<long>(pcm16.size()); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(pcm16.data()) + 4 * i;
        const int v = std::abs(static_cast<int16_t>(p[0] | p[1] << 8));
        if (v > top) {
            top = v;
            best = i;
        }
    }
    return best;
}

TEST(Lead, CodecDelayIsWhatLameAndOurReaderGive)
{
    // Single-sample clicks in silence, encoded as compose encodes the music
    // and decoded by the program's frame reader.
    constexpr std::array<long, 3> clicks = {20000, 50017, 90001};
    std::vector<float> stereo(2 * 120000, 0.0f);
    for (long c : clicks)
        stereo[2 * static_cast<std::size_t>(c)] = stereo[2 * static_cast<std::size_t>(c) + 1] = 0.6f;
    const std::string wav = mp3files::folder() + "clicks.wav";
    const std::vector<std::uint8_t> image = compose::encode_wav(stereo);
    testfiles::spill(wav, std::string(image.begin(), image.end()));
    for (int kbps : {192, 320}) {
        SCOPED_TRACE(kbps);
        const std::string mp3 = mp3files::folder() + "clicks-" + std::to_string(kbps) + ".mp3";
        ASSERT_TRUE(compose::encode_mp3(wav, mp3, kbps));
        const std::string pcm16 = mp3files::decode_all(mp3);
        for (long c : clicks)
            EXPECT_EQ(loudest(pcm16, c, 4000), c + compose::lead::codec_samples) << "click at " << c;
    }
}

double monotonic_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(Lead, PumpAndDeviceHoldWhatTheLeadCounts)
{
    // The real pump plays into the fake device (linked in) with its default
    // queue and block, noting when each byte is heard; this thread notes
    // when the decoded position first passes each threshold, as the scene
    // would. The thresholds keep the show's thresholds' places in the pump's
    // cycle (eight frames, nine bursts) but come 2.5 to 3.5 s in.
    for (const char* v :
        {"FAKEDSP_PATH", "FAKEDSP_BLKSIZE", "FAKEDSP_QUEUE", "FAKEDSP_BYTERATE", "FAKEDSP_REFUSE", "FAKEDSP_FORMAT",
            "FAKEDSP_MONO", "FAKEDSP_RATE", "FAKEDSP_SHORT", "FAKEDSP_EINTR", "FAKEDSP_CAPTURE", "FAKEDSP_LOG"})
        unsetenv(v);
    const std::string heard_log = mp3files::folder() + "heard.txt";
    setenv("FAKEDSP_HEARD", heard_log.c_str(), 1);
    constexpr int cycle = 8 * pcm::frame_bytes;
    static_assert(cycle % pcm::burst_max == 0);
    std::vector<int> thresholds;
    for (int t : {timeline::feny_at, timeline::nyil_at, timeline::indul_at, timeline::everybeat_at, timeline::indul2_at,
             timeline::vege_at})
        for (int k : {12, 14, 16}) {
            thresholds.push_back(t % cycle + k * cycle);
            ASSERT_DOUBLE_EQ(compose::lead::pump_seconds(thresholds.back()), compose::lead::pump_seconds(t));
        }

    const std::string music = mp3files::make("lead.mp3", 4.0, "--cbr -b 192");
    testing::internal::CaptureStdout();
    ASSERT_EQ(MP3_OpenDevice(nullptr), 1);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(MP3_Play(music.c_str()), 1);
    std::vector<double> crossed(thresholds.size(), -1);
    const double until = monotonic_seconds() + 8;
    while (!MP3_eof && monotonic_seconds() < until) {
        const long position = long(MP3_frames) * pcm::frame_bytes;
        const double now = monotonic_seconds();
        for (std::size_t i = 0; i < thresholds.size(); ++i)
            if (crossed[i] < 0 && position > thresholds[i])
                crossed[i] = now;
        usleep(100);
    }
    MP3_Stop();
    MP3_CloseDevice();
    unsetenv("FAKEDSP_HEARD");

    std::vector<std::array<double, 2>> heard; // first byte of a run, when it is heard
    std::istringstream in(testfiles::slurp(heard_log));
    for (long long offset = 0, at = 0, written = 0; in >> offset >> at >> written;)
        heard.push_back({static_cast<double>(offset), static_cast<double>(at) / 1e9});
    ASSERT_FALSE(heard.empty());
    // The measured lead less the counted one, for each threshold.
    std::vector<double> excess;
    for (std::size_t i = 0; i < thresholds.size(); ++i) {
        ASSERT_GT(crossed[i], 0) << "threshold " << thresholds[i] << " never passed";
        const double byte = thresholds[i];
        auto run = std::upper_bound(
            heard.begin(), heard.end(), byte, [](double b, const std::array<double, 2>& r) { return b < r[0]; });
        ASSERT_NE(run, heard.begin());
        --run;
        const double heard_at = (*run)[1] + (byte - (*run)[0]) / pcm::bytes_per_second;
        excess.push_back(heard_at - crossed[i] - compose::lead::pump_seconds(thresholds[i]));
        // The queue is never fuller than the count says (half a tick's
        // drain, 5 ms, is the most it can be off by); a late tick on a busy
        // machine can only make it emptier.
        EXPECT_LT(excess.back(), 0.006) << "threshold " << thresholds[i];
    }
    std::sort(excess.begin(), excess.end());
    // Half of them within a few ms of the count (late ticks only pull down).
    EXPECT_LT(excess[excess.size() / 2], 0.004) << "median excess";
    EXPECT_GT(excess[excess.size() / 2], -0.006) << "median excess";
}

} // namespace
