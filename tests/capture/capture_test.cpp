// zelvar-capture run for real (EGL on Mesa, the ffmpeg program) with no X
// display, on the show folder the build made: a short section of the beat
// checked from the video's own decoded pictures and sound; the errors, each
// with its line and status; and the interrupted capture.
#include "tests/support/files.h"
#include "setup/show_setup.h"
#include "capture/clock.h"
#include "tests/support/run_program.h"
#include "timeline.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
using runner::Invocation;
using runner::Result;

// The program and the show folder of the build.
std::string bin()
{
    return ZELVAR_CAPTURE_BIN;
}

std::string show_dir()
{
    return ZELVAR_SHOW_DIR;
}

// The test program's folder, removed when it ends.
fs::path own_folder()
{
    static const testfiles::TempDir dir("zelvar-capture-test");
    return dir.path();
}

// A fresh folder for one test.
std::string fresh_folder(const std::string& name)
{
    const fs::path dir = own_folder() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

Invocation capture_in(const std::string& cwd, std::vector<std::string> args, const std::string& logs)
{
    args.insert(args.begin(), bin());
    // No X display: the capture needs none.
    return {args, cwd, {{"DISPLAY", "\x01"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}}, logs + "/out.txt", logs + "/err.txt"};
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);)
        out.push_back(line);
    return out;
}

// ---- The short section ----

constexpr int width = 320, height = 180, fps = 30;
constexpr double from = 94, to = 98;

struct Section {
    Result run;
    std::string video;
    std::string trace;
    std::map<std::string, std::string> probe;       // "stream0.codec_name" and so on
    std::vector<std::vector<unsigned char>> frames; // RGB rows top down
    std::vector<int16_t> sound;                     // mono, 44100 Hz
};

Section* section = nullptr;

std::map<std::string, std::string> probe(const std::string& video)
{
    std::map<std::string, std::string> fields;
    const std::string text = runner::output_of(
        "ffprobe -v error -show_entries stream=codec_name,pix_fmt,width,height,r_frame_rate,sample_rate,channels "
        "-show_entries format=duration -of flat '" +
        video + "'");
    for (const auto& line : lines(text)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string value = line.substr(eq + 1);
        value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
        fields[line.substr(0, eq)] = value;
    }
    return fields;
}

class CaptureSection : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        section = new Section;
        const std::string dir = fresh_folder("section");
        section->video = dir + "/section.mp4";
        section->trace = dir + "/trace.txt";
        section->run = runner::run(capture_in(show_dir(),
            {"--from", "94", "--to", "98", "--size", "320x180", "--fps", "30", "-o", section->video, "--trace",
                section->trace},
            dir));
        section->probe = probe(section->video);
        const std::string pictures =
            runner::output_of("ffmpeg -v error -i '" + section->video + "' -f rawvideo -pix_fmt rgb24 -");
        const size_t size = size_t(width) * height * 3;
        for (size_t at = 0; at + size <= pictures.size(); at += size)
            section->frames.emplace_back(pictures.begin() + long(at), pictures.begin() + long(at + size));
        const std::string sound =
            runner::output_of("ffmpeg -v error -i '" + section->video + "' -f s16le -ac 1 -ar 44100 -");
        section->sound.resize(sound.size() / 2);
        memcpy(section->sound.data(), sound.data(), section->sound.size() * 2);
    }
    static void TearDownTestSuite()
    {
        delete section;
        section = nullptr;
    }
    void SetUp() override { ASSERT_EQ(section->run.status, 0) << section->run.err; }
};

