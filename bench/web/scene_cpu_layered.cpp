// The scene's CPU time per frame as the browser runs it: Render with the
// browser's GL layer under it (display lists replayed, quads split) over a GL
// that does nothing, at the four moments of the scene's benchmarks. Built
// natively and as WebAssembly (run by node) from this one source, so that
// bench/web_bench.sh sets the same code side by side. Prints one line per
// moment: "NAME: MICROSECONDS us/frame".
#include "bench/scene_moments.h"
#include "zelvar.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

volatile sig_atomic_t MP3_frames = 0;

// No textures: the texture cache still sees every bind.
int LoadSimpleMap(const char*)
{
    static int next = 1;
    return next++;
}

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    if (frames <= 0) {
        std::fprintf(stderr, "usage: scene_cpu_layered [FRAMES]\n");
        return 2;
    }
    // The trace lines go nowhere, fully buffered as into a file.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    Init();
    for (const Moment& m : moments) {
        reach(m);
        for (int i = 0; i < frames / 10; ++i)
            Render(m.t);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i)
            Render(m.t);
        const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - t0;
        std::fprintf(stderr, "%s: %.1f us/frame\n", m.name, spent.count() / frames);
    }
    return 0;
}
