// The texel arithmetic and the sampling of the texture compositor, on image
// records made in memory.
#include "loadmap/loadtxtr.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Rgb = std::array<int, 3>;

// An image record over vectors the test owns.
struct Image {
    int w = 1, h = 1;
    std::vector<unsigned char> px, pal;
    // The record borrows the vectors' memory and owns nothing, so the Image must outlive it and
    // its vectors must not grow afterwards. The palette count is derived from the bytes, three to
    // an entry: 9 bytes give 3. Without a palette the pointer is null and px holds RGB triples
    // instead of indices.
    map_st rec() { return {w, h, static_cast<int>(pal.size() / 3), pal.empty() ? nullptr : pal.data(), px.data()}; }
};

// Each channel must lie in 0 to 255, since the casts would wrap a larger value without a word.
Image solid(Rgb c)
{
    return {1, 1,
        {static_cast<unsigned char>(c[0]), static_cast<unsigned char>(c[1]), static_cast<unsigned char>(c[2])}, {}};
}

struct Sources {
    // An empty optional means the image is not loaded at all, which is different from a black one:
    // black still sets its bit in loaded and takes part in the arithmetic.
    std::optional<Rgb> base{}, basemod{}, mix{}, mixmask{}, alpha{}, alphamod{};
};

// One row of inputs and the bytes it must give. Example: with baseweight 2 the bytes 1, 127 and
// 128 become 2 - 1 = 1, 254 - 1 = 253 and 256 - 1 = 255, the last just reaching the top of the
// range. A blend factor of 64 between 255 and 0 leaves 191, stored as 190.
struct ArithCase {
    const char* name;
    Sources src;
    int neg;
    float baseweight, mixweight, alphaweight;
    std::vector<int> texel; // 3 bytes, or 4 when there is an alpha image
};

