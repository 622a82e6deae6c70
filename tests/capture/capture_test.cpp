// zelvar-capture run for real (EGL on Mesa, the ffmpeg program) with no X
// display, on the show folder the build made: a short section of the beat
// checked from the video's own decoded pictures and sound; the errors, each
// with its line and status; and the interrupted capture.
#include "tests/support/files.h"
#include "setup/show_setup.h"
#include "capture/clock.h"
#include "mp3lib/pcm.h"
#include "tests/support/onsets.h"
#include "tests/support/run_program.h"
#include "timeline.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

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

// ---- Short sections ----

constexpr int width = 320, height = 180;

struct Cut {
    const char* name;
    double from, to;
    int fps;
    double median_bound; // kick heard minus flash shown, the median's bound
};
// The beat's white frame, then a flash on every second beat: ten of them,
// since each is half a frame off its kick at most and the median of a few
// is that of their roundings; the second beat section's white frame, then
// a flash on every beat, at 60 fps.
constexpr Cut beat30{"beat30", 94, 104, 30, 0.008};
constexpr Cut second60{"second60", 140, 142.5, 60, 0.005};

struct Section {
    Cut cut;
    Result run;
    std::string video;
    std::string trace;
    std::map<std::string, std::string> probe;       // "stream0.codec_name" and so on
    std::vector<std::vector<unsigned char>> frames; // RGB rows top down
    double sound_seconds = 0;
    std::vector<double> kicks;                      // onsets in the sound track, seconds
    std::vector<std::pair<double, double>> crashes; // onset and level
};

