// Fuzz target: the MPEG audio frame reader's search for the first frame and
// its confirmation by the header after it, over up to 70000 bytes (past the
// 65536 bytes searched). When the last byte is odd, two silent frames follow
// the input, so that confirmed and unconfirmed candidates meet real frames.
// One frame is read, validated but not decoded. The bytes are a file in
// memory (memfd), read through a stream as the player reads the music, so
// that the search reads ahead as it does there.
#include "mp3lib/mp3.h"
#include "mp3lib/pcm.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
int file_fd = -1;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    file_fd = memfd_create("mp3_first_frame_fuzz", MFD_CLOEXEC);
    if (file_fd < 0)
        std::abort();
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
    if (ftruncate(file_fd, 0) != 0 || pwrite(file_fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()) ||
        lseek(file_fd, 0, SEEK_SET) != 0)
        std::abort();
    FILE* f = fdopen(dup(file_fd), "rb");
    if (!f)
        std::abort();
    MP3_Init(f);
    unsigned char pcm[pcm::frame_bytes];
    const int n = MP3_DecodeFrame(pcm, -2);
    const long at = ftell(f);
    if (n < 0 || n > 1 || at < 0 || size_t(at) > bytes.size())
        std::abort();
    std::fclose(f);
    return 0;
}
