// The ALSA output behind the pump. The pump runs in a signal handler, where
// nothing of libasound may be called, so it writes to a pipe as it would to
// the OSS device, and a bridge thread (every signal blocked) reads the pipe
// and plays it with blocking snd_pcm_writei.
//
// The lead: the pipe is small (four pages) and the pump keeps it full; the
// bridge takes a page from it only while what ALSA holds (snd_pcm_delay, the
// sound server's latency included) plus a full pipe stays near
// pcm::lead_bytes, so decoding runs ahead of what is heard by that much, as
// with the OSS device's queue.
//
// If ALSA fails for good (the sound server went away), the bridge goes on
// taking the pump's bytes at the rate they would play, by the monotonic
// clock, so that the show still follows and ends with its music.
#include "mp3lib/audio_alsa.h"
#include "mp3lib/pcm.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace alsa_bridge {
namespace {

constexpr const char* device_name = "default";
constexpr const char* thread_name = "zelvar-sound"; // as ps and the tests see it
constexpr unsigned rate = pcm::sample_rate;
constexpr int frame_size = pcm::pair_bytes;
// Four pages: room for a few ticks' worth of bursts, small beside the lead.
constexpr int pipe_size = 16384;
// The bridge takes the pipe a page at a time: a taken page is a free slot,
// and the pump's select reports room only for a free slot.
constexpr int chunk_bytes = 4096;
// ALSA's ring, asked to hold the whole lead; the period sets the burst.
constexpr snd_pcm_uframes_t period_wanted = 1024;
constexpr snd_pcm_uframes_t buffer_wanted = pcm::lead_bytes / frame_size;

void stop_thread();

struct Bridge {
    // A program that exits without closing the output: the thread is
    // stopped and joined all the same (a running std::thread would end the
    // program with std::terminate); the system closes the rest.
    ~Bridge() { stop_thread(); }

