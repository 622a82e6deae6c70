// The ALSA output behind the pump, through ALSA's file plugin (its slave the
// null PCM: not paced, so nothing here depends on timing): the whole stream
// arrives byte for byte, start and end included; closing mid-stream stops the
// bridge and a second show plays whole again; the failures that leave the
// show silent say so in one line each; and with an OSS device ALSA is never
// opened.
#include "tests/support/files.h"
#include "mp3lib/audio_alsa.h"
#include "mp3lib/mp3.h"
#include "mp3lib/pcm.h"
#include "tests/support/mp3_files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;

std::string music()
{
    static const std::string path = mp3files::make("bridge.mp3", 2.5, "-b 128");
    return path;
}

const std::string& reference()
{
    static const std::string pcm = mp3files::reference_pcm(music());
    return pcm;
}

// Where an OSS device is not.
std::string no_device()
{
    return mp3files::folder() + "/no-dsp";
}

// ALSA's configuration for this process: the system's, with `default`
// replaced by the given definition.
void alsa_default(const std::string& name, const std::string& definition)
{
    const std::string path = mp3files::folder() + "/" + name + ".conf";
    testfiles::spill(path, "</usr/share/alsa/alsa.conf>\npcm.!default " + definition + "\n");
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
}

// ALSA's default writes what it plays to a file, raw.
std::string file_plugin(const std::string& name)
{
    const std::string out = mp3files::folder() + "/" + name + ".raw";
    unlink(out.c_str());
    alsa_default(name, "{ type file slave.pcm \"null\" file \"" + out + "\" format \"raw\" }");
    return out;
}

// The program's threads named as the bridge names its own (a sanitizer's
// threads come and go beside it).
int bridge_threads()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                n += testfiles::slurp(std::string("/proc/self/task/") + e->d_name + "/comm") == "zelvar-sound\n";
        closedir(d);
    }
    return n;
}

long file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A thread of the test's own, made with SIGALRM blocked: the pump's signal
// must run on the program's own thread only, never on this one beside it.
template <typename Work>
std::thread without_alarm(Work work)
{
    sigset_t alarm_only, old;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, &old);
    std::thread thread(std::move(work));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread;
}

// Opens the output with stdout captured; returns what it printed.
std::string open_output(const std::string& device, int& opened)
{
    testing::internal::CaptureStdout();
    opened = MP3_OpenDevice(device.c_str());
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Plays the music to its end, then waits for ALSA to have taken as much as
// the reference (the bridge drains the pipe after the pump's last write);
// the file plugin writes the file out at the latest when it is closed.
void play_whole()
{
    ASSERT_TRUE(MP3_Play(music().c_str()));
    ASSERT_TRUE(wait_until([] { return MP3_eof != 0; })) << "the music never ended";
    EXPECT_TRUE(wait_until([] { return alsa_bridge::bytes_played() >= (long long)reference().size(); }))
        << "ALSA took " << alsa_bridge::bytes_played() << " of " << reference().size() << " bytes";
    MP3_Stop();
}

TEST(AlsaBridge, PlaysTheWholeStreamByteForByte)
{
    const std::string out = file_plugin("whole");
    int opened = 0;
    const std::string printed = open_output(no_device(), opened);
    ASSERT_EQ(opened, 1);
    EXPECT_TRUE(alsa_bridge::active());
    EXPECT_EQ(bridge_threads(), 1);
    EXPECT_TRUE(printed.starts_with("ALSA.device=default period=")) << printed;
    play_whole();
    MP3_CloseDevice();
    EXPECT_FALSE(alsa_bridge::active());
    EXPECT_EQ(bridge_threads(), 0) << "the bridge thread is still running";
    const std::string played = testfiles::slurp(out);
    EXPECT_EQ(played.size(), reference().size());
    EXPECT_TRUE(played == reference()) << "the played stream differs from the reference decode";
}

TEST(AlsaBridge, StopsMidStreamThenPlaysWholeAgain)
{
    // The file plugin writes into a FIFO that is read slowly: ALSA, the
    // bridge and the pump wait on it, so the show is surely in its middle
    // when it is stopped, however fast the machine.
    const std::string fifo = mp3files::folder() + "/cut.fifo";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    alsa_default("cut", "{ type file slave.pcm \"null\" file \"" + fifo + "\" format \"raw\" }");
    std::string cut;
    std::atomic<bool> started{false}, stopping{false};
    std::thread reader = without_alarm([&] {
        const int fd = open(fifo.c_str(), O_RDONLY);
        char block[4096];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, block, sizeof block)) > 0) {
            cut.append(block, size_t(n));
            if (cut.size() >= 65536 && !started.exchange(true))
                while (!stopping)
                    std::this_thread::sleep_for(1ms);
        }
        if (fd >= 0)
            ::close(fd);
        started = true;
    });
    int opened = 0;
    open_output(no_device(), opened);
    EXPECT_EQ(opened, 1);
    if (opened) {
        EXPECT_TRUE(MP3_Play(music().c_str()));
        EXPECT_TRUE(wait_until([&] { return started.load(); })) << "nothing played";
        MP3_Stop();
    }
    stopping = true;
    MP3_CloseDevice(); // drops what is queued; the plugin closes the FIFO
    reader.join();
    ASSERT_EQ(opened, 1);
    EXPECT_EQ(bridge_threads(), 0) << "the bridge thread is still running";
    EXPECT_GE(cut.size(), 65536u);
    ASSERT_LT(cut.size(), reference().size()) << "stopped only after the end";
    EXPECT_TRUE(cut == reference().substr(0, cut.size())) << "what played before the stop is not the music's start";

    const std::string again = file_plugin("again");
    open_output(no_device(), opened);
    ASSERT_EQ(opened, 1);
    play_whole();
    MP3_CloseDevice();
    EXPECT_EQ(bridge_threads(), 0);
    EXPECT_TRUE(testfiles::slurp(again) == reference()) << "the second show differs from the reference decode";
}

