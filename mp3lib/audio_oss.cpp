// Sound output: opens and sets up the OSS device, and plays the music on it
// from a 10 ms SIGALRM timer whose handler decodes frames and tops the
// device's queue up. It keeps the music position (frames decoded) and the
// end-of-music flag, the only state the handler shares with the main thread.
//
// When the OSS device cannot be opened or set up, ALSA's default output
// plays instead, behind a pipe that takes the device's place (audio_alsa).
// Without either the ticks still decode, at the pace the device would
// play (paced by the monotonic clock), so that the show follows the music
// and ends with it all the same. So they do while the ALSA bridge's pipe
// takes nothing for long: the thread behind it is then held inside ALSA.
#include "mp3lib/audio_alsa.h"
#include "mp3lib/id3v2.h"
#include "mp3lib/mp3.h"
#include "mp3lib/pcm.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

volatile sig_atomic_t MP3_frames = 0;
volatile sig_atomic_t MP3_eof = 0;

namespace {

// OSS requests and sample formats.
constexpr unsigned long sndctl_dsp_reset = 0x5000;
constexpr unsigned long sndctl_dsp_speed = 0xC0045002;
constexpr unsigned long sndctl_dsp_stereo = 0xC0045003;
constexpr unsigned long sndctl_dsp_getblksize = 0xC0045004;
constexpr unsigned long sndctl_dsp_setfmt = 0xC0045005;
constexpr int afmt_mu_law = 0x01;
constexpr int afmt_a_law = 0x02;
constexpr int afmt_u8 = 0x08;
constexpr int afmt_s16_le = 0x10;
constexpr int afmt_s8 = 0x40;
constexpr int afmt_u16_be = 0x100;

// The audio record. A negative rate or channel count, or format -1, leaves
// that setting of the device as it is.
struct audio_info_struct {
    int fn = -1; // descriptor, -1 when none
    long rate = 0;
    const char* device = nullptr;
    int channels = 0;
    int format = 0;
};

audio_info_struct ai;
int outburst = 0;
unsigned char buffer[2 * pcm::frame_bytes]; // holds up to outburst - 1 + one frame
int buffer_len = 0;
FILE* MP3_file = nullptr;
// The music stream's buffer, static: a first read would allocate one.
char file_buffer[16384];

// The silent show plays into nothing at the device's byte rate.
constexpr int64_t silent_byte_rate = pcm::bytes_per_second;
constexpr int silent_burst = pcm::burst_max;
int64_t silent_start_ns = 0;
int64_t silent_played = 0; // bytes taken so far

// The ALSA bridge paces the music by the clock itself while its sound server
// takes nothing, once that has lasted the lead (0.37 s). A pipe with no
// room for a whole second means the bridge thread is held inside ALSA (a
// stopped server answers no open, drop or reconnection): the pump then
// plays into nothing by the clock from when the pipe last had room, and
// writes to it again once it has. A shorter bound would drop sound from a
// server that is only slow to answer on a loaded machine.
constexpr int64_t stall_ns = 1000000000;
bool output_may_stall = false; // the output is the bridge's pipe
bool stalled = false;
int64_t room_seen_ns = 0;

void complain(const char* text)
{
    fputs(text, stderr);
}

int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int audio_set_format(audio_info_struct* a)
{
    if (a->format == -1)
        return 0;
    int fmt = 0;
    switch (a->format) {
    case 1: fmt = afmt_u8; break;
    case 2: fmt = afmt_s8; break;
    case 4: fmt = afmt_mu_law; break;
    case 8: fmt = afmt_a_law; break;
    case 0x120: fmt = afmt_u16_be; break;
    default: fmt = afmt_s16_le; break; // 0x110 and every other code
    }
    const int asked = fmt;
    const int r = ioctl(a->fn, sndctl_dsp_setfmt, &fmt);
    return fmt != asked ? -1 : r;
}

int audio_set_channels(audio_info_struct* a)
{
    if (a->channels < 0)
        return 0;
    const int asked = a->channels - 1;
    int chan = asked;
    const int r = ioctl(a->fn, sndctl_dsp_stereo, &chan);
    return chan != asked ? -1 : r;
}

int audio_set_rate(audio_info_struct* a)
{
    if (a->rate < 0)
        return 0;
    // The rate the device chose is not compared with the one asked.
    int rate = int(a->rate);
    return ioctl(a->fn, sndctl_dsp_speed, &rate);
}

int fail_open(audio_info_struct* a, const char* text)
{
    complain(text);
    close(a->fn);
    a->fn = -1;
    return 0;
}

int audio_open(audio_info_struct* a)
{
    a->fn = open(a->device, O_WRONLY);
    if (a->fn < 0) {
        fprintf(stderr, "Can't open %s!\n", a->device);
        return 0;
    }
    if (ioctl(a->fn, sndctl_dsp_getblksize, &outburst) == -1)
        return fail_open(a, "Can't get DSP.outburst\n");
    printf("DSP.outburst=%d\n", outburst);
    if (outburst < pcm::burst_min)
        outburst = pcm::burst_min;
    if (outburst > pcm::burst_max)
        outburst = pcm::burst_max;
    if (ioctl(a->fn, sndctl_dsp_reset, 0) == -1)
        return fail_open(a, "Can't reset DSP\n");
    if (audio_set_format(a) < 0)
        return fail_open(a, "Can't set format\n");
    if (audio_set_channels(a) < 0)
        return fail_open(a, "Can't set channels\n");
    if (audio_set_rate(a) < 0)
        return fail_open(a, "Can't set rate\n");
    return 1;
}

void audio_close(audio_info_struct* a)
{
    close(a->fn);
    a->fn = -1; // not to be written after the number is reused
}

bool clock_has_room()
{
    const int64_t due = (monotonic_ns() - silent_start_ns) * silent_byte_rate / 1000000000;
    return silent_played < due;
}

// Has the device (or, in the silent show, the clock) room for a burst?
bool device_has_room(audio_info_struct* a)
{
    if (a->fn < 0)
        return clock_has_room();
    fd_set set;
    FD_ZERO(&set);
    FD_SET(a->fn, &set);
    timeval timeout{0, 0};
    // An error counts as room: the write then tells.
    const bool room = select(a->fn + 1, nullptr, &set, nullptr, &timeout) != 0;
    if (!output_may_stall)
        return room;
    const int64_t now = monotonic_ns();
    if (room) {
        stalled = false;
        room_seen_ns = now;
        return true;
    }
    if (!stalled && now - room_seen_ns > stall_ns) {
        stalled = true;
        silent_start_ns = room_seen_ns;
        silent_played = 0;
    }
    return stalled && clock_has_room();
}

// Writes all n bytes: a write that the device takes in part, or that a
// signal interrupts, goes on with the rest; any other failure drops it.
void device_write(audio_info_struct* a, const unsigned char* data, int n)
{
    if (a->fn < 0 || stalled) {
        silent_played += n;
        return;
    }
    while (n > 0) {
        const ssize_t w = write(a->fn, data, size_t(n));
        if (w > 0) {
            data += w;
            n -= int(w);
        } else if (!(w < 0 && errno == EINTR)) {
            return;
        }
    }
}

int burst_size(audio_info_struct* a)
{
    return a->fn < 0 ? silent_burst : outburst;
}

// One tick: decode and write until the device has no room.
void audio_play_MP3(audio_info_struct* a)
{
    const int burst = burst_size(a);
    while (device_has_room(a)) {
        if (buffer_len < burst) {
            const int n = MP3_DecodeFrame(buffer + buffer_len, -1);
            if (n == MP3_SEARCHING)
                return; // a long stretch of junk: the next tick goes on through it
            if (n == 0) {
                // The end: what is left is played too, then nothing more.
                device_write(a, buffer, buffer_len);
                buffer_len = 0;
                MP3_eof = 1;
                return;
            }
            buffer_len += n;
            MP3_frames = MP3_frames + 1;
            if (buffer_len < burst)
                continue;
        }
        device_write(a, buffer, burst);
        buffer_len -= burst;
        memmove(buffer, buffer + burst, size_t(buffer_len));
    }
}

void sig_handler(int)
{
    const int saved_errno = errno; // the interrupted code's
    if (!MP3_eof)
        audio_play_MP3(&ai);
    errno = saved_errno;
}

void set_timer(long usec)
{
    itimerval t{};
    t.it_interval.tv_usec = usec;
    t.it_value.tv_usec = usec;
    setitimer(ITIMER_REAL, &t, nullptr);
}

} // namespace

