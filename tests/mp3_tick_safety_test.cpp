// What a tick of the music pump runs must be safe wherever it interrupts the
// main thread: here the main thread allocates, frees and prints for seconds
// on end while the pump plays into the fake device, and this program's own
// malloc family and stdio output functions count every call made inside a
// tick. Not built with the sanitizers, which bring their own allocator.
#include "tests/support/files.h"
#include "mp3lib/mp3.h"
#include "tests/support/mp3_files.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
// These are glibc's own names for its allocator. The replacements below forward to them directly,
// since looking up the real functions through dlsym could itself allocate and so come back into
// the replacement.
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

volatile sig_atomic_t in_tick = 0;
volatile sig_atomic_t ticks = 0;
volatile sig_atomic_t violations = 0;
// The pointer itself is volatile, not only what it points to. It refers to the string literals
// passed to note(), so a tick stores an address and copies nothing.
const char* volatile first_violation = nullptr;
volatile sig_atomic_t probe = 0; // the watcher itself allocates: the check must see it

// Each replacement calls this before it forwards. Outside a tick it does nothing; inside one it
// only touches the variables above, because printing or building a string here would be just the
// kind of call being counted.
void note(const char* what)
{
    if (in_tick) {
        if (!violations)
            first_violation = what;
        violations = violations + 1;
    }
}

void (*pump_tick)(int) = nullptr;

// The flag goes up before the probe and the pump's handler, and down after both. The main thread
// can be interrupted in the middle of an allocation: the handler has cleared the flag again by the
// time that allocation resumes, so the main thread's own calls are not counted.
void watched_tick(int sig)
{
    in_tick = 1;
    ticks = ticks + 1;
    if (probe)
        free(malloc(16));
    pump_tick(sig);
    in_tick = 0;
}

// Puts the watcher around the handler that MP3_Play installed.
void watch_ticks()
{
    // Only the handler is exchanged; the mask and flags read here go back unchanged. pump_tick is
    // set before the watcher is installed, so the first watched tick already has a handler to
    // call. Run this once for each handler installed: a second run would store watched_tick in
    // pump_tick, and the watcher would then call itself without end.
    struct sigaction action;
    sigaction(SIGALRM, nullptr, &action);
    pump_tick = action.sa_handler;
    action.sa_handler = watched_tick;
    sigaction(SIGALRM, &action, nullptr);
}

template <typename F>
F next(const char* name)
{
    // RTLD_NEXT continues the search after this program, so it finds the C library's function and
    // not the replacement of the same name below.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using vfprintf_fn = int (*)(FILE*, const char*, va_list);
using fputs_fn = int (*)(const char*, FILE*);
using fputc_fn = int (*)(int, FILE*);
using fwrite_fn = size_t (*)(const void*, size_t, size_t, FILE*);
using fflush_fn = int (*)(FILE*);
using puts_fn = int (*)(const char*);
using putchar_fn = int (*)(int);
using perror_fn = void (*)(const char*);

// These pointers are filled during this file's dynamic initialisation, so the stdio replacements
// can forward only from then on. The allocator replacements do not depend on them.
const vfprintf_fn real_vfprintf = next<vfprintf_fn>("vfprintf");
const fputs_fn real_fputs = next<fputs_fn>("fputs");
const fputc_fn real_fputc = next<fputc_fn>("fputc");
const fputc_fn real_putc = next<fputc_fn>("putc");
const fwrite_fn real_fwrite = next<fwrite_fn>("fwrite");
const fflush_fn real_fflush = next<fflush_fn>("fflush");
const puts_fn real_puts = next<puts_fn>("puts");
const putchar_fn real_putchar = next<putchar_fn>("putchar");
const perror_fn real_perror = next<perror_fn>("perror");

} // namespace