    snd_pcm_t* pcm = nullptr;
    int pipe_read = -1;
    int pipe_write = -1;
    int wake = -1; // eventfd: stop now
    FILE* lead_log = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<long long> played{0}; // bytes taken by snd_pcm_writei
};

Bridge bridge;

int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// libasound and its plugins report to standard error on their own; the
// bridge says what failed in one line of its own instead.
void quiet(const char*, int, const char*, int, const char*, ...) {}

void say_failed(const char* what, int err)
{
    fprintf(stderr, "ALSA %s: cannot %s: %s\n", device_name, what, snd_strerror(err));
}

// Waits up to ms for a stop request, or for data in the pipe when
// also_pipe; true when a stop was requested.
bool wait_for(int ms, bool also_pipe)
{
    pollfd fds[2] = {{bridge.wake, POLLIN, 0}, {bridge.pipe_read, POLLIN, 0}};
    poll(fds, also_pipe ? 2 : 1, ms);
    return bridge.stop.load(std::memory_order_acquire);
}

int pipe_bytes()
{
    int n = 0;
    return ioctl(bridge.pipe_read, FIONREAD, &n) == 0 ? n : 0;
}

// Reads up to n bytes from the pipe (never blocks); 0 when it is empty.
int take(unsigned char* to, int n)
{
    const ssize_t r = read(bridge.pipe_read, to, size_t(n));
    return r > 0 ? int(r) : 0;
}

int wait_ms(int64_t bytes)
{
    return int(std::clamp<int64_t>((bytes * 1000 + pcm::bytes_per_second - 1) / pcm::bytes_per_second, 1, 100));
}

// ALSA is gone: the pump's bytes are taken and thrown away at the rate they
// would have played, until the bridge is stopped.
void discard()
{
    unsigned char sink[chunk_bytes];
    const int64_t since = monotonic_ns();
    int64_t taken = 0;
    for (;;) {
        const int64_t due = (monotonic_ns() - since) * pcm::bytes_per_second / 1000000000;
        if (due - taken < frame_size) {
            if (wait_for(wait_ms(chunk_bytes), false))
                return;
            continue;
        }
        const int n = take(sink, int(std::min<int64_t>(due - taken, chunk_bytes)) / frame_size * frame_size);
        taken += n;
        if (n == 0 && wait_for(100, true))
            return;
        if (bridge.stop.load(std::memory_order_acquire))
            return;
    }
}

void lost(int err)
{
    fprintf(stderr, "ALSA %s: the sound was lost (%s); the show goes on silent\n", device_name, snd_strerror(err));
    discard();
}

void stop_thread()
{
    if (!bridge.thread.joinable())
        return;
    bridge.stop.store(true, std::memory_order_release);
    const uint64_t one = 1;
    if (write(bridge.wake, &one, sizeof one) < 0) {
        // The stop flag is seen at the bridge's next wake-up all the same.
    }
    bridge.thread.join();
}

void run()
{
    unsigned char hold[chunk_bytes];
    int held = 0;                   // bytes in hold not yet taken by ALSA
    int offset = 0;                 // where they start
    int full = 0;                   // the most the pipe was seen to hold: what the pump fills it to
    snd_pcm_sframes_t prepared = 0; // frames written since the PCM was last prepared
    const int64_t start = monotonic_ns();
    int64_t logged = 0;
    int64_t excess_at_take = 0; // how far over the mark the lead was when the page was taken
    while (!bridge.stop.load(std::memory_order_acquire)) {
        if (held > 0) {
            const snd_pcm_sframes_t n = snd_pcm_writei(bridge.pcm, hold + offset, snd_pcm_uframes_t(held / frame_size));
            if (n >= 0) {
                prepared += n;
                bridge.played.fetch_add(n * frame_size, std::memory_order_relaxed);
                offset += int(n) * frame_size;
                held -= int(n) * frame_size;
            } else if (const int err = snd_pcm_recover(bridge.pcm, int(n), 1); err < 0) {
                return lost(err);
            }
            // The page is in: the lead is now over the mark by what it was
            // under plus the page. Sleep that out before asking again (each
            // wake-up and each question to a sound server costs).
            if (held == 0 && excess_at_take + offset > 0 && !bridge.lead_log)
                wait_for(wait_ms(excess_at_take + offset), false);
            continue;
        }
        // Until the PCM starts, what it holds is what was written to it; a
        // sound server may not know its latency before then.
        snd_pcm_sframes_t delay_frames = prepared;
        if (snd_pcm_state(bridge.pcm) != SND_PCM_STATE_PREPARED) {
            prepared = 0;
            if (const int err = snd_pcm_delay(bridge.pcm, &delay_frames); err < 0) {
                if (const int again = snd_pcm_recover(bridge.pcm, err, 1); again < 0)
                    return lost(again);
                continue;
            }
        }
        const int64_t delay = std::max<snd_pcm_sframes_t>(delay_frames, 0) * frame_size;
        const int in_pipe = pipe_bytes();
        full = std::max(full, in_pipe);
        const int64_t now = monotonic_ns() - start;
        if (bridge.lead_log && now - logged >= 5000000) {
            fprintf(bridge.lead_log, "%.3f %d %lld\n", double(now) * 1e-9, in_pipe, (long long)delay);
            logged = now;
        }
        // The lead once the pump has filled the pipe again; a page is taken
        // while that stays within half a page of the wanted lead.
        const int64_t excess = delay + std::max(in_pipe, full) - (pcm::lead_bytes - chunk_bytes / 2);
        if (excess > 0) {
            // While the lead is recorded, wake often enough to sample it
            // evenly rather than only where the bridge acts.
            wait_for(bridge.lead_log ? std::min(wait_ms(excess), 5) : wait_ms(excess), false);
            continue;
        }
        held = take(hold, chunk_bytes);
        offset = 0;
        excess_at_take = excess;
        if (held == 0)
            wait_for(100, true);
    }
}

} // namespace