std::map<std::string, std::string> probe(const std::string& video)
{
    std::map<std::string, std::string> fields;
    const std::string text = runner::output_of(
        "ffprobe -v error -show_entries "
        "stream=codec_name,pix_fmt,width,height,r_frame_rate,sample_rate,channels,color_space,color_range "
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

std::vector<std::vector<unsigned char>> decoded_frames(const std::string& video)
{
    std::vector<std::vector<unsigned char>> frames;
    const std::string pictures = runner::output_of("ffmpeg -v error -i '" + video + "' -f rawvideo -pix_fmt rgb24 -");
    const size_t size = size_t(width) * height * 3;
    for (size_t at = 0; at + size <= pictures.size(); at += size)
        frames.emplace_back(pictures.begin() + long(at), pictures.begin() + long(at + size));
    return frames;
}

// The sound track's kicks and crashes, found as the sound-against-picture
// measurement finds them.
void find_onsets(Section& s)
{
    const std::string sound = runner::output_of("ffmpeg -v error -i '" + s.video + "' -f s16le -ac " +
        std::to_string(pcm::channels) + " -ar " + std::to_string(pcm::sample_rate) + " -");
    s.sound_seconds = double(sound.size()) / pcm::bytes_per_second;
    const auto mono = onsets::mono(sound);
    for (const onsets::Onset& k : onsets::kicks(mono))
        s.kicks.push_back(k.sample / pcm::sample_rate);
    for (const onsets::Onset& c : onsets::crashes(mono))
        s.crashes.emplace_back(c.sample / pcm::sample_rate, c.level);
}

// Each section is captured once, when a test first asks for it.
const Section& captured(const Cut& cut)
{
    static std::map<std::string, Section> sections;
    auto [it, fresh] = sections.try_emplace(cut.name);
    Section& s = it->second;
    if (!fresh)
        return s;
    s.cut = cut;
    const std::string dir = fresh_folder(cut.name);
    s.video = dir + "/section.mp4";
    s.trace = dir + "/trace.txt";
    s.run = runner::run(capture_in(show_dir(),
        {"--from", std::to_string(cut.from), "--to", std::to_string(cut.to), "--size", "320x180", "--fps",
            std::to_string(cut.fps), "-o", s.video, "--trace", s.trace},
        dir));
    s.probe = probe(s.video);
    s.frames = decoded_frames(s.video);
    find_onsets(s);
    return s;
}

TEST(CaptureSection, IsH264AndAacOfTheAskedSizeRateAndLength)
{
    const Section& s = captured(beat30);
    ASSERT_EQ(s.run.status, 0) << s.run.err;
    auto p = s.probe;
    const double length = s.cut.to - s.cut.from;
    EXPECT_EQ(p["streams.stream.0.codec_name"], "h264");
    EXPECT_EQ(p["streams.stream.0.pix_fmt"], "yuv420p");
    EXPECT_EQ(p["streams.stream.0.color_space"], "bt709");
    EXPECT_EQ(p["streams.stream.0.color_range"], "tv");
    EXPECT_EQ(p["streams.stream.0.width"], "320");
    EXPECT_EQ(p["streams.stream.0.height"], "180");
    EXPECT_EQ(p["streams.stream.0.r_frame_rate"], "30/1");
    EXPECT_EQ(p["streams.stream.1.codec_name"], "aac");
    EXPECT_EQ(p["streams.stream.1.sample_rate"], "44100");
    EXPECT_EQ(p["streams.stream.1.channels"], "2");
    EXPECT_NEAR(std::stod(p["format.duration"]), length, 1.0 / s.cut.fps);
    EXPECT_EQ(s.frames.size(), size_t(length * s.cut.fps));
    EXPECT_NEAR(s.sound_seconds, length, 1.0 / s.cut.fps);
}

TEST(CaptureSection, TraceLinesGoToTheTraceFileOnly)
{
    const Section& s = captured(beat30);
    ASSERT_EQ(s.run.status, 0) << s.run.err;
    EXPECT_EQ(s.run.out, "");
    int traced = 0;
    for (const auto& line : lines(testfiles::slurp(s.trace)))
        traced += show_setup::parse_trace_line(line).has_value();
    // Every frame of the whole show up to the section's end went through the scene.
    EXPECT_EQ(traced, int(s.cut.to * s.cut.fps));
}

// The video's pictures, decoded as the stream says, against the frames as
// drawn (PNG files of the same frames): the colours of each channel the
// same, but for what the encoder loses. Channels swapped or the wrong
// colour matrix move a channel's mean by 3 or more, or its mean error by 25.
TEST(CaptureSection, TheVideosColoursAreTheDrawnFrames)
{
    const Section& s = captured(beat30);
    ASSERT_EQ(s.run.status, 0) << s.run.err;
    const std::string dir = fresh_folder("colours");
    const double from = 100, to = 100.2;
    const Result r = runner::run(capture_in(show_dir(),
        {"--from", std::to_string(from), "--to", std::to_string(to), "--size", "320x180", "--fps", "30", "--frames",
            dir + "/png"},
        dir));
    ASSERT_EQ(r.status, 0) << r.err;
    const int first = int(from * 30), count = int((to - from) * 30);
    const std::string drawn = runner::output_of("ffmpeg -v error -start_number " + std::to_string(first) + " -i '" +
        dir + "/png/%06d.png' -f rawvideo -pix_fmt rgb24 -");
    const size_t size = size_t(width) * height * 3;
    ASSERT_EQ(drawn.size(), size * size_t(count));
    const size_t in_video = size_t((from - s.cut.from) * 30);
    ASSERT_LE(in_video + size_t(count), s.frames.size());
    double bias[3] = {}, error[3] = {};
    for (int f = 0; f < count; ++f) {
        const auto& decoded = s.frames[in_video + size_t(f)];
        for (size_t i = 0; i < size; ++i) {
            const int d = int(decoded[i]) - int(static_cast<unsigned char>(drawn[size_t(f) * size + i]));
            bias[i % 3] += d;
            error[i % 3] += std::abs(d);
        }
    }
    const double n = double(size / 3) * count;
    for (int c = 0; c < 3; ++c) {
        EXPECT_LT(std::abs(bias[c] / n), 2.5) << "channel " << c << ": mean difference " << bias[c] / n;
        EXPECT_LT(error[c] / n, 15) << "channel " << c << ": mean error " << error[c] / n;
    }
}

bool white(const std::vector<unsigned char>& frame)
{
    return std::all_of(frame.begin(), frame.end(), [](unsigned char c) { return c >= 250; });
}

// The section's one white frame, or -1.
int white_frame(const Section& s)
{
    int found = -1;
    for (size_t i = 0; i < s.frames.size(); ++i)
        if (white(s.frames[i]))
            found = found < 0 ? int(i) : -2;
    return found;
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
// one frame to the next. Not the white frame, nor a flash within a tenth of
// a second after it: the kick on that beat sounds with the white frame.
std::vector<double> flash_onsets(const Section& s)
{
    std::vector<double> t;
    const int white = white_frame(s);
    const auto first = size_t(std::max(1, white + 1 + int(0.1 * s.cut.fps)));
    for (size_t i = first; i < s.frames.size(); ++i)
        if (sky(s.frames[i]) - sky(s.frames[i - 1]) > 60)
            t.push_back(double(i) / s.cut.fps);
    return t;
}

double nearest_to(double t, const std::vector<double>& onsets)
{
    double nearest = 1e9;
    for (double o : onsets)
        if (std::abs(o - t) < std::abs(nearest))
            nearest = o - t;
    return nearest;
}

// Each flash on the frame nearest a kick of the video's own sound track:
// within half a frame (and 5 ms for the measurement), and centred on them.
TEST(CaptureSection, EachFlashFallsOnTheFrameNearestItsKick)
{
    for (const Cut& cut : {beat30, second60}) {
        const Section& s = captured(cut);
        ASSERT_EQ(s.run.status, 0) << s.run.err;
        const auto flashes = flash_onsets(s);
        const auto& kicks = s.kicks;
        ASSERT_GE(flashes.size(), 3u) << cut.name;
        ASSERT_GE(kicks.size(), 3u) << cut.name;
        std::vector<double> offsets;
        for (double f : flashes) {
            offsets.push_back(nearest_to(f, kicks));
            EXPECT_LE(std::abs(offsets.back()), 0.5 / cut.fps + 0.005)
                << cut.name << ": the flash at " << f << " s; the nearest kick " << offsets.back() * 1000 << " ms away";
        }
        std::sort(offsets.begin(), offsets.end());
        const double median = offsets[offsets.size() / 2];
        EXPECT_LE(std::abs(median), cut.median_bound)
            << cut.name << ": kick minus flash, median " << median * 1000 << " ms";
    }
}

TEST(CaptureSection, TheWhiteFrameIsTheOneNearestItsCrash)
{
    for (const Cut& cut : {beat30, second60}) {
        const Section& s = captured(cut);
        ASSERT_EQ(s.run.status, 0) << s.run.err;
        const int k = white_frame(s);
        ASSERT_GE(k, 1) << cut.name << ": one white frame inside the section";
        const double shown = double(k) / cut.fps;
        // The loudest crash within a quarter of a second.
        double crash = -1, level = 0;
        for (const auto& [t, l] : s.crashes)
            if (std::abs(t - shown) < 0.25 && l > level)
                crash = t, level = l;
        ASSERT_GE(crash, 0) << cut.name << ": no crash near the white frame";
        EXPECT_LE(std::abs(crash - shown), 0.5 / cut.fps + 0.005)
            << cut.name << ": the white frame at " << shown << " s, its crash at " << crash << " s";
    }
}

// ---- Jobs ----

// Two jobs make the video one process makes: the same decoded frames and
// the same decoded sound, byte for byte.
TEST(CaptureJobs, TwoJobsMakeTheVideoOneProcessMakes)
{
    const std::string dir = fresh_folder("jobs");
    std::map<std::string, std::string> frames, sound;
    for (const std::string jobs : {"1", "2"}) {
        const std::string video = dir + "/jobs" + jobs + ".mp4";
        const Result r = runner::run(capture_in(show_dir(),
            {"--from", "95", "--to", "96.5", "--size", "160x90", "--fps", "30", "--jobs", jobs, "-o", video}, dir));
        ASSERT_EQ(r.status, 0) << jobs << " jobs: " << r.err;
        frames[jobs] = runner::output_of("ffmpeg -v error -i '" + video + "' -map 0:v -f framemd5 - | grep -v '^#'");
        sound[jobs] = runner::output_of("ffmpeg -v error -i '" + video + "' -map 0:a -f s16le -");
    }
    EXPECT_EQ(lines(frames["1"]).size(), 45u);
    EXPECT_EQ(frames["2"], frames["1"]);
    EXPECT_GT(sound["1"].size(), size_t(pcm::bytes_per_second));
    EXPECT_TRUE(sound["2"] == sound["1"]);
}

// ---- Errors ----

struct ErrorCase {
    const char* what;
    std::vector<std::string> args;
    std::string where; // "show", "empty", "music only"
    bool no_ffmpeg;
    int status;
    std::string line; // what the one line on standard error says
};

TEST(CaptureErrors, OneLineAndTheStatus)
{
    const std::string music_only = fresh_folder("music-only");
    fs::create_symlink(show_dir() + "/barber.mp3", music_only + "/barber.mp3");
    const std::string empty = fresh_folder("empty");
    const std::string logs = fresh_folder("error-logs");
    const std::string fifo = fresh_folder("fifo") + "/out.mp4";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto show_data_before =
        testfiles::slurp(show_dir() + "/zelvar.pak") + testfiles::slurp(show_dir() + "/barber.mp3");
    const ErrorCase cases[] = {
        {"odd size", {"--size", "320x181"}, "show", false, 2, "zelvar-capture: bad value '320x181' for --size"},
        {"size without x", {"--size=320"}, "show", false, 2, "bad value '320' for --size"},
        {"no frames a second", {"--fps", "0"}, "show", false, 2, "bad value '0' for --fps"},
        {"negative start", {"--from", "-1"}, "show", false, 2, "bad value '-1' for --from"},
        {"lead not a number", {"--lead", "lots"}, "show", false, 2, "bad value 'lots' for --lead"},
        {"no jobs", {"--jobs", "0"}, "show", false, 2, "bad value '0' for --jobs"},
        {"job past the jobs", {"--job", "1/5", "--jobs", "1"}, "show", false, 2, "--job 1 is not below --jobs 1"},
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
        // The show's own data, under any name, is never an output.
        {"output is the music", {"-o", "barber.mp3"}, "show", false, 1, "barber.mp3 is the show's barber.mp3"},
        {"output is the archive", {"-o", show_dir() + "/./zelvar.pak"}, "show", false, 1, "is the show's zelvar.pak"},
        {"trace is the music", {"--trace", "./barber.mp3"}, "show", false, 1, "the trace ./barber.mp3 is the show's"},
        // Nothing but a regular file is replaced.
        {"output is a FIFO", {"-o", fifo}, "show", false, 1, fifo + " is not a regular file"},
        {"output is a device", {"-o", "/dev/null"}, "show", false, 1, "/dev/null is not a regular file"},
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
    EXPECT_TRUE(show_data_before ==
        testfiles::slurp(show_dir() + "/zelvar.pak") + testfiles::slurp(show_dir() + "/barber.mp3"));
    EXPECT_TRUE(fs::is_fifo(fifo));
    const Result help = runner::run(capture_in(show_dir(), {"--help"}, logs));
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: zelvar-capture"), std::string::npos);
    EXPECT_EQ(help.err, "");
}

TEST(CaptureErrors, AnEncoderThatFailsLeavesNothingAndSaysWhy)
{
    // Stand-ins for ffmpeg: one that refuses at once, as one without
    // libx264 would, and one that is killed.
    const struct {
        const char* what;
        const char* script;
        const char* line;
    } cases[] = {
        {"refuses", "echo \"Unknown encoder libx264\" >&2\nexit 1",
            "zelvar-capture: ffmpeg failed: Unknown encoder libx264"},
        {"killed", "kill -KILL $$", "zelvar-capture: ffmpeg was killed (Killed)"},
    };
    for (const auto& c : cases) {
        const std::string bin_dir = fresh_folder(std::string("failing-ffmpeg-") + c.what);
        runner::output_of(std::string("printf '#!/bin/sh\\n") + c.script + "\\n' > '" + bin_dir +
            "/ffmpeg' && chmod +x '" + bin_dir + "/ffmpeg'");
        const std::string out = fresh_folder(std::string("failing-ffmpeg-out-") + c.what);
        Invocation spec = capture_in(show_dir(), {"--to", "2", "--size", "64x36", "-o", out + "/v.mp4"}, out);
        spec.env.push_back({"PATH", bin_dir});
        const Result r = runner::run(spec);
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        const auto said = lines(r.err);
        ASSERT_FALSE(said.empty()) << c.what;
        EXPECT_EQ(said.back(), c.line);
        EXPECT_FALSE(fs::exists(out + "/v.mp4"));
        for (const auto& e : fs::directory_iterator(out))
            EXPECT_TRUE(e.path().extension() == ".txt") << e.path() << " left behind";
    }
}

TEST(CaptureErrors, ADamagedJpegLeavesNothingAndSaysWhichInOneLine)
{
    // The music and, as the only textures, loose ones: one of them damaged.
    const std::string show = fresh_folder("damaged-jpeg");
    fs::create_symlink(show_dir() + "/barber.mp3", show + "/barber.mp3");
    fs::create_directories(show + "/maps");
    runner::output_of("printf 'not a JPEG at all' > '" + show + "/maps/trunk.jpg'");
    const std::string out = fresh_folder("damaged-jpeg-out");
    const Result r = runner::run(capture_in(show, {"--to", "2", "--size", "64x36", "-o", out + "/v.mp4"}, out));
    EXPECT_EQ(r.status, 1) << r.err;
    const auto said = lines(r.err);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), "zelvar-capture: maps/trunk.jpg: Not a JPEG file: starts with 0x6e 0x6f");
    EXPECT_EQ(std::count_if(
                  said.begin(), said.end(), [](const std::string& l) { return !l.starts_with("zelvar-capture: "); }),
        0)
        << r.err;
    for (const auto& e : fs::directory_iterator(out))
        EXPECT_TRUE(e.path().extension() == ".txt") << e.path() << " left behind";
}

// ---- A long music file ----

// A show folder whose music is long and made of small frames: 10 MB of
// 8 kbit/s frames, 330 MB once decoded (more than the capture may hold).
std::string long_music_show()
{
    const std::string show = own_folder() / "long-music";
    if (fs::exists(show + "/barber.mp3"))
        return show;
    fs::create_directories(show);
    fs::create_symlink(show_dir() + "/zelvar.pak", show + "/zelvar.pak");
    runner::output_of("cd '" + show +
        "' && sox -n -r 8000 -c 1 -b 16 m.wav synth 60 sine 110-1760 pinknoise vol 0.4 && "
        "lame --quiet -b 8 -m m --resample 8 m.wav m.mp3 && for i in $(seq 170); do cat m.mp3; done > barber.mp3 && "
        "rm m.wav m.mp3");
    return show;
}

// The largest resident size the process reached, in kB, read until it ends.
long peak_kb_until_exit(pid_t pid, int& status)
{
    long peak = 0;
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    for (;;) {
        std::stringstream in(testfiles::slurp(path));
        for (std::string key; in >> key;)
            if (key == "VmHWM:")
                in >> peak;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return peak;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(CaptureLongMusic, ReadAsItGoesInBoundedMemory)
{
    const std::string show = long_music_show();
    ASSERT_GT(fs::file_size(show + "/barber.mp3"), 10'000'000u);
    const std::string out = fresh_folder("long-music-out");
    const pid_t pid = runner::start(capture_in(show, {"--to", "0.2", "--size", "64x36", "-o", out + "/v.mp4"}, out));
    int status = 0;
    const long peak = peak_kb_until_exit(pid, status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testfiles::slurp(out + "/err.txt");
    EXPECT_LT(peak, 200'000) << "kB at the most";
    EXPECT_GT(fs::file_size(out + "/v.mp4"), 0u);
}

TEST(CaptureLongMusic, StopsAtOnceWhileReadingTheMusic)
{
    const std::string show = long_music_show();
    const std::string out = fresh_folder("long-music-stop");
    const pid_t pid = runner::start(capture_in(show, {"--size", "64x36", "--frames", out + "/frames"}, out));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // well inside the seconds the music takes
    kill(pid, SIGINT);
    EXPECT_EQ(runner::wait_status(pid), 130);
    EXPECT_EQ(lines(testfiles::slurp(out + "/err.txt")),
        std::vector<std::string>{"zelvar-capture: interrupted by SIGINT: nothing written"});
    EXPECT_FALSE(fs::exists(out + "/frames"));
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

// The children of a process: /proc/PID/stat's fourth field is the parent.
std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> kids;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string stat = testfiles::slurp(e.path() / "stat");
        const size_t after_name = stat.rfind(')');
        int ppid = 0;
        if (after_name != std::string::npos && sscanf(stat.c_str() + after_name + 1, " %*c %d", &ppid) == 1 &&
            ppid == parent)
            kids.push_back(std::stoi(e.path().filename().string()));
    }
    return kids;
}

TEST(CaptureErrors, AJobThatDiesIsNamedAndNothingIsLeft)
{
    const std::string out = fresh_folder("dying-job");
    const std::string logs = fresh_folder("dying-job-logs");
    const pid_t pid =
        runner::start(capture_in(show_dir(), {"--size", "160x90", "--jobs", "2", "-o", out + "/v.mp4"}, logs));
    // Killed once the video is being written, so the frames were flowing.
    pid_t job = -1;
    for (int i = 0; i < 1200 && job < 0; ++i) { // up to a minute on a loaded machine
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bool writing = false;
        for (const auto& f : files_in(out))
            writing = writing || fs::file_size(out + "/" + f) > 0;
        for (const pid_t kid : children_of(pid)) {
            std::string cmdline = testfiles::slurp("/proc/" + std::to_string(kid) + "/cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            if (writing && cmdline.find("--job 1/2") != std::string::npos)
                job = kid;
        }
    }
    ASSERT_GT(job, 0) << "no job found writing";
    kill(job, SIGKILL);
    EXPECT_EQ(runner::wait_status(pid), 1);
    const auto said = lines(testfiles::slurp(logs + "/err.txt"));
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), "zelvar-capture: job 1 failed (signal Killed)");
    EXPECT_TRUE(files_in(out).empty()) << "a part-written video is left";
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

TEST(CaptureInterrupted, WhileFfmpegEndsTheFile)
{
    // A stand-in that runs the real ffmpeg, then marks that the file is
    // written (with its process id) and stays, as ffmpeg does while it moves a long video's index
    // to the front: the capture is then waiting for it, past its last frame.
    std::string real = runner::output_of("command -v ffmpeg");
    real.erase(real.find_last_not_of('\n') + 1);
    ASSERT_FALSE(real.empty()) << "no ffmpeg";
    const std::string bin_dir = fresh_folder("slow-ending-ffmpeg");
    const std::string mark = bin_dir + "/file-written";
    testfiles::spill(
        bin_dir + "/ffmpeg", "#!/bin/sh\n'" + real + "' \"$@\" || exit\necho $$ >'" + mark + "'\nexec /bin/sleep 60\n");
    fs::permissions(bin_dir + "/ffmpeg", fs::perms::owner_all);
    const std::string out = fresh_folder("interrupted-ending");
    const std::string logs = fresh_folder("interrupted-ending-logs");
    Invocation spec = capture_in(show_dir(), {"--to", "1", "--size", "64x36", "-o", out + "/v.mp4"}, logs);
    spec.env.push_back({"PATH", bin_dir});
    const pid_t pid = runner::start(spec);
    bool ending = false;
    for (int i = 0; i < 1200 && !ending; ++i) { // up to a minute on a loaded machine
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ending = fs::exists(mark);
    }
    EXPECT_TRUE(ending) << "ffmpeg never wrote the file: " << testfiles::slurp(logs + "/err.txt");
    kill(pid, SIGINT);
    // Waiting for the stand-in would take a minute and end with the video.
    EXPECT_EQ(runner::wait_status(pid), 130);
    const auto said = lines(testfiles::slurp(logs + "/err.txt"));
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(
        said.back(), "zelvar-capture: interrupted by SIGINT: ffmpeg stopped, nothing written to " + out + "/v.mp4");
    EXPECT_EQ(files_in(out), std::vector<std::string>{}) << "a file is left";
    const pid_t stand_in = std::atoi(testfiles::slurp(mark).c_str());
    EXPECT_TRUE(stand_in > 0 && kill(stand_in, 0) != 0) << "the stand-in still runs";
}

} // namespace
