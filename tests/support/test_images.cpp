/*
 * Builds JPEG, RAW and PAK files in memory and moves byte vectors to and from disk. photo_rgb()
 * gives pixels in the layout jpeg() takes for 3 components, while raw() and pak() lay out the
 * given bytes without comparing them with the stated sizes. The builders share no state.
 */
#include "tests/support/test_images.h"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testimg {

Bytes jpeg(int w, int h, int components, const Bytes& pixels, int quality)
{
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // The library allocates this buffer and replaces it as the data grows; out and size are final
    // only after jpeg_finish_compress. Destroying cinfo does not free it, hence the free below.
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(w);
    cinfo.image_height = static_cast<JDIMENSION>(h);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE
        : components == 3                  ? JCS_RGB
        : components == 4                  ? JCS_CMYK
                                           : JCS_UNKNOWN;
    // The defaults depend on in_color_space, so that is set first; the quality follows because the
    // defaults would overwrite it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t row = static_cast<std::size_t>(w) * components;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW line = const_cast<unsigned char*>(pixels.data()) + row * cinfo.next_scanline;
        jpeg_write_scanlines(&cinfo, &line, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes result(out, out + size);
    std::free(out);
    return result;
}

Bytes raw(int w, int h, int count, const Bytes& palette, const Bytes& pixels)
{
    Bytes file(32, 0);
    const char magic[] = "mhwanh";
    std::copy(magic, magic + 6, file.begin());
    const int fields[] = {w, h, count};
    // Each field takes two bytes, high byte first, from offset 8: a width of 300 becomes 1, 44.
    // Only the low 16 bits are kept.
    for (int i = 0; i < 3; ++i) {
        file[8 + 2 * i] = static_cast<unsigned char>(fields[i] >> 8);
        file[9 + 2 * i] = static_cast<unsigned char>(fields[i]);
    }
    file.insert(file.end(), palette.begin(), palette.end());
    file.insert(file.end(), pixels.begin(), pixels.end());
    return file;
}

Bytes photo_rgb(int w, int h, unsigned seed)
{
    Bytes px(static_cast<std::size_t>(w) * h * 3);
    unsigned state = seed * 2654435761u + 1;
    const double phase = seed * 0.7;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            state = state * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, so the noise is -8 to 7, shared by the three
            // channels.
            const int noise = static_cast<int>(state >> 28) - 8;
            const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
            const double base[3] = {128 + 90 * std::sin(6 * u + phase), 128 + 80 * std::cos(5 * v - phase),
                128 + 70 * std::sin(4 * (u + v) + 2 * phase)};
            for (int c = 0; c < 3; ++c) {
                // The widest channel spans 38 to 218 before noise, so values stay within 30 to
                // 225; larger amplitudes would need the clamp.
                const int value = static_cast<int>(base[c]) + noise;
                px[(static_cast<std::size_t>(y) * w + x) * 3 + c] = static_cast<unsigned char>(value < 0 ? 0
                        : value > 255                                                                    ? 255
                                                                                                         : value);
            }
        }
    }
    return px;
}

namespace {

// Appends v low byte first: 300 becomes 44, 1, 0, 0.
void put32(Bytes& b, int v)
{
    for (int k = 0; k < 4; ++k)
        b.push_back(static_cast<unsigned char>(static_cast<unsigned>(v) >> (8 * k)));
}

} // namespace

Bytes pak(const std::vector<PakEntry>& entries)
{
    constexpr std::size_t name_size = 72;
    Bytes out, dir;
    for (const PakEntry& e : entries) {
        Bytes name(name_size, 0);
        // Names must fit in 72 bytes; shorter ones end in zeros.
        std::copy(e.name.begin(), e.name.end(), name.begin());
        dir.insert(dir.end(), name.begin(), name.end());
        // The offset is taken before the entry's own bytes go in: after a first entry of 10 stored
        // bytes, the second gets 10.
        put32(dir, static_cast<int>(out.size()));
        put32(dir, e.size);
        out.insert(out.end(), e.stored.begin(), e.stored.end());
    }
    out.insert(out.end(), dir.begin(), dir.end());
    put32(out, static_cast<int>(entries.size()));
    return out;
}

void write_file(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in error, so this check catches it too.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace testimg