int MP3_OpenDevice(const char* device)
{
    ai.device = device ? device : "/dev/dsp";
    ai.format = 0x110;
    ai.channels = pcm::channels;
    ai.rate = pcm::sample_rate;
    buffer_len = 0; // nothing of an earlier show's stream goes to this device
    output_may_stall = stalled = false;
    if (audio_open(&ai))
        return 1;
    // No OSS device: the pump writes to the ALSA bridge's pipe instead.
    ai.fn = alsa_bridge::open(&outburst);
    output_may_stall = ai.fn >= 0;
    return ai.fn >= 0;
}

void MP3_CloseDevice()
{
    if (alsa_bridge::active()) {
        alsa_bridge::close(); // closes the pipe the pump wrote to
        ai.fn = -1;
        output_may_stall = stalled = false;
        return;
    }
    audio_close(&ai);
}

namespace {

// Opens the music for reading: a regular file only, so that neither the
// opening nor a tick's read can wait on a FIFO or a device. Says in one line
// on standard error why a file will not play, or will end at once.
FILE* open_music(const char* filename)
{
    const int fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "%s: %s\n", filename, strerror(errno));
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s: not a regular file, no music\n", filename);
        close(fd);
        return nullptr;
    }
    unsigned char head[id3v2::header_bytes];
    const long tag = pread(fd, head, sizeof head, 0) == ssize_t(sizeof head) ? id3v2::tag_bytes(head) : -1;
    if (st.st_size == 0)
        fprintf(stderr, "%s: empty file, no music\n", filename);
    else if (tag >= 0 && tag + 4 > st.st_size)
        fprintf(stderr, "%s: its ID3v2 tag (%ld bytes) leaves no room for music in its %lld bytes\n", filename, tag,
            static_cast<long long>(st.st_size));
    FILE* f = nullptr;
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || !(f = fdopen(fd, "rb"))) {
        fprintf(stderr, "%s: %s\n", filename, strerror(errno));
        close(fd);
    }
    return f;
}

} // namespace

int MP3_Play(const char* filename)
{
    MP3_eof = 0;
    MP3_frames = 0;
    MP3_file = open_music(filename);
    if (!MP3_file)
        return 0;
    setvbuf(MP3_file, file_buffer, _IOFBF, sizeof file_buffer);
    MP3_Init(MP3_file);
    silent_start_ns = room_seen_ns = monotonic_ns();
    silent_played = 0;
    stalled = false;

    struct sigaction action {};
    action.sa_handler = sig_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
    set_timer(pcm::tick_us);
    return 1;
}

void MP3_Stop()
{
    set_timer(0); // first, so that no tick reads a closed stream
    if (MP3_file) {
        fclose(MP3_file);
        MP3_file = nullptr;
    }
}
