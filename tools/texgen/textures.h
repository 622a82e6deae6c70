// Procedural textures of the show: bark, fine bark, ground, foliage glow and
// lens flare, made from a seed alone so that every build makes the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace texgen {

// An image of 8-bit red, green, blue pixels, rows from the top; or, when
// `palette` is not empty, 1-byte indices into that palette (3 bytes an entry).
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> palette;

    bool paletted() const { return !palette.empty(); }
};

Image make_trunk(int size, std::uint32_t seed); // coarse dark bark
Image make_zu2(int size, std::uint32_t seed);   // finer, lighter bark
Image make_talaj(int size, std::uint32_t seed); // grass and soil, tiles seamlessly
Image make_lomb(int size, std::uint32_t seed);  // glowing foliage on black
Image make_lens(int size, std::uint32_t seed);  // lens flare on black, paletted

// The RAW image file: a 32-byte header ("mhwanh", big-endian width, height and
// palette count), the palette, then the pixels.
std::vector<std::uint8_t> encode_raw(const Image& image);

// Writes an RGB image as a baseline JPEG; returns false (and says why in
// `error`) when the file cannot be written.
bool write_jpeg(const Image& image, const std::string& path, int quality, std::string& error);

} // namespace texgen
