// The ALSA output behind the pump. The pump runs in a signal handler, where
// nothing of libasound may be called, so it writes to a pipe as it would to
// the OSS device, and a bridge thread (every signal blocked) reads the pipe
// and plays it on a non-blocking PCM.
//
// The lead: the pipe is small (four pages) and the pump keeps it full; the
// bridge takes a page from it only while what ALSA holds (snd_pcm_delay, the
// sound server's latency included) plus a full pipe stays near
// pcm::lead_bytes, so decoding runs ahead of what is heard by that much, as
// with the OSS device's queue.
//
// When ALSA takes nothing for longer than the lead lasts (a sound server
// stopped, or its sink suspended), or fails for good (the server went
// away), the bridge says so once and goes on taking the pump's bytes at the
// rate they would play, by the monotonic clock, so that the show still
// follows and ends with its music. It plays again, dropping what was stale,
// once the server takes sound again or, after a loss, once a new server
// lets the PCM open.
//
// Nothing that may wait on the server runs on the program's own threads:
// the PCM is opened on the bridge thread too (a stopped server answers no
// open), and opening and closing give up on a bridge that does not answer
// within a second. An output opened without an answer starts silent and
// plays once the open completes; a bridge that never finishes is left
// behind. While the bridge thread is held anywhere inside ALSA, the pipe
// stays full and the pump paces the music by the clock (audio_oss).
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
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// A server that takes nothing, with sound waiting for it, for as long as the
// lead lasts (0.37 s) is stuck: the pump would otherwise wait on it, and the
// show with the pump.
constexpr int64_t stuck_ns = int64_t(pcm::lead_bytes) * 1000000000 / pcm::bytes_per_second;
// How often a stuck server is asked whether it takes sound again, and how
// often a lost one is looked for anew.
constexpr int stuck_check_ms = 50;
constexpr int reopen_ms = 1000;
// How long opening waits for the PCM, and closing for the bridge to be done
// with ALSA: a stopped server never answers the open or the drop.
constexpr int answer_wait_ms = 1000;

// How the bridge's open of the PCM went, as open() learns it: the first of
// the bridge and open() to leave `waiting` decides whether open() reports it
// or goes on without it.
enum Start : int { waiting, opened, failed, went_on };

// One open output. Each has its own, so that a bridge left behind by a close
// that gave up on it shares nothing with a later one.
struct Bridge {
    snd_pcm_t* pcm = nullptr; // the bridge thread's alone
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
    std::atomic<int> start{waiting}; // period and buffer are set before it leaves waiting
    int pipe_read = -1;
    int pipe_write = -1;
    int wake = -1;  // eventfd: stop now
    int done = -1;  // eventfd: the thread is done with ALSA
    int ready = -1; // eventfd: the PCM's open is over, or open() went on
    FILE* lead_log = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<long long> played{0}; // bytes taken by snd_pcm_writei
};

Bridge* current = nullptr;
long long played_before = 0; // by the output last closed
// The last bridge closed without waiting for its thread: joined and
// released once the thread is done, at the next open or at exit.
Bridge* left_behind = nullptr;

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

// The PCM set up for the pump's sound: 16-bit stereo at 44100 Hz, a ring
// that holds the whole lead, playback from the first period. 0, or ALSA's
// error with what failed.
int set_up_hardware(snd_pcm_t* pcm, snd_pcm_uframes_t& period, snd_pcm_uframes_t& buffer, const char*& what)
{
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    period = period_wanted;
    buffer = buffer_wanted;
    int err;
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0)
        return what = "get its parameters", err;
    if ((err = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1)) < 0)
        return what = "allow resampling", err;
    if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return what = "set interleaved access", err;
    if ((err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0)
        return what = "set 16-bit little-endian samples", err;
    if ((err = snd_pcm_hw_params_set_channels(pcm, hw, pcm::channels)) < 0)
        return what = "set 2 channels", err;
    if ((err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) < 0)
        return what = "set 44100 Hz", err;
    if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0)
        return what = "set the period", err;
    if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0)
        return what = "set the buffer", err;
    if ((err = snd_pcm_hw_params(pcm, hw)) < 0)
        return what = "set the parameters", err;
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0 ||
        (err = snd_pcm_sw_params_set_start_threshold(pcm, sw, period)) < 0 || (err = snd_pcm_sw_params(pcm, sw)) < 0)
        return what = "set the start threshold", err;
    // Prepared again with the start threshold in force: a sound server's
    // stream, made when the parameters were set, would otherwise wait for
    // nearly a full buffer, more than the lead lets in, before it plays.
    if ((err = snd_pcm_prepare(pcm)) < 0)
        return what = "prepare it", err;
    return 0;
}

