// Fuzz target: the MPEG audio frame reader's search for the first frame and
// its confirmation by the header after it, over up to 70000 bytes (past the
// 65536 bytes searched). When the last byte is odd, two silent frames follow
// the input, so that confirmed and unconfirmed candidates meet real frames.
// One frame is read, validated but not decoded.
#include "mp3lib/mp3.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The reader's "Illegal framesize" line goes to standard output.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 70000)
        return 0;
    std::vector<uint8_t> bytes(data, data + size);
    if (size > 0 && (data[size - 1] & 1)) {
        // 128 kbit/s MPEG-1 layer III at 44100 Hz: 417 bytes a frame.
        const uint8_t head[4] = {0xFF, 0xFB, 0x90, 0x00};
        for (int k = 0; k < 2; ++k) {
            bytes.insert(bytes.end(), head, head + 4);
            bytes.insert(bytes.end(), 413, 0);
        }
    }
    FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
    if (!f)
        return 0;
    MP3_Init(f);
    unsigned char pcm[4608];
    const int n = MP3_DecodeFrame(pcm, -2);
    const long at = ftell(f);
    if (n < 0 || n > 1 || at < 0 || size_t(at) > bytes.size())
        std::abort();
    std::fclose(f);
    return 0;
}
