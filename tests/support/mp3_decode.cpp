// The desktop's decode of a music file, for tests outside C++ (the browser's
// sound test): the whole file through the show's frame reader, written as
// 16-bit stereo PCM. With --decoder, libmpg123's synthesis is the one named
// (as `mpg123_decoders()` lists them) in place of the one it picks for this
// CPU: the browser's build has only the portable "generic" one.
//   mp3_decode [--decoder NAME] MUSIC.mp3 OUT.pcm
#include "tests/support/files.h"
#include "tests/support/mp3_files.h"

#include <mpg123.h>

#include <cstdio>
#include <cstring>
#include <exception>

namespace {
const char* forced_decoder = nullptr;
}

// The frame reader's own mpg123_new, reached through the linker's --wrap
// (this program's link only): the reader is left as the show runs it.
extern "C" mpg123_handle* __real_mpg123_new(const char* decoder, int* error);
extern "C" mpg123_handle* __wrap_mpg123_new(const char* decoder, int* error)
{
    mpg123_handle* mh = __real_mpg123_new(forced_decoder ? forced_decoder : decoder, error);
    if (mh && forced_decoder && std::strcmp(mpg123_current_decoder(mh), forced_decoder) != 0) {
        mpg123_delete(mh);
        return nullptr;
    }
    return mh;
}

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--decoder") == 0) {
        forced_decoder = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: mp3_decode [--decoder NAME] MUSIC.mp3 OUT.pcm\n");
        return 2;
    }
    try {
        const std::string pcm = mp3files::decode_all(argv[1]);
        if (pcm.empty()) {
            if (forced_decoder)
                std::fprintf(stderr, "mp3_decode: no music in %s, or no decoder %s\n", argv[1], forced_decoder);
            else
                std::fprintf(stderr, "mp3_decode: no music in %s\n", argv[1]);
            return 1;
        }
        testfiles::spill(argv[2], pcm);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mp3_decode: %s\n", e.what());
        return 1;
    }
    return 0;
}