// ALSA's default PCM opened non-blocking (a stuck server must never hold
// the bridge in a write) and set up; null when that fails, after one line
// when say.
snd_pcm_t* open_pcm(snd_pcm_uframes_t& period, snd_pcm_uframes_t& buffer, bool say)
{
    snd_lib_error_set_handler(quiet);
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, device_name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
        if (say)
            say_failed("open it for playback", err);
        return nullptr;
    }
    const char* what = "";
    if ((err = set_up_hardware(pcm, period, buffer, what)) < 0) {
        if (say)
            say_failed(what, err);
        snd_pcm_close(pcm);
        return nullptr;
    }
    return pcm;
}

// Waits up to ms for a stop request, or for data in the pipe when
// also_pipe; true when a stop was requested.
bool wait_for(Bridge& b, int ms, bool also_pipe)
{
    pollfd fds[2] = {{b.wake, POLLIN, 0}, {b.pipe_read, POLLIN, 0}};
    poll(fds, also_pipe ? 2 : 1, ms);
    return b.stop.load(std::memory_order_acquire);
}

int pipe_bytes(Bridge& b)
{
    int n = 0;
    return ioctl(b.pipe_read, FIONREAD, &n) == 0 ? n : 0;
}

// Reads up to n bytes from the pipe (never blocks); 0 when it is empty.
int take(Bridge& b, unsigned char* to, int n)
{
    const ssize_t r = read(b.pipe_read, to, size_t(n));
    return r > 0 ? int(r) : 0;
}

int wait_ms(int64_t bytes)
{
    return int(std::clamp<int64_t>((bytes * 1000 + pcm::bytes_per_second - 1) / pcm::bytes_per_second, 1, 100));
}

enum class Silence { stuck, lost };

void say_lost(int err)
{
    fprintf(stderr, "ALSA %s: the sound was lost (%s); the show goes on silent\n", device_name, snd_strerror(err));
}

// Whether sound can go to ALSA again: a stuck server has room again beyond
// what it had when it stopped taking, or fails and is lost; after a loss,
// whether a new PCM opens. What a stuck server still holds is stale (the
// show went on by the clock meanwhile): it is dropped, so that the sound
// comes back in step, the lead built again as at the start.
bool sound_is_back(Bridge& b, Silence& why, snd_pcm_sframes_t room_when_stuck)
{
    if (why == Silence::lost) {
        snd_pcm_uframes_t period = 0, buffer = 0;
        b.pcm = open_pcm(period, buffer, false);
        if (!b.pcm)
            return false;
        b.period = period;
        fprintf(stderr, "ALSA %s: a sound server is back; so is the sound\n", device_name);
        return true;
    }
    const snd_pcm_sframes_t room = snd_pcm_avail(b.pcm);
    if (room >= 0 && room < room_when_stuck + snd_pcm_sframes_t(b.period))
        return false;
    int err = snd_pcm_drop(b.pcm);
    if (err >= 0)
        err = snd_pcm_prepare(b.pcm);
    if (err < 0) {
        say_lost(err);
        snd_pcm_close(b.pcm);
        b.pcm = nullptr;
        why = Silence::lost;
        return false;
    }
    fprintf(stderr, "ALSA %s: the sound server takes sound again\n", device_name);
    return true;
}

