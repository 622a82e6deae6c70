// Fuzz target: the MPEG audio frame reader's search for the first frame and
// its confirmation by the header after it, over up to 70000 bytes (past the
// 65536 bytes searched). When the last byte is odd, two silent frames follow
// the input, so that confirmed and unconfirmed candidates meet real frames.
// One frame is read, validated but not decoded. The bytes are a file in
// memory (memfd), read through a stream as the player reads the music (with
// its 16 KiB buffer), so that the search reads ahead as it does there.
//
// Each input's own cost is kept to the reader's: the bytes go into a static
// buffer and over the memfd's pages in place (no allocation, no page freed
// and faulted in again), and the stream's buffer is static, as the
// player's is.
#include "mp3lib/mp3.h"
#include "mp3lib/pcm.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// 128 kbit/s MPEG-1 layer III at 44100 Hz: 417 bytes a frame.
constexpr uint8_t silent_head[4] = {0xFF, 0xFB, 0x90, 0x00};
constexpr size_t silent_frame = 417;
constexpr size_t max_input = 70000;

int file_fd = -1;
uint8_t bytes[max_input + 2 * silent_frame];
char stream_buffer[16384];

} // namespace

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
    if (size > max_input)
        return 0;
    if (size)
        std::memcpy(bytes, data, size);
    size_t length = size;
    if (size > 0 && (data[size - 1] & 1)) {
        for (int k = 0; k < 2; ++k) {
            std::memcpy(bytes + length, silent_head, 4);
            std::memset(bytes + length + 4, 0, silent_frame - 4);
            length += silent_frame;
        }
    }
    if ((length && pwrite(file_fd, bytes, length, 0) != ssize_t(length)) || ftruncate(file_fd, off_t(length)) != 0 ||
        lseek(file_fd, 0, SEEK_SET) != 0)
        std::abort();
    FILE* f = fdopen(dup(file_fd), "rb");
    if (!f || setvbuf(f, stream_buffer, _IOFBF, sizeof stream_buffer) != 0)
        std::abort();
    MP3_Init(f);
    unsigned char pcm[pcm::frame_bytes];
    const int n = MP3_DecodeFrame(pcm, -2);
    const long at = ftell(f);
    if (n < 0 || n > 1 || at < 0 || size_t(at) > length)
        std::abort();
    std::fclose(f);
    return 0;
}
