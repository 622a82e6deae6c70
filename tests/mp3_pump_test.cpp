// The sound output and its playback pump, playing into the fake OSS device
// (linked in): the device set-up and its refusals, the bursts, the captured
// PCM against the mpg123 program's, the end of the music, the silent show.
#include "tests/support/files.h"
#include "mp3lib/mp3.h"
#include "tests/support/mp3_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using mp3files::folder;
using mp3files::make;
using mp3files::reference_pcm;
using testfiles::slurp;
using testfiles::spill;

using Clock = std::chrono::steady_clock;

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Waits for the end of the music; ticks interrupt the sleeps.
bool wait_for_eof(double seconds)
{
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!MP3_eof && Clock::now() < until)
        usleep(2000);
    return MP3_eof != 0;
}

class Mp3Pump : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* v : {"FAKEDSP_PATH", "FAKEDSP_BLKSIZE", "FAKEDSP_QUEUE", "FAKEDSP_BYTERATE", "FAKEDSP_REFUSE",
                 "FAKEDSP_FORMAT", "FAKEDSP_MONO", "FAKEDSP_RATE", "FAKEDSP_SHORT", "FAKEDSP_EINTR"})
            unsetenv(v);
        capture = folder() + "capture.pcm";
        log = folder() + "device.log";
        unlink(capture.c_str());
        unlink(log.c_str());
        setenv("FAKEDSP_CAPTURE", capture.c_str(), 1);
        setenv("FAKEDSP_LOG", log.c_str(), 1);
        // Without the device the output would be ALSA's: its default cannot
        // open here, so that the silent show is silent on any machine.
        const std::string no_alsa = folder() + "no-alsa.conf";
        testfiles::spill(no_alsa, "</usr/share/alsa/alsa.conf>\npcm.!default { type hw card 31 }\n");
        setenv("ALSA_CONFIG_PATH", no_alsa.c_str(), 1);
    }
    void TearDown() override
    {
        MP3_Stop();
        MP3_CloseDevice();
    }

    // Opens the device; returns what it printed on stdout and stderr.
    int open_device(std::string& out, std::string& err)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int r = MP3_OpenDevice(nullptr);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return r;
    }

    // The sizes the device was asked to write, in order.
    std::vector<long> writes()
    {
        std::vector<long> sizes;
        for (const auto& line : lines_of(slurp(log)))
            if (line.rfind("write ", 0) == 0)
                sizes.push_back(std::stol(line.substr(6)));
        return sizes;
    }

    std::string capture, log;
};

TEST_F(Mp3Pump, BlockSizeIsPrintedAndClampedToTheBurst)
{
    const std::string music = make("short.mp3", 1.0, "-b 128");
    const std::string expected = reference_pcm(music);
    const struct {
        const char* blksize;
        const char* printed;
        long burst;
    } cases[] = {{"256", "DSP.outburst=256\n", 512}, {"16384", "DSP.outburst=16384\n", 4096},
        {"2048", "DSP.outburst=2048\n", 2048}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blksize);
        unlink(log.c_str());
        setenv("FAKEDSP_BLKSIZE", c.blksize, 1);
        setenv("FAKEDSP_BYTERATE", "1764000", 1); // ten times the speed of sound
        std::string out, err;
        ASSERT_EQ(open_device(out, err), 1);
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(err, "");
        ASSERT_EQ(MP3_Play(music.c_str()), 1);
        ASSERT_TRUE(wait_for_eof(5));
        MP3_Stop();
        MP3_CloseDevice();
        const auto sizes = writes();
        ASSERT_GE(sizes.size(), 2u);
        for (size_t i = 0; i + 1 < sizes.size(); ++i)
            ASSERT_EQ(sizes[i], c.burst) << "write " << i;
        const long rest = long(expected.size()) % c.burst;
        EXPECT_EQ(sizes.back(), rest ? rest : c.burst);
        EXPECT_TRUE(slurp(capture) == expected);
    }
}

