// The encoder process. ffmpeg runs in a process group of its own, so that a
// Ctrl-C at the terminal reaches only the capture, which then stops it; it
// dies with the capture (PR_SET_PDEATHSIG) should the capture be killed.
#include "capture/encoder.h"
#include "capture/quiet_thread.h"
#include "capture/yuv.h"
#include "mp3lib/pcm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace capture {

namespace {

constexpr int audio_fd_in_child = 3;
constexpr int pipe_bytes = 1 << 20; // the default maximum of an unprivileged pipe

std::string errno_text()
{
    return std::strerror(errno);
}

std::vector<std::string> ffmpeg_arguments(const EncoderSettings& s, const std::string& temp)
{
    const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
    // clang-format off
    // CRF 24: 7.3 Mbit/s for the whole show at 1280x720 and 30 fps with the
    // sound, the size people expect of such a video (CRF 18 made 14.9; the
    // choice is argued in docs/capture.md). A cap on the
    // rate (-maxrate) would bind harder, but x264's rate control then depends
    // on its threads' timing and a video made by jobs would not be the same.
    return {s.ffmpeg, "-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-y",
            // the pictures, then the sound, each through its own pipe
            "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-r", std::to_string(s.fps), "-i", "pipe:0",
            "-f", "s16le", "-ar", std::to_string(pcm::sample_rate), "-ac", std::to_string(pcm::channels), "-i", "pipe:" + std::to_string(audio_fd_in_child),
            "-map", "0:v", "-map", "1:a",
            "-c:v", "libx264", "-preset", s.preset, "-crf", "24",
            // what capture/yuv.cpp makes, said in the stream for players
            "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv",
            "-chroma_sample_location", "center",
            "-c:a", "aac", "-b:a", "256k", // at 192k the encoder cuts the crashes' top
            "-movflags", "+faststart", "-f", "mp4", temp};
    // clang-format on
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_ffmpeg(char* const* argv, pid_t parent, int video_in, int audio_in, int log)
{
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    dup2(video_in, 0);
    if (audio_in == audio_fd_in_child)
        fcntl(audio_in, F_SETFD, 0);
    else
        dup2(audio_in, audio_fd_in_child);
    dup2(log, 2);
    execv(argv[0], argv);
    _exit(127);
}

bool write_all(int fd, const unsigned char* data, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

// The last line ffmpeg wrote to its standard error.
std::string last_log_line(int log)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    lseek(log, 0, SEEK_SET);
    while ((n = read(log, buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const auto nl = text.find_last_of("\r\n");
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

constexpr int wait_stopped = -2;

// Waits for ffmpeg, sending SIGKILL after timeout_ms when it is given.
// Without a timeout, gives up (wait_stopped, ffmpeg left running) once
// *stop is set: ffmpeg may take long to end its file (it moves the index to
// the front), and an interrupt must not wait for that.
int wait_for(Encoder& e, int timeout_ms, const volatile sig_atomic_t* stop = nullptr)
{
    int status = 0;
    rusage usage{};
    for (int waited = 0;; waited += 10) {
        if (stop && *stop)
            return wait_stopped;
        const pid_t r = wait4(e.pid, &status, timeout_ms < 0 && !stop ? 0 : WNOHANG, &usage);
        if (r == e.pid)
            break;
        if (r < 0 && errno != EINTR)
            return -1;
        if (timeout_ms >= 0 && waited >= timeout_ms)
            kill(e.pid, SIGKILL), timeout_ms = -1;
        else if (r == 0)
            usleep(10000);
    }
    e.pid = -1;
    e.cpu_seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return status;
}

void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// A new file gets the mode every new file gets under the umask.
void give_usual_mode(const std::string& path)
{
    const mode_t mask = umask(0);
    umask(mask);
    chmod(path.c_str(), 0666 & ~mask);
}

// A frame as GL reads it is converted first; a job's, relayed, is already.
bool write_frame(Encoder& e, const unsigned char* frame)
{
    if (!e.convert)
        return write_all(e.video, frame, i420_bytes(e.width, e.height));
    rgba_to_i420(frame, e.width, e.height, e.converted.data());
    return write_all(e.video, e.converted.data(), e.converted.size());
}

// Frames go into the pipe from a thread that takes no signals, as the sound.
void write_frames(Encoder& e)
{
    FrameWriter& w = e.writer;
    std::unique_lock hold(w.lock);
    for (;;) {
        w.changed.wait(hold, [&w] { return w.frame != nullptr || w.quit; });
        if (!w.frame)
            return;
        const unsigned char* frame = w.frame;
        const bool failed = w.failed;
        hold.unlock();
        const bool ok = failed || write_frame(e, frame);
        hold.lock();
        w.failed = failed || !ok;
        w.frame = nullptr;
        w.changed.notify_all();
    }
}

void stop_writer(Encoder& e)
{
    if (!e.writer.thread.joinable())
        return;
    {
        const std::lock_guard hold(e.writer.lock);
        e.writer.quit = true;
        e.writer.changed.notify_all();
    }
    e.writer.thread.join();
}

} // namespace

std::string find_program(const char* name)
{
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        const std::string candidate = dir + "/" + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

std::string make_temp_beside(const std::string& output, std::string& temp)
{
    std::string pattern = output + ".XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0)
        return "cannot write beside " + output + ": " + errno_text();
    close(fd);
    temp = pattern;
    return "";
}

std::string encoder_start(Encoder& e, const EncoderSettings& s, SoundSource source)
{
    e.output = s.output;
    e.temp = s.temp;
    int video[2], audio[2];
    e.log = memfd_create("ffmpeg-log", MFD_CLOEXEC);
    if (e.log < 0 || pipe2(video, O_CLOEXEC) != 0 || pipe2(audio, O_CLOEXEC) != 0) {
        unlink(e.temp.c_str());
        return "cannot make the encoder's pipes: " + errno_text();
    }
    fcntl(video[1], F_SETPIPE_SZ, pipe_bytes);
    fcntl(audio[1], F_SETPIPE_SZ, pipe_bytes);

    std::vector<std::string> args = ffmpeg_arguments(s, e.temp);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = getpid();
    e.pid = fork();
    if (e.pid == 0)
        exec_ffmpeg(argv.data(), parent, video[0], audio[0], e.log);
    close(video[0]);
    close(audio[0]);
    if (e.pid < 0) {
        close(video[1]);
        close(audio[1]);
        unlink(e.temp.c_str());
        return "cannot start " + s.ffmpeg + ": " + errno_text();
    }
    e.video = video[1];
    e.width = s.width;
    e.height = s.height;
    e.convert = !s.relayed;
    if (e.convert)
        e.converted.resize(i420_bytes(e.width, e.height));
    const int audio_fd = audio[1];
    e.audio = without_signals([audio_fd, source = std::move(source)] {
        source([audio_fd](const unsigned char* data, size_t n) { return write_all(audio_fd, data, n); });
        close(audio_fd);
    });
    e.writer.thread = without_signals([&e] { write_frames(e); });
    return "";
}

void encoder_post(Encoder& e, const unsigned char* frame)
{
    const std::lock_guard hold(e.writer.lock);
    e.writer.frame = frame;
    e.writer.changed.notify_all();
}

bool encoder_wait(Encoder& e)
{
    std::unique_lock hold(e.writer.lock);
    e.writer.changed.wait(hold, [&e] { return e.writer.frame == nullptr; });
    return !e.writer.failed;
}

void encoder_start_raw(Encoder& e, int fd, int width, int height)
{
    e.video = fd;
    e.width = width;
    e.height = height;
    e.job = true;
    e.converted.resize(i420_bytes(width, height));
    e.writer.thread = without_signals([&e] { write_frames(e); });
}

std::string encoder_finish(Encoder& e, bool complete, const volatile sig_atomic_t* stop)
{
    stop_writer(e);
    close_fd(e.video);
    if (e.job)
        return complete ? "" : "the run no longer takes this job's frames";
    // ffmpeg ends once the sound thread has given it all and closed its
    // pipe; the thread is joined after, so that an interrupt is not held by
    // it either.
    const int status = wait_for(e, -1, stop);
    if (status == wait_stopped) {
        encoder_abort(e);
        return "interrupted";
    }
    if (e.audio.joinable())
        e.audio.join();
    std::string error;
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string said = last_log_line(e.log);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && said.empty())
            error = "ffmpeg could not be run";
        else if (status >= 0 && WIFSIGNALED(status))
            error = std::string("ffmpeg was killed (") + strsignal(WTERMSIG(status)) + ")" +
                (said.empty() ? std::string() : ": " + said);
        else
            error = "ffmpeg failed" + (said.empty() ? std::string() : ": " + said);
    } else if (!complete) {
        error = "ffmpeg stopped taking frames";
    } else {
        give_usual_mode(e.temp);
        if (rename(e.temp.c_str(), e.output.c_str()) != 0)
            error = "cannot rename the video to " + e.output + ": " + errno_text();
    }
    if (!error.empty())
        unlink(e.temp.c_str());
    close_fd(e.log);
    return error;
}

void encoder_abort(Encoder& e)
{
    if (e.pid > 0) {
        kill(e.pid, SIGTERM);
        wait_for(e, 3000);
    }
    stop_writer(e); // its write failed when ffmpeg went
    close_fd(e.video);
    if (e.audio.joinable())
        e.audio.join();
    if (!e.temp.empty())
        unlink(e.temp.c_str());
    close_fd(e.log);
}

} // namespace capture
