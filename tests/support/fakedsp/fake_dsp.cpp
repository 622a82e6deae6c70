// A fake OSS sound device for the tests, loaded with LD_PRELOAD (or linked
// into a test program). open() of the device path answers with a descriptor
// of its own; write, select, poll, ioctl and close on that descriptor emulate
// the device; every other descriptor passes through untouched.
//
// The device has a queue that drains in real time (monotonic clock) at a byte
// rate; select/poll report it writable while at least one block is free, and
// a write blocks until the queue has taken the whole write, as a blocking OSS
// device does. Everything done inside write, select, poll and ioctl is
// async-signal-safe (clock_gettime, nanosleep, raw writes, no allocation, no
// stdio, no locks), since the program writes from a SIGALRM handler.
//
// Configuration, read from the environment at each open of the device:
//   FAKEDSP_PATH       device path to emulate (default /dev/dsp)
//   FAKEDSP_CAPTURE    file that receives every byte written, in order
//   FAKEDSP_LOG        file to which one line per device event is appended:
//                        "open PATH", "ioctl NAME IN -> OUT" (or "refused"),
//                        "select ready|full", "poll ready|full",
//                        "write ASKED TAKEN" (or "interrupted"), "close"
//   FAKEDSP_HEARD      file that receives, for each run of bytes the queue
//                      takes, the line "OFFSET HEARD_NS WRITTEN_NS": the
//                      run's first byte is byte OFFSET of everything written
//                      since open, taken at WRITTEN_NS on the monotonic clock
//                      and heard at HEARD_NS (that time plus the queue ahead
//                      of it at the byte rate); the bytes after it follow at
//                      the byte rate
//   FAKEDSP_BLKSIZE    block size answered to SNDCTL_DSP_GETBLKSIZE (4096)
//   FAKEDSP_QUEUE      queue size in bytes (65536)
//   FAKEDSP_BYTERATE   drain rate in bytes a second (default: the rate set
//                      with SNDCTL_DSP_SPEED x channels x sample bytes,
//                      176400 for 16-bit stereo at 44100 Hz)
//   FAKEDSP_REFUSE     one step that fails: open, getblksize, reset, setfmt,
//                      stereo or speed
//   FAKEDSP_FORMAT     format answered to SNDCTL_DSP_SETFMT (default: the
//                      format asked)
//   FAKEDSP_MONO=1     answers the stereo request with mono (0)
//   FAKEDSP_RATE       rate answered to SNDCTL_DSP_SPEED (default: the rate
//                      asked)
//   FAKEDSP_SHORT      a write takes at most this many bytes and returns the
//                      count taken (a short write)
//   FAKEDSP_EINTR      every Nth write is interrupted before taking anything:
//                      it returns -1 with errno EINTR
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/soundcard.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

using open_fn = int (*)(const char*, int, ...);
using close_fn = int (*)(int);
using write_fn = ssize_t (*)(int, const void*, size_t);
using select_fn = int (*)(int, fd_set*, fd_set*, fd_set*, timeval*);
using poll_fn = int (*)(pollfd*, nfds_t, int);
using ioctl_fn = int (*)(int, unsigned long, ...);

open_fn real_open;
open_fn real_open64;
close_fn real_close;
write_fn real_write;
select_fn real_select;
poll_fn real_poll;
ioctl_fn real_ioctl;