TEST_F(CaptureSection, IsH264AndAacOfTheAskedSizeRateAndLength)
{
    auto& p = section->probe;
    EXPECT_EQ(p["streams.stream.0.codec_name"], "h264");
    EXPECT_EQ(p["streams.stream.0.pix_fmt"], "yuv420p");
    EXPECT_EQ(p["streams.stream.0.width"], "320");
    EXPECT_EQ(p["streams.stream.0.height"], "180");
    EXPECT_EQ(p["streams.stream.0.r_frame_rate"], "30/1");
    EXPECT_EQ(p["streams.stream.1.codec_name"], "aac");
    EXPECT_EQ(p["streams.stream.1.sample_rate"], "44100");
    EXPECT_EQ(p["streams.stream.1.channels"], "2");
    EXPECT_NEAR(std::stod(p["format.duration"]), to - from, 1.0 / fps);
    EXPECT_EQ(section->frames.size(), size_t((to - from) * fps));
    EXPECT_NEAR(double(section->sound.size()) / 44100, to - from, 1.0 / fps);
}

TEST_F(CaptureSection, TraceLinesGoToTheTraceFileOnly)
{
    EXPECT_EQ(section->run.out, "");
    int traced = 0;
    for (const auto& line : lines(testfiles::slurp(section->trace)))
        traced += show_setup::parse_trace_line(line).has_value();
    // Every frame of the whole show up to the section's end went through the scene.
    EXPECT_EQ(traced, int(to * fps));
}

bool white(const std::vector<unsigned char>& frame)
{
    return std::all_of(frame.begin(), frame.end(), [](unsigned char c) { return c >= 250; });
}

// The frame where the beat begins: the first whose music position (the
// frames decoded up to video time x byte rate + the lead the music is timed
// for) passes the beat's threshold.
int beat_frame()
{
    for (int k = 0;; ++k) {
        const int64_t decoded = int64_t(k) * pcm::bytes_per_second / fps + capture::default_lead(fps);
        if (decoded / pcm::frame_bytes * pcm::frame_bytes > timeline::indul_at)
            return k - int(from * fps);
    }
}

TEST_F(CaptureSection, TheFrameWhereTheBeatBeginsIsWhite)
{
    const int k = beat_frame();
    ASSERT_GT(k, 0);
    ASSERT_LT(size_t(k + 1), section->frames.size());
    EXPECT_TRUE(white(section->frames[size_t(k)])) << "frame " << k;
    EXPECT_FALSE(white(section->frames[size_t(k - 1)]));
    EXPECT_FALSE(white(section->frames[size_t(k + 1)]));
}

// Mean brightness of the top tenth of a picture: open sky during the beat.
double sky(const std::vector<unsigned char>& frame)
{
    const size_t n = size_t(width) * (height / 10) * 3;
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += frame[i];
    return sum / double(n);
}

// Seconds into the video at which a flash begins: the sky jumps up from
// one frame to the next (the white frame itself is not a flash).
std::vector<double> flash_onsets()
{
    std::vector<double> t;
    const size_t after_white = size_t(beat_frame()) + 2;
    for (size_t i = after_white; i < section->frames.size(); ++i)
        if (sky(section->frames[i]) - sky(section->frames[i - 1]) > 60)
            t.push_back(double(i) / fps);
    return t;
}

// Seconds into the video at which a kick begins. The kick is the loudest
// thing below 100 Hz and starts from near silence there: its 20 ms energy
// envelope (taken every 5 ms) climbs from under 15 % of the loudest to over
// 60 % within 60 ms. The bass's notes between the kicks stay under that.
// The onset is where the first window over 15 % ends.
std::vector<double> kick_onsets()
{
    const auto& s = section->sound;
    const double k = 1 - std::exp(-2 * M_PI * 100 / 44100); // two one-pole low-passes at 100 Hz
    double y1 = 0, y2 = 0;
    std::vector<double> energy_sum{0};
    for (const int16_t x : s) {
        y1 += k * (x - y1);
        y2 += k * (y1 - y2);
        energy_sum.push_back(energy_sum.back() + y2 * y2);
    }
    constexpr size_t window = 882, step = 220;
    std::vector<double> envelope;
    for (size_t i = 0; i + window < energy_sum.size(); i += step)
        envelope.push_back(std::sqrt((energy_sum[i + window] - energy_sum[i]) / window));
    const double loudest = *std::max_element(envelope.begin(), envelope.end());
    std::vector<double> t;
    for (size_t i = 12; i < envelope.size(); ++i) {
        if (envelope[i] < 0.6 * loudest || envelope[i - 1] >= 0.6 * loudest)
            continue;
        size_t low = i;
        while (low > i - 12 && envelope[low] >= 0.15 * loudest)
            --low;
        if (envelope[low] < 0.15 * loudest)
            t.push_back(double((low + 1) * step + window) / 44100);
    }
    return t;
}

