// Image files made on the spot for tests and benchmarks: JPEGs through
// libjpeg's own encoder and RAW files byte by byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testimg {

using Bytes = std::vector<unsigned char>;

// A JPEG of w x h pixels with 1 (grey), 3 (RGB), 4 (CMYK) or another count
// of components per pixel.
Bytes jpeg(int w, int h, int components, const Bytes& pixels, int quality = 95);

// A RAW file: the 32-byte header with the given width, height and palette
// count field, then the palette bytes and the pixel bytes exactly as given
// (so that tests can make files that disagree with their header).
Bytes raw(int w, int h, int count, const Bytes& palette, const Bytes& pixels);

// w x h RGB pixels whose colour changes smoothly with a little texture,
// like a photograph; the same seed gives the same picture.
Bytes photo_rgb(int w, int h, unsigned seed);

// One entry of a PAK archive: its stored bytes (packed or plain) and the
// size of the file they stand for.
struct PakEntry {
    std::string name;
    Bytes stored;
    int size;
};

// A PAK archive: the entries' stored bytes one after the other, then the
// 80-byte directory entries (name, offset, size), then their count.
Bytes pak(const std::vector<PakEntry>& entries);

void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);

} // namespace testimg