template <typename F>
void resolve(F& f, const char* name)
{
    if (!f)
        f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Resolved before main, so that no lookup happens inside a signal handler.
__attribute__((constructor)) void resolve_all()
{
    resolve(real_open, "open");
    resolve(real_open64, "open64");
    resolve(real_close, "close");
    resolve(real_write, "write");
    resolve(real_select, "select");
    resolve(real_poll, "poll");
    resolve(real_ioctl, "ioctl");
}

// OSS requests and formats the device knows, from the kernel's own header
// rather than a copy of the player's numbers, so that a wrong number in the
// player shows as a request the device does not know.
constexpr unsigned long dsp_reset = SNDCTL_DSP_RESET;
constexpr unsigned long dsp_speed = SNDCTL_DSP_SPEED;
constexpr unsigned long dsp_stereo = SNDCTL_DSP_STEREO;
constexpr unsigned long dsp_getblksize = SNDCTL_DSP_GETBLKSIZE;
constexpr unsigned long dsp_setfmt = SNDCTL_DSP_SETFMT;
constexpr int afmt_u8 = AFMT_U8;
constexpr int afmt_s8 = AFMT_S8;

constexpr size_t path_max = 512;

struct Device {
    int fd = -1; // the descriptor handed out; -1 when closed
    int capture = -1;
    int log = -1;
    int heard = -1;
    long taken = 0; // bytes taken since open
    char path[path_max] = "/dev/dsp";
    char refuse[32] = "";
    long blksize = 4096;
    long queue = 65536;
    long byterate = 0; // 0: derived from the settings
    long format_answer = -1, rate_answer = -1, short_write = 0, eintr_every = 0;
    bool mono = false;
    int format = 0x10, channels = 2, rate = 8000;
    int64_t empty_at = 0; // monotonic ns at which the queue runs dry
    long writes = 0;
};
Device dev;

long env_long(const char* name, long fallback)
{
    const char* v = getenv(name);
    if (!v || !*v)
        return fallback;
    char* end = nullptr;
    long n = strtol(v, &end, 0);
    return *end ? fallback : n;
}

void env_text(const char* name, char* out, size_t size)
{
    const char* v = getenv(name);
    if (v) {
        strncpy(out, v, size - 1);
        out[size - 1] = 0;
    }
}

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

long byte_rate()
{
    if (dev.byterate > 0)
        return dev.byterate;
    const int sample = (dev.format == afmt_u8 || dev.format == afmt_s8) ? 1 : 2;
    return long(dev.rate) * dev.channels * sample;
}

// Bytes still queued now.
long queued(int64_t now)
{
    if (dev.empty_at <= now)
        return 0;
    return long((__int128(dev.empty_at - now) * byte_rate() + 999999999) / 1000000000);
}

long room(int64_t now)
{
    return dev.queue - queued(now);
}

// Writable once a whole block is free (or the whole queue, if it is smaller).
bool writable(int64_t now)
{
    const long need = dev.blksize < dev.queue ? dev.blksize : dev.queue;
    return room(now) >= need;
}

// Nanoseconds until the queue has room for need bytes.
int64_t wait_for(long need, int64_t now)
{
    const long excess = queued(now) + need - dev.queue;
    if (excess <= 0)
        return 0;
    return int64_t(__int128(excess) * 1000000000 / byte_rate()) + 1;
}

void write_all(int fd, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = real_write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= size_t(w);
    }
}

// A log line built without stdio: words and numbers.
struct Line {
    char text[160];
    size_t len = 0;
    Line& operator<<(const char* s)
    {
        while (*s && len < sizeof text - 1)
            text[len++] = *s++;
        return *this;
    }
    Line& operator<<(long n)
    {
        char digits[24];
        size_t k = 0;
        unsigned long u = n < 0 ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
        do
            digits[k++] = char('0' + u % 10);
        while ((u /= 10) && k < sizeof digits);
        if (n < 0 && len < sizeof text - 1)
            text[len++] = '-';
        while (k > 0 && len < sizeof text - 1)
            text[len++] = digits[--k];
        return *this;
    }
    void emit(int fd = dev.log)
    {
        if (fd < 0)
            return;
        text[len++] = '\n';
        write_all(fd, text, len);
    }
};

bool is_device(int fd)
{
    return fd >= 0 && fd == dev.fd;
}

bool refused(const char* step)
{
    return strcmp(dev.refuse, step) == 0;
}