// ALSA takes nothing: the pump's bytes are taken and thrown away at the
// rate they would have played since ALSA last took sound, until sound can
// go to ALSA again (true) or the bridge is stopped (false).
bool pace_silently(Bridge& b, Silence& why, int64_t since)
{
    if (why == Silence::lost && b.pcm) {
        snd_pcm_close(b.pcm);
        b.pcm = nullptr;
    }
    snd_pcm_sframes_t room_when_stuck =
        why == Silence::stuck ? std::max<snd_pcm_sframes_t>(snd_pcm_avail(b.pcm), 0) : 0;
    unsigned char sink[chunk_bytes];
    int64_t taken = 0;
    int64_t next_check = monotonic_ns();
    for (;;) {
        if (b.stop.load(std::memory_order_acquire))
            return false;
        const int64_t now = monotonic_ns();
        if (now >= next_check) {
            if (sound_is_back(b, why, room_when_stuck))
                return true;
            next_check = now + int64_t(why == Silence::lost ? reopen_ms : stuck_check_ms) * 1000000;
        }
        const int until_check = int(std::max<int64_t>((next_check - now) / 1000000, 1));
        const int64_t due = (now - since) * pcm::bytes_per_second / 1000000000;
        if (due - taken < frame_size) {
            wait_for(b, std::min(wait_ms(chunk_bytes), until_check), false);
            continue;
        }
        const int n = take(b, sink, int(std::min<int64_t>(due - taken, chunk_bytes)) / frame_size * frame_size);
        taken += n;
        if (n == 0)
            wait_for(b, std::min(100, until_check), true);
    }
}

void say_stuck()
{
    fprintf(stderr, "ALSA %s: the sound server takes no sound; the show goes on silent until it does\n", device_name);
}

// Plays the pipe on the PCM, keeping the lead, until the bridge is stopped.
void play(Bridge& b)
{
    unsigned char hold[chunk_bytes];
    int held = 0;                   // bytes in hold not yet taken by ALSA
    int offset = 0;                 // where they start
    int full = 0;                   // the most the pipe was seen to hold: what the pump fills it to
    snd_pcm_sframes_t prepared = 0; // frames written since the PCM was last prepared
    const int64_t start = monotonic_ns();
    int64_t logged = 0;
    int64_t excess_at_take = 0;    // how far over the mark the lead was when the page was taken
    int64_t took = monotonic_ns(); // when ALSA last took sound, or had none waiting for it
    // Silent while ALSA takes nothing; back with a fresh PCM state after.
    const auto silence = [&](Silence why) {
        if (why == Silence::stuck)
            say_stuck();
        if (!pace_silently(b, why, took))
            return false;
        held = offset = 0;
        prepared = 0;
        took = monotonic_ns();
        return true;
    };
    while (!b.stop.load(std::memory_order_acquire)) {
        if (held > 0) {
            const snd_pcm_sframes_t n = snd_pcm_writei(b.pcm, hold + offset, snd_pcm_uframes_t(held / frame_size));
            if (n > 0) {
                prepared += n;
                b.played.fetch_add(n * frame_size, std::memory_order_relaxed);
                offset += int(n) * frame_size;
                held -= int(n) * frame_size;
                took = monotonic_ns();
            } else if (n == -EAGAIN || n == 0) {
                if (monotonic_ns() - took > stuck_ns && !silence(Silence::stuck))
                    return;
                if (held > 0)
                    wait_for(b, 5, false);
                continue;
            } else if (const int err = snd_pcm_recover(b.pcm, int(n), 1); err < 0) {
                say_lost(err);
                if (!silence(Silence::lost))
                    return;
                continue;
            }
            // The page is in: the lead is now over the mark by what it was
            // under plus the page. Sleep that out before asking again (each
            // wake-up and each question to a sound server costs).
            if (held == 0 && excess_at_take + offset > 0 && !b.lead_log)
                wait_for(b, wait_ms(excess_at_take + offset), false);
            continue;
        }
        // Until the PCM starts, what it holds is what was written to it; a
        // sound server may not know its latency before then.
        snd_pcm_sframes_t delay_frames = prepared;
        if (snd_pcm_state(b.pcm) != SND_PCM_STATE_PREPARED) {
            prepared = 0;
            if (const int err = snd_pcm_delay(b.pcm, &delay_frames); err < 0) {
                if (const int again = snd_pcm_recover(b.pcm, err, 1); again < 0) {
                    say_lost(again);
                    if (!silence(Silence::lost))
                        return;
                }
                continue;
            }
        }
        const int64_t delay = std::max<snd_pcm_sframes_t>(delay_frames, 0) * frame_size;
        const int in_pipe = pipe_bytes(b);
        full = std::max(full, in_pipe);
        const int64_t now = monotonic_ns() - start;
        if (b.lead_log && now - logged >= 5000000) {
            fprintf(b.lead_log, "%.3f %d %lld\n", double(now) * 1e-9, in_pipe, (long long)delay);
            logged = now;
        }
        // The lead once the pump has filled the pipe again; a page is taken
        // while that stays within half a page of the wanted lead.
        const int64_t excess = delay + std::max(in_pipe, full) - (pcm::lead_bytes - chunk_bytes / 2);
        if (excess > 0) {
            // Sound waits in the pipe while what ALSA holds does not go down.
            if (in_pipe > 0 && monotonic_ns() - took > stuck_ns) {
                if (!silence(Silence::stuck))
                    return;
                continue;
            }
            // While the lead is recorded, wake often enough to sample it
            // evenly rather than only where the bridge acts.
            wait_for(b, b.lead_log ? std::min(wait_ms(excess), 5) : wait_ms(excess), false);
            continue;
        }
        held = take(b, hold, chunk_bytes);
        offset = 0;
        excess_at_take = excess;
        if (held == 0) {
            took = monotonic_ns(); // nothing waits: the server is not behind
            wait_for(b, 100, true);
        }
    }
}