int open(int* outburst)
{
    // Every signal is blocked while ALSA is set up and the bridge started:
    // the threads they make (a sound server's plugin runs one of its own, as
    // does the bridge) inherit that, so the pump's SIGALRM only ever runs on
    // the program's own threads, never beside itself.
    struct BlockSignals {
        sigset_t old;
        BlockSignals()
        {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, &old);
        }
        ~BlockSignals() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    } blocked;

    close(); // opened again without a close: the new output replaces the old
    snd_lib_error_set_handler(quiet);
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, device_name, SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        say_failed("open it for playback", err);
        return -1;
    }
    const auto fail = [&](const char* what, int e) {
        say_failed(what, e);
        snd_pcm_close(pcm);
        return -1;
    };
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t period = period_wanted;
    snd_pcm_uframes_t buffer = buffer_wanted;
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0)
        return fail("get its parameters", err);
    if ((err = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1)) < 0)
        return fail("allow resampling", err);
    if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return fail("set interleaved access", err);
    if ((err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0)
        return fail("set 16-bit little-endian samples", err);
    if ((err = snd_pcm_hw_params_set_channels(pcm, hw, pcm::channels)) < 0)
        return fail("set 2 channels", err);
    if ((err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) < 0)
        return fail("set 44100 Hz", err);
    if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0)
        return fail("set the period", err);
    if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0)
        return fail("set the buffer", err);
    if ((err = snd_pcm_hw_params(pcm, hw)) < 0)
        return fail("set the parameters", err);
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0 ||
        (err = snd_pcm_sw_params_set_start_threshold(pcm, sw, period)) < 0 || (err = snd_pcm_sw_params(pcm, sw)) < 0)
        return fail("set the start threshold", err);
    // Prepared again with the start threshold in force: a sound server's
    // stream, made when the parameters were set, would otherwise wait for
    // nearly a full buffer, more than the lead lets in, before it plays.
    if ((err = snd_pcm_prepare(pcm)) < 0)
        return fail("prepare it", err);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "ALSA %s: cannot make the pipe: %s\n", device_name, strerror(errno));
        snd_pcm_close(pcm);
        return -1;
    }
    fcntl(fds[1], F_SETPIPE_SZ, pipe_size);
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        fprintf(stderr, "ALSA %s: cannot make the eventfd: %s\n", device_name, strerror(errno));
        ::close(fds[0]);
        ::close(fds[1]);
        snd_pcm_close(pcm);
        return -1;
    }

    bridge.pcm = pcm;
    bridge.pipe_read = fds[0];
    bridge.pipe_write = fds[1];
    bridge.wake = wake;
    bridge.stop.store(false);
    bridge.played.store(0);
    // Where the lead is recorded for measuring it: one line "seconds
    // pipe_bytes delay_bytes" every 5 ms or so.
    if (const char* path = getenv("ZELVAR_SOUND_LEAD_LOG"); path && *path)
        bridge.lead_log = fopen(path, "we");

    bridge.thread = std::thread(run);
    pthread_setname_np(bridge.thread.native_handle(), thread_name);

    *outburst = std::clamp(int(period) * frame_size, pcm::burst_min, pcm::burst_max);
    printf("ALSA.device=%s period=%lu buffer=%lu frames\n", device_name, (unsigned long)period, (unsigned long)buffer);
    return fds[1];
}

void close()
{
    if (!bridge.thread.joinable())
        return;
    stop_thread();
    // Queued sound is dropped, as the OSS device's reset does.
    snd_pcm_drop(bridge.pcm);
    snd_pcm_close(bridge.pcm);
    ::close(bridge.pipe_write);
    ::close(bridge.pipe_read);
    ::close(bridge.wake);
    if (bridge.lead_log)
        fclose(bridge.lead_log);
    bridge.pcm = nullptr;
    bridge.pipe_read = bridge.pipe_write = bridge.wake = -1;
    bridge.lead_log = nullptr;
}

long long bytes_played()
{
    return bridge.played.load(std::memory_order_relaxed);
}

bool active()
{
    return bridge.thread.joinable();
}

double thread_cpu_seconds()
{
    clockid_t clock;
    timespec ts;
    if (!bridge.thread.joinable() || pthread_getcpuclockid(bridge.thread.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &ts) != 0)
        return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

} // namespace alsa_bridge
