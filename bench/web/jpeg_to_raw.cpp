// The show's JPEG loader on one file, the decoded pixels written raw to
// OUT: built natively and as WebAssembly for node by
// bench/web/toolchain_facts.sh, to set the two libjpeg builds side by side.
//   jpeg_to_raw IMAGE.jpg OUT
#include "loadmap/load_map.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: jpeg_to_raw IMAGE.jpg OUT\n");
        return 2;
    }
    FILE* in = std::fopen(argv[1], "rb");
    if (!in) {
        std::fprintf(stderr, "jpeg_to_raw: cannot open %s\n", argv[1]);
        return 1;
    }
    map_st image{};
    const int loaded = LoadJPG(in, &image);
    std::fclose(in);
    if (!loaded) {
        std::fprintf(stderr, "jpeg_to_raw: %s cannot be decoded\n", argv[1]);
        return 1;
    }
    const size_t bytes = size_t(image.xsize) * size_t(image.ysize) * (image.colors ? 1 : 3);
    FILE* out = std::fopen(argv[2], "wb");
    const bool written = out && std::fwrite(image.map, 1, bytes, out) == bytes && std::fclose(out) == 0;
    FreeMAP(&image);
    if (!written) {
        std::fprintf(stderr, "jpeg_to_raw: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