// Opens the emulated device when path is its path; -2 when it is not.
int open_device(const char* path)
{
    char device_path[path_max] = "/dev/dsp";
    env_text("FAKEDSP_PATH", device_path, sizeof device_path);
    if (strcmp(path, device_path) != 0)
        return -2;
    if (dev.fd >= 0) {
        errno = EBUSY; // one user at a time, as the real device
        return -1;
    }
    const int saved = errno;
    dev = Device{};
    memcpy(dev.path, device_path, sizeof dev.path);
    env_text("FAKEDSP_REFUSE", dev.refuse, sizeof dev.refuse);
    dev.blksize = env_long("FAKEDSP_BLKSIZE", dev.blksize);
    dev.queue = env_long("FAKEDSP_QUEUE", dev.queue);
    dev.byterate = env_long("FAKEDSP_BYTERATE", 0);
    dev.format_answer = env_long("FAKEDSP_FORMAT", -1);
    dev.rate_answer = env_long("FAKEDSP_RATE", -1);
    dev.short_write = env_long("FAKEDSP_SHORT", 0);
    dev.eintr_every = env_long("FAKEDSP_EINTR", 0);
    dev.mono = env_long("FAKEDSP_MONO", 0) != 0;
    char file[path_max] = "";
    env_text("FAKEDSP_LOG", file, sizeof file);
    if (*file)
        dev.log = real_open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (refused("open")) {
        (Line() << "open refused").emit();
        if (dev.log >= 0)
            real_close(dev.log);
        dev = Device{};
        errno = EBUSY;
        return -1;
    }
    file[0] = 0;
    env_text("FAKEDSP_HEARD", file, sizeof file);
    if (*file)
        dev.heard = real_open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    file[0] = 0;
    env_text("FAKEDSP_CAPTURE", file, sizeof file);
    if (*file) {
        dev.capture = real_open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (dev.capture < 0) {
            static const char text[] = "fake_dsp: cannot create the capture file named by FAKEDSP_CAPTURE\n";
            write_all(2, text, sizeof text - 1);
        }
    }
    // A descriptor number of our own that nothing else can take.
    dev.fd = real_open("/dev/null", O_WRONLY | O_CLOEXEC);
    (Line() << "open " << dev.path).emit();
    errno = saved;
    return dev.fd;
}

int device_ioctl(unsigned long request, int* arg)
{
    const char* name = request == dsp_reset ? "reset"
        : request == dsp_speed              ? "speed"
        : request == dsp_stereo             ? "stereo"
        : request == dsp_getblksize         ? "getblksize"
        : request == dsp_setfmt             ? "setfmt"
                                            : nullptr;
    if (!name) {
        (Line() << "ioctl " << long(request) << " unknown").emit();
        errno = EINVAL;
        return -1;
    }
    const long in = (request == dsp_reset || !arg) ? 0 : *arg;
    if (refused(name)) {
        (Line() << "ioctl " << name << " " << in << " refused").emit();
        errno = EINVAL;
        return -1;
    }
    long out = in;
    if (request == dsp_getblksize) {
        out = dev.blksize;
    } else if (request == dsp_reset) {
        dev.empty_at = 0;
    } else if (request == dsp_setfmt) {
        out = dev.format_answer >= 0 ? dev.format_answer : in;
        dev.format = int(out);
    } else if (request == dsp_stereo) {
        out = dev.mono ? 0 : (in ? 1 : 0);
        dev.channels = int(out) + 1;
    } else if (request == dsp_speed) {
        out = dev.rate_answer >= 0 ? dev.rate_answer : in;
        dev.rate = int(out);
    }
    if (request != dsp_reset && arg)
        *arg = int(out);
    (Line() << "ioctl " << name << " " << in << " -> " << out).emit();
    return 0;
}

