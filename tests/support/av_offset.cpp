// av_offset: how far sound and picture are apart in a whole-show run of the
// real program, measured from outside. It reads
//   PCM     the 16-bit stereo PCM the program wrote to the fake sound device
//           (its FAKEDSP_CAPTURE),
//   HEARD   when each written byte is heard (the device's FAKEDSP_HEARD),
//   FRAMES  when each frame was shown and its sky's colour (frame_times's
//           ZELVAR_FRAMES),
// finds the kicks and the crashes as onsets in the PCM itself, finds the
// flashes, the white frames and the sky's glow and opening in the frames, and
// prints for every flash of both beat sections the time its kick was heard
// minus the time the flash was shown, with the median, p10 and p90 of each
// part, and each phase change against its crash.
//
//   av_offset [--limit MS [--slow MS]] [--trace OUT] PCM HEARD FRAMES
// With --trace, the program's trace lines (its standard output: each frame's
// music position and show time) split each offset in two: the kick heard
// minus the moment the flash clock gives the flash ("clock", the sound's
// side: what the lead leaves for the picture), and the flash shown minus that
// moment ("late": the frames' timing, which a loaded machine stretches). The
// clock's part is the lead's allowance for the flash (timeline::delay) less
// the wait from the threshold's passing to the next frame, which the frames'
// timing sets too.
//   av_offset --onsets PCM     lists the kicks and crashes found, in samples
// With --limit it exits with status 1 when the median of a part or a phase
// change lies further than MS from zero, or when too few flashes were found
// or paired with a kick, or a phase change with its crash; status 2 on bad
// input. With --slow, the medians are not held
// to the bound when the frames in the beat sections came slower than that
// (median interval): the flashes are then late by the machine's load.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "setup/show_setup.h"
#include "timeline.h"