TEST_F(Mp3Pump, RefusedSetUpStepsCloseTheDevice)
{
    const struct {
        const char* variable;
        const char* value;
        const char* message;
    } cases[] = {
        {"FAKEDSP_REFUSE", "open", "Can't open /dev/dsp!\n"},
        {"FAKEDSP_REFUSE", "getblksize", "Can't get DSP.outburst\n"},
        {"FAKEDSP_REFUSE", "reset", "Can't reset DSP\n"},
        {"FAKEDSP_REFUSE", "setfmt", "Can't set format\n"},
        {"FAKEDSP_FORMAT", "8", "Can't set format\n"}, // unsigned 8-bit instead
        {"FAKEDSP_REFUSE", "stereo", "Can't set channels\n"},
        {"FAKEDSP_MONO", "1", "Can't set channels\n"},
        {"FAKEDSP_REFUSE", "speed", "Can't set rate\n"},
    };
    // Without the device, ALSA's default is tried next: here it cannot open
    // (see SetUp), and says so in a line of its own.
    const std::string alsa_line = "ALSA default: cannot open it for playback: No such file or directory\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        unlink(log.c_str());
        setenv(c.variable, c.value, 1);
        std::string out, err;
        EXPECT_EQ(open_device(out, err), 0);
        EXPECT_EQ(err, c.message + alsa_line);
        unsetenv(c.variable);
        const auto events = lines_of(slurp(log));
        ASSERT_FALSE(events.empty());
        if (std::string(c.value) != "open") {
            EXPECT_EQ(events.back(), "close");
        }
    }
    // Another rate is taken without a word.
    setenv("FAKEDSP_RATE", "48000", 1);
    std::string out, err;
    EXPECT_EQ(open_device(out, err), 1);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "DSP.outburst=4096\n");
}

TEST_F(Mp3Pump, PlaysAWholeFileBitExactlyAndStopsAtItsEnd)
{
    const std::string music = make("twenty.mp3", 20.1, "-b 128");
    const std::string expected = reference_pcm(music);
    // The music does not end on a burst: the rest must be played too.
    ASSERT_NE(expected.size() % 4096, 0u);
    setenv("FAKEDSP_BYTERATE", "1764000", 1);
    std::string out, err;
    ASSERT_EQ(open_device(out, err), 1);
    ASSERT_EQ(MP3_Play(music.c_str()), 1);
    ASSERT_TRUE(wait_for_eof(30));
    EXPECT_EQ(long(MP3_frames) * 4608, long(expected.size()));

    // After the end no tick polls, decodes or writes.
    const std::string events = slurp(log);
    const int frames = MP3_frames;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(slurp(log), events);
    EXPECT_EQ(MP3_frames, frames);
    EXPECT_EQ(MP3_eof, 1);
    EXPECT_TRUE(slurp(capture) == expected) << "captured " << slurp(capture).size() << " of " << expected.size();

    // A tick that finds the device full ends there: a write only ever
    // follows a select that found room.
    const auto lines = lines_of(events);
    size_t full = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].rfind("write", 0) == 0) {
            ASSERT_TRUE(lines[i - 1] == "select ready" || lines[i - 1].rfind("write", 0) == 0) << "line " << i;
        }
        full += lines[i] == "select full";
    }
    EXPECT_GT(full, 10u);
}

TEST_F(Mp3Pump, ShortAndInterruptedWritesLoseNothing)
{
    const std::string music = make("short.mp3", 1.0, "-b 128");
    setenv("FAKEDSP_BYTERATE", "1764000", 1);
    setenv("FAKEDSP_SHORT", "1000", 1);
    setenv("FAKEDSP_EINTR", "3", 1);
    std::string out, err;
    ASSERT_EQ(open_device(out, err), 1);
    ASSERT_EQ(MP3_Play(music.c_str()), 1);
    ASSERT_TRUE(wait_for_eof(10));
    EXPECT_TRUE(slurp(capture) == reference_pcm(music));
}

