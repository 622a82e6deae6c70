// The sound-against-picture measuring tool on a made-up show whose answers
// are known: kicks and crashes synthesised at chosen offsets from the frames
// that show their flashes and changes. It must read those offsets back, pair
// every flash, judge the bound (and not judge it when the frames are slow),
// and refuse what it cannot read.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "setup/show_setup.h"
#include "tests/support/run_program.h"
#include "timeline.h"

namespace {

constexpr double rate = pcm::sample_rate;
constexpr double drawing = 0.015; // from a frame's first GL call to its swap
constexpr double origin = 1.0;    // the monotonic second at which show time and sound begin
constexpr double beat = timeline::beat_seconds;

// Offsets put into the made-up show, in ms: kick heard minus flash shown for
// each part, crash heard minus change shown for each phase change.
struct Offsets {
    double every_second = 5, every = 5, second = -5;
    double glow = 3, opening = -4, beat_white = 6, second_white = -2, end_white = 8;
    bool second_kicks = true; // the second beat section's kicks are there
    double frame = 0.020;     // the frames' interval, s
    double second_frame = 0;  // the second beat section's, s (0: the same)
};

// The parts' and phases' names as the tool prints them.
const char* const part_names[] = {"beat, every 2nd beat", "beat, every beat", "second beat section"};
const char* const phase_names[] = {
    "glow", "opening", "beat (white frame)", "second (white frame)", "end (white frame)"};

// Show times of the changes; the white frames' are put on the frame grid.
constexpr double glow_at = 1.0, opening_at = 3.0, beat_at = 5.0;
const double every_at = beat_at + 33 * beat + 0.1;

class MadeUpShow {
public:
    explicit MadeUpShow(const Offsets& o)
        : o_(o), frame(o.frame), second_frame(o.second_frame > 0 ? o.second_frame : o.frame),
          second_at(std::round((every_at + 16.5 * beat) / frame) * frame),
          end_at(second_at + std::round(17.5 * beat / second_frame) * second_frame), show_length(end_at + 1.0)
    {
        pcm_.assign(static_cast<size_t>((show_length + 1) * rate), 0.0f);
        frames();
    }

    // Writes PCM, HEARD, FRAMES and TRACE into dir.
    void write(const std::string& dir) const
    {
        std::ofstream pcm(dir + "/pcm", std::ios::binary);
        for (float s : pcm_) {
            const auto v = static_cast<int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767));
            const char b[4] = {char(v & 0xff), char(v >> 8 & 0xff), char(v & 0xff), char(v >> 8 & 0xff)};
            pcm.write(b, 4);
        }
        // One run: byte 0 heard at the origin, the rest at the byte rate.
        std::ofstream(dir + "/heard") << 0 << ' ' << static_cast<long long>(origin * 1e9) << ' ' << pcm_.size() * 4
                                      << '\n';
        std::ofstream(dir + "/frames") << frames_.str();
        std::ofstream(dir + "/trace") << trace_.str();
    }

    int flashes[3] = {0, 0, 0};