ssize_t device_write(const void* data, size_t n)
{
    ++dev.writes;
    if (dev.eintr_every > 0 && dev.writes % dev.eintr_every == 0) {
        (Line() << "write " << long(n) << " interrupted").emit();
        errno = EINTR;
        return -1;
    }
    size_t want = n;
    if (dev.short_write > 0 && want > size_t(dev.short_write))
        want = size_t(dev.short_write);
    const char* p = static_cast<const char*>(data);
    size_t taken = 0;
    while (taken < want) {
        int64_t now = now_ns();
        const long free_now = room(now);
        if (free_now <= 0) {
            const int64_t ns = wait_for(1, now);
            timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
            if (nanosleep(&ts, nullptr) != 0 && errno == EINTR) {
                // A signal during a blocking write: what was taken is reported.
                (Line() << "write " << long(n) << " " << long(taken) << " interrupted").emit();
                if (taken > 0)
                    return ssize_t(taken);
                errno = EINTR;
                return -1;
            }
            continue;
        }
        const size_t k = want - taken < size_t(free_now) ? want - taken : size_t(free_now);
        if (dev.capture >= 0)
            write_all(dev.capture, p + taken, k);
        const int64_t start = dev.empty_at > now ? dev.empty_at : now;
        (Line() << dev.taken << " " << long(start) << " " << long(now)).emit(dev.heard);
        dev.empty_at = start + int64_t(__int128(k) * 1000000000 / byte_rate());
        dev.taken += long(k);
        taken += k;
    }
    (Line() << "write " << long(n) << " " << long(taken)).emit();
    return ssize_t(taken);
}

long block()
{
    return dev.blksize < dev.queue ? dev.blksize : dev.queue;
}

timeval to_timeval(int64_t ns)
{
    const int64_t us = (ns + 999) / 1000;
    return timeval{time_t(us / 1000000), suseconds_t(us % 1000000)};
}

// Sleeps for a wait from next_wait (negative: until a signal, an hour at a
// time); false when a signal cut it short.
bool sleep_for(int64_t wait)
{
    const int64_t ns = wait < 0 ? int64_t(3600) * 1000000000 : wait;
    timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    return !(nanosleep(&ts, nullptr) != 0 && errno == EINTR);
}

// How long a select or poll begun at start with the given limit (-1: none)
// may wait now: until the device has room for a block when it is asked about
// for writing, and no longer than the time left (-1: forever).
int64_t next_wait(bool in_write, int64_t now, int64_t start, int64_t limit, int64_t& left)
{
    left = limit < 0 ? -1 : (limit > now - start ? limit - (now - start) : 0);
    int64_t wait = !in_write ? -1 : writable(now) ? 0 : wait_for(block(), now);
    if (left >= 0 && (wait < 0 || wait > left))
        wait = left;
    return wait;
}

// select with the device in its sets: the device's readiness is computed, the
// other descriptors are asked of the real select, until either is ready or
// the timeout has passed.
int device_select(int nfds, fd_set* r, fd_set* w, fd_set* e, timeval* timeout)
{
    const bool in_write = w && FD_ISSET(dev.fd, w);
    for (fd_set* set : {r, w, e})
        if (set)
            FD_CLR(dev.fd, set);
    bool others = false;
    for (int fd = 0; fd < nfds && !others; ++fd)
        others = (r && FD_ISSET(fd, r)) || (w && FD_ISSET(fd, w)) || (e && FD_ISSET(fd, e));

    const int64_t start = now_ns();
    const int64_t limit = timeout ? int64_t(timeout->tv_sec) * 1000000000 + int64_t(timeout->tv_usec) * 1000 : -1;
    fd_set rs, ws, es;
    for (;;) {
        const int64_t now = now_ns();
        int64_t left = 0;
        const int64_t wait = next_wait(in_write, now, start, limit, left);
        int n = 0;
        if (others) {
            if (r)
                rs = *r;
            if (w)
                ws = *w;
            if (e)
                es = *e;
            timeval tv = to_timeval(wait);
            n = real_select(nfds, r ? &rs : nullptr, w ? &ws : nullptr, e ? &es : nullptr, wait < 0 ? nullptr : &tv);
            if (n < 0)
                return n;
        } else if (wait != 0 && !sleep_for(wait)) {
            return -1;
        }
        const bool ready = in_write && writable(now_ns());
        if (n > 0 || ready || wait == left) {
            if (others) {
                if (r)
                    *r = rs;
                if (w)
                    *w = ws;
                if (e)
                    *e = es;
            } else {
                for (fd_set* set : {r, w, e})
                    if (set)
                        FD_ZERO(set);
            }
            if (ready)
                FD_SET(dev.fd, w);
            if (in_write)
                (Line() << "select " << (ready ? "ready" : "full")).emit();
            return n + (ready ? 1 : 0);
        }
    }
}

