// The conversion of GL's pictures into the encoder's planes: BT.709 values
// in video range, rows turned top down, chroma the mean of 2x2 pixels.
#include "capture/yuv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using capture::i420_bytes;
using capture::rgba_to_i420;

// Channels are held as int, so the tables and sums below need no casts; a value has to be in 0 to
// 255 to survive the narrowing to a byte in Picture::set.
struct Rgb {
    int r, g, b;
};

// GL's picture: RGBA, rows bottom up, pixel(x, y) with y counted from the top.
struct Picture {
    int width, height;
    std::vector<uint8_t> rgba;
    Picture(int w, int h, Rgb fill = {0, 0, 0}) : width(w), height(h), rgba(size_t(w) * size_t(h) * 4)
    {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                set(x, y, fill);
    }
    void set(int x, int y, Rgb c, int alpha = 255)
    {
        // The row is flipped here, so tests can count y from the top: in a 4x4 picture set(2, 2)
        // lands in stored row 4 - 1 - 2 = 1, at byte (1 * 4 + 2) * 4 = 24.
        uint8_t* p = &rgba[(size_t(height - 1 - y) * size_t(width) + size_t(x)) * 4];
        p[0] = uint8_t(c.r), p[1] = uint8_t(c.g), p[2] = uint8_t(c.b), p[3] = uint8_t(alpha);
    }
};

// Three planes end to end: width * height luma bytes, then Cb and Cr at half the width and height
// each. In a 4x4 frame cb(1, 1) is byte 16 + 2 + 1 = 19 and cr(1, 1) is byte 16 + 4 + 3 = 23. The
// offsets hold for even sizes only.
struct Planes {
    int width, height;
    std::vector<uint8_t> bytes;
    int y(int x, int row) const { return bytes[size_t(row) * size_t(width) + size_t(x)]; }
    int cb(int x, int row) const { return bytes[size_t(width * height + row * (width / 2) + x)]; }
    int cr(int x, int row) const
    {
        return bytes[size_t(width * height + (width / 2) * (height / 2) + row * (width / 2) + x)];
    }
};

Planes convert(const Picture& p)
{
    // Sixteen guard bytes follow the frame, so a store that runs past its end changes a marker
    // instead of memory outside the vector.
    Planes out{p.width, p.height, std::vector<uint8_t>(i420_bytes(p.width, p.height) + 16, 0xEE)};
    rgba_to_i420(p.rgba.data(), p.width, p.height, out.bytes.data());
    for (size_t i = i420_bytes(p.width, p.height); i < out.bytes.size(); ++i)
        EXPECT_EQ(out.bytes[i], 0xEE) << "written past the frame at " << i;
    return out;
}

// BT.709 in video range, worked out in double: the values a colour should get.
double luma_of(Rgb c)
{
    return 16 + 219.0 / 255 * (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b);
}
double cb_of(double r, double g, double b)
{
    // The divisor scales blue minus luma to half the channel range either way, so pure blue gives
    // 128 + 224 / 2 = 240. The arguments are doubles because a mean of four pixels need not be
    // whole.
    return 128 + 224.0 / 255 * (-0.2126 * r - 0.7152 * g + (1 - 0.0722) * b) / (2 * (1 - 0.0722));
}
double cr_of(double r, double g, double b)
{
    return 128 + 224.0 / 255 * ((1 - 0.2126) * r - 0.7152 * g - 0.0722 * b) / (2 * (1 - 0.2126));
}

TEST(CaptureYuv, PlainColoursGetTheirBt709VideoRangeValues)
{
    struct Case {
        Rgb colour;
        int y, cb, cr;
    };
    // Rounded to nearest: red's luma is 16 + 219 * 0.2126 = 62.56, so 63, and its Cb is 128 - 224
    // * 0.2126 / 1.8556 = 102.34, so 102.
    const Case cases[] = {
        {{0, 0, 0}, 16, 128, 128},
        {{255, 255, 255}, 235, 128, 128},
        {{128, 128, 128}, 126, 128, 128},
        {{1, 1, 1}, 17, 128, 128},
        {{255, 0, 0}, 63, 102, 240},
        {{0, 255, 0}, 173, 42, 26},
        {{0, 0, 255}, 32, 240, 118},
        {{255, 255, 0}, 219, 16, 138},
    };
    for (const Case& c : cases) {
        const Planes out = convert(Picture(4, 2, c.colour));
        for (int x = 0; x < 4; ++x)
            for (int row = 0; row < 2; ++row)
                EXPECT_EQ(out.y(x, row), c.y) << c.colour.r << "," << c.colour.g << "," << c.colour.b;
        // A 4x2 picture has two chroma samples in a single row, hence row 0 alone.
        for (int x = 0; x < 2; ++x) {
            EXPECT_EQ(out.cb(x, 0), c.cb) << c.colour.r << "," << c.colour.g << "," << c.colour.b;
            EXPECT_EQ(out.cr(x, 0), c.cr) << c.colour.r << "," << c.colour.g << "," << c.colour.b;
        }
    }
}

