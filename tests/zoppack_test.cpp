// Round trips of the packer through the decompressor on varied data.
#include "afs/afs.h"
#include "tools/pak/zoppack.h"
#include "tools/texgen/textures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> input;
size_t input_pos;
size_t chunk_size = 8192;

int feed(unsigned char** chunk)
{
    const size_t n = std::min(chunk_size, input.size() - input_pos);
    *chunk = input.data() + input_pos;
    input_pos += n;
    return int(n);
}

// Unpacks as the archive does: capacity one more than the size.
std::vector<unsigned char> unpack(const std::vector<unsigned char>& packed, size_t size, int& result)
{
    input = packed;
    input_pos = 0;
    std::vector<unsigned char> out(size + 1);
    testing::internal::CaptureStdout();
    result = unzop(out.data(), int(size + 1), feed, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    out.resize(size);
    return out;
}

std::vector<unsigned char> random_bytes(size_t n, unsigned seed, int range = 256)
{
    std::mt19937 rng(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v)
        b = static_cast<unsigned char>(rng() % unsigned(range));
    return v;
}

std::vector<unsigned char> text(size_t n)
{
    const char* words[] = {"tree ", "forks ", "in ", "two ", "at ", "every ", "level, ", "the ", "camera ", "orbits\n"};
    std::mt19937 rng(3);
    std::string s;
    while (s.size() < n)
        s += words[rng() % 10];
    s.resize(n);
    return {s.begin(), s.end()};
}

// RGB texels of smooth waves with a little noise.
std::vector<unsigned char> image(int w, int h)
{
    std::mt19937 rng(4);
    std::vector<unsigned char> v;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++)
                v.push_back(
                    static_cast<unsigned char>(128 + 100 * std::sin(x / (9.0 + c) + y / 13.0) + int(rng() % 5)));
    return v;
}

// A block of random bytes repeated exactly 32767 bytes later.
std::vector<unsigned char> far_repeat()
{
    auto v = random_bytes(32767, 6);
    const auto head = std::vector<unsigned char>(v.begin(), v.begin() + 3000);
    v.insert(v.end(), head.begin(), head.end());
    return v;
}

// Text, then noise, then text again: different statistics call for blocks.
std::vector<unsigned char> mixed()
{
    auto v = text(30000);
    const auto noise = random_bytes(30000, 7, 16);
    v.insert(v.end(), noise.begin(), noise.end());
    const auto more = image(100, 100);
    v.insert(v.end(), more.begin(), more.end());
    return v;
}

// A random block, then `count` copies of its first `len` bytes repeated at
// distance `dist`: the packer's only good choice is that distance.
std::vector<unsigned char> repeats(int dist, int len, int count, unsigned seed)
{
    auto v = random_bytes(size_t(dist), seed);
    for (int c = 0; c < count; c++) {
        const size_t from = v.size() - size_t(dist);
        for (int k = 0; k < len; k++)
            v.push_back(v[from + size_t(k)]);
        const auto noise = random_bytes(size_t(dist - len), seed + unsigned(c) + 1);
        v.insert(v.end(), noise.begin(), noise.end());
    }
    return v;
}

TEST(Zoppack, RoundTrips)
{
    struct Case {
        const char* what;
        std::vector<unsigned char> data;
        double max_ratio; // packed size over input size, where a bound is plain
    };
    const Case cases[] = {
        {"empty", {}, 0},
        {"one byte", {42}, 0},
        {"two bytes", {1, 2}, 0},
        {"random", random_bytes(30000, 1), 1.01},
        {"text", text(60000), 0.5},
        {"image", image(128, 96), 0.95},
        {"long run of one byte", std::vector<unsigned char>(100000, 'a'), 0.01},
        {"runs and silence",
            [] {
                std::vector<unsigned char> v(50000, 0);
                for (size_t k = 0; k < v.size(); k += 997)
                    v[k] = static_cast<unsigned char>(k);
                return v;
            }(),
            0.1},
        {"match exactly 32767 back", far_repeat(), 1.0},
        {"distance 2", repeats(2, 2, 5000, 8), 0.05},
        {"distance 3", repeats(3, 3, 5000, 9), 0.05},
        {"matches of 3 bytes", repeats(40, 3, 500, 10), 0},
        {"matches of 256 bytes", repeats(300, 256, 100, 11), 0.3},
        {"ends on a word boundary", text(4096), 0.6},
        {"ends one byte past a word", text(4097), 0.6},
        {"the ground texture", texgen::make_talaj(128, 1).pixels, 0.9},
        {"several blocks", mixed(), 0.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto packed = zop_pack(c.data);
        int result = 0;
        const auto out = unpack(packed, c.data.size(), result);
        EXPECT_EQ(result, int(c.data.size()));
        EXPECT_TRUE(out == c.data) << "unpacked bytes differ";
        if (c.max_ratio > 0) {
            EXPECT_LE(double(packed.size()), c.max_ratio * double(c.data.size()));
        }
        // The later stages keep only what makes the stream smaller (shown
        // with less effort, to keep the test quick).
        EXPECT_LE(
            zop_pack(c.data, {.iterations = 2}).size(), zop_pack(c.data, {.iterations = 2, .polish = false}).size());
    }
}

// Text, noise and image data call for tables of their own; the stream that
// carries them in several blocks unpacks whole.
TEST(Zoppack, SeveralBlocks)
{
    const auto data = mixed();
    size_t blocks = 0;
    const auto packed = zop_pack(data, {.blocks = &blocks});
    EXPECT_GE(blocks, 3u);
    int result = 0;
    EXPECT_TRUE(unpack(packed, data.size(), result) == data);
    EXPECT_EQ(result, int(data.size()));
}

// The decoder's fast path stops short of every chunk's end and of the
// buffer's; whatever the chunks, and with the buffer just large enough, the
// output is the same.
TEST(Zoppack, AnyChunksAndTheTightestBuffer)
{
    const auto data = mixed();
    const auto packed = zop_pack(data, {.iterations = 2});
    for (size_t chunk : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(4093), size_t(1) << 20}) {
        SCOPED_TRACE(testing::Message() << "chunks of " << chunk);
        chunk_size = chunk;
        int result = 0;
        EXPECT_TRUE(unpack(packed, data.size(), result) == data);
        EXPECT_EQ(result, int(data.size()));
    }
    chunk_size = 8192;
}

// The far repeat must come out as a match: the packed size shows it.
TEST(Zoppack, FindsTheFarthestMatch)
{
    const auto v = far_repeat();
    const auto packed = zop_pack(v);
    EXPECT_LT(packed.size(), 32767u + 500u);
}

// Less effort still gives a stream the decompressor reads.
TEST(Zoppack, Options)
{
    const auto data = mixed();
    for (const zop_options& o : {zop_options{.iterations = 0, .search_depth = 1}, zop_options{.iterations = 2}}) {
        int result = 0;
        EXPECT_TRUE(unpack(zop_pack(data, o), data.size(), result) == data);
        EXPECT_EQ(result, int(data.size()));
    }
}

} // namespace