// poll with the device among its entries, in the same way as select.
int device_poll(pollfd* fds, nfds_t n, nfds_t mine, int timeout_ms)
{
    bool others = false;
    for (nfds_t i = 0; i < n; ++i)
        others = others || (i != mine && fds[i].fd >= 0);
    const bool in_write = (fds[mine].events & POLLOUT) != 0;
    const int64_t start = now_ns();
    const int64_t limit = timeout_ms < 0 ? -1 : int64_t(timeout_ms) * 1000000;
    for (;;) {
        const int64_t now = now_ns();
        int64_t left = 0;
        const int64_t wait = next_wait(in_write, now, start, limit, left);
        int ready_others = 0;
        if (others) {
            const int fd = fds[mine].fd;
            fds[mine].fd = -1; // ignored by the real poll
            ready_others = real_poll(fds, n, wait < 0 ? -1 : int((wait + 999999) / 1000000));
            fds[mine].fd = fd;
            if (ready_others < 0)
                return ready_others;
        } else if (wait != 0 && !sleep_for(wait)) {
            return -1;
        }
        const bool ready = in_write && writable(now_ns());
        if (ready_others > 0 || ready || wait == left) {
            fds[mine].revents = ready ? POLLOUT : 0;
            if (in_write)
                (Line() << "poll " << (ready ? "ready" : "full")).emit();
            return ready_others + (ready ? 1 : 0);
        }
    }
}

// The mode argument of open is there only when a file may be created.
bool takes_mode(int flags)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0;
}

int open_path(open_fn& real, const char* path, int flags, mode_t mode)
{
    resolve_all();
    const int fd = open_device(path);
    return fd != -2 ? fd : real(path, flags, mode);
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = takes_mode(flags) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return open_path(real_open, path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = takes_mode(flags) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return open_path(real_open64, path, flags, mode);
}

int close(int fd)
{
    resolve_all();
    if (is_device(fd)) {
        (Line() << "close").emit();
        if (dev.capture >= 0)
            real_close(dev.capture);
        if (dev.heard >= 0)
            real_close(dev.heard);
        if (dev.log >= 0)
            real_close(dev.log);
        const int r = real_close(fd);
        dev = Device{};
        return r;
    }
    return real_close(fd);
}

ssize_t write(int fd, const void* data, size_t n)
{
    if (!real_write)
        resolve_all(); // called before our constructor ran
    if (is_device(fd))
        return device_write(data, n);
    return real_write(fd, data, n);
}

int select(int nfds, fd_set* r, fd_set* w, fd_set* e, timeval* timeout)
{
    if (!real_select)
        resolve_all();
    if (dev.fd >= 0 && dev.fd < nfds &&
        ((r && FD_ISSET(dev.fd, r)) || (w && FD_ISSET(dev.fd, w)) || (e && FD_ISSET(dev.fd, e))))
        return device_select(nfds, r, w, e, timeout);
    return real_select(nfds, r, w, e, timeout);
}

int poll(pollfd* fds, nfds_t n, int timeout_ms)
{
    if (!real_poll)
        resolve_all();
    for (nfds_t i = 0; i < n; ++i)
        if (is_device(fds[i].fd))
            return device_poll(fds, n, i, timeout_ms);
    return real_poll(fds, n, timeout_ms);
}

int ioctl(int fd, unsigned long request, ...)
{
    if (!real_ioctl)
        resolve_all();
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (is_device(fd))
        return device_ioctl(request, static_cast<int*>(arg));
    return real_ioctl(fd, request, arg);
}

} // extern "C"
