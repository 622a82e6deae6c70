// The show's procedural textures: reproducible, seamless where the ground
// repeats, black at the edges of the additive sprites, and RAW files laid out
// as the loader reads them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "tools/texgen/textures.h"

namespace {

using texgen::Image;
using Maker = Image (*)(int, std::uint32_t);

struct Case {
    const char* name;
    Maker make;
    int size;
};

const Case show_textures[] = {
    {"trunk", texgen::make_trunk, 512},
    {"zu2", texgen::make_zu2, 256},
    {"talaj", texgen::make_talaj, 512},
    {"lomb", texgen::make_lomb, 256},
    {"lens", texgen::make_lens, 256},
};

TEST(Texgen, SameSeedSameBytesOtherSeedOtherBytes)
{
    for (const Case& c : show_textures) {
        SCOPED_TRACE(c.name);
        Image a = c.make(c.size, 1), b = c.make(c.size, 1), other = c.make(c.size, 2);
        EXPECT_EQ(a.width, c.size);
        EXPECT_EQ(a.height, c.size);
        ASSERT_EQ(a.pixels.size(), static_cast<std::size_t>(c.size * c.size) * (a.paletted() ? 1 : 3));
        EXPECT_EQ(a.pixels, b.pixels);
        EXPECT_EQ(a.palette, b.palette);
        EXPECT_NE(a.pixels, other.pixels);
    }
}

// Mean channel difference between pixel (x0, y0) and (x1, y1) over a line.
double line_difference(const Image& img, bool columns, int a, int b)
{
    double sum = 0;
    for (int i = 0; i < img.width; ++i) {
        int p = columns ? (i * img.width + a) : (a * img.width + i);
        int q = columns ? (i * img.width + b) : (b * img.width + i);
        for (int ch = 0; ch < 3; ++ch)
            sum += std::abs(img.pixels[p * 3 + ch] - img.pixels[q * 3 + ch]);
    }
    return sum / (img.width * 3);
}

TEST(Texgen, GroundAndBarkTileWithoutASeam)
{
    // The ground repeats six times across each quad and the bark wraps around
    // the branches: the step across the wrap must look like any other step.
    for (const Case& c : {show_textures[0], show_textures[1], show_textures[2]}) {
        SCOPED_TRACE(c.name);
        Image img = c.make(c.size, 7);
        int n = img.width;
        for (bool columns : {true, false}) {
            double interior = 0;
            for (int k = 1; k < n; k += 17)
                interior += line_difference(img, columns, k - 1, k);
            interior /= static_cast<double>((n - 2) / 17 + 1);
            EXPECT_LT(line_difference(img, columns, n - 1, 0), 1.5 * interior + 2)
                << (columns ? "left/right" : "top/bottom");
        }
    }
}

TEST(Texgen, AdditiveSpritesAreBlackAtTheEdgeAndBrightInside)
{
    for (const Case& c : {show_textures[3], show_textures[4]}) {
        SCOPED_TRACE(c.name);
        Image img = c.make(c.size, 3);
        auto rgb = [&](int x, int y, int ch) {
            int i = y * img.width + x;
            return img.paletted() ? img.palette[img.pixels[i] * 3 + ch] : img.pixels[i * 3 + ch];
        };
        int edge_max = 0;
        for (int i = 0; i < img.width; ++i)
            for (int ch = 0; ch < 3; ++ch)
                edge_max = std::max({edge_max, +rgb(i, 0, ch), +rgb(i, img.height - 1, ch), +rgb(0, i, ch),
                    +rgb(img.width - 1, i, ch)});
        EXPECT_EQ(edge_max, 0);
        // The middle quarter glows: its mean over the three channels.
        long sum = 0;
        int q = img.width / 4;
        for (int y = q + q / 2; y < 3 * q - q / 2; ++y)
            for (int x = q + q / 2; x < 3 * q - q / 2; ++x)
                sum += rgb(x, y, 0) + rgb(x, y, 1) + rgb(x, y, 2);
        EXPECT_GT(sum / (q * q), 100);
    }
}

TEST(Texgen, RawFileLayout)
{
    Image img;
    img.width = 258;
    img.height = 1;
    img.palette.assign(256 * 3, 9);
    img.pixels.assign(258, 5);
    std::vector<std::uint8_t> raw = texgen::encode_raw(img);
    ASSERT_EQ(raw.size(), 32u + 768 + 258);
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 6), "mhwanh");
    EXPECT_EQ(raw[8], 1); // width 258, big-endian
    EXPECT_EQ(raw[9], 2);
    EXPECT_EQ(raw[10], 0);
    EXPECT_EQ(raw[11], 1);
    EXPECT_EQ(raw[12], 1); // 256 palette entries
    EXPECT_EQ(raw[13], 0);
    EXPECT_EQ(raw[32], 9);
    EXPECT_EQ(raw[32 + 768], 5);

    Image rgb = texgen::make_lomb(256, 1);
    std::vector<std::uint8_t> plain = texgen::encode_raw(rgb);
    EXPECT_EQ(plain[12], 0);
    EXPECT_EQ(plain[13], 0);
    EXPECT_EQ(plain.size(), 32u + 256 * 256 * 3);
}

} // namespace
