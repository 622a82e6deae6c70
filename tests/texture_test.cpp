// The texture registry and the GL calls of a build, over the recording GL
// double, with images loaded through the mounts from files made here.
#include "loadmap/loadmaps.h"
#include "tests/support/gl_double.h"
#include "tests/support/loose_maps.h"
#include "tests/support/test_images.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using loosemaps::captured;
using loosemaps::put;
using testimg::Bytes;
using Calls = std::vector<std::string>;

// w x h RGB pixels whose bytes run 0, 1, ... 255, 0, ...
Bytes counting(int w, int h)
{
    // The bytes wrap at 256, so the expected texels can be worked out again from the index alone,
    // without reading the file back.
    Bytes px(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<unsigned char>(i);
    return px;
}

// The name comes without its extension. The zero and the empty list mean no palette, so the pixels
// are written as RGB triples.
void put_raw(const std::string& name, int w, int h)
{
    put(name + ".raw", testimg::raw(w, h, 0, {}, counting(w, h)));
}

// The complete call log of one successful build. Tests compare it for equality, so an extra,
// missing or reordered GL call fails them. The minifying filter is a parameter because it depends
// on the request: the plain RGB builds below use mipmaps, the RGBA and the clamped ones GL_LINEAR.
Calls build_calls(unsigned id, int components, int side, const char* wrap, const char* min_filter)
{
    const std::string format = components == 4 ? "GL_RGBA" : "GL_RGB";
    return {
        "glGetIntegerv(GL_MAX_TEXTURE_SIZE)",
        "glGenTextures(1)",
        "glBindTexture(GL_TEXTURE_2D, " + std::to_string(id) + ")",
        std::string("glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, ") + wrap + ")",
        std::string("glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, ") + wrap + ")",
        "glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR)",
        std::string("glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, ") + min_filter + ")",
        "gluBuild2DMipmaps(GL_TEXTURE_2D, " + std::to_string(components) + ", " + std::to_string(side) + ", " +
            std::to_string(side) + ", " + format + ", GL_UNSIGNED_BYTE)",
    };
}

// The result is lower case with forward slashes and without the part from the last dot on. That
// dot counts only inside the last path component, and not as its first character: "dir.x/file" and
// ".jpg" stay whole, while "a.b.c" loses only ".c".
TEST(FixMapname, NormalisedCopies)
{
    const std::string long_name = std::string(300, 'A') + ".jpg";
    const struct {
        const char* name;
        const char* fixed;
    } cases[] = {
        {"Maps\\Tree.JPG", "maps/tree"},
        {"a.b.c", "a.b"},
        {"dir.x/file", "dir.x/file"},
        {".jpg", ".jpg"},
        {"trunk.jpg", "trunk"},
        {"Trunk", "trunk"},
        {"x.", "x"},
        {"", ""},
        {"dir.x\\file.raw", "dir.x/file"},
    };
    for (const auto& c : cases) {
        // The result is allocated with malloc's family and belongs to the caller, hence the free
        // after each use.
        char* fixed = fix_mapname(c.name);
        ASSERT_NE(fixed, nullptr) << c.name;
        EXPECT_STREQ(fixed, c.fixed) << c.name;
        EXPECT_NE(fixed, c.name) << "a copy";
        std::free(fixed);
    }
    // Null is passed through as null, unlike the empty string, which gives an allocated empty
    // copy.
    EXPECT_EQ(fix_mapname(nullptr), nullptr);
    // Cut to its first 255 characters, which hold no extension to remove.
    char* fixed = fix_mapname(long_name.c_str());
    EXPECT_EQ(std::string(fixed), std::string(255, 'a'));
    std::free(fixed);
}

class Registry : public testing::Test {
protected:
    // This clears the GL double between tests, but not the texture registry, which lives as long
    // as the process. Each test therefore needs image names that no earlier test has requested; a
    // reused one would be answered from the registry and make no GL calls.
    void SetUp() override
    {
        loosemaps::dir();
        gldouble::reset();
        gldouble::max_texture_size() = 1024;
    }
};

TEST_F(Registry, SimpleMapBuildsOnceAndAnswersRepeats)
{
    put_raw("trunk", 32, 32);
    // The start value is neither a texture nor the 0 of a failed load, so an id that was never
    // assigned fails the check below.
    int id = -1;
    std::string out = captured([&] { id = LoadSimpleMap("trunk.jpg"); });
    ASSERT_GT(id, 0);
    EXPECT_EQ(out,
        "Texture 'maps/trunk': RAW  xs=32  ys=32  cols=0\n"
        "GL_MAX_TEXTURE_SIZE=1024\n"
        "Putting RGB texture 32x32, id=" +
            std::to_string(id) + ", neg=512\n");
    EXPECT_EQ(gldouble::calls(), build_calls(id, 3, 32, "GL_REPEAT", "GL_LINEAR_MIPMAP_LINEAR"));
    // A plain texture stores each byte v as v - 1, and 0 as 0.
    const Bytes source = counting(32, 32);
    // The size is asserted first because the loop indexes the uploaded bytes by the source's
    // length.
    ASSERT_EQ(gldouble::uploaded_texels().size(), source.size());
    for (std::size_t i = 0; i < source.size(); ++i)
        ASSERT_EQ(gldouble::uploaded_texels()[i], source[i] == 0 ? 0 : source[i] - 1) << "byte " << i;

    // The same image under other spellings: answered from the registry.
    for (const char* again : {"Trunk.JPG", "trunk.raw", "TRUNK"}) {
        // Emptying the log before the repeat is what lets the empty-log check below prove that no
        // GL call was made.
        gldouble::reset();
        int again_id = -1;
        out = captured([&] { again_id = LoadSimpleMap(again); });
        EXPECT_EQ(out, "Texture already loaded!\n") << again;
        EXPECT_EQ(again_id, id) << again;
        EXPECT_TRUE(gldouble::calls().empty()) << again;
    }
}

TEST_F(Registry, FailedRequestIsNotRetried)
{
    int id = -1;
    std::string out = captured([&] { id = LoadSimpleMap("nothere.jpg"); });
    EXPECT_EQ(id, 0);
    EXPECT_EQ(out, "Texture 'maps/nothere': File not found!\n");
    // The image appears later, but the failed request stays failed.
    put_raw("nothere", 32, 32);
    // The spelling differs but normalises to the same name, so it meets the failed entry. The
    // message speaks of a loaded texture although the id is still 0; callers have to test the id.
    out = captured([&] { id = LoadSimpleMap("NotHere"); });
    EXPECT_EQ(id, 0);
    EXPECT_EQ(out, "Texture already loaded!\n");
    EXPECT_TRUE(gldouble::calls().empty());
}

TEST_F(Registry, TextureSides)
{
    put_raw("wide", 300, 200);
    put_raw("small", 20, 20);
    put_raw("exact", 64, 64);
    // The same picture as "wide" under a new name. Asking for "wide" again would return the
    // texture of side 512 already built, whatever the GL maximum is now.
    put_raw("wide2", 300, 200);
    const struct {
        const char* name;
        int max_size, side;
    } cases[] = {{"wide", 1024, 512}, {"small", 1024, 32}, {"exact", 1024, 64}, {"wide2", 256, 256}};
    for (const auto& c : cases) {
        gldouble::reset();
        gldouble::max_texture_size() = c.max_size;
        int id = 0;
        const std::string out = captured([&] { id = LoadSimpleMap(c.name); });
        ASSERT_GT(id, 0) << c.name;
        EXPECT_NE(out.find("GL_MAX_TEXTURE_SIZE=" + std::to_string(c.max_size) + "\n"), std::string::npos) << out;
        EXPECT_EQ(gldouble::calls(), build_calls(id, 3, c.side, "GL_REPEAT", "GL_LINEAR_MIPMAP_LINEAR")) << c.name;
    }
    // 64 x 64 is sampled one to one.
    gldouble::reset();
    // A new name again, since "exact" has been registered by the loop above and would upload
    // nothing.
    put_raw("exact2", 64, 64);
    LoadSimpleMap("exact2");
    const Bytes source = counting(64, 64);
    ASSERT_EQ(gldouble::uploaded_texels().size(), source.size());
    for (std::size_t i = 0; i < source.size(); ++i)
        ASSERT_EQ(gldouble::uploaded_texels()[i], source[i] == 0 ? 0 : source[i] - 1) << "byte " << i;
}

TEST_F(Registry, RgbaWithMissingColourImage)
{
    // The value is 32 * y + x, modulo 256. Each 8 x 8 JPEG block thus holds a smooth ramp, and the
    // jump from 255 to 0 falls between blocks, which helps keep the loss within the tolerance of
    // 2.
    Bytes grey(32 * 32, 0);
    for (std::size_t i = 0; i < grey.size(); ++i)
        grey[i] = static_cast<unsigned char>(i);
    put("glow.jpg", testimg::jpeg(32, 32, 1, grey, 100));
    int id = -1;
    // One image of the two is enough to build. The missing colour image only leaves the three
    // colour bytes at 0.
    const std::string out = captured([&] { id = Load_RGBAmap("nocolour", "glow"); });
    ASSERT_GT(id, 0);
    EXPECT_EQ(out,
        "Texture 'maps/nocolour': File not found!\n"
        "Texture 'maps/glow': JPG  32 x 32 x 8\n"
        "GL_MAX_TEXTURE_SIZE=1024\n"
        "Putting RGBA texture 32x32, id=" +
            std::to_string(id) + ", neg=0\n");
    EXPECT_EQ(gldouble::calls(), build_calls(id, 4, 32, "GL_REPEAT", "GL_LINEAR"));
    const Bytes& t = gldouble::uploaded_texels();
    ASSERT_EQ(t.size(), 32u * 32 * 4);
    for (std::size_t i = 0; i < 32 * 32; ++i) {
        ASSERT_EQ(t[4 * i], 0);
        ASSERT_EQ(t[4 * i + 1], 0);
        ASSERT_EQ(t[4 * i + 2], 0);
        // JPEG is lossy: alpha is the grey value, less one, within a little
        ASSERT_NEAR(t[4 * i + 3], grey[i] == 0 ? 0 : grey[i] - 1, 2) << "texel " << i;
    }
    // With neither image found the output ends after the two messages, without the GL maximum or
    // an upload line, and the id is 0.
    EXPECT_EQ(captured([&] { id = Load_RGBAmap("nocolour2", "noalpha2"); }),
        "Texture 'maps/nocolour2': File not found!\nTexture 'maps/noalpha2': File not found!\n");
    EXPECT_EQ(id, 0);
}

TEST_F(Registry, ClampAndAModulationImageSetTheSide)
{
    // Neither image is the larger in both directions. The largest dimension overall is the
    // modulation image's width, 300, so the side is 512; the base alone, with 200, would give 256.
    put_raw("tall", 40, 200);
    put_raw("flat", 300, 10);
    // The registry keeps these pointers for good.
    static char base[] = "tall", mod[] = "flat";
    texture_st* t = nullptr;
    captured([&] { t = load_texture(base, mod, 1.0f, nullptr, nullptr, 0.0f, nullptr, nullptr, 0.0f, MAP_CLAMP); });
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->loaded, MAP_BASE | MAP_BASEMOD);
    EXPECT_EQ(t->components, 3);
    EXPECT_EQ(t->width, 512);
    EXPECT_EQ(t->height, 512);
    // This compares pointers, not text, which is why the name buffers have to live as long as the
    // registry.
    EXPECT_EQ(t->basemap, base) << "the record keeps the names it was given";
    EXPECT_EQ(gldouble::calls(), build_calls(t->id, 3, 512, "GL_CLAMP", "GL_LINEAR"));

    // A modulation image alone builds nothing, but still sets the size.
    static char nobase[] = "absent";
    gldouble::reset();
    captured([&] { t = load_texture(nobase, mod, 1.0f, nullptr, nullptr, 0.0f, nullptr, nullptr, 0.0f, 0); });
    EXPECT_EQ(t->loaded, MAP_BASEMOD);
    EXPECT_EQ(t->id, 0u);
    // Width and height stay those of the image, 300 x 10, and are not raised to a power of two,
    // because no texture is built.
    EXPECT_EQ(t->width, 300);
    EXPECT_EQ(t->height, 10);
    EXPECT_TRUE(gldouble::calls().empty());
}