namespace {

constexpr double sample_rate = 44100; // sample pairs a second
constexpr int hop = 32;               // envelope resolution, samples (0.73 ms)

[[noreturn]] void die(const std::string& text)
{
    std::fprintf(stderr, "av_offset: %s\n", text.c_str());
    std::exit(2);
}

// ------------------------------------------------------------------ sound

std::vector<float> read_mono(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die(std::string("cannot read ") + path);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> mono(bytes.size() / 4);
    for (size_t i = 0; i < mono.size(); ++i) {
        auto s16 = [&](size_t at) {
            return static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
        };
        mono[i] = static_cast<float>((s16(4 * i) + s16(4 * i + 2)) / 65536.0);
    }
    return mono;
}

// A second-order filter (the usual cookbook forms), run twice for 24 dB an
// octave.
struct Biquad {
    double b0, b1, b2, a1, a2;
    static Biquad make(bool high, double hz)
    {
        const double w = 2 * M_PI * hz / sample_rate, alpha = std::sin(w) / (2 * M_SQRT1_2), c = std::cos(w);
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
    return std::lround(seconds * sample_rate / hop);
}

struct Onset {
    double sample; // where the sound begins, in samples of the PCM
    double level;  // the band's mean level after it
};

// Onsets in a band's envelope: where the level over the next `after` seconds
// rises above `ratio` times the level over the `before` seconds before it and
// above `floor` of the band's loudest level; at most one in each `gap` after
// a rise's peak. Each is placed where the envelope first climbs a third of
// the way from the level before it to its peak and stays there, its mean
// over `hold` hops from there too (a noisy band's envelope has lone peaks).
std::vector<Onset> onsets(
    const std::vector<float>& env, double after, double before, double ratio, double floor, double gap, long hold)
{
    const long a = hops(after), b = hops(before), g = hops(gap), n = static_cast<long>(env.size());
    const float top = *std::max_element(env.begin(), env.end());
    std::vector<Onset> out;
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

// The kicks: the low band (below 400 Hz) rising to twice its level over
// 30 ms. The crashes (and hats): the band above 10 kHz rising to twice its
// level over a tenth of a second, and staying up for 3 ms (four hops): the
// reverberating noise before a crash peaks now and then as high as a third
// of the way to it. A crash is the loudest of them.
std::vector<Onset> kick_onsets(const std::vector<float>& pcm)
{
    return onsets(envelope(pcm, false, 400), 0.03, 0.04, 2.0, 0.4, 0.05, 1);
}

std::vector<Onset> crash_onsets(const std::vector<float>& pcm)
{
    return onsets(envelope(pcm, true, 10000), 0.1, 0.03, 2.0, 0.05, 0.05, 4);
}

// When each byte written to the device is heard.
struct Heard {
    std::vector<long long> offset, ns;
    double at(double byte) const // seconds on the monotonic clock
    {
        auto it = std::upper_bound(offset.begin(), offset.end(), static_cast<long long>(byte));
        if (it == offset.begin())
            die("a byte before the first one heard");
        const size_t i = static_cast<size_t>(it - offset.begin()) - 1;
        return static_cast<double>(ns[i]) / 1e9 + (byte - static_cast<double>(offset[i])) / pcm::bytes_per_second;
    }
};

Heard read_heard(const char* path)
{
    std::ifstream in(path);
    if (!in)
        die(std::string("cannot read ") + path);
    Heard h;
    long long o = 0, t = 0, written = 0;
    while (in >> o >> t >> written) {
        if (!h.offset.empty() && o <= h.offset.back())
            die(std::string(path) + ": offsets do not rise");
        h.offset.push_back(o);
        h.ns.push_back(t);
    }
    if (h.offset.empty())
        die(std::string(path) + ": nothing was heard");
    return h;
}

// ---------------------------------------------------------------- picture

struct Frame {
    double shown, begun; // seconds on the monotonic clock
    int sky_r, sky_b;    // the sky's red and blue, the least of the five samples (sprites only add light)
    bool white;
};

std::vector<Frame> read_frames(const char* path)
{
    std::ifstream in(path);
    if (!in)
        die(std::string("cannot read ") + path);
    std::vector<Frame> frames;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        long long shown = 0, begun = 0;
        int v[18];
        if (!(s >> shown >> begun))
            die(std::string(path) + ": a bad line");
        for (int& x : v)
            if (!(s >> x))
                die(std::string(path) + ": a bad line");
        Frame f{static_cast<double>(shown) / 1e9, static_cast<double>(begun) / 1e9, 255, 255, true};
        for (int i = 0; i < 5; ++i) {
            f.sky_r = std::min(f.sky_r, v[3 * i]);
            f.sky_b = std::min(f.sky_b, v[3 * i + 2]);
        }
        // White, the ground too: a flash at its height whitens only the sky.
        for (int i = 0; i < 6; ++i)
            f.white = f.white && v[3 * i] >= 250 && v[3 * i + 1] >= 250 && v[3 * i + 2] >= 250;
        frames.push_back(f);
    }
    return frames;
}

// ---------------------------------------------------------------- figures

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    if (v.empty())
        return NAN;
    const double at = p * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<size_t>(std::floor(at));
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

struct Part {
    const char* name = "";
    std::vector<double> offsets; // ms, kick heard minus flash shown
    std::vector<double> clock;   // ms, kick heard minus the flash clock's moment
    std::vector<double> late;    // ms, flash shown minus the flash clock's moment
    int flashes = 0;
};

// The trace lines: each frame's music position and show time.
struct Trace {
    std::vector<long> timer;
    std::vector<double> time;
};

Trace read_trace(const char* path)
{
    std::ifstream in(path);
    if (!in)
        die(std::string("cannot read ") + path);
    Trace t;
    for (std::string line; std::getline(in, line);) {
        if (const auto traced = show_setup::parse_trace_line(line)) {
            t.timer.push_back(traced->timer);
            t.time.push_back(traced->time);
        }
    }
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    double limit = -1, slow = 0;
    const char* trace_file = nullptr;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help")) {
            std::puts(
                "usage: av_offset [--limit MS [--slow MS]] [--trace OUT] PCM HEARD FRAMES\n"
                "Sets the kicks heard against the flashes shown in a whole-show run (see the source's head).");
            return 0;
        }
        if (!std::strcmp(argv[i], "--limit") && i + 1 < argc)
            limit = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--trace") && i + 1 < argc)
            trace_file = argv[++i];
        else if (!std::strcmp(argv[i], "--slow") && i + 1 < argc)
            slow = std::atof(argv[++i]);
        else
            files.push_back(argv[i]);
    }
    if (files.size() == 2 && !std::strcmp(files[0], "--onsets")) {
        const std::vector<float> pcm = read_mono(files[1]);
        for (const Onset& k : kick_onsets(pcm))
            std::printf("kick %.0f\n", k.sample);
        for (const Onset& c : crash_onsets(pcm))
            std::printf("crash %.0f %.4f\n", c.sample, c.level);
        return 0;
    }
    if (files.size() != 3)
        die("give PCM, HEARD and FRAMES files (see --help)");

    const std::vector<float> pcm = read_mono(files[0]);
    const Heard heard = read_heard(files[1]);
    const std::vector<Frame> frames = read_frames(files[2]);
    if (pcm.size() < static_cast<size_t>(sample_rate) || frames.size() < 100)
        die("too little sound or too few frames");
    auto heard_at = [&](double sample) { return heard.at(sample * 4); };

    const std::vector<Onset> kicks = kick_onsets(pcm);
    const std::vector<Onset> crashes = crash_onsets(pcm);

