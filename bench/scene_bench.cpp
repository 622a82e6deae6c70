// Frame rate of the scene under the real GL on the X display: Render, then
// glFinish and the swap, as the frame loop does, at four moments of the show,
// each beside the empty frame (clear, finish, swap) in the same window and
// the same run; at 640x480 and at 1920x1080 (the screen must be that big).
// Run through bench/scene_frame_rate.sh, which provides a private Xvfb.
// With ZELVAR_MAPS naming a folder that holds maps/, the scene is textured.
// The scene's trace lines go to /dev/null; the results go to stderr.
#include "setup/show_setup.h"
#include "afs/afs.h"
#include "bench/scene_moments.h"
#include "zelvar.h"

#include <GL/freeglut.h>
#include <GL/gl.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <iostream>
#include <string>

volatile sig_atomic_t MP3_frames = 0;

namespace {

int window_w = 0, window_h = 0;

void reshape(int w, int h)
{
    window_w = w;
    window_h = h;
    glViewport(0, 0, w, h);
}

// Resizes the window and waits until X has done it.
bool resize(int w, int h)
{
    glutReshapeWindow(w, h);
    for (int i = 0; i < 200 && (window_w != w || window_h != h); ++i) {
        glutMainLoopEvent();
        usleep(5000);
    }
    return window_w == w && window_h == h;
}

double process_cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Frames per second, and the CPU time of all the process's threads per frame
// (llvmpipe rasterises on its own threads): the work a frame takes, which a
// machine busy with other things does not change the way it changes the rate.
void report(benchmark::State& state, double cpu_start)
{
    const double frames = double(state.iterations());
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["work_ms"] = (process_cpu_seconds() - cpu_start) * 1000 / frames;
}

void frame_end()
{
    glFinish();
    glutSwapBuffers();
}

void BM_EmptyFrame(benchmark::State& state)
{
    if (!resize(int(state.range(0)), int(state.range(1)))) {
        state.SkipWithError("window cannot take this size: is the screen big enough?");
        return;
    }
    glClearColor(0, 0, 0, 0);
    const double cpu_start = process_cpu_seconds();
    for (auto _ : state) {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        frame_end();
    }
    report(state, cpu_start);
}

void BM_Frame(benchmark::State& state)
{
    if (!resize(int(state.range(0)), int(state.range(1)))) {
        state.SkipWithError("window cannot take this size: is the screen big enough?");
        return;
    }
    const Moment& m = moments[size_t(state.range(2))];
    state.SetLabel(m.name);
    reach(m);
    const double cpu_start = process_cpu_seconds();
    for (auto _ : state) {
        Render(m.t);
        frame_end();
    }
    report(state, cpu_start);
}

void sizes_and_moments(benchmark::internal::Benchmark* b)
{
    for (auto [w, h] : {std::pair{640, 480}, std::pair{1920, 1080}}) {
        b->Args({w, h, -1});
        for (int i = 0; i < int(std::size(moments)); ++i)
            b->Args({w, h, i});
    }
}

void BM_FrameOrEmpty(benchmark::State& state)
{
    if (state.range(2) < 0)
        BM_EmptyFrame(state);
    else
        BM_Frame(state);
}

BENCHMARK(BM_FrameOrEmpty)
    ->ArgNames({"w", "h", "moment"})
    ->Apply(sizes_and_moments)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (!getenv("DISPLAY")) {
        fprintf(stderr, "no X display: run bench/scene_frame_rate.sh\n");
        return 77;
    }
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    if (const char* maps = getenv("ZELVAR_MAPS")) {
        if (chdir(maps) != 0) {
            perror(maps);
            return 1;
        }
        afs_init("", AFS_DIR);
    }
    glutInit(&argc, argv);
    benchmark::Initialize(&argc, argv);
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
    glutInitWindowSize(640, 480);
    glutInitWindowPosition(0, 0);
    glutCreateWindow("zelvar scene bench");
    glutDisplayFunc([] {});
    glutReshapeFunc(reshape);
    // The program's start-up state, then the scene's.
    show_setup::set_gl_state();
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    Init();
    fprintf(stderr, "renderer: %s\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