TEST_F(Registry, RequestsDifferingInAnyValueAreNew)
{
    put_raw("same", 32, 32);
    static char a[] = "same";
    const texture_st* first = nullptr;
    captured([&] { first = load_texture(a, nullptr, 1, nullptr, nullptr, 0, nullptr, nullptr, 0, 0); });
    // Each row changes one argument of the first request and leaves the others alone, so a field
    // left out of the registry's comparison shows up as a wrong match.
    const struct {
        float bw, mw, aw;
        int neg;
        char* mod;
    } variants[] = {{2, 0, 0, 0, nullptr}, {1, 0.5f, 0, 0, nullptr}, {1, 0, 1, 0, nullptr},
        {1, 0, 0, MAP_CLAMP, nullptr}, {1, 0, 0, 0, a}};
    for (const auto& v : variants) {
        const texture_st* t = nullptr;
        const std::string out =
            captured([&] { t = load_texture(a, v.mod, v.bw, nullptr, nullptr, v.mw, nullptr, nullptr, v.aw, v.neg); });
        EXPECT_NE(t, first);
        EXPECT_EQ(out.find("already loaded"), std::string::npos) << out;
    }
    static char b[] = "same"; // equal text in another buffer
    const texture_st* t = nullptr;
    EXPECT_EQ(captured([&] { t = load_texture(b, nullptr, 1, nullptr, nullptr, 0, nullptr, nullptr, 0, 0); }),
        "Texture already loaded!\n");
    // Names are matched by their characters, so the second buffer finds the first record, and the
    // very same record is returned.
    EXPECT_EQ(t, first);
}

