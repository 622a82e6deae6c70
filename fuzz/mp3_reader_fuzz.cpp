// Fuzz target: the MPEG audio frame reader on arbitrary file contents, read
// as the music stream it would be given, decoding (or, when the last byte is
// odd, skipping every third frame) until it yields nothing. The stream is
// read from memory (fmemopen), with no file to read ahead in: the first
// frame's look-ahead is mp3_first_frame_fuzz's.
#include "mp3lib/mp3.h"
#include "mp3lib/pcm.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The reader's "Illegal framesize" line goes to standard output.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!f)
        return 0;
    MP3_Init(f);
    const bool skips = size > 0 && (data[size - 1] & 1);
    unsigned char pcm[pcm::frame_bytes];
    for (int i = 0; i < 256; ++i)
        if (MP3_DecodeFrame(pcm, skips && i % 3 == 1 ? -2 : -1) == 0)
            break;
    std::fclose(f);
    return 0;
}
