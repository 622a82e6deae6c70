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
// change lies further than MS from zero (for a picture shown late, MS and
// what frames slower than the reference's add to its delay), or when too
// few flashes were found or paired with a kick, or a phase change with its
// crash; status 2 on bad input. With --slow, a part's median is not held to
// the bound when its frames came slower than that (median interval), nor
// the phase changes when both beat sections' frames did: the flashes are
// then late by the machine's load.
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
#include "tests/support/onsets.h"
#include "timeline.h"

namespace {

using onsets::Onset;
constexpr double sample_rate = pcm::sample_rate;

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
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return onsets::mono(bytes);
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
    size_t first = 0, last = 0; // the frames of its first and last flash
    double reference = 0;       // ms, the reference's frame interval there (timeline::pace)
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

struct Options {
    double limit = -1, slow = 0;
    const char* trace_file = nullptr;
    std::vector<const char*> files;
};

Options parse_options(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help")) {
            std::puts(
                "usage: av_offset [--limit MS [--slow MS]] [--trace OUT] PCM HEARD FRAMES\n"
                "Sets the kicks heard against the flashes shown in a whole-show run (see the source's head).");
            std::exit(0);
        }
        if (!std::strcmp(argv[i], "--limit") && i + 1 < argc)
            o.limit = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--trace") && i + 1 < argc)
            o.trace_file = argv[++i];
        else if (!std::strcmp(argv[i], "--slow") && i + 1 < argc)
            o.slow = std::atof(argv[++i]);
        else
            o.files.push_back(argv[i]);
    }
    return o;
}

// What one run left, read and matched up.
struct Run {
    std::vector<float> pcm;
    Heard heard;
    std::vector<Frame> frames;
    std::vector<Onset> kicks, crashes;
    std::vector<size_t> white; // the white frames: the beat, the second beat section, the end
    Trace trace;               // empty without --trace
    double show_to_clock = 0;  // a frame's show time to the monotonic clock
    double heard_at(double sample) const { return heard.at(sample * pcm::pair_bytes); }
};

Run read_run(const Options& o)
{
    Run run;
    run.pcm = read_mono(o.files[0]);
    run.heard = read_heard(o.files[1]);
    run.frames = read_frames(o.files[2]);
    if (run.pcm.size() < static_cast<size_t>(sample_rate) || run.frames.size() < 100)
        die("too little sound or too few frames");
    run.kicks = onsets::kicks(run.pcm);
    run.crashes = onsets::crashes(run.pcm);
    for (size_t i = 0; i < run.frames.size(); ++i)
        if (run.frames[i].white)
            run.white.push_back(i);
    if (run.white.size() != 3)
        die("expected 3 white frames, found " + std::to_string(run.white.size()));
    // The show time of each frame, and how it maps to the clock: a frame's
    // show time is read just before its first GL call.
    if (o.trace_file) {
        run.trace = read_trace(o.trace_file);
        if (run.trace.time.size() != run.frames.size())
            die("the trace has " + std::to_string(run.trace.time.size()) + " frames, the frame times " +
                std::to_string(run.frames.size()));
        std::vector<double> d;
        for (size_t i = 0; i < run.frames.size(); ++i)
            if (run.frames[i].begun > 0)
                d.push_back(run.frames[i].begun - run.trace.time[i]);
        run.show_to_clock = percentile(d, 0.5);
    }
    return run;
}

// The flashes, each paired with its kick and printed: a grey sky after a
// black one, between the white frames.
void pair_flashes(const Run& run, bool traced, Part (&parts)[3])
{
    const std::vector<Frame>& frames = run.frames;
    const std::vector<size_t>& white = run.white;
    parts[0].name = "beat, every 2nd beat";
    parts[1].name = "beat, every beat";
    parts[2].name = "second beat section";
    parts[0].reference = parts[1].reference = timeline::pace::beat * 1000;
    parts[2].reference = timeline::pace::waves * 1000;
    double last_flash = -1;
    std::printf("%-21s %9s %12s %12s", "flash of", "shown s", "kick at s", "offset ms");
    std::printf(traced ? " %9s %9s\n" : "\n", "clock ms", "late ms");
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
            traced ? run.trace.timer[i] > timeline::everybeat_at : !(last_flash < 0 || shown - last_flash > 0.66);
        Part& part = i > white[1] ? parts[2] : every ? parts[1] : parts[0];
        // The flash clock's moment for this flash, as the scene counts it:
        // from the show time of its section's first frame, every second beat
        // from one beat in, then every beat.
        double moment = shown;
        if (traced) {
            const double beat = timeline::beat_seconds;
            double anchor = run.trace.time[i > white[1] ? white[1] : white[0]], period = beat;
            if (&part == &parts[0]) {
                anchor += beat;
                period = 2 * beat;
            }
            const double into = std::fmod(run.trace.time[i] - anchor, period);
            // The scene lights the sky only in the first 0.2 s of a period:
            // light later in it is lens sprites, not a flash.
            if (into >= flash_seconds)
                continue;
            moment = run.trace.time[i] - into + run.show_to_clock;
        }
        last_flash = shown;
        if (part.flashes++ == 0)
            part.first = i;
        part.last = i;
        // Its kick: the one heard nearest to that moment (without the trace,
        // to the flash), within a third of a second.
        double heard_kick = 0, kick_sample = -1;
        for (const Onset& k : run.kicks) {
            const double h = run.heard_at(k.sample);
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
        if (!traced) {
            std::printf("\n");
            continue;
        }
        part.clock.push_back((heard_kick - moment) * 1000);
        part.late.push_back((shown - moment) * 1000);
        std::printf(" %+9.1f %+9.1f\n", part.clock.back(), part.late.back());
    }
}