// The allocator and the stdio output functions, counted inside ticks.
extern "C" {

void* malloc(size_t n)
{
    note("malloc");
    return __libc_malloc(n);
}
void free(void* p)
{
    note("free");
    __libc_free(p);
}
void* calloc(size_t n, size_t size)
{
    note("calloc");
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n)
{
    note("realloc");
    return __libc_realloc(p, n);
}
void* memalign(size_t align, size_t n)
{
    note("memalign");
    return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n)
{
    note("aligned_alloc");
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n)
{
    note("posix_memalign");
    void* p = __libc_memalign(align, n);
    // Failure is reported through the return value, and *out is then left as it was.
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

int vfprintf(FILE* f, const char* format, va_list ap)
{
    note("vfprintf");
    return real_vfprintf(f, format, ap);
}
int vprintf(const char* format, va_list ap)
{
    note("vprintf");
    // Forwarding to the real function, not to the vfprintf above, keeps one print from being
    // counted twice.
    return real_vfprintf(stdout, format, ap);
}
int fprintf(FILE* f, const char* format, ...)
{
    note("fprintf");
    // Variable arguments cannot be passed on as they are, so they go to the real vfprintf as a
    // va_list.
    va_list ap;
    va_start(ap, format);
    const int r = real_vfprintf(f, format, ap);
    va_end(ap);
    return r;
}
int printf(const char* format, ...)
{
    note("printf");
    va_list ap;
    va_start(ap, format);
    const int r = real_vfprintf(stdout, format, ap);
    va_end(ap);
    return r;
}
int fputs(const char* s, FILE* f)
{
    note("fputs");
    return real_fputs(s, f);
}
int puts(const char* s)
{
    note("puts");
    return real_puts(s);
}
int fputc(int c, FILE* f)
{
    note("fputc");
    return real_fputc(c, f);
}
int putc(int c, FILE* f)
{
    note("putc");
    return real_putc(c, f);
}
int putchar(int c)
{
    note("putchar");
    return real_putchar(c);
}
size_t fwrite(const void* p, size_t size, size_t n, FILE* f)
{
    note("fwrite");
    return real_fwrite(p, size, n, f);
}
int fflush(FILE* f)
{
    note("fflush");
    return real_fflush(f);
}
void perror(const char* s)
{
    note("perror");
    real_perror(s);
}

} // extern "C"

namespace {

using mp3files::folder;
using mp3files::make;
using mp3files::reference_pcm;
using testfiles::slurp;

// Allocates, frees and prints (to /dev/null) until the music ends.
void busy_main_thread(double limit_seconds)
{
    // Text already buffered must leave before descriptor 1 is redirected, or it would end up in
    // /dev/null.
    fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    // Slots start null, where realloc acts as malloc and free does nothing, so the first pass over
    // them needs no special case.
    void* blocks[64] = {};
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_seconds);
    for (unsigned i = 0; !MP3_eof && std::chrono::steady_clock::now() < until; ++i) {
        void*& b = blocks[i % 64];
        // 64 is not a multiple of 3, so a slot changes its treatment from pass to pass: slot 0 is
        // reallocated at i = 0, then freed and allocated anew at 64 and 128, and reallocated again
        // at 192.
        if (i % 3 == 0) {
            b = realloc(b, 16 + (i * 2654435761u) % 9000);
        } else {
            free(b);
            b = malloc(16 + (i * 40503u) % 3000);
        }
        // The smallest block is 16 bytes, so this write always fits.
        memset(b, int(i), 16);
        printf("frame %u at %p: %s\n", i, b, "the main thread is printing");
    }
    for (void* b : blocks)
        free(b);
    // The last buffered lines must still go to /dev/null, so the flush comes before descriptor 1
    // is restored.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
}

class Mp3TickSafety : public ::testing::Test {
protected:
    void SetUp() override
    {
        capture = folder() + "capture.pcm";
        setenv("FAKEDSP_CAPTURE", capture.c_str(), 1);
        unsetenv("FAKEDSP_REFUSE");
        ticks = 0;
        violations = 0;
        first_violation = nullptr;
        probe = 0;
    }
    // A failed ASSERT leaves the test at once, so playback is also stopped here.
    void TearDown() override
    {
        MP3_Stop();
        MP3_CloseDevice();
    }
    std::string capture;
};

TEST_F(Mp3TickSafety, NoAllocationOrStdioInsideATick)
{
    // The MPEG-2 stream uses the decoder's other output size.
    const struct {
        const char* name;
        double seconds;
        const char* lame;
        const char* byterate; // two to six times the speed of sound
    } cases[] = {{"safety-mpeg2.mp3", 8, "--resample 22.05 -b 64", "352800"}, {"safety.mp3", 30, "-b 128", "1058400"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string music = make(c.name, c.seconds, c.lame);
        const std::string expected = reference_pcm(music);
        setenv("FAKEDSP_BYTERATE", c.byterate, 1);
        ASSERT_EQ(MP3_OpenDevice(nullptr), 1);
        // Only the tick count restarts for each case; violations add up across the cases.
        ticks = 0;
        ASSERT_EQ(MP3_Play(music.c_str()), 1);
        watch_ticks();
        busy_main_thread(30);
        // Playback stops and the device closes before the results are read, so the capture is
        // compared only afterwards.
        MP3_Stop();
        MP3_CloseDevice();
        // This tells the end of the music from the 30-second limit, which also ends the busy loop.
        EXPECT_EQ(MP3_eof, 1);
        // Without enough watched ticks, a count of zero violations would prove nothing.
        EXPECT_GT(ticks, 50);
        EXPECT_EQ(violations, 0) << "first: " << (first_violation ? first_violation : "");
        EXPECT_TRUE(slurp(capture) == expected);
    }
}

// The control for the test above: a deliberate allocation inside a tick has to be counted, or the
// zero expected there would mean nothing.
TEST_F(Mp3TickSafety, TheWatcherSeesAnAllocationInATick)
{
    const std::string music = make("safety-short.mp3", 0.5, "-b 128");
    setenv("FAKEDSP_BYTERATE", "1764000", 1);
    ASSERT_EQ(MP3_OpenDevice(nullptr), 1);
    ASSERT_EQ(MP3_Play(music.c_str()), 1);
    // Set before the watcher goes in, so that the first watched tick already allocates. The malloc
    // is evaluated before the free around it, hence the name expected below.
    probe = 1;
    watch_ticks();
    busy_main_thread(10);
    EXPECT_GT(violations, 0);
    EXPECT_STREQ(first_violation, "malloc");
}

} // namespace
