// The scene rendered for real (Mesa's llvmpipe on the X display) at chosen
// moments of the show, the music position driven by the test: the pixels a
// viewer would see, checked, and kept as PNG screenshots in the artifacts
// folder. Run with ZELVAR_MAPS naming a folder that holds maps/, the scene
// is textured; without it every texture is missing and surfaces are white
// under the fog, which makes their brightness predictable.
#include "afs/afs.h"
#include "tests/support/live_window.h"
#include "tests/support/quiet_stdout.h"
#include "timeline.h"
#include "zelvar.h"

#include <GL/freeglut.h>
#include <GL/gl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The music position, set by the test.
volatile sig_atomic_t MP3_frames = 0;

namespace {

constexpr int width = 640, height = 480;
constexpr double beat = timeline::beat_seconds;
constexpr int above(int threshold)
{
    return threshold / pcm::frame_bytes + 1;
}
constexpr int feny = timeline::feny_at, nyil = timeline::nyil_at, indul = timeline::indul_at,
              everybeat = timeline::everybeat_at, vege = timeline::vege_at;

bool textured = false;

struct Rgb {
    int r, g, b;
};

struct Picture {
    std::vector<unsigned char> px; // rows bottom up, as GL reads them
    std::vector<float> depth;      // the same pixels' depth, 1 where nothing solid was drawn
    bool open_sky(int x, int y_from_top) const
    {
        return depth[size_t(height - 1 - y_from_top) * width + size_t(x)] == 1;
    }
    Rgb at(int x, int y_from_top) const
    {
        const size_t i = (size_t(height - 1 - y_from_top) * width + size_t(x)) * 3;
        return {px[i], px[i + 1], px[i + 2]};
    }
};

std::string artifacts()
{
    const char* dir = getenv("ZELVAR_ARTIFACTS");
    return dir ? dir : "artifacts";
}

void save_png(const Picture& pic, const std::string& name)
{
    const std::string path = artifacts() + "/" + name + (textured ? "-textured" : "") + ".png";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        FAIL() << "cannot write " << path;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = height - 1; y >= 0; --y)
        png_write_row(png, pic.px.data() + size_t(y) * width * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

void reset_show()
{
    timefeny = timenyil = timeindul = timeindul2 = timevege = -1;
    zuforog = 0;
    cameray = 15;
}

// One frame as the frame loop draws it; the picture is read before the swap.
Picture frame(int music_frames, float t)
{
    MP3_frames = music_frames;
    quiet([t] { Render(t); });
    glFinish();
    Picture pic;
    pic.px.resize(size_t(width) * height * 3);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, pic.px.data());
    pic.depth.resize(size_t(width) * height);
    glReadPixels(0, 0, width, height, GL_DEPTH_COMPONENT, GL_FLOAT, pic.depth.data());
    glutSwapBuffers();
    return pic;
}

// Frames that lead up to a moment, as the show would have passed them.
Picture play(std::initializer_list<std::pair<int, float>> frames)
{
    reset_show();
    Picture last;
    for (const auto& [music, t] : frames)
        last = frame(music, t);
    return last;
}

::testing::AssertionResult near(Rgb got, Rgb want, int tolerance)
{
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << got.r << ", " << got.g << ", " << got.b << "), expected ("
                                         << want.r << ", " << want.g << ", " << want.b << ") within " << tolerance;
}

// The sky: the most frequent colour where nothing solid was drawn (the
// depth is still the cleared 1), leaving out the pure white where additive
// sprites, which write no depth, saturate over it.
Rgb sky_of(const Picture& pic)
{
    std::map<std::array<int, 3>, int> counts;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Rgb c = pic.at(x, y);
            if (pic.open_sky(x, y) && (c.r != 255 || c.g != 255 || c.b != 255))
                ++counts[{c.r, c.g, c.b}];
        }
    const auto top = std::max_element(
        counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    if (top == counts.end() || top->second < 100)
        return {-1, -1, -1}; // no sky to be seen
    return {top->first[0], top->first[1], top->first[2]};
}

// Share of the picture that differs from its corner: something was drawn.
double drawn_share(const Picture& pic)
{
    const Rgb corner = pic.at(0, 0);
    int n = 0;
    for (int y = 0; y < height; y += 2)
        for (int x = 0; x < width; x += 2)
            n += !near(pic.at(x, y), corner, 8);
    return n / (double(width / 2) * (height / 2));
}

int brightness(Rgb c)
{
    return (c.r + c.g + c.b) / 3;
}

using SceneRender = ::testing::Test;

TEST_F(SceneRender, APhaseStartIsOnePlainWhiteFrameAndTheNextDrawsNormally)
{
    const Picture white = play({{above(nyil), 80}, {above(indul), 100}});
    save_png(white, "white-frame");
    for (int y = 0; y < height; y += 7)
        for (int x = 0; x < width; x += 7)
            ASSERT_TRUE(near(white.at(x, y), {255, 255, 255}, 0)) << x << ", " << y;
    // The next frame falls in the dark first beat of the new phase.
    const Picture next = frame(above(indul), 100.05f);
    EXPECT_TRUE(near(sky_of(next), {0, 0, 0}, 0)) << "the frame after the white one";
}

TEST_F(SceneRender, FullDaylightHasTheSkyColourAtTheTop)
{
    // The sky opened 12 s ago: brightness 1, fog end 500.
    const Picture day = play({{above(nyil), 50}, {above(nyil), 62}});
    save_png(day, "daylight");
    EXPECT_TRUE(near(sky_of(day), {0, 204, 255}, 1));
    // Before the saplings and the tree only the lens sprites cover the sky.
    const Picture early = play({{above(nyil), 0.01f}, {above(nyil), 10.6f}});
    save_png(early, "daylight-early");
    EXPECT_TRUE(near(sky_of(early), {0, 204, 255}, 1));
}

TEST_F(SceneRender, AFlashTurnsTheSkyGreyOfItsBrightness)
{
    // Every beat, 0.1 s after one: 1 - 5 * 0.1 = 0.5. Then 0.3 s after: black.
    const float t0 = 100;
    const Picture flash = play({{above(nyil), 80}, {above(indul), t0}, {above(everybeat), float(t0 + 6 * beat + 0.1)}});
    save_png(flash, "flash-half");
    EXPECT_TRUE(near(sky_of(flash), {128, 128, 128}, 1));
    const Picture black = frame(above(everybeat), float(t0 + 6 * beat + 0.3));
    save_png(black, "flash-dark");
    EXPECT_TRUE(near(sky_of(black), {0, 0, 0}, 0));
    // Every second beat before the sub-threshold: dark for the first beat.
    const Picture first = play({{above(nyil), 80}, {above(indul), t0}, {above(indul), float(t0 + 0.05)}});
    EXPECT_TRUE(near(sky_of(first), {0, 0, 0}, 0));
    const Picture second = frame(above(indul), float(t0 + beat + 0.05));
    save_png(second, "flash-second-beat");
    EXPECT_TRUE(near(sky_of(second), {191, 191, 191}, 1));
}

// The middle of the run of bright pixels of a row through its centre.
double bright_middle(const Picture& pic, int y, int threshold)
{
    int x0 = width / 2, x1 = width / 2;
    while (x0 > 0 && brightness(pic.at(x0 - 1, y)) > threshold)
        --x0;
    while (x1 < width - 1 && brightness(pic.at(x1 + 1, y)) > threshold)
        ++x1;
    return (x0 + x1) / 2.0;
}

TEST_F(SceneRender, TheTreeStandsAtTheCentreAfter40Seconds)
{
    // In the dark, before any phase: sky black, fog end 50, the tree 20 away.
    const Picture young = play({{0, 29}});
    save_png(young, "before-the-tree");
    const Picture grown = play({{0, 45}});
    save_png(grown, "tree-grown");
    const Rgb centre = grown.at(width / 2, height / 2);
    // Untextured it is white, about 20/50 of the way into the fog.
    if (!textured)
        EXPECT_NEAR(brightness(centre), 0.6 * 255, 25) << centre.r << ", " << centre.g << ", " << centre.b;
    else
        EXPECT_GT(brightness(centre), 25);
    EXPECT_LT(brightness(young.at(width / 2, height / 2)), brightness(centre) / 2) << "a tree before 30 s";
    // The unspread tree is one column: bright around the middle, dark beside.
    for (int y : {height / 2, height / 4}) {
        ASSERT_GT(brightness(grown.at(width / 2, y)), brightness(centre) / 2) << "row " << y;
        EXPECT_NEAR(bright_middle(grown, y, brightness(centre) / 2), width / 2, 6) << "row " << y;
    }
}

TEST_F(SceneRender, TheShowEndsInBlack)
{
    // From d = 28.9996 the sky and the fog are black and the fog ends at 0.
    const Picture mid = play(
        {{above(nyil), 80}, {above(indul), 100}, {above(24800001), 140}, {above(vege), 200}, {above(vege), 226.5f}});
    save_png(mid, "end-fading");
    const Picture end = frame(above(vege), 229.5f);
    save_png(end, "end-black");
    int lit = 0;
    for (int y = 0; y < height; y += 4)
        for (int x = 0; x < width; x += 4)
            lit += brightness(end.at(x, y)) > 3;
    EXPECT_EQ(lit, 0);
}

TEST_F(SceneRender, MomentsOfTheShowForAPersonToLookAt)
{
    // For the eye; checked only for having something drawn on the sky.
    struct Moment {
        const char* name;
        std::vector<std::pair<int, float>> frames;
    } moments[] = {
        {"saplings-growing", {{0, 15}}},
        {"glow-and-lens-sprites", {{above(feny), 45}, {above(feny), 47}}},
        {"opening", {{above(nyil), 50}, {above(nyil), 55}}},
        {"beat-with-foliage", {{above(nyil), 80}, {above(indul), 100}, {above(indul), float(100 + 3 * beat + 0.05)}}},
        {"waves-and-turning-tree",
            {{above(nyil), 80}, {above(indul), 100}, {above(24800001), 140}, {above(24800001), float(150 + 0.05)}}},
        {"end-camera-risen",
            {{above(nyil), 80}, {above(indul), 100}, {above(24800001), 140}, {above(vege), 200}, {above(vege), 222}}},
    };
    for (const auto& m : moments) {
        reset_show();
        Picture pic;
        for (const auto& [music, t] : m.frames)
            pic = frame(music, t);
        save_png(pic, std::string("moment-") + m.name);
        EXPECT_GT(drawn_share(pic), 0.02) << m.name << ": nothing drawn";
    }
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!display_for_test())
        return 77;
    // Textures come from the mounts, as in the program.
    if (const char* maps = getenv("ZELVAR_MAPS")) {
        if (!enter_show_folder(maps))
            return 1;
        afs_init("", AFS_DIR);
        textured = true;
    }
    open_live_window(&argc, argv, width, height, "zelvar scene render test");
    quiet(Init);
    return RUN_ALL_TESTS();
}
