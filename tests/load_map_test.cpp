// The image loaders on real files made in the test: loose files under a
// mounted directory, and entries of a PAK archive.
#include "afs/afs.h"
#include "loadmap/load_map.h"
#include "tests/support/loose_maps.h"
#include "tests/support/test_images.h"
#include "tests/support/zop_stream.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using testimg::Bytes;

using loosemaps::captured;
using loosemaps::put;

struct Loaded {
    int result = -1;
    std::string out;
    map_st rec{-1, -1, -1, nullptr, nullptr};
    Bytes pixels, palette;
};

// LoadMAP, its line, and copies of what it filled; the record is released.
Loaded load(const char* name)
{
    loosemaps::dir();
    Loaded l;
    l.out = captured([&] { l.result = LoadMAP(name, &l.rec); });
    if (l.result == 1) {
        const std::size_t n = static_cast<std::size_t>(l.rec.xsize) * l.rec.ysize * (l.rec.colors ? 1 : 3);
        l.pixels.assign(l.rec.map, l.rec.map + n);
        if (l.rec.colors)
            l.palette.assign(l.rec.pal, l.rec.pal + 3 * l.rec.colors);
        FreeMAP(&l.rec);
    }
    return l;
}

Bytes grey_ramp()
{
    Bytes pal;
    for (int i = 0; i < 256; ++i)
        pal.insert(pal.end(), 3, static_cast<unsigned char>(i));
    return pal;
}

const Bytes rgb_2x2 = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};

// A RAW file as the test names it, and what LoadMAP must say and fill.
struct RawCase {
    const char* name;
    Bytes file;
    std::string line; // after "Texture 'maps/<name>': "
    int result;
    int colors = 0;
};

const Bytes palette3 = {1, 2, 3, 4, 5, 6, 7, 8, 9};

std::vector<RawCase> raw_cases()
{
    Bytes pal256 = grey_ramp();
    Bytes pal257 = pal256;
    pal257.insert(pal257.end(), {0, 0, 0});
    Bytes wrong_magic = testimg::raw(2, 2, 0, {}, rgb_2x2);
    wrong_magic[5] = 'x';
    const Bytes header_only = testimg::raw(2, 2, 0, {}, {});
    return {
        {"rgb", testimg::raw(2, 2, 0, {}, rgb_2x2), "RAW  xs=2  ys=2  cols=0\n", 1},
        {"pal3", testimg::raw(3, 1, 3, palette3, {2, 0, 1}), "RAW  xs=3  ys=1  cols=3\n", 1, 3},
        {"pal256", testimg::raw(16, 16, 256, pal256, Bytes(pal256.begin(), pal256.begin() + 256)),
            "RAW  xs=16  ys=16  cols=256\n", 1, 256},
        {"pal257", testimg::raw(1, 1, 257, pal257, {0}), "RAW  xs=1  ys=1  cols=257\n", 0},
        {"magic", wrong_magic, "Not .RAW file!\n", 0},
        {"stub", {'m', 'h', 'w'}, "Not .RAW file!\n", 0},
        {"header", Bytes(header_only.begin(), header_only.begin() + 20), "RAW file too short for its header!\n", 0},
        {"palette", testimg::raw(1, 1, 3, Bytes(palette3.begin(), palette3.begin() + 8), {}),
            "RAW  xs=1  ys=1  cols=3\nRAW file too short for its palette!\n", 0},
        {"pixels", testimg::raw(2, 2, 0, {}, Bytes(rgb_2x2.begin(), rgb_2x2.end() - 1)),
            "RAW  xs=2  ys=2  cols=0\nRAW file too short for its pixels!\n", 0},
        {"palpixels", testimg::raw(2, 2, 3, palette3, {0, 1, 2}),
            "RAW  xs=2  ys=2  cols=3\nRAW file too short for its pixels!\n", 0},
        // 65535 x 65535 is past the pixel bound (said on standard error)
        {"huge", testimg::raw(65535, 65535, 0, {}, rgb_2x2), "RAW  xs=65535  ys=65535  cols=0\n", 0},
        {"hugepal", testimg::raw(65535, 65535, 1, {0, 0, 0}, {0}), "RAW  xs=65535  ys=65535  cols=1\n", 0},
        {"zerowidth", testimg::raw(0, 4, 0, {}, rgb_2x2),
            "RAW  xs=0  ys=4  cols=0\nRAW image has zero width or height!\n", 0},
        {"zeroheight", testimg::raw(4, 0, 3, palette3, {}),
            "RAW  xs=4  ys=0  cols=3\nRAW image has zero width or height!\n", 0},
        {"index", testimg::raw(3, 1, 3, palette3, {0, 3, 1}),
            "RAW  xs=3  ys=1  cols=3\nRAW pixel index 3 is not below cols=3!\n", 0},
    };
}

