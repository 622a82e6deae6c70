// The jobs are this program again, started with --job I/N; each dies with
// the run's process (PR_SET_PDEATHSIG). llvmpipe's threads are shared out
// among them unless LP_NUM_THREADS says otherwise.
#include "capture/jobs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace capture {

namespace {

constexpr int frames_fd_in_job = 3;

std::string number(double v)
{
    char text[32];
    snprintf(text, sizeof text, "%.17g", v);
    return text;
}

std::vector<std::string> job_arguments(const Options& o, int i, const std::string& self)
{
    std::vector<std::string> a = {self, "--size", std::to_string(o.width) + "x" + std::to_string(o.height), "--fps",
        std::to_string(o.fps), "--from", number(o.from), "--job", std::to_string(i) + "/" + std::to_string(o.jobs)};
    if (o.to >= 0)
        a.insert(a.end(), {"--to", number(o.to)});
    if (o.lead >= 0)
        a.insert(a.end(), {"--lead", std::to_string(o.lead)});
    if (!o.frames.empty())
        a.insert(a.end(), {"--frames", o.frames});
    // Every job goes through every frame: one trace is the whole trace.
    if (i == 0 && !o.trace.empty())
        a.insert(a.end(), {"--trace", o.trace});
    return a;
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_job(char* const* argv, pid_t parent, int frames)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    if (frames >= 0)
        dup2(frames, frames_fd_in_job);
    execv(argv[0], argv);
    _exit(127);
}

std::string how_it_ended(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// "" for a job that ended well, else which it was and how it ended.
std::string job_failed(size_t i, int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    return "job " + std::to_string(i) + " failed (" + how_it_ended(status) + ")";
}

} // namespace

int usable_cores()
{
    // The cores this process may run on (taskset, a container's share), not
    // all the machine has.
    cpu_set_t usable;
    const int cores = sched_getaffinity(0, sizeof usable, &usable) == 0
        ? CPU_COUNT(&usable)
        : static_cast<int>(std::thread::hardware_concurrency());
    return std::max(1, cores);
}

int jobs_for_cores()
{
    return std::max(1, usable_cores() / 2);
}

int renderer_threads(int jobs)
{
    return std::max(1, usable_cores() / std::max(1, jobs));
}

std::string jobs_start(Jobs& j, const Options& o)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "cannot find this program to start its jobs: " + std::string(strerror(errno));
    self[n] = '\0';
    if (!getenv("LP_NUM_THREADS"))
        setenv("LP_NUM_THREADS", std::to_string(renderer_threads(o.jobs)).c_str(), 1);
    const bool video = o.frames.empty();
    for (int i = 0; i < o.jobs; ++i) {
        int pipe_ends[2] = {-1, -1};
        if (video && pipe2(pipe_ends, O_CLOEXEC) != 0) {
            jobs_stop(j);
            return "cannot make a job's pipe: " + std::string(strerror(errno));
        }
        std::vector<std::string> args = job_arguments(o, i, self);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0)
            exec_job(argv.data(), parent, pipe_ends[1]);
        if (pipe_ends[1] >= 0)
            close(pipe_ends[1]);
        if (pid < 0) {
            if (pipe_ends[0] >= 0)
                close(pipe_ends[0]);
            jobs_stop(j);
            return "cannot start a job: " + std::string(strerror(errno));
        }
        j.pids.push_back(pid);
        j.frames.push_back(pipe_ends[0]);
    }
    return "";
}

bool jobs_read(Jobs& j, int64_t index, unsigned char* frame, size_t bytes)
{
    const int fd = j.frames[size_t(index % int64_t(j.frames.size()))];
    while (bytes > 0) {
        const ssize_t r = read(fd, frame, bytes);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            j.ended = int(index % int64_t(j.frames.size()));
            return false;
        }
        frame += r;
        bytes -= size_t(r);
    }
    return true;
}

std::string jobs_finish(Jobs& j)
{
    std::string error;
    for (size_t i = 0; i < j.pids.size(); ++i) {
        int status = 0;
        while (waitpid(j.pids[i], &status, 0) < 0 && errno == EINTR) {}
        if (error.empty())
            error = job_failed(i, status);
    }
    for (const int fd : j.frames)
        if (fd >= 0)
            close(fd);
    j = Jobs{};
    return error;
}

std::string jobs_stop(Jobs& j)
{
    // A job whose pipe closed is ending on its own: its end is the news, seen
    // before the others are told to stop.
    std::string error;
    if (j.ended >= 0) {
        const pid_t pid = j.pids[size_t(j.ended)];
        int status = 0;
        pid_t got;
        while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
        if (got == pid) {
            error = job_failed(size_t(j.ended), status);
            j.pids.erase(j.pids.begin() + j.ended);
        }
    }
    for (const pid_t pid : j.pids)
        kill(pid, SIGTERM);
    // A job blocked on its full pipe sees it broken.
    for (int& fd : j.frames)
        if (fd >= 0)
            close(fd), fd = -1;
    jobs_finish(j);
    return error;
}

} // namespace capture
