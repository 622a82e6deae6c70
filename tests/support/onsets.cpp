// Onsets found in a band's envelope: see onsets.h.
#include "tests/support/onsets.h"

#include "mp3lib/pcm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace onsets {

namespace {

constexpr int hop = 32; // envelope resolution, samples (0.73 ms)

// A second-order filter (the usual cookbook forms), run twice for 24 dB an
// octave.
struct Biquad {
    double b0, b1, b2, a1, a2;
    static Biquad make(bool high, double hz)
    {
        const double w = 2 * M_PI * hz / pcm::sample_rate, alpha = std::sin(w) / (2 * M_SQRT1_2), c = std::cos(w);
        const double a0 = 1 + alpha;
        const double b = high ? (1 + c) / 2 : (1 - c) / 2;
        return {b / a0, (high ? -2 * b : 2 * b) / a0, b / a0, -2 * c / a0, (1 - alpha) / a0};
    }
    void run(std::vector<float>& x) const
    {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (float& v : x) {
            const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = y;
            v = static_cast<float>(y);
        }
    }
};

// The band's envelope: the peak level in each hop.
std::vector<float> envelope(std::vector<float> x, bool high, double hz)
{
    const Biquad f = Biquad::make(high, hz);
    f.run(x);
    f.run(x);
    std::vector<float> env(x.size() / hop);
    for (size_t k = 0; k < env.size(); ++k)
        for (size_t i = k * hop; i < (k + 1) * hop; ++i)
            env[k] = std::max(env[k], std::fabs(x[i]));
    return env;
}

double mean(const std::vector<float>& v, long from, long to)
{
    from = std::max(from, 0L);
    to = std::min(to, static_cast<long>(v.size()));
    double s = 0;
    for (long k = from; k < to; ++k)
        s += v[static_cast<size_t>(k)];
    return to > from ? s / static_cast<double>(to - from) : 0;
}

long hops(double seconds)
{
    return std::lround(seconds * pcm::sample_rate / hop);
}

// Onsets in a band's envelope: where the level over the next `after` seconds
// rises above `ratio` times the level over the `before` seconds before it and
// above `floor` of the band's loudest level; at most one in each `gap` after
// a rise's peak. Each is placed where the envelope first climbs a third of
// the way from the level before it to its peak and stays there, its mean
// over `hold` hops from there too (a noisy band's envelope has lone peaks).
std::vector<Onset> find(
    const std::vector<float>& env, double after, double before, double ratio, double floor, double gap, long hold)
{
    std::vector<Onset> out;
    if (env.empty())
        return out;
    const long a = hops(after), b = hops(before), g = hops(gap), n = static_cast<long>(env.size());
    const float top = *std::max_element(env.begin(), env.end());
    for (long k = b + 1; k + a < n; ++k) {
        const double ahead = mean(env, k, k + a), behind = mean(env, k - b, k - 1);
        if (ahead < floor * top || ahead < ratio * behind)
            continue;
        // The rise's peak, and where it starts.
        long peak = k;
        for (long j = k; j < k + a; ++j)
            if (env[static_cast<size_t>(j)] > env[static_cast<size_t>(peak)])
                peak = j;
        const double mark = behind + (env[static_cast<size_t>(peak)] - behind) / 3;
        long start = k - b / 2;
        while (start < peak && (env[static_cast<size_t>(start)] <= mark || mean(env, start, start + hold) <= mark))
            ++start;
        out.push_back({static_cast<double>(start * hop), ahead});
        k = std::max(k, peak) + g;
    }
    return out;
}

} // namespace

std::vector<float> mono(std::string_view pcm)
{
    std::vector<float> out(pcm.size() / pcm::pair_bytes);
    auto s16 = [&](size_t at) {
        return static_cast<int16_t>(static_cast<uint8_t>(pcm[at]) | static_cast<uint8_t>(pcm[at + 1]) << 8);
    };
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>((s16(pcm::pair_bytes * i) + s16(pcm::pair_bytes * i + 2)) / 65536.0);
    return out;
}

std::vector<float> mono(const std::vector<float>& stereo)
{
    std::vector<float> out(stereo.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = (stereo[2 * i] + stereo[2 * i + 1]) / 2;
    return out;
}

std::vector<Onset> kicks(const std::vector<float>& mono)
{
    return find(envelope(mono, false, 400), 0.03, 0.04, 2.0, 0.4, 0.05, 1);
}

// The 3 ms hold: the reverberating noise before a crash peaks now and then
// as high as a third of the way to it.
std::vector<Onset> crashes(const std::vector<float>& mono)
{
    return find(envelope(mono, true, 10000), 0.1, 0.03, 2.0, 0.05, 0.05, 4);
}

} // namespace onsets