TEST(LoadRaw, LinesRecordsAndRefusals)
{
    for (const RawCase& c : raw_cases()) {
        SCOPED_TRACE(c.name);
        put(std::string(c.name) + ".raw", c.file);
        const Loaded l = load(c.name);
        EXPECT_EQ(l.out, "Texture 'maps/" + std::string(c.name) + "': " + c.line);
        ASSERT_EQ(l.result, c.result);
        if (c.result != 1)
            continue;
        const std::size_t header = 32 + 3 * static_cast<std::size_t>(c.colors);
        EXPECT_EQ(l.rec.colors, c.colors);
        EXPECT_EQ(l.palette, Bytes(c.file.begin() + 32, c.file.begin() + static_cast<long>(header)));
        EXPECT_EQ(l.pixels, Bytes(c.file.begin() + static_cast<long>(header), c.file.end()));
        if (c.colors == 0) {
            EXPECT_EQ(l.rec.pal, nullptr);
        }
    }
}

TEST(LoadRaw, TooManyColoursSaysWhichFileAndWhy)
{
    Bytes pal257 = grey_ramp();
    pal257.insert(pal257.end(), {0, 0, 0});
    put("pal257.raw", testimg::raw(1, 1, 257, pal257, {0}));
    testing::internal::CaptureStderr();
    const Loaded l = load("pal257");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "maps/pal257.raw: RAW palette of 257 colours; at most 256\n");
    EXPECT_EQ(l.result, 0);
}

TEST(LoadRaw, RgbRecordFields)
{
    put("fields.raw", testimg::raw(2, 2, 0, {}, rgb_2x2));
    map_st rec{};
    const std::string out = captured([&] { ASSERT_EQ(LoadMAP("fields", &rec), 1); });
    EXPECT_EQ(rec.xsize, 2);
    EXPECT_EQ(rec.ysize, 2);
    EXPECT_EQ(rec.colors, 0);
    EXPECT_EQ(rec.pal, nullptr);
    EXPECT_EQ(Bytes(rec.map, rec.map + 12), rgb_2x2);
    FreeMAP(&rec); // releases map only: pal is null
}

// A flat-coloured image survives JPEG compression almost exactly.
Bytes flat(int w, int h, int components, const Bytes& colour)
{
    Bytes px;
    for (int i = 0; i < w * h; ++i)
        px.insert(px.end(), colour.begin(), colour.begin() + components);
    return px;
}

void expect_near(const Bytes& got, const Bytes& want, int tolerance)
{
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tolerance) << "byte " << i;
}

TEST(LoadJpg, ColourAndGreyscale)
{
    const Bytes colour = flat(8, 4, 3, {200, 100, 50});
    put("colour.jpg", testimg::jpeg(8, 4, 3, colour, 100));
    Loaded l = load("colour");
    EXPECT_EQ(l.out, "Texture 'maps/colour': JPG  8 x 4 x 24\n");
    ASSERT_EQ(l.result, 1);
    EXPECT_EQ(l.rec.xsize, 8);
    EXPECT_EQ(l.rec.ysize, 4);
    EXPECT_EQ(l.rec.colors, 0);
    expect_near(l.pixels, colour, 3);

    const Bytes grey = flat(5, 7, 1, {77});
    put("grey.jpg", testimg::jpeg(5, 7, 1, grey, 100));
    l = load("grey");
    EXPECT_EQ(l.out, "Texture 'maps/grey': JPG  5 x 7 x 8\n");
    ASSERT_EQ(l.result, 1);
    EXPECT_EQ(l.rec.xsize, 5);
    EXPECT_EQ(l.rec.ysize, 7);
    EXPECT_EQ(l.rec.colors, 256);
    EXPECT_EQ(l.palette, grey_ramp());
    expect_near(l.pixels, grey, 1);
}