void say_device(const Bridge& b)
{
    printf(
        "ALSA.device=%s period=%lu buffer=%lu frames\n", device_name, (unsigned long)b.period, (unsigned long)b.buffer);
}

// The PCM opened for open(), which waits for it up to answer_wait_ms; true
// when there is sound to play. An open that comes after open() went on
// plays from the pipe as it is then, what it held being stale; one that
// fails then is a loss, and the PCM is looked for anew.
bool begin(Bridge& b)
{
    b.pcm = open_pcm(b.period, b.buffer, true);
    int state = waiting;
    const bool reported = b.start.compare_exchange_strong(state, b.pcm ? opened : failed, std::memory_order_acq_rel);
    const uint64_t one = 1;
    if (write(b.ready, &one, sizeof one) < 0) {
        // open() sees the state all the same once its wait is over.
    }
    if (reported)
        return b.pcm != nullptr;
    if (!b.pcm) {
        Silence why = Silence::lost;
        return pace_silently(b, why, monotonic_ns());
    }
    if (b.stop.load(std::memory_order_acquire))
        return false; // the output was closed meanwhile
    fprintf(stderr, "ALSA %s: the sound server answers at last; so does the sound\n", device_name);
    say_device(b);
    fflush(stdout);
    unsigned char stale[chunk_bytes];
    for (int left = pipe_bytes(b), n; left > 0 && (n = take(b, stale, std::min(left, chunk_bytes))) > 0;)
        left -= n;
    return true;
}

void run(Bridge* b)
{
    if (begin(*b))
        play(*b);
    // Queued sound is dropped, as the OSS device's reset does. A stuck
    // server may hold this: the closing thread then gives up on it.
    if (b->pcm) {
        snd_pcm_drop(b->pcm);
        snd_pcm_close(b->pcm);
        b->pcm = nullptr;
    }
    const uint64_t one = 1;
    if (write(b->done, &one, sizeof one) < 0) {
        // Seen as a close that gave up: the bridge is left behind.
    }
}

// Waits up to ms for fd to be readable, through the pump's signals.
bool readable_within(int fd, int ms)
{
    const int64_t end = monotonic_ns() + int64_t(ms) * 1000000;
    for (;;) {
        const int64_t left = (end - monotonic_ns()) / 1000000;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, int(std::max<int64_t>(left, 0)));
        if (r > 0)
            return true;
        if (r == 0 || (errno != EINTR) || left <= 0)
            return false;
    }
}

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// What a bridge whose thread is over (or never ran) holds.
void release(Bridge* b)
{
    for (int* fd : {&b->pipe_read, &b->pipe_write, &b->wake, &b->done, &b->ready})
        close_fd(*fd);
    if (b->lead_log)
        fclose(b->lead_log);
    delete b;
}

