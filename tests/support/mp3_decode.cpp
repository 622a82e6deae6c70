// The desktop's decode of a music file, for tests outside C++ (the browser's
// sound test): the whole file through the show's frame reader, written as
// 16-bit stereo PCM.
//   mp3_decode MUSIC.mp3 OUT.pcm
#include "tests/support/files.h"
#include "tests/support/mp3_files.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: mp3_decode MUSIC.mp3 OUT.pcm\n");
        return 2;
    }
    try {
        const std::string pcm = mp3files::decode_all(argv[1]);
        if (pcm.empty()) {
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