TEST(LoadJpg, OtherComponentCountsAreRefused)
{
    put("cmyk.jpg", testimg::jpeg(4, 4, 4, flat(4, 4, 4, {1, 2, 3, 4}), 90));
    Loaded l = load("cmyk");
    EXPECT_EQ(l.out, "Texture 'maps/cmyk': JPG  4 x 4 x 32\nJPEG images with 4 components are not supported!\n");
    EXPECT_EQ(l.result, 0);

    put("two.jpg", testimg::jpeg(4, 4, 2, flat(4, 4, 2, {1, 2}), 90));
    l = load("two");
    EXPECT_EQ(l.out, "Texture 'maps/two': JPG  4 x 4 x 16\nJPEG images with 2 components are not supported!\n");
    EXPECT_EQ(l.result, 0);
}

TEST(LoadJpg, DeclaredSizeBeyondTheBoundIsRefused)
{
    // A 16 x 16 image whose frame header says 8200 x 8200: past 2^26
    // pixels, and the loader would take 200 MB for it.
    Bytes jpg = testimg::jpeg(16, 16, 3, flat(16, 16, 3, {9, 9, 9}), 90);
    std::size_t sof = 0;
    while (sof + 9 < jpg.size() && !(jpg[sof] == 0xFF && jpg[sof + 1] == 0xC0))
        ++sof;
    ASSERT_LT(sof + 9, jpg.size());
    for (std::size_t at : {sof + 5, sof + 7}) {
        jpg[at] = 8200 >> 8;
        jpg[at + 1] = 8200 & 0xFF;
    }
    put("vast.jpg", jpg);
    testing::internal::CaptureStderr();
    const Loaded l = load("vast");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "maps/vast.jpg: JPEG of 8200 x 8200 pixels; at most 67108864 pixels are loaded\n");
    EXPECT_EQ(l.out, "Texture 'maps/vast': JPG  8200 x 8200 x 24\n");
    EXPECT_EQ(l.result, 0);
}

TEST(LoadJpgDeathTest, CorruptDataEndsTheProcessWithStatus1)
{
    Bytes jpg = testimg::jpeg(16, 16, 3, flat(16, 16, 3, {9, 9, 9}), 90);
    // Cut inside the header: libjpeg finds no image and gives up.
    put("cut.jpg", Bytes(jpg.begin(), jpg.begin() + 40));
    EXPECT_EXIT(load("cut"), testing::ExitedWithCode(1), "JPEG");
    // Not a JPEG at all, but found under the JPEG name: no RAW fallback.
    put("bogus.jpg", Bytes(100, 0x55));
    put("bogus.raw", testimg::raw(2, 2, 0, {}, rgb_2x2));
    EXPECT_EXIT(load("bogus"), testing::ExitedWithCode(1), "JPEG");
}

// A RAW header of w x h with a one-colour palette, the file stretched to the
// size the header promises without writing it (the file system leaves a hole).
void put_sparse_raw(const std::string& name, int w, int h)
{
    put(name, testimg::raw(w, h, 1, {0, 0, 0}, {}));
    std::filesystem::resize_file(loosemaps::dir() + "maps/" + name, 32 + 3 + std::uintmax_t(w) * std::uintmax_t(h));
}

TEST(LoadRaw, PixelBoundIsCheckedBeforeTheImageIsRead)
{
    // Past 2^26 pixels, though the file holds every byte it declares.
    put_sparse_raw("wide.raw", 9000, 9000);
    testing::internal::CaptureStderr();
    Loaded l = load("wide");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "maps/wide.raw: RAW of 9000 x 9000 pixels; at most 67108864 pixels are loaded\n");
    EXPECT_EQ(l.out, "Texture 'maps/wide': RAW  xs=9000  ys=9000  cols=1\n");
    EXPECT_EQ(l.result, 0);
    // So large a file is not read at all: 2 GB for 46000 x 46000.
    put_sparse_raw("vast.raw", 46000, 46000);
    l = load("vast");
    EXPECT_EQ(l.out,
        "Texture 'maps/vast': File not found! (" + loosemaps::dir() +
            "maps/vast.raw holds 2116000035 bytes, more than the 201327392 its reader takes)\n");
    EXPECT_EQ(l.result, 0);
}