    // The white frames begin the beat, the second beat section and the end.
    std::vector<size_t> white;
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].white)
            white.push_back(i);
    if (white.size() != 3)
        die("expected 3 white frames, found " + std::to_string(white.size()));

    // The show time of each frame, and how it maps to the clock: a frame's
    // show time is read just before its first GL call.
    Trace trace;
    double show_to_clock = 0;
    if (trace_file) {
        trace = read_trace(trace_file);
        if (trace.time.size() != frames.size())
            die("the trace has " + std::to_string(trace.time.size()) + " frames, the frame times " +
                std::to_string(frames.size()));
        std::vector<double> d;
        for (size_t i = 0; i < frames.size(); ++i)
            if (frames[i].begun > 0)
                d.push_back(frames[i].begun - trace.time[i]);
        show_to_clock = percentile(d, 0.5);
    }

    // The flashes: a grey sky after a black one, between the white frames.
    Part parts[3];
    parts[0].name = "beat, every 2nd beat";
    parts[1].name = "beat, every beat";
    parts[2].name = "second beat section";
    double last_flash = -1;
    std::printf("%-21s %9s %12s %12s", "flash of", "shown s", "kick at s", "offset ms");
    std::printf(trace_file ? " %9s %9s\n" : "\n", "clock ms", "late ms");
    for (size_t i = white[0] + 1; i < white[2]; ++i) {
        if (i == white[1]) {
            last_flash = -1;
            continue;
        }
        // A flash lights the whole sky grey and fades out within 0.2 s; lens
        // sprites crossing every sample point add a little light of their
        // own, so a flash is the sky's red rising through a quarter of full.
        constexpr int flash_level = 64;
        constexpr double flash_seconds = 0.2;
        if (!(frames[i].sky_r >= flash_level && frames[i - 1].sky_r < flash_level && !frames[i - 1].white))
            continue;
        const double shown = frames[i].shown;
        const bool every =
            trace_file ? trace.timer[i] > timeline::everybeat_at : !(last_flash < 0 || shown - last_flash > 0.66);
        Part& part = i > white[1] ? parts[2] : every ? parts[1] : parts[0];
        // The flash clock's moment for this flash, as the scene counts it:
        // from the show time of its section's first frame, every second beat
        // from one beat in, then every beat.
        double moment = shown;
        if (trace_file) {
            const double beat = timeline::beat_seconds;
            double anchor = trace.time[i > white[1] ? white[1] : white[0]], period = beat;
            if (&part == &parts[0]) {
                anchor += beat;
                period = 2 * beat;
            }
            const double into = std::fmod(trace.time[i] - anchor, period);
            // The scene lights the sky only in the first 0.2 s of a period:
            // light later in it is lens sprites, not a flash.
            if (into >= flash_seconds)
                continue;
            moment = trace.time[i] - into + show_to_clock;
        }
        last_flash = shown;
        ++part.flashes;
        // Its kick: the one heard nearest to that moment (without the trace,
        // to the flash), within a third of a second.
        double heard_kick = 0, kick_sample = -1;
        for (const Onset& k : kicks) {
            const double h = heard_at(k.sample);
            if (kick_sample < 0 || std::fabs(h - moment) < std::fabs(heard_kick - moment)) {
                heard_kick = h;
                kick_sample = k.sample;
            }
        }
        if (kick_sample < 0 || std::fabs(heard_kick - moment) > 0.33) {
            std::printf("%-21s %9.3f %12s\n", part.name, shown - frames[0].shown, "no kick");
            continue;
        }
        const double offset = (heard_kick - shown) * 1000;
        part.offsets.push_back(offset);
        std::printf(
            "%-21s %9.3f %12.3f %+12.1f", part.name, shown - frames[0].shown, kick_sample / sample_rate, offset);
        if (!trace_file) {
            std::printf("\n");
            continue;
        }
        part.clock.push_back((heard_kick - moment) * 1000);
        part.late.push_back((shown - moment) * 1000);
        std::printf(" %+9.1f %+9.1f\n", part.clock.back(), part.late.back());
    }

    // The phase changes. The glow and the opening are ramps of the sky's
    // blue (the scene's rates: 0.095 a second from 0, then 0.9 x 0.095 from
    // 0.1), each traced back to its first frame from the frames of its
    // first two seconds; the white frames are their phases' first frames.
    auto ramp_start = [&](int from, int to, double base, double per_second) {
        std::vector<double> starts;
        for (size_t i = 1; i < white[0]; ++i) {
            const Frame& f = frames[i];
            if (f.sky_r == 0 && f.sky_b > from && f.sky_b < to && (starts.empty() || f.shown - starts.front() < 3))
                starts.push_back(f.shown - (f.sky_b - base * 255) / (per_second * 255));
        }
        return starts.size() < 5 ? NAN : percentile(starts, 0.5);
    };
    struct Phase {
        const char* name;
        double shown;
    };
    const Phase phases[] = {
        {"glow", ramp_start(0, 23, 0, 0.095)},
        {"opening", ramp_start(28, 70, 0.1, 0.9 * 0.095)},
        {"beat (white frame)", frames[white[0]].shown},
        {"second (white frame)", frames[white[1]].shown},
        {"end (white frame)", frames[white[2]].shown},
    };
    std::printf("\n%-21s %9s %12s %12s\n", "phase", "shown s", "crash at s", "offset ms");
    struct Judged {
        const char* name;
        bool shown;
        double offset; // ms, NAN: no crash found
    };
    std::vector<Judged> phase_offsets;
    for (const Phase& p : phases) {
        double best = 1e9, at = -1, level = 0;
        for (const Onset& c : crashes) {
            const double d = heard_at(c.sample) - p.shown;
            if (std::fabs(d) < 0.25 && c.level > level) {
                level = c.level;
                best = d;
                at = c.sample;
            }
        }
        if (std::isnan(p.shown))
            std::printf("%-21s %9s\n", p.name, "not found");
        else if (at < 0)
            std::printf("%-21s %9.3f %12s\n", p.name, p.shown - frames[0].shown, "no crash");
        else
            std::printf(
                "%-21s %9.3f %12.3f %+12.1f\n", p.name, p.shown - frames[0].shown, at / sample_rate, best * 1000);
        phase_offsets.push_back({p.name, !std::isnan(p.shown), at < 0 ? NAN : best * 1000});
    }

    // How the frames went: their interval, and the time from a frame's
    // first GL call to its being shown.
    std::vector<double> interval, render;
    for (size_t i = 1; i < frames.size(); ++i) {
        interval.push_back((frames[i].shown - frames[i - 1].shown) * 1000);
        if (frames[i].begun > 0)
            render.push_back((frames[i].shown - frames[i].begun) * 1000);
    }
    std::printf("\nframes: %zu, interval median %.1f ms (p10 %.1f, p90 %.1f), begun to shown median %.1f ms\n",
        frames.size(), percentile(interval, 0.5), percentile(interval, 0.1), percentile(interval, 0.9),
        percentile(render, 0.5));
    std::printf("onsets in the music: %zu kicks, %zu crashes\n\n", kicks.size(), crashes.size());

    // Frames much slower than the reference make the offset a measure of the
    // machine's load rather than of the show: the bound is then not applied.
    std::vector<double> beat_interval;
    for (size_t i = white[0] + 1; i < white[2]; ++i)
        beat_interval.push_back((frames[i].shown - frames[i - 1].shown) * 1000);
    const double pace = percentile(beat_interval, 0.5);
    const bool judged = slow <= 0 || pace <= slow;
    std::printf("frame interval in the beat sections: median %.1f ms%s\n", pace,
        judged ? "" : " (slower than the reference allows: the offsets are not judged)");
    std::printf("%-21s %7s %6s %9s %9s %9s", "kick heard - flash", "flashes", "kicks", "median ms", "p10 ms", "p90 ms");
    std::printf(trace_file ? " %9s %9s\n" : "\n", "clock ms", "late ms");
    bool ok = true;
    for (const Part& p : parts) {
        const double med = percentile(p.offsets, 0.5);
        std::printf("%-21s %7d %6zu %+9.1f %+9.1f %+9.1f", p.name, p.flashes, p.offsets.size(), med,
            percentile(p.offsets, 0.1), percentile(p.offsets, 0.9));
        if (trace_file)
            std::printf(" %+9.1f %+9.1f", percentile(p.clock, 0.5), percentile(p.late, 0.5));
        std::printf("\n");
        if (limit >= 0) {
            if (p.flashes < 15 || p.offsets.size() * 10 < static_cast<size_t>(p.flashes) * 9) {
                std::printf("FAIL: %s: %d flashes, %zu with a kick\n", p.name, p.flashes, p.offsets.size());
                ok = false;
            } else if (judged && !(std::fabs(med) <= limit)) {
                std::printf("FAIL: %s: median %+.1f ms, beyond %.0f ms\n", p.name, med, limit);
                ok = false;
            }
        }
    }
    for (auto [name, shown, offset] : phase_offsets) {
        if (limit < 0)
            break;
        if (!shown || std::isnan(offset)) {
            std::printf("FAIL: %s: %s\n", name, shown ? "no crash heard with it" : "not found in the frames");
            ok = false;
        } else if (judged && !(std::fabs(offset) <= limit)) {
            std::printf("FAIL: %s: %+.1f ms from its crash, beyond %.0f ms\n", name, offset, limit);
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