TEST_F(CaptureSection, TheSkyFlashesOnTheKicksOfItsOwnSoundTrack)
{
    const auto flashes = flash_onsets();
    const auto kicks = kick_onsets();
    ASSERT_GE(flashes.size(), 3u);
    ASSERT_GE(kicks.size(), 3u);
    for (double f : flashes) {
        double nearest = 1e9;
        for (double k : kicks)
            if (std::abs(k - f) < std::abs(nearest))
                nearest = k - f;
        EXPECT_LE(std::abs(nearest), 1.0 / fps)
            << "the flash at " << f << " s; the nearest kick " << nearest * 1000 << " ms away";
    }
}

// ---- Errors ----

struct ErrorCase {
    const char* what;
    std::vector<std::string> args;
    std::string where; // "show", "empty", "music only"
    bool no_ffmpeg;
    int status;
    const char* line; // what the one line on standard error says
};

TEST(CaptureErrors, OneLineAndTheStatus)
{
    const std::string music_only = fresh_folder("music-only");
    fs::create_symlink(show_dir() + "/barber.mp3", music_only + "/barber.mp3");
    const std::string empty = fresh_folder("empty");
    const std::string logs = fresh_folder("error-logs");
    const ErrorCase cases[] = {
        {"odd size", {"--size", "320x181"}, "show", false, 2, "zelvar-capture: bad value '320x181' for --size"},
        {"size without x", {"--size=320"}, "show", false, 2, "bad value '320' for --size"},
        {"no frames a second", {"--fps", "0"}, "show", false, 2, "bad value '0' for --fps"},
        {"negative start", {"--from", "-1"}, "show", false, 2, "bad value '-1' for --from"},
        {"lead not a number", {"--lead", "lots"}, "show", false, 2, "bad value 'lots' for --lead"},
        {"missing value", {"--size"}, "show", false, 2, "--size needs a value"},
        {"unknown option", {"--colour"}, "show", false, 2, "unknown option '--colour'"},
        {"stray argument", {"video.mp4"}, "show", false, 2, "unexpected argument 'video.mp4'"},
        {"empty section", {"--from", "5", "--to", "5"}, "show", false, 2, "--to must be later than --from"},
        {"start past the end", {"--from", "300"}, "show", false, 2, "--from 300.00 is past the end of the music"},
        {"section between two frames", {"--from", "10.01", "--to", "10.02", "--fps", "30"}, "show", false, 2,
            "no frame from 10.01 s to 10.02 s at 30 fps"},
        {"video and frames", {"-o", "a.mp4", "--frames", "f"}, "show", false, 2, "-o and --frames exclude"},
        {"no music", {}, "empty", false, 1, "cannot open the music barber.mp3"},
        {"no textures", {}, "music only", false, 1, "no zelvar.pak (nor a maps/ folder)"},
        {"no ffmpeg", {}, "show", true, 1, "the ffmpeg program is not installed"},
        {"output folder missing", {"-o", "/nonexistent/x.mp4"}, "show", false, 1, "cannot write beside"},
        {"output is a folder", {"-o", "/tmp"}, "show", false, 1, "/tmp is a folder"},
        {"trace folder missing", {"--trace", "/nonexistent/t.txt"}, "show", false, 1, "cannot write the trace"},
    };
    for (const auto& c : cases) {
        const std::string cwd = c.where == "show" ? show_dir() : c.where == "empty" ? empty : music_only;
        Invocation spec = capture_in(cwd, c.args, logs);
        if (c.no_ffmpeg)
            spec.env.push_back({"PATH", "/nonexistent"});
        const Result r = runner::run(spec);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
    }
    const Result help = runner::run(capture_in(show_dir(), {"--help"}, logs));
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: zelvar-capture"), std::string::npos);
    EXPECT_EQ(help.err, "");
}