TEST(CaptureYuv, EveryGreyHasNeutralChromaAndLumaRisesWithIt)
{
    int previous = 0;
    for (int v = 0; v < 256; ++v) {
        const Planes out = convert(Picture(2, 2, {v, v, v}));
        EXPECT_EQ(out.cb(0, 0), 128) << v;
        EXPECT_EQ(out.cr(0, 0), 128) << v;
        // Not strictly greater: 256 greys share the 220 levels from 16 to 235, so some neighbours
        // must come out equal.
        EXPECT_GE(out.y(0, 0), previous) << v;
        EXPECT_NEAR(out.y(0, 0), luma_of({v, v, v}), 0.5 + 1e-9) << v;
        previous = out.y(0, 0);
    }
}

TEST(CaptureYuv, RowsComeOutTopDownAndChromaIsTheMeanOfItsFourPixels)
{
    // 4x4: the top row white, a red and a blue pixel in the bottom-right
    // chroma block, alpha that must not count.
    Picture p(4, 4);
    for (int x = 0; x < 4; ++x)
        p.set(x, 0, {255, 255, 255}, 0);
    // This pixel and the blue one share chroma block (1, 1), while their luma stays separate.
    p.set(2, 2, {255, 0, 0}, 17);
    p.set(3, 3, {0, 0, 255}, 200);
    const Planes out = convert(p);
    for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(out.y(x, 0), 235) << x;
        EXPECT_EQ(out.y(x, 1), 16) << x;
    }
    EXPECT_EQ(out.y(2, 2), 63);
    EXPECT_EQ(out.y(3, 3), 32);
    // Top blocks: two white pixels over two black ones, grey: chroma neutral.
    EXPECT_EQ(out.cb(0, 0), 128);
    EXPECT_EQ(out.cr(1, 0), 128);
    // The bottom-left block is all black, so colour leaking in from the block beside it would show
    // here.
    EXPECT_EQ(out.cb(0, 1), 128);
    // Bottom right: (red + blue + 2 black) / 4.
    EXPECT_EQ(out.cb(1, 1), std::lround(cb_of(255 / 4.0, 0, 255 / 4.0)));
    // Red and blue average 63.75 each, which gives a Cr of 153.43, so 153.
    EXPECT_EQ(out.cr(1, 1), std::lround(cr_of(255 / 4.0, 0, 255 / 4.0)));
}

TEST(CaptureYuv, AnyPictureIsWithinRoundingOfTheExactValues)
{
    // Odd sizes of blocks and widths not a multiple of a vector's length.
    std::mt19937 random(7);
    for (const auto& [w, h] : {std::pair{2, 2}, {6, 4}, {34, 6}, {320, 180}}) {
        Picture p(w, h);
        // Alpha is random too, and the fixed seed repeats the same pictures on every run.
        for (auto& byte : p.rgba)
            byte = uint8_t(random());
        const Planes out = convert(p);
        const auto at = [&](int x, int y) {
            const uint8_t* q = &p.rgba[(size_t(h - 1 - y) * size_t(w) + size_t(x)) * 4];
            return Rgb{q[0], q[1], q[2]};
        };
        // The extra 1e-3 lets a value whose exact result lies almost midway between two integers
        // round to either one.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_LE(std::abs(out.y(x, y) - luma_of(at(x, y))), 0.5 + 1e-3)
                    << w << "x" << h << " " << x << "," << y;
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x) {
                // The mean stays unrounded until the comparison; rounding it per channel first
                // would shift the expected chroma and use up the tolerance.
                double r = 0, g = 0, b = 0;
                for (const auto& [dx, dy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
                    const Rgb c = at(2 * x + dx, 2 * y + dy);
                    r += c.r / 4.0, g += c.g / 4.0, b += c.b / 4.0;
                }
                ASSERT_LE(std::abs(out.cb(x, y) - cb_of(r, g, b)), 0.5 + 1e-3) << w << "x" << h << " " << x << "," << y;
                ASSERT_LE(std::abs(out.cr(x, y) - cr_of(r, g, b)), 0.5 + 1e-3) << w << "x" << h << " " << x << "," << y;
            }
    }
}

} // namespace