private:
    // A kick: a sine falling from 150 to 50 Hz, heard at show time t.
    void kick(double t)
    {
        double phase = 0;
        const auto first = static_cast<size_t>(t * rate);
        for (size_t i = 0; i < static_cast<size_t>(0.25 * rate); ++i) {
            const double s = static_cast<double>(i) / rate;
            phase += 2 * M_PI * (50 + 100 * std::exp(-s / 0.03)) / rate;
            pcm_[first + i] += static_cast<float>(0.8 * std::sin(phase) * std::exp(-s / 0.12));
        }
    }
    // A crash: noise decaying over a second.
    void crash(double t)
    {
        std::mt19937 noise(static_cast<unsigned>(t * 1000));
        std::uniform_real_distribution<float> u(-1, 1);
        const auto first = static_cast<size_t>(t * rate);
        for (size_t i = 0; i < static_cast<size_t>(1.5 * rate) && first + i < pcm_.size(); ++i)
            pcm_[first + i] += static_cast<float>(0.4 * u(noise) * std::exp(-static_cast<double>(i) / rate));
    }

    // Frames on their grid (the second beat section's on its own); each
    // frame's sky as the scene draws it at its show time, the kicks and
    // crashes placed against the frames that show them.
    void frames()
    {
        double last_flash = 0;
        bool last_white = false;
        const long second_k = std::lround(second_at / frame);
        for (long k = 0;; ++k) {
            const double step = k < second_k ? frame : second_frame;
            const double t = k < second_k ? static_cast<double>(k) * frame
                                          : second_at + static_cast<double>(k - second_k) * second_frame;
            if (t >= show_length)
                break;
            const double shown = t + drawing;
            int timer = 0;
            double red = 0, blue = 0;
            bool white = false;
            auto near = [&](double at) { return std::fabs(t - at) < step / 2; };
            if (t < beat_at - step / 2) {
                // The glow, then the opening: ramps of the sky's blue.
                timer = t >= opening_at - step / 2 ? timeline::nyil_at + 1
                    : t >= glow_at - step / 2      ? timeline::feny_at + 1
                                                   : 0;
                if (t >= glow_at - step / 2)
                    blue = std::min(0.095 * (t - glow_at), 0.1);
                if (t >= opening_at - step / 2)
                    blue = std::min(0.1 + 0.9 * 0.095 * (t - opening_at), 1.0);
                if (near(glow_at))
                    crash(shown + o_.glow / 1000);
                if (near(opening_at))
                    crash(shown + o_.opening / 1000);
            } else {
                // The beat sections: the grey flash, 1 on the beat, black 0.2 s later.
                blue = 1;
                double x = 0, period = beat;
                int part = 0;
                if (t >= second_at - step / 2) {
                    timer = timeline::indul2_at + 1;
                    x = t - second_at;
                    part = 2;
                } else if (t >= every_at) {
                    timer = timeline::everybeat_at + 1;
                    x = t - beat_at;
                    part = 1;
                } else {
                    timer = timeline::indul_at + 1;
                    x = t - beat_at - beat;
                    period = 2 * beat;
                }
                white = near(beat_at) || near(second_at) || near(end_at);
                if (t >= end_at - step / 2)
                    timer = timeline::vege_at + 1;
                double v = 1 - 5 * std::fmod(x, period);
                if (x < 0 || v < 0 || t >= end_at - step / 2)
                    v = 0;
                if (v > 0) {
                    red = v;
                    blue = v;
                }
                if (white)
                    crash(shown +
                        (near(beat_at)            ? o_.beat_white
                                : near(second_at) ? o_.second_white
                                                  : o_.end_white) /
                            1000);
                const bool flash = v >= 0.25 && last_flash < 0.25 && !last_white && !white;
                if (flash) {
                    ++flashes[part];
                    const double d = part == 0 ? o_.every_second : part == 1 ? o_.every : o_.second;
                    if (part != 2 || o_.second_kicks)
                        kick(shown + d / 1000);
                }
                last_flash = v;
            }
            last_white = white;
            auto level = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
            const int r = white ? 255 : level(red), g = white ? 255 : level(0.8 * blue), b = white ? 255 : level(blue);
            frames_ << static_cast<long long>((origin + shown) * 1e9) << ' '
                    << static_cast<long long>((origin + t) * 1e9);
            for (int s = 0; s < 5; ++s)
                frames_ << ' ' << r << ' ' << g << ' ' << b;
            frames_ << (white ? " 255 255 255\n" : " 40 50 20\n");
            char line[96];
            std::snprintf(line, sizeof line, show_setup::trace_format, timer, t);
            trace_ << line;
        }
    }

    Offsets o_;
    const double frame, second_frame, second_at, end_at, show_length;
    std::vector<float> pcm_;
    std::ostringstream frames_, trace_;
};