// Each source is one pixel, so every texel of the 32 x 32 grid must come out the same.
const ArithCase arith_cases[] = {
    {"plain stores v-1, 0 for 0", {.base = Rgb{0, 128, 255}}, 0, 1, 0, 0, {0, 127, 254}},
    {"plain low values", {.base = Rgb{1, 2, 200}}, 0, 1, 0, 0, {0, 1, 199}},
    {"inverted base stores 255-v", {.base = Rgb{0, 128, 255}}, MAP_BASE, 1, 0, 0, {255, 127, 0}},
    {"baseweight 2 doubles and clamps", {.base = Rgb{1, 127, 128}}, 0, 2, 0, 0, {1, 253, 255}},
    {"baseweight 2 keeps 0 and saturates 255", {.base = Rgb{0, 64, 255}}, 0, 2, 0, 0, {0, 127, 255}},
    {"modulation multiplies per channel", {.base = Rgb{128, 255, 128}, .basemod = Rgb{128, 128, 0}}, 0, 1, 0, 0,
        {63, 127, 0}},
    {"inverted modulation", {.base = Rgb{128, 128, 128}, .basemod = Rgb{128, 0, 255}}, MAP_BASEMOD, 1, 0, 0,
        {63, 127, 0}},
    {"mixweight 1 without blend factor replaces the base", {.base = Rgb{10, 20, 30}, .mix = Rgb{200, 100, 0}}, 0, 1, 1,
        0, {199, 99, 0}},
    {"mixweight 0 leaves the base", {.base = Rgb{10, 20, 30}, .mix = Rgb{200, 100, 0}}, 0, 1, 0, 0, {9, 19, 29}},
    {"blend factor per channel", {.base = Rgb{0, 0, 255}, .mix = Rgb{255, 255, 0}, .mixmask = Rgb{128, 0, 64}}, 0, 1, 1,
        0, {127, 0, 190}},
    {"inverted second image and blend factor",
        {.base = Rgb{0, 0, 0}, .mix = Rgb{255, 0, 128}, .mixmask = Rgb{255, 128, 0}}, MAP_MIX | MAP_MIXMASK, 1, 1, 0,
        {0, 127, 127}},
    {"second image over a missing base", {.mix = Rgb{200, 100, 0}}, 0, 1, 0.5f, 0, {99, 49, 0}},
    {"negative result clamps to 0", {.base = Rgb{255, 255, 255}, .mix = Rgb{0, 0, 0}}, 0, 1, 2, 0, {0, 0, 0}},
    {"grey alpha stores v-1", {.base = Rgb{10, 20, 30}, .alpha = Rgb{128, 128, 128}}, 0, 1, 0, 1, {9, 19, 29, 127}},
    {"alpha 0 and 255", {.base = Rgb{0, 0, 0}, .alpha = Rgb{255, 255, 255}}, 0, 1, 0, 1, {0, 0, 0, 254}},
    {"alpha red weight 0.3", {.base = Rgb{0, 0, 0}, .alpha = Rgb{255, 0, 0}}, 0, 1, 0, 1, {0, 0, 0, 76}},
    {"alpha green weight 0.59", {.base = Rgb{0, 0, 0}, .alpha = Rgb{0, 255, 0}}, 0, 1, 0, 1, {0, 0, 0, 149}},
    {"alpha blue weight 0.11", {.base = Rgb{0, 0, 0}, .alpha = Rgb{0, 0, 255}}, 0, 1, 0, 1, {0, 0, 0, 27}},
    {"alpha without a colour image", {.alpha = Rgb{128, 128, 128}}, 0, 1, 0, 1, {0, 0, 0, 127}},
    {"alpha modulation", {.base = Rgb{0, 0, 0}, .alpha = Rgb{255, 255, 255}, .alphamod = Rgb{128, 128, 128}}, 0, 1, 0,
        1, {0, 0, 0, 127}},
    {"inverted black alpha is full", {.base = Rgb{0, 0, 0}, .alpha = Rgb{0, 0, 0}}, MAP_ALPHA, 1, 0, 1, {0, 0, 0, 255}},
    {"alphaweight 0.5", {.base = Rgb{0, 0, 0}, .alpha = Rgb{128, 128, 128}}, 0, 1, 0, 0.5f, {0, 0, 0, 63}},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages instead of a dump of its bytes.
void PrintTo(const ArithCase& c, std::ostream* os)
{
    *os << c.name;
}

class Arithmetic : public testing::TestWithParam<ArithCase> {};

TEST_P(Arithmetic, EveryTexelHasTheExpectedBytes)
{
    const ArithCase& tc = GetParam();
    // The order must follow the SRC_ indices, because the same s also indexes recs and source_bit.
    // A swapped pair would feed one source's pixel in under another's bit.
    const std::optional<Rgb>* slots[SRC_COUNT] = {
        &tc.src.base, &tc.src.basemod, &tc.src.mix, &tc.src.mixmask, &tc.src.alpha, &tc.src.alphamod};
    // Declared outside the loop because recs keeps pointers into these vectors until
    // compose_texels has run.
    Image images[SRC_COUNT];
    map_st recs[SRC_COUNT] = {};
    texture_st tex{};
    for (int s = 0; s < SRC_COUNT; ++s) {
        if (!*slots[s])
            continue;
        // The image is stored in its final place first and the record taken from there. A record
        // of the temporary would point at freed memory.
        images[s] = solid(**slots[s]);
        recs[s] = images[s].rec();
        tex.loaded |= source_bit[s];
    }
    tex.baseweight = tc.baseweight;
    tex.mixweight = tc.mixweight;
    tex.alphaweight = tc.alphaweight;
    tex.neg = tc.neg;
    // Only an alpha image adds the fourth byte. The assertion below holds the table to this, since
    // the length of a row's texel list is also the stride of the final comparison.
    tex.components = (tex.loaded & MAP_ALPHA) ? 4 : 3;
    ASSERT_EQ(tex.components, static_cast<int>(tc.texel.size()));
    tex.width = tex.height = 32;

    // The fill is 170, a byte no row expects, so a texel that was never written fails the
    // comparison.
    std::vector<unsigned char> texels(32 * 32 * tex.components, 0xAA);
    compose_texels(texels.data(), tex, recs);
    // The remainder picks the channel: byte 5 is blue in a three-byte texel and green in a
    // four-byte one.
    for (std::size_t i = 0; i < texels.size(); ++i)
        ASSERT_EQ(texels[i], tc.texel[i % tc.texel.size()]) << "byte " << i;
}

// GoogleTest accepts only letters, digits and underscores in a parameter name and refuses
// duplicates, so two case names must still differ once their other characters have become
// underscores.
INSTANTIATE_TEST_SUITE_P(Texels, Arithmetic, testing::ValuesIn(arith_cases), [](const auto& test) {
    std::string n;
    for (const char* p = test.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

// A request for a texture of the base image alone.
texture_st plain(int side, int neg = 0, float weight = 1)
{
    // Value initialisation leaves the mix and alpha weights at zero, so a caller that adds an
    // alpha image later gets no contribution from it unless it sets the weight.
    texture_st tex{};
    tex.loaded = MAP_BASE;
    tex.baseweight = weight;
    tex.neg = neg;
    tex.components = 3;
    tex.width = tex.height = side;
    return tex;
}

// The record array is taken by reference to its full length, so a shorter array does not compile.
std::vector<unsigned char> compose(const texture_st& tex, const map_st (&recs)[SRC_COUNT])
{
    std::vector<unsigned char> texels(static_cast<std::size_t>(tex.width) * tex.height * tex.components);
    compose_texels(texels.data(), tex, recs);
    return texels;
}

// A plain texture, all 256 byte values, one to one.
TEST(Compose, PlainTextureOverEveryByteValue)
{
    // The image has 3072 bytes, so each of the 256 values turns up twelve times, and at side 32 no
    // pixel is skipped or repeated.
    Image img{32, 32, std::vector<unsigned char>(32 * 32 * 3), {}};
    for (std::size_t i = 0; i < img.px.size(); ++i)
        img.px[i] = static_cast<unsigned char>(i % 256);
    map_st recs[SRC_COUNT] = {img.rec()};
    std::vector<unsigned char> texels = compose(plain(32), recs);
    for (std::size_t i = 0; i < texels.size(); ++i)
        ASSERT_EQ(texels[i], img.px[i] == 0 ? 0 : img.px[i] - 1) << "byte " << i;

    // Inversion stores 255 - v without the further step down, so 0 needs no special case here: 0
    // gives 255 and 255 gives 0.
    texels = compose(plain(32, MAP_BASE), recs);
    for (std::size_t i = 0; i < texels.size(); ++i)
        ASSERT_EQ(texels[i], 255 - img.px[i]) << "byte " << i;
}

// A texture of the base image alone is composed by table; adding an alpha
// image takes the per-texel path. Their colour bytes must agree.
TEST(Compose, BaseAloneMatchesTheGeneralPath)
{
    Image img{32, 32, std::vector<unsigned char>(32 * 32 * 3), {}};
    // The product wraps at 256. As 5 is odd, the bytes still run through all 256 values, but
    // neighbours lie far apart and a wrong pixel shows.
    for (std::size_t i = 0; i < img.px.size(); ++i)
        img.px[i] = static_cast<unsigned char>(i * 5);
    // One black pixel is enough, as the alpha image is here only to switch the path. Its own
    // output byte is not compared.
    Image grey{1, 1, {0, 0, 0}, {}};
    Image paletted{32, 32, std::vector<unsigned char>(32 * 32), {}};
    // The three channels follow different curves, so a swapped channel or a wrong palette index
    // changes the result.
    for (int i = 0; i < 256; ++i)
        paletted.pal.insert(paletted.pal.end(),
            {static_cast<unsigned char>(i), static_cast<unsigned char>(255 - i), static_cast<unsigned char>(i * 3)});
    for (std::size_t i = 0; i < paletted.px.size(); ++i)
        paletted.px[i] = static_cast<unsigned char>(i);
    for (Image* base : {&img, &paletted}) {
        // The weights cover the plain case, saturation at the top, fractions that need rounding,
        // and a negative weight that drives results below zero.
        for (float weight : {1.0f, 2.0f, 0.7f, 1.3f, -1.0f}) {
            for (int neg : {0, static_cast<int>(MAP_BASE)}) {
                texture_st tex = plain(64, neg, weight);
                map_st alone[SRC_COUNT] = {base->rec()};
                const std::vector<unsigned char> by_table = compose(tex, alone);
                // Weights, inversion and side stay as they were, so the path is the only
                // difference between the two results.
                tex.loaded = MAP_BASE | MAP_ALPHA;
                tex.components = 4;
                map_st with_alpha[SRC_COUNT] = {base->rec()};
                with_alpha[SRC_ALPHA] = grey.rec();
                const std::vector<unsigned char> general = compose(tex, with_alpha);
                for (std::size_t t = 0; t < 64 * 64; ++t)
                    for (int c = 0; c < 3; ++c)
                        ASSERT_EQ(by_table[3 * t + c], general[4 * t + c])
                            << "weight " << weight << " neg " << neg << " texel " << t << " channel " << c;
            }
        }
    }
}

// Pixel (x, y) of a w x h image whose red is x and green is y.
Image coordinates(int w, int h)
{
    // Coordinates are kept in bytes, so neither side may exceed 256. Blue stays 0 and is not
    // probed.
    Image img{w, h, std::vector<unsigned char>(static_cast<std::size_t>(w) * h * 3), {}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            img.px[(static_cast<std::size_t>(y) * w + x) * 3 + 0] = static_cast<unsigned char>(x);
            img.px[(static_cast<std::size_t>(y) * w + x) * 3 + 1] = static_cast<unsigned char>(y);
        }
    return img;
}

struct SampleCase {
    int w, h, side;
    std::vector<std::array<int, 4>> probes; // texel x, y -> pixel x, y
};

// The source pixel is texel * size / side, rounded down. For 20 pixels over 32 texels, texel 31
// gives 19.375 and so pixel 19. For 250 over 128, texel 127 gives 248.05 and so pixel 248. Width
// and height are scaled separately, which the 200 x 120 image shows.
TEST(Compose, NearestPixelSampling)
{
    const SampleCase cases[] = {
        {20, 20, 32, {{0, 0, 0, 0}, {1, 1, 0, 0}, {2, 2, 1, 1}, {31, 0, 19, 0}, {0, 31, 0, 19}, {16, 8, 10, 5}}},
        {64, 64, 64, {{0, 0, 0, 0}, {1, 2, 1, 2}, {63, 62, 63, 62}}},
        {200, 120, 256, {{255, 255, 199, 119}, {128, 128, 100, 60}, {1, 3, 0, 1}}},
        // a source wider than the texture is sampled down
        {250, 10, 128, {{127, 127, 248, 9}, {64, 64, 125, 5}}},
    };
    for (const SampleCase& c : cases) {
        Image img = coordinates(c.w, c.h);
        map_st recs[SRC_COUNT] = {img.rec()};
        // Inverted, 255 - v: every byte is read back exactly.
        const std::vector<unsigned char> texels = compose(plain(c.side, MAP_BASE), recs);
        for (const auto& [tx, ty, px, py] : c.probes) {
            const unsigned char* t = &texels[(static_cast<std::size_t>(ty) * c.side + tx) * 3];
            EXPECT_EQ(255 - t[0], px) << c.w << "x" << c.h << " texel " << tx << "," << ty;
            EXPECT_EQ(255 - t[1], py) << c.w << "x" << c.h << " texel " << tx << "," << ty;
        }
    }
}

TEST(Compose, PalettedSourceLooksUpItsPalette)
{
    // Two pixels with the indices 2 and 0, in reverse order of the palette, so a pixel position
    // mistaken for an index would give other colours.
    Image img{2, 1, {2, 0}, {10, 20, 30, 40, 50, 60, 70, 80, 90}};
    map_st recs[SRC_COUNT] = {img.rec()};
    const std::vector<unsigned char> texels = compose(plain(32), recs);
    const std::vector<unsigned char> left(texels.begin(), texels.begin() + 3);
    // The last texel of the first row: 31 * 2 / 32 rounds down to pixel 1, whose index 0 selects
    // 10, 20, 30, each stored less one.
    const std::vector<unsigned char> right(texels.begin() + 31 * 3, texels.begin() + 32 * 3);
    EXPECT_EQ(left, (std::vector<unsigned char>{69, 79, 89}));
    EXPECT_EQ(right, (std::vector<unsigned char>{9, 19, 29}));
}

// The side is the power of two that holds the largest dimension, from 32 up to 512. The GL maximum
// decides whether 512 may be used: 300 gives 512 with a maximum of 512 or more, but 256 with 511.
// It does not pull smaller sides down, as 128 with a maximum of 64 stays 128.
TEST(Compose, TextureSide)
{
    const struct {
        int largest, max_size, side;
    } cases[] = {
        {1, 1024, 32},
        {20, 1024, 32},
        {32, 1024, 32},
        {33, 1024, 64},
        {64, 1024, 64},
        {65, 1024, 128},
        {128, 64, 128},
        {129, 1024, 256},
        {256, 256, 256},
        {257, 512, 512},
        {300, 1024, 512},
        {300, 511, 256},
        {300, 256, 256},
        {65535, 16384, 512},
    };
    for (const auto& c : cases)
        EXPECT_EQ(texture_side(c.largest, c.max_size), c.side) << c.largest << " with GL maximum " << c.max_size;
}

} // namespace