// Joins the bridge left behind if its thread is done by now; otherwise
// leaves it to the system, detached, when forget (a joinable std::thread
// would end the program with std::terminate).
void reap_left_behind(bool forget)
{
    if (!left_behind)
        return;
    if (readable_within(left_behind->done, 0)) {
        left_behind->thread.join();
        release(left_behind);
    } else if (forget) {
        left_behind->thread.detach();
    } else {
        return;
    }
    left_behind = nullptr;
}

// A program that exits without closing the output: the thread is stopped
// and joined all the same; the system closes the rest.
struct CloseAtExit {
    ~CloseAtExit()
    {
        close();
        reap_left_behind(true);
    }
} close_at_exit;

} // namespace

int open(int* outburst)
{
    // Every signal is blocked while the bridge starts: it inherits that, and
    // so do the threads ALSA makes on it (a sound server's plugin runs one
    // of its own), so the pump's SIGALRM only ever runs on the program's own
    // threads, never beside itself.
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
    reap_left_behind(false);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "ALSA %s: cannot make the pipe: %s\n", device_name, strerror(errno));
        return -1;
    }
    fcntl(fds[1], F_SETPIPE_SZ, pipe_size);
    auto* b = new Bridge;
    b->pipe_read = fds[0];
    b->pipe_write = fds[1];
    b->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    b->done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    b->ready = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (b->wake < 0 || b->done < 0 || b->ready < 0) {
        fprintf(stderr, "ALSA %s: cannot make the eventfd: %s\n", device_name, strerror(errno));
        release(b);
        return -1;
    }
    // Where the lead is recorded for measuring it: one line "seconds
    // pipe_bytes delay_bytes" every 5 ms or so.
    if (const char* path = getenv("ZELVAR_SOUND_LEAD_LOG"); path && *path)
        b->lead_log = fopen(path, "we");
    b->thread = std::thread(run, b);
    pthread_setname_np(b->thread.native_handle(), thread_name);

    readable_within(b->ready, answer_wait_ms);
    int state = waiting;
    snd_pcm_uframes_t period = period_wanted; // the bridge's own once it is known
    if (b->start.compare_exchange_strong(state, went_on, std::memory_order_acq_rel)) {
        fprintf(
            stderr, "ALSA %s: the sound server does not answer; the show starts silent until it does\n", device_name);
    } else if (state == failed) {
        b->thread.join(); // it said why
        release(b);
        return -1;
    } else {
        period = b->period;
        say_device(*b);
    }
    current = b;
    *outburst = std::clamp(int(period) * frame_size, pcm::burst_min, pcm::burst_max);
    return fds[1];
}

void close()
{
    Bridge* b = current;
    if (!b)
        return;
    current = nullptr;
    b->stop.store(true, std::memory_order_release);
    const uint64_t one = 1;
    if (write(b->wake, &one, sizeof one) < 0) {
        // The stop flag is seen at the bridge's next wake-up all the same.
    }
    close_fd(b->pipe_write);
    if (!readable_within(b->done, answer_wait_ms)) {
        // The thread waits on a server that does not answer: it is left
        // behind with what it uses, and the program goes on (or ends).
        fprintf(stderr, "ALSA %s: the sound server does not answer; the output is closed without it\n", device_name);
        played_before = b->played.load(std::memory_order_relaxed);
        reap_left_behind(true); // one left behind at a time is kept track of
        left_behind = b;
        return;
    }
    b->thread.join();
    played_before = b->played.load(std::memory_order_relaxed);
    release(b);
}

long long bytes_played()
{
    return current ? current->played.load(std::memory_order_relaxed) : played_before;
}

bool active()
{
    return current != nullptr;
}

double thread_cpu_seconds()
{
    clockid_t clock;
    timespec ts;
    if (!current || pthread_getcpuclockid(current->thread.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &ts) != 0)
        return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

} // namespace alsa_bridge
