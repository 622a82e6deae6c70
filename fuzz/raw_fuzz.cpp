// Fuzz target: the RAW image loader on arbitrary file contents, handed over
// as the in-memory file the mounts would give it.
#include "afs/afs.h"
#include "loadmap/load_map.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // One progress line per input would drown the fuzzer's own output.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 24)
        return 0;
    // A buffer of exactly the file's size, so that any read past it is caught.
    auto* bytes = static_cast<char*>(std::malloc(size ? size : 1));
    if (size)
        std::memcpy(bytes, data, size);
    afs_FILE file{bytes, static_cast<int>(size), 0};
    map_st map{};
    if (LoadRAW(&file, &map)) {
        // Touch every pixel's colour the way the compositor samples it.
        const std::size_t pixels = static_cast<std::size_t>(map.xsize) * map.ysize;
        unsigned sum = 0;
        for (std::size_t i = 0; i < pixels; ++i)
            sum += map.colors ? map.pal[3 * map.map[i]] : map.map[3 * i];
        volatile unsigned sink = sum;
        (void)sink;
        FreeMAP(&map);
    }
    std::free(bytes);
    return 0;
}
