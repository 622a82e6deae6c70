// Fuzz target: the decompressor on arbitrary streams, in direct mode with a
// buffer of exactly its capacity and in window mode with a callback that
// takes varied amounts, from single bytes to everything offered; and the
// packer's streams of the same bytes unpacked back.
#include "afs/afs.h"
#include "tools/pak/zoppack.h"

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Defined by the replay driver only.
extern "C" __attribute__((weak)) const int zelvar_fuzz_replay;

namespace {

const uint8_t* in_data;
size_t in_size, in_pos, in_chunk;

int feed(unsigned char** chunk)
{
    const size_t n = in_size - in_pos < in_chunk ? in_size - in_pos : in_chunk;
    *chunk = const_cast<uint8_t*>(in_data) + in_pos;
    in_pos += n;
    return int(n);
}

void start(const uint8_t* data, size_t size, size_t chunk)
{
    in_data = data;
    in_size = size;
    in_pos = 0;
    in_chunk = chunk;
}

// Amounts the window-mode callback takes, cycled from a start the input
// picks: partial takes of every scale, and everything offered. Output is
// cut off a little past one window (the window's moves are exercised, and
// a stream that repeats for ever costs little), and so are the calls: a
// partial take can move the whole window.
constexpr int take_sizes[8] = {1, 3, 61, 1000, 4093, 32768, 1 << 30, 7};
unsigned take_at;
size_t taken, take_calls;

// Matches reach 32768 bytes back and are at most 258 long: output past one
// window and a longest match reaches every distance and every move of the
// window, and more only repeats them. Each input's work stays at that.
constexpr int window_bytes = 32768;
constexpr int most_output = window_bytes + 4096;

int take(unsigned char* data, int count)
{
    if (taken > size_t(most_output) || ++take_calls > 64)
        return 0; // enough: a stream of zeros would go on for ever
    // Every byte offered must be readable: one copy, checked as a range.
    static unsigned char sink[1 << 17];
    std::memcpy(sink, data, size_t(count) < sizeof sink ? size_t(count) : sizeof sink);
    const int want = take_sizes[take_at++ % 8];
    const int n = count < want ? count : want;
    taken += size_t(n);
    return n > 0 ? n : 1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The decompressor's lines would drown the fuzzer's output.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size > (1 << 16))
        return 0;
    // Header: capacity (2 bytes), chunk size and the callback's first take (1 byte).
    const int capacity = (data[0] | data[1] << 8) % (most_output + 1);
    const size_t chunk = 1 + (data[2] & 31) * 97;
    take_at = data[2] >> 5;
    data += 3;
    size -= 3;

    // Buffers of exactly the sizes given, the rest poisoned, so that any
    // access past them is caught; kept from input to input (fresh ones cost
    // more in page faults than the decoding).
    static unsigned char buf[most_output + 1];
    ASAN_UNPOISON_MEMORY_REGION(buf, sizeof buf);
    ASAN_POISON_MEMORY_REGION(buf + capacity, sizeof buf - size_t(capacity));
    start(data, size, chunk);
    const int n = unzop(buf, capacity, feed, nullptr);
    if (n > capacity || n < -2)
        std::abort();

    const int window = window_bytes + 268 + capacity;
    static unsigned char wbuf[window_bytes + 268 + most_output];
    ASAN_UNPOISON_MEMORY_REGION(wbuf, sizeof wbuf);
    ASAN_POISON_MEMORY_REGION(wbuf + window, sizeof wbuf - size_t(window));
    start(data, size, chunk);
    taken = 0;
    take_calls = 0;
    const int w = unzop(wbuf, window, feed, take);
    if (w >= 0 && size_t(w) != taken)
        std::abort();

    // Whatever the bytes are, the packer's stream of them unpacks to them.
    // The packer clears 512 KiB of tables per call and its streams decode
    // long, many times the cost of the rest: while fuzzing, every 16th input
    // (any rule on the bytes would be bred for), its later stages in every
    // 8th of those, which cost as much again; replayed, every input whole.
    static unsigned long inputs = 0;
    const unsigned long input = inputs++;
    const bool replay = &zelvar_fuzz_replay;
    if (size > 4096 || !(replay || input % 16 == 0))
        return 0;
    const std::vector<unsigned char> plain(data, data + size);
    const std::vector<unsigned char> packed =
        zop_pack(plain, {.iterations = 2, .search_depth = 16, .polish = replay || input % 128 == 0});
    auto* out = static_cast<unsigned char*>(std::malloc(size + 1));
    start(packed.data(), packed.size(), 8192);
    if (unzop(out, int(size) + 1, feed, nullptr) != int(size) || std::memcmp(out, data, size) != 0)
        std::abort();
    std::free(out);
    return 0;
}
