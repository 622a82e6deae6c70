// CPU time of the music per second of music, beside the mpg123 program
// decoding the same file in the same run:
//   Mpg123Program   the anchor: `mpg123 -q --no-gapless --no-infoframe
//                   --stereo -e s16 -s FILE > /dev/null`, its child CPU time
//   ReaderDecode    MP3_Init and MP3_DecodeFrame over the whole file, on the
//                   benchmark thread, as fast as it goes
//   PumpInTicks     the pump itself: MP3_Play into the fake sound device
//                   draining at the real byte rate (pcm::bytes_per_second),
//                   the process's CPU time while the music plays in ticks
//   EmptyTicks      the platform's own cost of the ticks: a 10 ms SIGALRM
//                   timer with an empty handler, for as long as PumpInTicks
//                   plays; PumpInTicks less this is the pump's own work
//   BridgeInTicks   the ALSA output: MP3_Play with no OSS device, through
//                   the bridge thread into ALSA's default PCM (a sound server
//                   paces it: bench/sound_bench.sh runs this benchmark with a
//                   private one); the bridge thread's own CPU time, beside
//                   the pump's figures above; also the process's
// Each reports cpu_per_music_s (CPU seconds per second of music, as a
// fraction of one core); the reader and the pump also x_mpg123, their
// figure over the anchor's.
#include "mp3lib/audio_alsa.h"
#include "mp3lib/mp3.h"
#include "mp3lib/pcm.h"
#include "tests/support/mp3_files.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

extern char** environ;

namespace {

constexpr double byte_rate = pcm::bytes_per_second;

double process_cpu()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Music {
    std::string path;
    double seconds;
};

const Music& music(double seconds)
{
    static Music long_file{mp3files::make("bench.mp3", 60, "-b 128"), 0};
    static Music short_file{mp3files::make("bench-short.mp3", 5, "-b 128"), 0};
    Music& m = seconds > 10 ? long_file : short_file;
    if (m.seconds == 0)
        m.seconds = double(mp3files::reference_pcm(m.path).size()) / byte_rate;
    return m;
}

double anchor_cpu_per_music_s = 0;

enum class Figure { anchor, compared, platform };

void report(benchmark::State& state, double cpu, double music_seconds, Figure figure)
{
    const double per = cpu / music_seconds;
    state.counters["music_s"] = music_seconds;
    state.counters["cpu_per_music_s"] = per;
    if (figure == Figure::anchor)
        anchor_cpu_per_music_s = per;
    else if (figure == Figure::compared && anchor_cpu_per_music_s > 0)
        state.counters["x_mpg123"] = per / anchor_cpu_per_music_s;
}

// The user and system time of one run of the mpg123 program.
double mpg123_program_cpu(const std::string& path)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {
        "mpg123", "-q", "--no-gapless", "--no-infoframe", "--stereo", "-e", "s16", "-s", path.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "mpg123", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
        return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

void Mpg123Program(benchmark::State& state)
{
    const Music& m = music(60);
    double total = 0;
    for (auto _ : state) {
        const double cpu = mpg123_program_cpu(m.path);
        if (cpu < 0) {
            state.SkipWithError("the mpg123 program failed");
            return;
        }
        state.SetIterationTime(cpu);
        total += cpu;
    }
    report(state, total / double(state.iterations()), m.seconds, Figure::anchor);
}

void ReaderDecode(benchmark::State& state)
{
    const Music& m = music(60);
    unsigned char pcm[pcm::frame_bytes];
    double total = 0;
    for (auto _ : state) {
        const double start = process_cpu();
        FILE* f = fopen(m.path.c_str(), "rb");
        MP3_Init(f);
        while (MP3_DecodeFrame(pcm, -1) != 0)
            benchmark::DoNotOptimize(pcm);
        fclose(f);
        const double cpu = process_cpu() - start;
        state.SetIterationTime(cpu);
        total += cpu;
    }
    report(state, total / double(state.iterations()), m.seconds, Figure::compared);
}

void PumpInTicks(benchmark::State& state)
{
    const Music& m = music(5);
    setenv("FAKEDSP_BYTERATE", std::to_string(pcm::bytes_per_second).c_str(), 1);
    // Open once: its block size line is printed once.
    static const int device = MP3_OpenDevice(nullptr);
    if (!device) {
        state.SkipWithError("no fake device: link it or preload libfake_dsp.so");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const double start = process_cpu();
        MP3_Play(m.path.c_str());
        while (!MP3_eof)
            pause(); // woken by every tick
        MP3_Stop();
        const double cpu = process_cpu() - start;
        state.SetIterationTime(cpu);
        total += cpu;
    }
    report(state, total / double(state.iterations()), m.seconds, Figure::compared);
}

volatile sig_atomic_t empty_ticks = 0;

void empty_tick(int)
{
    empty_ticks = empty_ticks + 1;
}

void EmptyTicks(benchmark::State& state)
{
    const Music& m = music(5);
    const int ticks = int(m.seconds * 100);
    struct sigaction action {};
    action.sa_handler = empty_tick;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    double total = 0;
    for (auto _ : state) {
        sigaction(SIGALRM, &action, nullptr);
        empty_ticks = 0;
        const double start = process_cpu();
        itimerval t{{0, 10000}, {0, 10000}};
        setitimer(ITIMER_REAL, &t, nullptr);
        while (empty_ticks < ticks)
            pause();
        t = {};
        setitimer(ITIMER_REAL, &t, nullptr);
        const double cpu = process_cpu() - start;
        state.SetIterationTime(cpu);
        total += cpu;
    }
    report(state, total / double(state.iterations()), m.seconds, Figure::platform);
}

void BridgeInTicks(benchmark::State& state)
{
    const Music& m = music(5);
    // A path with no device behind it: the output is ALSA's.
    if (!MP3_OpenDevice((mp3files::folder() + "/no-dsp").c_str()) || !alsa_bridge::active()) {
        state.SkipWithError("ALSA's default PCM did not open (bench/sound_bench.sh provides a sound server)");
        return;
    }
    const long long bytes = (long long)(m.seconds * byte_rate);
    double total = 0, process_total = 0;
    for (auto _ : state) {
        const double start = alsa_bridge::thread_cpu_seconds();
        const double process_start = process_cpu();
        const long long played = alsa_bridge::bytes_played();
        MP3_Play(m.path.c_str());
        // Until ALSA has taken the whole music, the bridge's part included.
        while (!MP3_eof || alsa_bridge::bytes_played() - played < bytes)
            pause(); // woken by every tick
        MP3_Stop();
        const double cpu = alsa_bridge::thread_cpu_seconds() - start;
        state.SetIterationTime(cpu);
        total += cpu;
        process_total += process_cpu() - process_start;
    }
    MP3_CloseDevice();
    state.counters["process_cpu_per_music_s"] = process_total / double(state.iterations()) / m.seconds;
    report(state, total / double(state.iterations()), m.seconds, Figure::compared);
}

} // namespace

BENCHMARK(Mpg123Program)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(ReaderDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(PumpInTicks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(EmptyTicks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BridgeInTicks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