std::string tool()
{
    return AV_OFFSET_TOOL;
}

struct Report {
    int status = -1;
    std::string out, err;
    std::map<std::string, std::vector<double>> parts; // flashes, kicks, median, p10, p90
    std::map<std::string, double> phases;             // offset ms
};

using Folder = testfiles::TempDir;

// Runs the tool on the given arguments, its output kept in the folder.
runner::Result run_tool(const Folder& folder, const std::vector<std::string>& args)
{
    runner::Invocation spec;
    spec.args = {tool()};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.out_file = folder / "out";
    spec.err_file = folder / "err";
    return runner::run(spec);
}

Report measure(const MadeUpShow& show, std::vector<std::string> options)
{
    const Folder folder("av_offset_test");
    show.write(folder.path());
    options.insert(options.end(), {"--trace", folder / "trace", folder / "pcm", folder / "heard", folder / "frames"});
    const runner::Result r = run_tool(folder, options);
    Report rep{r.status, r.out, r.err, {}, {}};
    std::istringstream lines(r.out);
    bool summary = false, phases = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("kick heard - flash", 0) == 0)
            summary = true;
        if (line.rfind("phase ", 0) == 0)
            phases = true;
        if (line.rfind("frames:", 0) == 0)
            phases = false;
        if (summary)
            for (const char* name : part_names)
                if (line.rfind(name, 0) == 0) {
                    std::istringstream values(line.substr(std::string(name).size()));
                    std::vector<double> v;
                    for (double x; values >> x;)
                        v.push_back(x);
                    rep.parts[name] = v;
                }
        if (phases)
            for (const char* name : phase_names)
                if (line.rfind(std::string(name) + " ", 0) == 0) {
                    std::istringstream values(line.substr(std::string(name).size()));
                    double shown = 0, crash = 0, offset = 0;
                    if (values >> shown >> crash >> offset)
                        rep.phases[name] = offset;
                }
    }
    return rep;
}