// Only regular files are images: a FIFO would block the open for ever, and a
// folder read as a JPEG ends the program. Each is passed over, with why.
TEST(LoadMap, WhatIsNotARegularFileIsNotFoundWithTheReason)
{
    const std::string maps = loosemaps::dir() + "maps/";
    ASSERT_EQ(mkfifo((maps + "pipe.jpg").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((maps + "piperaw.raw").c_str(), 0600), 0);
    std::filesystem::create_directory(maps + "folder.jpg");
    std::filesystem::create_directory(maps + "folderraw.raw");
    const struct {
        const char* name;
        std::string why;
    } cases[] = {
        {"pipe", maps + "pipe.jpg is not a regular file (a FIFO or device)"},
        {"piperaw", maps + "piperaw.raw is not a regular file (a FIFO or device)"},
        {"folder", maps + "folder.jpg is a folder"},
        {"folderraw", maps + "folderraw.raw is a folder"},
    };
    for (const auto& c : cases) {
        const Loaded l = load(c.name);
        EXPECT_EQ(l.out, "Texture 'maps/" + std::string(c.name) + "': File not found! (" + c.why + ")\n");
        EXPECT_EQ(l.result, 0);
    }
    // A file that cannot be read says why (root reads everything).
    if (geteuid() != 0) {
        put("locked.raw", testimg::raw(2, 2, 0, {}, rgb_2x2));
        ASSERT_EQ(chmod((maps + "locked.raw").c_str(), 0), 0);
        EXPECT_EQ(
            load("locked").out, "Texture 'maps/locked': File not found! (" + maps + "locked.raw: Permission denied)\n");
    }
}

// The path rules: lower case, a three-character extension replaced, others kept.
TEST(LoadMap, NameRules)
{
    const Bytes rgb = testimg::raw(2, 2, 0, {}, rgb_2x2);
    const Bytes jpg = testimg::jpeg(8, 8, 3, flat(8, 8, 3, {1, 2, 3}), 90);
    put("trunk.raw", rgb);
    put("wall.raw", rgb);
    put("x.gf.raw", rgb);
    put("sky.jpeg.jpg", jpg);
    put("both.jpg", jpg);
    put("both.raw", rgb);
    put("dir.x.raw", rgb);
    const struct {
        const char* name;
        std::string out;
        int result;
    } cases[] = {
        {"Trunk", "Texture 'maps/trunk': RAW  xs=2  ys=2  cols=0\n", 1},
        {"TRUNK.JPG", "Texture 'maps/trunk.jpg': RAW  xs=2  ys=2  cols=0\n", 1},
        {"wall.png", "Texture 'maps/wall.png': RAW  xs=2  ys=2  cols=0\n", 1},
        {"x.gf", "Texture 'maps/x.gf': RAW  xs=2  ys=2  cols=0\n", 1},
        {"sky.jpeg", "Texture 'maps/sky.jpeg': JPG  8 x 8 x 24\n", 1},
        {"both", "Texture 'maps/both': JPG  8 x 8 x 24\n", 1},
        {"dir.x", "Texture 'maps/dir.x': RAW  xs=2  ys=2  cols=0\n", 1},
        {"missing", "Texture 'maps/missing': File not found!\n", 0},
        {"Wall\\x", "Texture 'maps/wall\\x': File not found!\n", 0},
        {"", "", 0},
        {nullptr, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        const Loaded l = load(c.name);
        EXPECT_EQ(l.out, c.out);
        EXPECT_EQ(l.result, c.result);
        if (c.out.empty()) {
            EXPECT_EQ(l.rec.xsize, -1) << "the record is left alone";
        }
    }
}

TEST(LoadMap, NameLengthLimit)
{
    // "maps/", 246 characters and ".jpg" fill the 256-byte path buffer.
    const std::string longest(246, 'n');
    Loaded l = load(longest.c_str());
    EXPECT_EQ(l.out, "Texture 'maps/" + longest + "': File not found!\n");
    EXPECT_EQ(l.result, 0);

    const std::string too_long(247, 'n');
    l = load(too_long.c_str());
    EXPECT_EQ(l.out, "Texture name too long (247 characters)!\n");
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.rec.xsize, -1) << "the record is left alone";
}

// RAW entries are stored packed (they are opened unpacked), JPEGs plain.
testimg::PakEntry packed_entry(const std::string& name, const Bytes& bytes)
{
    zoptest::Stream s;
    s.text(std::string(bytes.begin(), bytes.end())).mark(true);
    return {name, s.w.bytes, static_cast<int>(bytes.size())};
}

TEST(LoadMap, ImagesFromAPakArchive)
{
    const Bytes colour = flat(16, 8, 3, {30, 60, 90});
    const Bytes jpg = testimg::jpeg(16, 8, 3, colour, 100);
    const Bytes rgb = testimg::raw(2, 2, 0, {}, rgb_2x2);
    const Bytes pal = testimg::raw(3, 1, 3, palette3, {2, 0, 1});
    const std::string pak_path = loosemaps::dir() + "test.pak";
    testimg::write_file(pak_path,
        testimg::pak({
            packed_entry("maps/pakrgb.raw", rgb),
            {"maps/pakjpg.jpg", jpg, static_cast<int>(jpg.size())},
            packed_entry("maps/pakpal.raw", pal),
            // a JPEG and a RAW of one name: the JPEG wins
            packed_entry("maps/pakboth.raw", rgb),
            {"maps/pakboth.jpg", jpg, static_cast<int>(jpg.size())},
        }));
    // Loose files of the same names lose to the archive, mounted later.
    put("pakrgb.raw", testimg::raw(1, 1, 0, {}, {1, 2, 3}));
    ASSERT_EQ(
        captured([&] { ASSERT_EQ(afs_init(pak_path.c_str(), AFS_PAK), 1); }), "AFS Init: PAK contains 5 files.\n");

    Loaded l = load("PakRgb");
    EXPECT_EQ(l.out, "Texture 'maps/pakrgb': RAW  xs=2  ys=2  cols=0\n");
    ASSERT_EQ(l.result, 1);
    EXPECT_EQ(l.pixels, rgb_2x2);

    l = load("pakjpg.jpg");
    EXPECT_EQ(l.out, "Texture 'maps/pakjpg.jpg': JPG  16 x 8 x 24\n");
    ASSERT_EQ(l.result, 1);
    expect_near(l.pixels, colour, 3);

    l = load("pakpal");
    EXPECT_EQ(l.out, "Texture 'maps/pakpal': RAW  xs=3  ys=1  cols=3\n");
    ASSERT_EQ(l.result, 1);
    EXPECT_EQ(l.palette, palette3);
    EXPECT_EQ(l.pixels, (Bytes{2, 0, 1}));

    l = load("pakboth");
    EXPECT_EQ(l.out, "Texture 'maps/pakboth': JPG  16 x 8 x 24\n");
    EXPECT_EQ(l.result, 1);
}

TEST(LoadMap, APackedRawLargerThanAnyImageIsNotUnpacked)
{
    // The entry says it unpacks to one byte more than the largest RAW the
    // loader takes (its stream is long enough for the archive to allow it);
    // it is refused before the 200 MB are set aside.
    constexpr int declared = 32 + 3 * 256 + 3 * (1 << 26) + 1;
    zoptest::Stream s;
    s.text(std::string(declared / 1024 + 1024, 'x')).mark(true);
    const std::string pak_path = loosemaps::dir() + "vast.pak";
    testimg::write_file(pak_path, testimg::pak({{"maps/pakvast.raw", s.w.bytes, declared}}));
    captured([&] { ASSERT_EQ(afs_init(pak_path.c_str(), AFS_PAK), 1); });
    const Loaded l = load("pakvast");
    EXPECT_EQ(l.out,
        "Texture 'maps/pakvast': File not found! (maps/pakvast.raw: its archive entry holds 201327393 bytes, more "
        "than the 201327392 its reader takes)\n");
    EXPECT_EQ(l.result, 0);
}

} // namespace