TEST_F(Registry, MemoryCounters)
{
    // Both fields must parse, as the -1 start values would otherwise enter the differences below.
    auto totals = [] {
        int kb = -1, kb16 = -1;
        const std::string out = captured([] { PrintMAPinfo(); });
        EXPECT_EQ(std::sscanf(out.c_str(), "Total texture memory used: %d kB  (16bpp: %d kB)\n", &kb, &kb16), 2) << out;
        return std::pair{kb, kb16};
    };
    // The counters cover the whole process and include what earlier tests built, so only the
    // growth between two readings can be checked.
    const auto before = totals();
    put_raw("count64", 64, 64);
    put_raw("count32", 32, 32);
    captured([] {
        LoadSimpleMap("count64");
        Load_RGBAmap("count32", "count32");
    });
    const auto after = totals();
    EXPECT_EQ(after.first - before.first, 12 + 4);  // 64*64*3 and 32*32*4 bytes
    EXPECT_EQ(after.second - before.second, 8 + 2); // 2 bytes a texel
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// GoogleTest runs suites whose names end in DeathTest before the others, so the child process is
// started before the rest of the tests have run.
TEST(TextureDeathTest, NoMemoryForTexelsEndsWithStatus11)
{
    if (sanitized)
        GTEST_SKIP() << "an address-space limit does not work with the sanitizer's shadow memory";
    loosemaps::dir();
    put_raw("roomy", 300, 200);
    // The body runs in the child process of EXPECT_EXIT, so the lowered limit and the redirected
    // output disappear with it.
    auto starved = [] {
        // Room for the 180 kB image and its file, not for 768 kB of texels.
        const rlim_t used = [] {
            long pages = 0;
            FILE* f = fopen("/proc/self/statm", "r");
            if (!f || fscanf(f, "%ld", &pages) != 1)
                _exit(99);
            fclose(f);
            return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        }();
        // The limit is relative to what the process already uses. 300 * 200 * 3 bytes of image fit
        // into the extra 600 kB, while 512 * 512 * 3 = 786432 bytes of texels do not.
        const rlimit limit{used + 600 * 1024, used + 600 * 1024};
        dup2(2, 1); // the message, on standard output, is matched below
        setrlimit(RLIMIT_AS, &limit);
        LoadSimpleMap("roomy");
    };
    // EXPECT_EXIT matches standard error. The two lines in direct succession show that memory ran
    // out after the GL maximum was queried and before a texture was uploaded.
    EXPECT_EXIT(starved(), testing::ExitedWithCode(11), "GL_MAX_TEXTURE_SIZE=1024\nOut of memory!!!!!!\n");
}

} // namespace