TEST(AvOffset, ReadsBackTheOffsetsPutIntoTheShow)
{
    const Offsets o;
    const MadeUpShow show(o);
    const Report r = measure(show, {"--limit", "45"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const double want[] = {o.every_second, o.every, o.second};
    for (int p = 0; p < 3; ++p) {
        const std::vector<double>& v = r.parts.at(part_names[p]);
        ASSERT_EQ(v.size(), 9u) << part_names[p];
        EXPECT_EQ(v[0], show.flashes[p]) << part_names[p] << ": flashes";
        EXPECT_GE(v[0], 15) << part_names[p];
        EXPECT_EQ(v[1], v[0]) << part_names[p] << ": every flash has its kick";
        for (int i = 2; i < 5; ++i) // median, p10, p90
            EXPECT_NEAR(v[i], want[p], 2.0) << part_names[p] << " column " << i;
    }
    const double phases[] = {o.glow, o.opening, o.beat_white, o.second_white, o.end_white};
    for (int p = 0; p < 5; ++p) {
        ASSERT_TRUE(r.phases.count(phase_names[p])) << phase_names[p] << "\n" << r.out;
        // A ramp's start is traced back from its quantised levels.
        EXPECT_NEAR(r.phases.at(phase_names[p]), phases[p], p < 2 ? 5.0 : 2.0) << phase_names[p];
    }
}

TEST(AvOffset, TheBoundFailsWhatLiesBeyondItUnlessTheFramesCameSlow)
{
    struct Case {
        const char* what;
        Offsets offsets;
        std::vector<std::string> options;
        int status;
        const char* says; // in the output
    };
    Offsets late_kicks, early_crash, no_kicks;
    late_kicks.every = 60;
    early_crash.second_white = -60;
    no_kicks.second_kicks = false;
    // Frames every 40 ms show the flashes later than the reference's 27 and
    // 30 ms do: the late side's bound widens by twice the difference, to 71
    // ms in the first beat section and 65 in the second, and only that side.
    // A white frame is later by half the difference of the frames before it
    // (the beat's, after frames of 15 ms: 57.5; the end's, after 30: 50), a
    // ramp by that and the difference of those that draw it (the glow's,
    // after 9 and drawn in 15: 85.5).
    Offsets slow_frames, slow_beyond, slow_late_change, slow_early, slow_early_change;
    for (Offsets* o : {&slow_frames, &slow_beyond, &slow_late_change, &slow_early, &slow_early_change})
        o->frame = 0.040;
    slow_frames.every_second = slow_frames.every = -66;
    slow_frames.second = -60;
    slow_frames.glow = -75;
    slow_frames.beat_white = -52;
    slow_beyond.second = -72;
    slow_late_change.end_white = -56;
    slow_early.every = 50;
    slow_early_change.glow = 52;
    // Each part by its own frames: a second beat section at 44 ms allows 28
    // ms more there, and nothing in the first, whose frames are quicker than
    // the reference's.
    Offsets slow_second, slow_second_first_late;
    slow_second.second_frame = slow_second_first_late.second_frame = 0.044;
    slow_second.second = -66;
    slow_second_first_late.every = -52;
    const Case cases[] = {
        {"kicks heard late", late_kicks, {"--limit", "45"}, 1, "FAIL: beat, every beat: median +"},
        {"a crash heard early", early_crash, {"--limit", "45"}, 1, "FAIL: second (white frame): -"},
        {"frames slower than the reference", late_kicks, {"--limit", "45", "--slow", "15"}, 0, "not judged"},
        {"within a wider bound", late_kicks, {"--limit", "70"}, 0, ""},
        {"flashes late by slow frames", slow_frames, {"--limit", "45", "--slow", "45"}, 0, "-65.0"},
        {"later than slow frames explain", slow_beyond, {"--limit", "45", "--slow", "45"}, 1, "ms, beyond -65.0 ms"},
        {"a change later than slow frames explain", slow_late_change, {"--limit", "45", "--slow", "45"}, 1,
            "FAIL: end (white frame): -"},
        {"kicks late with slow frames", slow_early, {"--limit", "45", "--slow", "45"}, 1, "ms, beyond +45.0 ms"},
        {"a crash late with slow frames", slow_early_change, {"--limit", "45", "--slow", "45"}, 1, "FAIL: glow: +"},
        {"a slow second section", slow_second, {"--limit", "45", "--slow", "45"}, 0, "-73.0"},
        {"the first section late beside a slow second", slow_second_first_late, {"--limit", "45", "--slow", "45"}, 1,
            "FAIL: beat, every beat: median -"},
        {"flashes without kicks", no_kicks, {"--limit", "45", "--slow", "15"}, 1, "FAIL: second beat section:"},
    };
    for (const Case& c : cases) {
        const Report r = measure(MadeUpShow(c.offsets), c.options);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.what << "\n" << r.out;
    }
}

TEST(AvOffset, RefusesWhatItCannotRead)
{
    const Folder d("av_offset_test");
    MadeUpShow(Offsets{}).write(d.path());
    // Frames with a white frame fewer, and a broken line.
    runner::output_of("head -n 300 " + d / "frames" + " > " + d / "short");
    runner::output_of("cp " + d / "frames" + " " + d / "broken && echo '12 34 oops' >> " + d / "broken");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{d / "pcm", d / "heard", d / "short"}, "expected 3 white frames, found 1"},
        {{d / "pcm", d / "heard", d / "broken"}, "a bad line"},
        {{d / "pcm", d / "missing", d / "frames"}, "cannot read"},
        {{d / "pcm", d / "heard"}, "give PCM, HEARD and FRAMES"},
    };
    for (const Case& c : cases) {
        const runner::Result r = run_tool(d, c.args);
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    }
}

} // namespace
