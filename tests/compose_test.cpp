// The show's music: its kicks fall where the picture flashes, it keeps its
// headroom, and it fades to silence with the picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "timeline.h"
#include "tools/compose/music.h"

namespace {

using compose::kBeat;
using compose::kRate;

// The picture's flash moments, worked out from the show's thresholds
// (16-bit stereo PCM byte counts), independent of how the music is arranged.
struct Flashes {
    static constexpr double beat = timeline::seconds(timeline::indul_at);
    static constexpr double every = timeline::seconds(timeline::everybeat_at);
    static constexpr double second = timeline::seconds(timeline::indul2_at);
    static constexpr double end = timeline::seconds(timeline::vege_at);
    std::vector<double> times;
    Flashes()
    {
        for (double t = beat + kBeat; t < every; t += 2 * kBeat)
            times.push_back(t); // every second beat
        for (int k = 0; beat + k * kBeat < second; ++k)
            if (beat + k * kBeat >= every)
                times.push_back(beat + k * kBeat);
        for (int k = 0; second + k * kBeat < end; ++k)
            times.push_back(second + k * kBeat);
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
    // Mean absolute level of the low band (a one-pole low-pass near 120 Hz) of
    // the left channel over [t, t + len).
    static double low_level(double t, double len)
    {
        auto first = static_cast<std::size_t>(t * kRate), n = static_cast<std::size_t>(len * kRate);
        double y = 0, sum = 0, a = 1 - std::exp(-2 * 3.14159265 * 120 / kRate);
        for (std::size_t i = first; i < first + n; ++i) {
            y += a * ((*pcm_)[2 * i] - y);
            sum += std::fabs(y);
        }
        return sum / static_cast<double>(n);
    }
    static double rms(double t, double len)
    {
        auto first = static_cast<std::size_t>(t * kRate) * 2, n = static_cast<std::size_t>(len * kRate) * 2;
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
        if (f < Flashes::second - kBeat || f >= Flashes::second) {
            EXPECT_TRUE(near(kicks, f)) << "flash at " << f << " s has no kick";
        }
    }
    EXPECT_GT(kicks.size(), 170u);
}

TEST_F(Music, KicksAreHeardOnTheirBeatsOnly)
{
    // In the every-second-beat pattern the beats between the kicks carry no kick.
    for (int j = 2; j < 20; j += 3) {
        double on = Flashes::beat + (2 * j + 1) * kBeat, off = Flashes::beat + (2 * j + 2) * kBeat;
        EXPECT_GT(low_level(on, 0.08), 3 * low_level(off, 0.08)) << "beat " << j;
    }
    // Later, on every beat of the second grid (compared with the last quarter
    // of the beat: the bass owns the off-beat).
    for (int k = 4; k < 100; k += 13) {
        double on = Flashes::second + k * kBeat;
        EXPECT_GT(low_level(on, 0.08), 2 * low_level(on + 0.75 * kBeat, 0.08)) << "beat " << k;
    }
}

TEST_F(Music, LengthHeadroomAndTheFadeToSilence)
{
    ASSERT_EQ(pcm_->size(), static_cast<std::size_t>(217.0 * kRate) * 2);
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
    for (std::size_t i = static_cast<std::size_t>((Flashes::end + 29.01) * kRate) * 2; i < pcm_->size(); ++i)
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

} // namespace