struct Judged {
    const char* name;
    bool shown;
    double offset; // ms, NAN: no crash found
    double slower; // ms, what frames slower than the reference's add to its delay
};

// The median interval, in ms, of the frames shown from a moment to another
// (each interval counted at the frame that ends it).
double pace_between(const std::vector<Frame>& frames, double from, double to)
{
    std::vector<double> interval;
    for (size_t i = 1; i < frames.size(); ++i)
        if (frames[i].shown > from && frames[i].shown <= to)
            interval.push_back((frames[i].shown - frames[i - 1].shown) * 1000);
    return percentile(interval, 0.5);
}

// The phase changes, each against its crash, printed. The glow and the
// opening are ramps of the sky's blue (the scene's rates: 0.095 a second
// from 0, then 0.9 x 0.095 from 0.1), each traced back to its first frame
// from the frames of its first two seconds; the white frames are their
// phases' first frames. Each is later than at the reference when the frames
// are slower, as timeline::delay has it: by half the difference of the
// frames before it (the wait for the first frame after the crossing) and,
// for a ramp, that of the frames after it (drawing them).
std::vector<Judged> pair_phases(const Run& run)
{
    const std::vector<Frame>& frames = run.frames;
    auto ramp_start = [&](int from, int to, double base, double per_second) {
        std::vector<double> starts;
        for (size_t i = 1; i < run.white[0]; ++i) {
            const Frame& f = frames[i];
            if (f.sky_r == 0 && f.sky_b > from && f.sky_b < to && (starts.empty() || f.shown - starts.front() < 3))
                starts.push_back(f.shown - (f.sky_b - base * 255) / (per_second * 255));
        }
        return starts.size() < 5 ? NAN : percentile(starts, 0.5);
    };
    struct Phase {
        const char* name;
        double shown;
        double before, drawn; // s, the reference's frame intervals before it and, for a ramp, after
    };
    using namespace timeline;
    const Phase phases[] = {
        {"glow", ramp_start(0, 23, 0, 0.095), pace::dark, pace::glowing},
        {"opening", ramp_start(28, 70, 0.1, 0.9 * 0.095), pace::glowing, pace::glowing},
        {"beat (white frame)", frames[run.white[0]].shown, pace::glowing, 0},
        {"second (white frame)", frames[run.white[1]].shown, pace::waves, 0},
        {"end (white frame)", frames[run.white[2]].shown, pace::waves, 0},
    };
    std::printf("\n%-21s %9s %12s %12s %9s\n", "phase", "shown s", "crash at s", "offset ms", "slower ms");
    std::vector<Judged> judged;
    for (const Phase& p : phases) {
        double slower = (pace_between(frames, p.shown - 1, p.shown - 1e-6) - p.before * 1000) / 2;
        if (p.drawn > 0)
            slower += pace_between(frames, p.shown, p.shown + 1) - p.drawn * 1000;
        slower = std::isnan(slower) ? 0 : std::max(0.0, slower);
        double best = 1e9, at = -1, level = 0;
        for (const Onset& c : run.crashes) {
            const double d = run.heard_at(c.sample) - p.shown;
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
            std::printf("%-21s %9.3f %12.3f %+12.1f %9.1f\n", p.name, p.shown - frames[0].shown, at / sample_rate,
                best * 1000, slower);
        judged.push_back({p.name, !std::isnan(p.shown), at < 0 ? NAN : best * 1000, slower});
    }
    return judged;
}

// How the frames went: their interval, and the time from a frame's first GL
// call to its being shown. Returns the median interval in the beat sections.
double print_frames(const Run& run)
{
    const std::vector<Frame>& frames = run.frames;
    std::vector<double> interval, render;
    for (size_t i = 1; i < frames.size(); ++i) {
        interval.push_back((frames[i].shown - frames[i - 1].shown) * 1000);
        if (frames[i].begun > 0)
            render.push_back((frames[i].shown - frames[i].begun) * 1000);
    }
    std::printf("\nframes: %zu, interval median %.1f ms (p10 %.1f, p90 %.1f), begun to shown median %.1f ms\n",
        frames.size(), percentile(interval, 0.5), percentile(interval, 0.1), percentile(interval, 0.9),
        percentile(render, 0.5));
    std::printf("onsets in the music: %zu kicks, %zu crashes\n\n", run.kicks.size(), run.crashes.size());
    return pace_between(frames, frames[run.white[0]].shown, frames[run.white[2] - 1].shown);
}

// The bound an offset is held to on its side: the limit, and for a picture
// shown after its sound (a negative offset) what slower frames add to that.
double bound_for(double offset, double limit, double slower)
{
    return offset < 0 ? -(limit + slower) : limit;
}

// The median interval of the frames from a part's first flash to its last:
// the pace its flashes were drawn at.
double part_pace(const Run& run, const Part& p)
{
    return p.flashes > 0 ? pace_between(run.frames, run.frames[p.first].shown, run.frames[p.last].shown) : NAN;
}

// The summary of each part, held to --limit when given. Frames slower than
// the reference's show each flash later, by twice the difference on average
// (timeline::delay::flash: half an interval waiting for the section's first
// frame, which starts the flash clock, half for the flash's frame, one
// drawing it): a part's bound on the late side widens by that, from the pace
// of its own frames (the two beat sections draw different scenes). Frames
// much slower than that make the offset a measure of the machine's load
// rather than of the show: the bound is then not applied, to a part by its
// own pace, to the phase changes by that of both sections.
bool judge(const Options& o, const Run& run, const Part (&parts)[3], const std::vector<Judged>& phases, double pace)
{
    const bool traced = o.trace_file != nullptr;
    const bool judged = o.slow <= 0 || pace <= o.slow;
    std::printf("frame interval in the beat sections: median %.1f ms%s\n", pace,
        judged ? "" : " (slower than the reference allows: the offsets are not judged)");
    std::printf("%-21s %7s %6s %9s %9s %9s", "kick heard - flash", "flashes", "kicks", "median ms", "p10 ms", "p90 ms");
    if (traced)
        std::printf(" %9s %9s", "clock ms", "late ms");
    std::printf(o.limit >= 0 ? " %9s %9s\n" : " %9s\n", "frames ms", "bound ms");
    bool ok = true;
    for (const Part& p : parts) {
        const double med = percentile(p.offsets, 0.5), part_ms = part_pace(run, p);
        const bool part_judged = o.slow <= 0 || part_ms <= o.slow;
        const double slower = 2 * std::max(0.0, part_ms - p.reference);
        std::printf("%-21s %7d %6zu %+9.1f %+9.1f %+9.1f", p.name, p.flashes, p.offsets.size(), med,
            percentile(p.offsets, 0.1), percentile(p.offsets, 0.9));
        if (traced)
            std::printf(" %+9.1f %+9.1f", percentile(p.clock, 0.5), percentile(p.late, 0.5));
        std::printf(" %9.1f", part_ms);
        if (o.limit >= 0)
            std::printf(" %+9.1f", -(o.limit + slower));
        std::printf("%s\n", part_judged ? "" : "  (not judged: its frames too slow)");
        if (o.limit >= 0) {
            if (p.flashes < 15 || p.offsets.size() * 10 < static_cast<size_t>(p.flashes) * 9) {
                std::printf("FAIL: %s: %d flashes, %zu with a kick\n", p.name, p.flashes, p.offsets.size());
                ok = false;
            } else if (const double bound = bound_for(med, o.limit, slower);
                       part_judged && !(std::fabs(med) <= std::fabs(bound))) {
                std::printf("FAIL: %s: median %+.1f ms, beyond %+.1f ms\n", p.name, med, bound);
                ok = false;
            }
        }
    }
    for (auto [name, shown, offset, slower] : phases) {
        if (o.limit < 0)
            break;
        if (!shown || std::isnan(offset)) {
            std::printf("FAIL: %s: %s\n", name, shown ? "no crash heard with it" : "not found in the frames");
            ok = false;
        } else if (const double bound = bound_for(offset, o.limit, slower);
                   judged && !(std::fabs(offset) <= std::fabs(bound))) {
            std::printf("FAIL: %s: %+.1f ms from its crash, beyond %+.1f ms\n", name, offset, bound);
            ok = false;
        }
    }
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    const Options o = parse_options(argc, argv);
    if (o.files.size() == 2 && !std::strcmp(o.files[0], "--onsets")) {
        const std::vector<float> pcm = read_mono(o.files[1]);
        for (const Onset& k : onsets::kicks(pcm))
            std::printf("kick %.0f\n", k.sample);
        for (const Onset& c : onsets::crashes(pcm))
            std::printf("crash %.0f %.4f\n", c.sample, c.level);
        return 0;
    }
    if (o.files.size() != 3)
        die("give PCM, HEARD and FRAMES files (see --help)");
    const Run run = read_run(o);
    Part parts[3];
    pair_flashes(run, o.trace_file != nullptr, parts);
    const std::vector<Judged> phases = pair_phases(run);
    const double pace = print_frames(run);
    return judge(o, run, parts, phases, pace) ? 0 : 1;
}