TEST_F(Mp3Pump, SilentShowFollowsTheClockAndEnds)
{
    // 1.5 s of music and no device: the ticks decode at the device's pace.
    const std::string music = make("silent.mp3", 1.5, "-b 128");
    const long pcm_bytes = long(reference_pcm(music).size());
    setenv("FAKEDSP_REFUSE", "open", 1);
    std::string out, err;
    ASSERT_EQ(open_device(out, err), 0);
    const auto start = Clock::now();
    ASSERT_EQ(MP3_Play(music.c_str()), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The position runs with the clock, ahead by at most a burst and a frame.
    const double position = MP3_frames * 4608 / 176400.0;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(position, elapsed - 0.03);
    EXPECT_LE(position, elapsed + 0.06);
    ASSERT_TRUE(wait_for_eof(5));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_NEAR(took, pcm_bytes / 176400.0, 0.15);
    EXPECT_EQ(long(MP3_frames) * 4608, pcm_bytes);
    // Nothing reached the device.
    EXPECT_EQ(lines_of(slurp(log)), std::vector<std::string>{"open refused"});
}

TEST_F(Mp3Pump, MissingMusicFileStartsNoTimer)
{
    std::string out, err;
    ASSERT_EQ(open_device(out, err), 1);
    MP3_frames = 7;
    EXPECT_EQ(MP3_Play((folder() + "no-such.mp3").c_str()), 0);
    itimerval t;
    getitimer(ITIMER_REAL, &t);
    EXPECT_EQ(t.it_value.tv_sec + t.it_value.tv_usec + t.it_interval.tv_usec, 0);
    EXPECT_EQ(MP3_frames, 0);
    EXPECT_EQ(MP3_eof, 0);
}

// MP3_Play in a child process, which must be done within 5 s: its result
// (-1 when it had to be killed) and what it wrote on standard error.
int play_in_child(const std::string& path, std::string& err)
{
    const std::string err_path = folder() + "play.err";
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        const int r = MP3_Play(path.c_str());
        MP3_Stop();
        _exit(r);
    }
    int status = 0;
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            err = slurp(err_path);
            return -1;
        }
        usleep(10000);
    }
    err = slurp(err_path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Mp3Pump, OnlyARegularFileIsMusic)
{
    const std::string fifo = folder() + "fifo.mp3", dir = folder() + "dir.mp3";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    mkdir(dir.c_str(), 0700);
    for (const std::string& path : {fifo, dir}) {
        SCOPED_TRACE(path);
        std::string err;
        EXPECT_EQ(play_in_child(path, err), 0) << "-1: blocked";
        EXPECT_EQ(err, path + ": not a regular file, no music\n");
    }
}

TEST_F(Mp3Pump, MusicThatCannotPlaySaysWhy)
{
    const std::string silent_frame = std::string("\xFF\xFB\x90\x00", 4) + std::string(413, '\0');
    // An ID3v2 tag header that claims 1000 bytes (7 and 104 in 7-bit bytes).
    const std::string long_tag = std::string("ID3\x03\x00\x00\x00\x00\x07\x68", 10) + silent_frame;
    const struct {
        const char* name;
        const char* bytes; // null: no file
        std::string contents;
        int result;
        std::string line;
    } cases[] = {
        {"missing.mp3", nullptr, "", 0, ": No such file or directory\n"},
        {"empty.mp3", "", "", 1, ": empty file, no music\n"},
        {"long-tag.mp3", "", long_tag, 1, ": its ID3v2 tag (1010 bytes) leaves no room for music in its 427 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder() + c.name;
        unlink(path.c_str());
        if (c.bytes)
            spill(path, c.contents);
        std::string err;
        EXPECT_EQ(play_in_child(path, err), c.result);
        EXPECT_EQ(err, path + c.line);
    }
}

} // namespace
