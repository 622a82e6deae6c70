// Fuzz target: the decompressor on arbitrary streams, in direct mode with a
// buffer of exactly its capacity and in window mode with a callback that
// takes odd amounts; and the packer's streams of the same bytes unpacked back.
#include "afs/afs.h"
#include "tools/pak/zoppack.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

unsigned take_step;
size_t taken;

int take(unsigned char* data, int count)
{
    if (taken > (size_t(1) << 18))
        return 0; // enough: a stream of zeros would go on for ever
    volatile unsigned char sink = 0;
    for (int k = 0; k < count; k++)
        sink = sink ^ data[k]; // every byte offered must be readable
    const int n = count < int(take_step) ? count : int(take_step);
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
    // Header: capacity (2 bytes), chunk size and callback step (1 byte).
    const int capacity = data[0] | data[1] << 8;
    const size_t chunk = 1 + (data[2] & 31) * 97;
    take_step = 1 + (data[2] >> 5) * 1000u;
    data += 3;
    size -= 3;

    // A buffer of exactly the capacity, so that any write past it is caught.
    auto* buf = static_cast<unsigned char*>(std::malloc(size_t(capacity) + 1));
    start(data, size, chunk);
    const int n = unzop(buf, capacity, feed, nullptr);
    if (n > capacity || n < -2)
        std::abort();

    const int window = 32768 + 268 + capacity;
    auto* wbuf = static_cast<unsigned char*>(std::malloc(size_t(window)));
    start(data, size, chunk);
    taken = 0;
    const int w = unzop(wbuf, window, feed, take);
    if (w >= 0 && size_t(w) != taken)
        std::abort();

    // Whatever the bytes are, the packer's stream of them unpacks to them.
    if (size > 4096) {
        std::free(wbuf);
        std::free(buf);
        return 0;
    }
    const std::vector<unsigned char> plain(data, data + size);
    const std::vector<unsigned char> packed = zop_pack(plain, {.iterations = 2, .search_depth = 16});
    auto* out = static_cast<unsigned char*>(std::malloc(size + 1));
    start(packed.data(), packed.size(), 8192);
    if (unzop(out, int(size) + 1, feed, nullptr) != int(size) || std::memcmp(out, data, size) != 0)
        std::abort();
    std::free(out);
    std::free(wbuf);
    std::free(buf);
    return 0;
}
