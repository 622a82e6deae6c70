// zelvar-capture: the show rendered offscreen, frame by frame on a fixed
// clock, and written as a video with its music through the ffmpeg program
// (or as numbered PNG files). The scene is the live program's own; this
// module drives it: the EGL context, the clock, the encoder, the options.
#include "afs/afs.h"
#include "capture/clock.h"
#include "capture/egl.h"
#include "capture/encoder.h"
#include "capture/jobs.h"
#include "capture/options.h"
#include "capture/output_check.h"
#include "capture/outputs.h"
#include "capture/readback.h"
#include "capture/yuv.h"
#include "loadmap/load_map.h"
#include "mp3lib/mp3.h"
#include "mp3lib/pcm.h"
#include "setup/show_setup.h"
#include "zelvar.h"

#include <GL/gl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace capture;
using Clock = std::chrono::steady_clock;

constexpr int failure_status = 1;
constexpr int usage_status = 2;
constexpr int job_frames_fd = 3; // a job's frames go to the run's process

volatile sig_atomic_t stop_signal = 0; // SIGINT or SIGTERM once asked to stop
std::string temp_output;               // the encoder's file until it is renamed

void on_stop(int signal_number)
{
    stop_signal = signal_number;
}

[[noreturn]] void fail(int status, const std::string& line)
{
    if (!temp_output.empty())
        unlink(temp_output.c_str());
    fprintf(stderr, "zelvar-capture: %s\n", line.c_str());
    exit(status);
}

// A damaged JPEG among the textures: one line, and nothing left behind. Its
// warnings are not said: the picture goes on as libjpeg mends it.
void jpeg_damaged(const char* file, const char* message, bool fatal)
{
    if (fatal)
        fail(failure_status, std::string(file) + ": " + message);
}

void say(const std::string& line)
{
    fprintf(stderr, "zelvar-capture: %s\n", line.c_str());
}

const char* signal_name(int signal_number)
{
    return signal_number == SIGINT ? "SIGINT" : "SIGTERM";
}

// Ends the program when it was asked to stop before its outputs were begun.
void stop_if_asked(const std::string& what_was_done)
{
    if (stop_signal) {
        say(std::string("interrupted by ") + signal_name(stop_signal) + ": " + what_was_done);
        exit(128 + stop_signal);
    }
}

std::string seconds_text(double s)
{
    char text[32];
    snprintf(text, sizeof text, "%.2f", s);
    return text;
}

void catch_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN); // a gone encoder shows as a failed write
}

// The scene prints a trace line every frame to standard output: it goes to
// the trace file or nowhere. The capture's own messages use standard error.
void send_trace_to(const std::string& trace, const std::vector<std::string>& inputs)
{
    if (std::string e = check_trace_output(trace, inputs); !trace.empty() && !e.empty())
        fail(failure_status, e);
    const char* path = trace.empty() ? "/dev/null" : trace.c_str();
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        fail(failure_status, "cannot write the trace " + std::string(path) + ": " + strerror(errno));
    fflush(stdout);
    dup2(fd, 1);
    close(fd);
}

// Textures come through the live program's own mounts.
void mount_data()
{
    struct stat st {};
    const bool loose_maps = stat(show_setup::maps_dir, &st) == 0 && S_ISDIR(st.st_mode);
    if (!show_setup::mount_data() && !loose_maps)
        fail(failure_status,
            std::string("no ") + show_setup::archive_name + " (nor a " + show_setup::maps_dir +
                "/ folder) here: run zelvar-capture in the show folder, e.g. build/show");
}