TEST(CaptureErrors, AnEncoderThatFailsLeavesNothingAndSaysWhy)
{
    // A stand-in for ffmpeg that refuses at once, as one without libx264 would.
    const std::string bin_dir = fresh_folder("failing-ffmpeg");
    runner::output_of("printf '#!/bin/sh\\necho \"Unknown encoder libx264\" >&2\\nexit 1\\n' > '" + bin_dir +
        "/ffmpeg' && chmod +x '" + bin_dir + "/ffmpeg'");
    const std::string out = fresh_folder("failing-ffmpeg-out");
    Invocation spec = capture_in(show_dir(), {"--to", "2", "--size", "64x36", "-o", out + "/v.mp4"}, out);
    spec.env.push_back({"PATH", bin_dir});
    const Result r = runner::run(spec);
    EXPECT_EQ(r.status, 1) << r.err;
    const auto said = lines(r.err);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), "zelvar-capture: ffmpeg failed: Unknown encoder libx264");
    EXPECT_FALSE(fs::exists(out + "/v.mp4"));
    for (const auto& e : fs::directory_iterator(out))
        EXPECT_TRUE(e.path().extension() == ".txt") << e.path() << " left behind";
}

// ---- Interrupted ----

std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Processes whose command line mentions the text.
int processes_mentioning(const std::string& text)
{
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string cmdline = testfiles::slurp(e.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        n += cmdline.find(text) != std::string::npos;
    }
    return n;
}

TEST(CaptureInterrupted, StopsFfmpegAndLeavesTheOutputNameAlone)
{
    for (const auto& [signal_number, status, name] : {std::tuple{SIGINT, 130, "SIGINT"}, {SIGTERM, 143, "SIGTERM"}}) {
        const std::string out = fresh_folder(std::string("interrupted-") + name);
        const std::string logs = fresh_folder(std::string("interrupted-logs-") + name);
        const std::string video = out + "/show.mp4";
        runner::output_of("echo earlier > '" + video + "'");
        const pid_t pid =
            runner::start(capture_in(show_dir(), {"--size", "320x180", "--fps", "30", "-o", video}, logs));
        // Interrupted once ffmpeg has written part of the video.
        bool writing = false;
        for (int i = 0; i < 1200 && !writing; ++i) { // up to a minute on a loaded machine
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (const auto& f : files_in(out))
                writing = writing || (f != "show.mp4" && fs::file_size(out + "/" + f) > 0);
        }
        EXPECT_TRUE(writing) << name << ": ffmpeg never wrote";
        kill(pid, signal_number);
        EXPECT_EQ(runner::wait_status(pid), status) << name;
        const auto said = lines(testfiles::slurp(logs + "/err.txt"));
        ASSERT_FALSE(said.empty());
        EXPECT_NE(said.back().find(std::string("interrupted by ") + name), std::string::npos) << said.back();
        EXPECT_NE(said.back().find("nothing written to " + video), std::string::npos) << said.back();
        EXPECT_EQ(files_in(out), std::vector<std::string>{"show.mp4"}) << name << ": a part-written file is left";
        EXPECT_EQ(testfiles::slurp(video), "earlier\n") << name;
        EXPECT_EQ(processes_mentioning(out), 0) << name << ": ffmpeg still runs";
    }
}

} // namespace