namespace {

// Declared last: it fills the registry of the process for good.
TEST(ZFullRegistry, The513thNewRequestIsRefused)
{
    loosemaps::dir();
    put_raw("late", 32, 32);
    put_raw("early", 32, 32);
    // Requested while there is still room, so that the last check can find it in the full
    // registry.
    const int early = LoadSimpleMap("early");
    ASSERT_GT(early, 0);
    captured([] {
        // These files do not exist, but a failed request takes an entry as well, so 512 of them
        // fill the registry however many entries it held before.
        for (int i = 0; i < 512; ++i)
            LoadSimpleMap(("filler" + std::to_string(i)).c_str());
    });
    gldouble::reset();
    int id = -1;
    EXPECT_EQ(captured([&] { id = LoadSimpleMap("late"); }), "Too many textures (512)! 'late' not loaded.\n");
    EXPECT_EQ(id, 0);
    EXPECT_TRUE(gldouble::calls().empty());

    static char late[] = "late";
    const texture_st* t = nullptr;
    captured([&] { t = load_texture(late, nullptr, 1, nullptr, nullptr, 0, nullptr, nullptr, 0, 0); });
    ASSERT_NE(t, nullptr);
    // load_texture hands back a record even when it refuses a request, so a caller has to look at
    // loaded or id and not at the pointer. LoadSimpleMap reports the same refusal as id 0.
    EXPECT_EQ(t->loaded, 0);
    EXPECT_EQ(t->id, 0u);
    EXPECT_TRUE(gldouble::calls().empty());

    // What the registry holds is still answered.
    EXPECT_EQ(captured([&] { id = LoadSimpleMap("EARLY.jpg"); }), "Texture already loaded!\n");
    EXPECT_EQ(id, early);
}

} // namespace