TEST(AlsaBridge, OpenedTwiceTheSecondOutputPlays)
{
    const std::string first = file_plugin("first");
    int opened = 0;
    open_output(no_device(), opened);
    ASSERT_EQ(opened, 1);
    const std::string second = file_plugin("second");
    open_output(no_device(), opened);
    ASSERT_EQ(opened, 1);
    EXPECT_EQ(bridge_threads(), 1);
    play_whole();
    MP3_CloseDevice();
    EXPECT_EQ(bridge_threads(), 0);
    EXPECT_EQ(testfiles::slurp(first), "");
    EXPECT_TRUE(testfiles::slurp(second) == reference()) << "the second output differs from the reference decode";
}

// ALSA's default writes into a FIFO that nobody reads yet: the file plugin
// opens it as the PCM opens, and that open waits for a reader, as an open
// waits on a stopped sound server.
std::string held_fifo(const std::string& name)
{
    const std::string fifo = mp3files::folder() + "/" + name + ".fifo";
    unlink(fifo.c_str());
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    alsa_default(name, "{ type file slave.pcm \"null\" file \"" + fifo + "\" format \"raw\" }");
    return fifo;
}

const std::string no_answer_line =
    "ALSA default: the sound server does not answer; the show starts silent until it does\n";

// Opens the output on a held FIFO: it opens after a second without ALSA,
// saying so and printing no device line.
void open_unanswered(const std::string& fifo)
{
    testing::internal::CaptureStderr();
    int opened = 0;
    const std::string printed = open_output(no_device(), opened);
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_EQ(opened, 1);
    EXPECT_TRUE(alsa_bridge::active());
    EXPECT_EQ(printed, "");
    EXPECT_EQ(errors, "Can't open " + no_device() + "!\n" + no_answer_line);
}

// The music position goes on by the clock while nothing takes the sound:
// past what the pipe and the pump's buffer hold (a few frames), to a second
// of music.
void expect_position_runs()
{
    ASSERT_TRUE(MP3_Play(music().c_str()));
    constexpr int second_of_frames = pcm::sample_rate / pcm::frame_pairs;
    EXPECT_TRUE(wait_until([] { return MP3_frames >= second_of_frames; }, 10s))
        << "the position stays at frame " << MP3_frames;
}

TEST(AlsaBridge, AnOpenThatNeverAnswersHoldsNothing)
{
    const std::string fifo = held_fifo("never");
    open_unanswered(fifo);
    expect_position_runs();
    MP3_Stop();
    testing::internal::CaptureStderr();
    MP3_CloseDevice(); // returns while the open still waits: nobody reads the FIFO yet
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "ALSA default: the sound server does not answer; the output is closed without it\n");
    EXPECT_FALSE(alsa_bridge::active());
    // The thread left behind ends once its open completes.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_TRUE(wait_until([] { return bridge_threads() == 0; })) << "the bridge left behind never ended";
    if (reader >= 0)
        ::close(reader);
}

