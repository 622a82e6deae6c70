// The scene's own CPU time per frame, outside any GL driver: Render over a
// GL that does nothing, at the four moments, beside the per-frame trace line
// alone. Trace lines go to /dev/null, fully buffered as into a file.
#include "setup/show_setup.h"
#include "bench/scene_moments.h"
#include "zelvar.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>

volatile sig_atomic_t MP3_frames = 0;

// No textures: the texture cache still sees every bind.
int LoadSimpleMap(const char*)
{
    static int next = 1;
    return next++;
}

namespace {

void BM_TraceLineAlone(benchmark::State& state)
{
    float t = 100;
    for (auto _ : state) {
        printf(show_setup::trace_format, 24804608, double(t));
        t += 0.001f;
    }
}
BENCHMARK(BM_TraceLineAlone)->Unit(benchmark::kMicrosecond);

void BM_SceneCpu(benchmark::State& state)
{
    const Moment& m = moments[size_t(state.range(0))];
    state.SetLabel(m.name);
    reach(m);
    for (auto _ : state)
        Render(m.t);
}
BENCHMARK(BM_SceneCpu)->ArgName("moment")->DenseRange(0, int(moments.size()) - 1)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    Init();
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