// Frames before the section go through the scene only for its state: one
// pixel is drawn and nothing is read back.
void draw_small(bool small, int width, int height)
{
    if (small) {
        glViewport(0, 0, 1, 1);
        glScissor(0, 0, 1, 1);
        glEnable(GL_SCISSOR_TEST);
    } else {
        glViewport(0, 0, width, height);
        glDisable(GL_SCISSOR_TEST);
    }
}

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// CPU seconds of this process's threads (RUSAGE_SELF) or of its children
// waited for (RUSAGE_CHILDREN).
double cpu_seconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds a running child has used so far: utime and stime, the 14th
// and 15th fields of /proc/PID/stat; 0 when it cannot be read.
double running_cpu_seconds(pid_t pid)
{
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f)
        return 0;
    char text[1024] = {};
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    const char* after_name = strrchr(text, ')'); // the name may hold spaces and parentheses
    unsigned long long user = 0, system = 0;
    if (n == 0 || !after_name ||
        sscanf(after_name + 1, "%*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &user, &system) != 2)
        return 0;
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

struct Timing {
    double render = 0;      // Render, and the wait for a framebuffer to draw into
    double calls = 0;       // Render alone: the scene's GL calls, before the renderer finishes
    double readback = 0;    // waiting for a frame to be drawn and reading it back
    double output = 0;      // waiting for the frame before to be in the pipe, or writing the PNG
    double cpu = 0;         // the renderers' CPU time: this process's threads
    double jobs_before = 0; // with jobs: their CPU time until the first frame came
};

struct Run {
    Options options;
    Music music;
    FrameRange range;
    ShowClock clock; // set by plan
    Encoder encoder;
    Readback readback;
    Timing timing;
    int64_t kept = 0; // frames written
};

// Frame k's music position; returns its show time.
float set_clock(const Run& run, int64_t k)
{
    const FrameTimes t = clock_frame(run.clock, k);
    MP3_frames = t.music_frames;
    return t.show_time;
}

// The skipped frames: show time and music position advance as in the whole
// show, so the phases latch where they would.
void pass_frames(Run& run)
{
    if (run.range.first == 0)
        return;
    if (run.options.job < 0)
        say("going through the " + std::to_string(run.range.first) + " frames before " +
            seconds_text(run.options.from) + " s");
    draw_small(true, 0, 0);
    for (int64_t k = 0; k < run.range.first && !stop_signal; ++k) {
        Render(set_clock(run, k));
        readback_queue_unread(run.readback);
    }
    draw_small(false, run.options.width, run.options.height);
}

// Where the reading thread hands the frames: to the encoder, which writes
// each into the pipe from its own thread once the frame before is in; or
// into PNG files.
FrameSink frame_sink(Run& run)
{
    if (run.options.frames.empty())
        return [&run](int64_t, const unsigned char* pixels) {
            if (run.kept > 0 && !encoder_wait(run.encoder))
                return false;
            encoder_post(run.encoder, pixels);
            ++run.kept;
            return true;
        };
    return [&run](int64_t k, const unsigned char* pixels) {
        const Options& o = run.options;
        if (std::string e = write_png_frame(o.frames, k, pixels, o.width, o.height); !e.empty()) {
            say(e);
            return false;
        }
        ++run.kept;
        return true;
    };
}

// Frame k is drawn while the reading thread reads the one before. Returns
// false when the output failed.
bool render_frames(Run& run, double& seconds)
{
    Readback& r = run.readback;
    if (std::string e = readback_start(r, frame_sink(run)); !e.empty()) {
        say(e);
        return false;
    }
    pass_frames(run);
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds(RUSAGE_SELF);
    const bool video = run.options.frames.empty();
    Progress progress = progress_start(run.range.end - run.range.first);
    // Of the jobs, only the first shows its progress, and only when no run's process does.
    const bool shows_progress = run.options.job < 0 || (run.options.job == 0 && !video);
    bool ok = true;
    for (int64_t k = run.range.first; k < run.range.end && !stop_signal; ++k) {
        const auto t0 = Clock::now();
        if (!readback_draw_into(r)) {
            ok = false;
            break;
        }
        if (run.options.job >= 0 && (k - run.range.first) % run.options.jobs != run.options.job) {
            draw_small(true, 0, 0); // another job's frame
            Render(set_clock(run, k));
            readback_queue_unread(r);
            draw_small(false, run.options.width, run.options.height);
            continue;
        }
        const float show_time = set_clock(run, k);
        const auto t1 = Clock::now();
        Render(show_time);
        readback_queue(r, k);
        run.timing.calls += seconds_since(t1);
        run.timing.render += seconds_since(t0);
        if (shows_progress)
            progress_show(progress, k + 1 - run.range.first);
    }
    ok = readback_finish(r, stop_signal != 0) && ok;
    if (video && run.kept > 0)
        ok = encoder_wait(run.encoder) && ok;
    if (!r.error.empty())
        say(r.error);
    if (shows_progress)
        progress_end(progress);
    seconds = seconds_since(start);
    run.timing.cpu = cpu_seconds(RUSAGE_SELF) - cpu_start;
    run.timing.readback = r.read_seconds;
    run.timing.output = r.sink_seconds;
    return ok;
}

// With jobs: the frames come from them in turn and go to the encoder; the
// time a frame waits for its job counts as its rendering.
bool relay_frames(Run& run, Jobs& jobs, double& seconds)
{
    auto start = Clock::now();
    const size_t bytes = i420_bytes(run.options.width, run.options.height);
    std::vector<unsigned char> frames[2] = {std::vector<unsigned char>(bytes), std::vector<unsigned char>(bytes)};
    const int64_t total = run.range.end - run.range.first;
    Progress progress = progress_start(total);
    bool ok = true;
    for (int64_t i = 0; i < total && !stop_signal && ok; ++i) {
        auto t0 = Clock::now();
        auto& frame = frames[i % 2];
        ok = jobs_read(jobs, i, frame.data(), bytes);
        run.timing.render += seconds_since(t0);
        if (i == 0) { // the jobs' start and their way through the frames before: as a single process, not timed
            start = Clock::now();
            run.timing.render = 0;
            for (const pid_t pid : jobs.pids)
                run.timing.jobs_before += running_cpu_seconds(pid);
        }
        t0 = Clock::now();
        ok = (i == 0 || encoder_wait(run.encoder)) && ok;
        run.timing.output += seconds_since(t0);
        if (ok) {
            encoder_post(run.encoder, frame.data());
            ++run.kept;
        }
        progress_show(progress, i + 1);
    }
    if (total > 0)
        ok = encoder_wait(run.encoder) && ok;
    progress_end(progress);
    seconds = seconds_since(start);
    return ok;
}

void report_speed(const Run& run, double seconds)
{
    if (run.kept == 0)
        return;
    const double n = double(run.kept);
    char line[320];
    snprintf(line, sizeof line,
        "%lld frames in %.1f s, %.1f fps; a frame: render %.1f ms (the calls %.1f ms), read-back %.1f ms, "
        "%s %.1f ms%s",
        static_cast<long long>(run.kept), seconds, n / seconds, 1e3 * run.timing.render / n, 1e3 * run.timing.calls / n,
        1e3 * run.timing.readback / n, run.options.frames.empty() ? "to the encoder" : "PNG",
        1e3 * run.timing.output / n, "");
    std::string text = line;
    if (run.options.frames.empty()) {
        snprintf(line, sizeof line, "; the encoder's CPU time %.1f ms", 1e3 * run.encoder.cpu_seconds / n);
        text += line;
    }
    // With jobs, theirs: all the children's but the encoder's, from the first frame.
    const double cpu = run.options.jobs > 1
        ? cpu_seconds(RUSAGE_CHILDREN) - run.encoder.cpu_seconds - run.timing.jobs_before
        : run.timing.cpu;
    snprintf(line, sizeof line, "; the renderers' CPU time %.1f ms", 1e3 * cpu / n);
    say(text + line);
}

// The section's sound, decoded from the music as the encoder takes it.
SoundSource section_sound(const Run& run)
{
    const auto pairs = run.music.pcm_bytes / pcm::pair_bytes;
    const int64_t first = std::min(sample_at_frame(run.range.first, run.options.fps), pairs) * pcm::pair_bytes;
    const int64_t end = std::min(sample_at_frame(run.range.end, run.options.fps), pairs) * pcm::pair_bytes;
    return [path = run.music.path, first, end](const SoundTaker& take) { write_music(path, first, end, take); };
}

void plan(Run& run)
{
    const Options& o = run.options;
    const double length = double(run.music.pcm_bytes) / pcm::bytes_per_second;
    if (o.from >= length)
        fail(usage_status,
            "--from " + seconds_text(o.from) + " is past the end of the music (" + seconds_text(length) + " s)");
    run.clock = show_clock(o.fps, o.lead >= 0 ? o.lead : pcm::lead_bytes, run.music.frame_ends);
    run.range = frame_range(run.music.pcm_bytes, o.fps, o.from, o.to);
    if (run.range.first >= run.range.end)
        fail(usage_status,
            "no frame from " + seconds_text(o.from) + " s to " +
                seconds_text(o.to >= 0 ? std::min(o.to, length) : length) + " s at " + std::to_string(o.fps) + " fps");
}

void say_plan(const Run& run)
{
    const Options& o = run.options;
    say(std::to_string(o.width) + "x" + std::to_string(o.height) + " at " + std::to_string(o.fps) + " fps, " +
        seconds_text(double(run.range.first) / o.fps) + " to " + seconds_text(double(run.range.end) / o.fps) +
        " s of music: " + std::to_string(run.range.end - run.range.first) + " frames to " +
        (o.frames.empty() ? o.output : o.frames + "/") + "; rendering with " +
        reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
}

void make_frames_folder(const std::string& dir)
{
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        fail(failure_status, "cannot make the folder " + dir + ": " + strerror(errno));
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        fail(failure_status, dir + " is not a folder");
}

int finish(Run& run, bool output_ok, double seconds)
{
    const bool video = run.options.frames.empty();
    if (run.options.job >= 0) { // a job: the run's process speaks
        if (stop_signal)
            encoder_abort(run.encoder);
        else if (video && !encoder_finish(run.encoder, output_ok).empty())
            return failure_status;
        return stop_signal ? 128 + stop_signal : output_ok ? 0 : failure_status;
    }
    const auto interrupted = [&] {
        say(std::string("interrupted by ") + signal_name(stop_signal) + ": " +
            (video ? "ffmpeg stopped, nothing written to " + run.options.output
                   : std::to_string(run.kept) + " frames written to " + run.options.frames + "/"));
        return 128 + stop_signal;
    };
    if (stop_signal) {
        if (video)
            encoder_abort(run.encoder);
        return interrupted();
    }
    if (video) {
        // When ffmpeg stopped taking frames, its own last word says why. An
        // interrupt while it ends the file stops it; one after the rename
        // comes too late to undo the video.
        const std::string e = encoder_finish(run.encoder, output_ok, &stop_signal);
        temp_output.clear(); // renamed, or removed by the encoder
        if (!e.empty() && stop_signal)
            return interrupted();
        if (!e.empty())
            fail(failure_status, e);
    } else if (!output_ok) {
        return failure_status;
    }
    report_speed(run, seconds);
    say("wrote " + (video ? run.options.output : run.options.frames + "/"));
    return 0;
}

// The run's process with jobs: they render, it feeds the encoder (or only
// waits, when they write PNG files).
int run_jobs(Run& run, const std::string& ffmpeg)
{
    const Options& o = run.options;
    say(std::to_string(o.width) + "x" + std::to_string(o.height) + " at " + std::to_string(o.fps) + " fps: " +
        std::to_string(run.range.end - run.range.first) + " frames, rendered by " + std::to_string(o.jobs) + " jobs");
    const bool video = o.frames.empty();
    if (video) {
        EncoderSettings settings{ffmpeg, o.output, temp_output, o.width, o.height, o.fps};
        settings.relayed = true;
        if (std::string e = encoder_start(run.encoder, settings, section_sound(run)); !e.empty())
            fail(failure_status, e);
    }
    Jobs jobs;
    if (std::string e = jobs_start(jobs, o); !e.empty()) {
        if (video)
            encoder_abort(run.encoder);
        fail(failure_status, e);
    }
    double seconds = 0;
    bool ok = true;
    if (video)
        ok = relay_frames(run, jobs, seconds);
    if (stop_signal || !ok) {
        // A job that died stopped the frames: say so, not that ffmpeg stopped.
        if (std::string e = jobs_stop(jobs); !e.empty() && !stop_signal) {
            if (video)
                encoder_abort(run.encoder);
            fail(failure_status, e);
        }
    } else if (std::string e = jobs_finish(jobs); !e.empty()) {
        if (video)
            encoder_abort(run.encoder);
        fail(failure_status, e);
    }
    if (!video && !stop_signal)
        run.kept = run.range.end - run.range.first;
    return finish(run, ok, seconds);
}

} // namespace

int main(int argc, char** argv)
{
    Run run;
    if (std::string e = parse_options(argc, argv, run.options); !e.empty())
        fail(usage_status, e + " (see --help)");
    if (run.options.help) {
        fputs(usage_text(), stdout);
        return 0;
    }
    const Options& o = run.options;
    std::string ffmpeg;
    if (o.frames.empty() && (ffmpeg = find_program("ffmpeg")).empty())
        fail(failure_status, "the ffmpeg program is not installed (Debian package ffmpeg); --frames DIR needs none");
    catch_stop_signals();
    const std::vector<std::string> inputs = show_inputs();
    send_trace_to(o.trace, inputs);
    if (std::string e = scan_music(show_setup::music_name, run.music, stop_signal); !e.empty())
        fail(failure_status, e);
    stop_if_asked("nothing written");
    mount_data();
    plan(run);
    if (!o.frames.empty())
        make_frames_folder(o.frames);
    else if (o.job < 0) {
        if (std::string e = check_video_output(o.output, inputs); !e.empty())
            fail(failure_status, e);
        else if (e = make_temp_beside(o.output, temp_output); !e.empty())
            fail(failure_status, e);
    }
    if (o.jobs == 0)
        run.options.jobs = jobs_for_cores();
    if (o.jobs > 1 && o.job < 0)
        return run_jobs(run, ffmpeg);

    if (std::string e = egl_open(); !e.empty())
        fail(failure_status, e);
    show_setup::set_gl_state();
    if (std::string e = readback_open(run.readback, o.width, o.height); !e.empty())
        fail(failure_status, e);
    if (o.job < 0)
        say_plan(run);
    LoadJPG_on_damage(jpeg_damaged);
    Init();
    if (o.job >= 0 && o.frames.empty()) {
        encoder_start_raw(run.encoder, job_frames_fd, o.width, o.height);
    } else if (o.frames.empty()) {
        EncoderSettings settings{ffmpeg, o.output, temp_output, o.width, o.height, o.fps};
        if (std::string e = encoder_start(run.encoder, settings, section_sound(run)); !e.empty())
            fail(failure_status, e);
    }
    double seconds = 0;
    const bool ok = render_frames(run, seconds);
    const int status = finish(run, ok, seconds);
    fflush(stdout);
    readback_close(run.readback);
    egl_close();
    return status;
}