TEST(AlsaBridge, AnOpenThatAnswersLateBringsTheSoundIn)
{
    const std::string fifo = held_fifo("late");
    open_unanswered(fifo);
    expect_position_runs();
    const long long at = MP3_frames;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string played;
    std::thread reader = without_alarm([&] {
        const int fd = open(fifo.c_str(), O_RDONLY);
        char block[4096];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, block, sizeof block)) > 0)
            played.append(block, size_t(n));
        if (fd >= 0)
            ::close(fd);
    });
    EXPECT_TRUE(wait_until([] { return alsa_bridge::bytes_played() >= pcm::lead_bytes; })) << "no sound came in";
    MP3_Stop();
    MP3_CloseDevice(); // the plugin closes the FIFO: the reader ends
    reader.join();
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(errors, "ALSA default: the sound server answers at last; so does the sound\n");
    EXPECT_TRUE(printed.starts_with("ALSA.device=default period=")) << printed;
    EXPECT_EQ(bridge_threads(), 0);
    // What came in is the music from about where the position was, not
    // its start: the show went on meanwhile.
    ASSERT_GE(played.size(), size_t(pcm::frame_bytes));
    const size_t from = reference().find(played.substr(0, pcm::frame_bytes));
    ASSERT_NE(from, std::string::npos) << "what played is not the music";
    EXPECT_GE(from, size_t(at - 8) * pcm::frame_bytes) << "the sound came in from an earlier point";
}

struct Failure {
    const char* name;
    const char* definition; // of ALSA's default
    const char* message;    // the start of the line on standard error
};

void PrintTo(const Failure& f, std::ostream* os)
{
    *os << f.name;
}

class AlsaFailure : public testing::TestWithParam<Failure> {};

TEST_P(AlsaFailure, LeavesTheShowSilentWithOneLine)
{
    const Failure& f = GetParam();
    alsa_default(f.name, f.definition);
    testing::internal::CaptureStderr();
    int opened = 1;
    const std::string printed = open_output(no_device(), opened);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(alsa_bridge::active());
    EXPECT_EQ(bridge_threads(), 0);
    const std::string oss_line = "Can't open " + no_device() + "!\n";
    ASSERT_TRUE(errors.starts_with(oss_line)) << errors;
    const std::string alsa_line = errors.substr(oss_line.size());
    EXPECT_TRUE(alsa_line.starts_with(f.message)) << alsa_line;
    EXPECT_EQ(std::count(alsa_line.begin(), alsa_line.end(), '\n'), 1) << alsa_line;
    EXPECT_GT(alsa_line.size(), strlen(f.message) + 1) << "no reason given: " << alsa_line;
    MP3_CloseDevice(); // nothing open: nothing to do
}

INSTANTIATE_TEST_SUITE_P(AlsaBridge, AlsaFailure,
    testing::Values(
        // Takes mu-law only (it converts to linear for its slave).
        Failure{"refuses_format", "{ type mulaw slave { pcm \"null\" format S16_LE } }",
            "ALSA default: cannot set 16-bit little-endian samples: "},
        Failure{"no_device", "{ type hw card 31 }", "ALSA default: cannot open it for playback: "}),
    [](const testing::TestParamInfo<Failure>& param) { return std::string(param.param.name); });

TEST(AlsaBridge, AnOssDeviceKeepsAlsaClosed)
{
    const std::string out = file_plugin("unused");
    const std::string dsp = mp3files::folder() + "/dsp";
    setenv("FAKEDSP_PATH", dsp.c_str(), 1);
    int opened = 0;
    const std::string printed = open_output(dsp, opened);
    unsetenv("FAKEDSP_PATH");
    ASSERT_EQ(opened, 1);
    EXPECT_EQ(printed, "DSP.outburst=4096\n");
    EXPECT_FALSE(alsa_bridge::active());
    EXPECT_EQ(bridge_threads(), 0);
    MP3_CloseDevice();
    EXPECT_EQ(file_size(out), -1) << "ALSA was opened";
}

} // namespace
