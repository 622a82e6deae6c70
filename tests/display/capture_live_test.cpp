// A frame of zelvar-capture (EGL, no display) against the same frame drawn
// as the live program draws it (a GLUT window on the X display), both on
// Mesa's llvmpipe, for the same music position and show time. The capture
// writes PNG frames and its trace (the music position and show time of
// every frame of the show); this test replays on the window the frames in
// which the phases began, then the captured frames, and compares pixels.
#include "tests/support/files.h"
#include "setup/show_setup.h"
#include "tests/support/live_window.h"
#include "tests/support/quiet_stdout.h"
#include "timeline.h"
#include "zelvar.h"

#include "tests/support/run_program.h"

#include <GL/freeglut.h>
#include <GL/gl.h>
#include <gtest/gtest.h>
#include <png.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// The music position, set by the test.
volatile sig_atomic_t MP3_frames = 0;

namespace {

namespace fs = std::filesystem;
constexpr int width = 640, height = 480, fps = 30;
constexpr double from = 150, to = 150.1; // the second beat section: foliage, lens sprites, waves

struct Traced {
    int timer;
    float time;
    bool exact; // the float prints back as traced
};

// The show time has six decimals, which past 16 s single out one float; the
// test checks that it prints back the same.
std::vector<Traced> read_trace(const std::string& path)
{
    std::vector<Traced> frames;
    std::stringstream s(testfiles::slurp(path));
    for (std::string line; std::getline(s, line);) {
        const auto t = show_setup::parse_trace_line(line);
        if (!t)
            continue;
        const auto f = static_cast<float>(t->time);
        char printed[64];
        snprintf(printed, sizeof printed, "fTime=%f", double(f));
        frames.push_back({t->timer, f, line.ends_with(printed)});
    }
    return frames;
}

// Reads an 8-bit RGB PNG; false on anything else.
bool read_rgb_png(FILE* f, std::vector<unsigned char>& rgb, int& w, int& h)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    w = int(png_get_image_width(png, info));
    h = int(png_get_image_height(png, info));
    const bool rgb8 = png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB && png_get_bit_depth(png, info) == 8;
    if (rgb8) {
        rgb.resize(size_t(w) * size_t(h) * 3);
        for (int y = 0; y < h; ++y)
            png_read_row(png, rgb.data() + size_t(y) * size_t(w) * 3, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return rgb8;
}

std::vector<unsigned char> read_png(const std::string& path, int& w, int& h)
{
    std::vector<unsigned char> rgb;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return rgb;
    if (!read_rgb_png(f, rgb, w, h))
        rgb.clear();
    fclose(f);
    return rgb;
}

// One frame on the window, read back before the swap, rows top down.
std::vector<unsigned char> live_frame(const Traced& t)
{
    MP3_frames = t.timer / pcm::frame_bytes;
    quiet([&t] { Render(t.time); });
    glFinish();
    std::vector<unsigned char> px(size_t(width) * height * 3);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, px.data());
    glutSwapBuffers();
    std::vector<unsigned char> top_down(px.size());
    const size_t row = size_t(width) * 3;
    for (int y = 0; y < height; ++y)
        std::copy_n(px.begin() + long(size_t(height - 1 - y) * row), row, top_down.begin() + long(size_t(y) * row));
    return top_down;
}

TEST(CaptureLive, ACapturedFrameIsTheLiveFramePixelForPixel)
{
    const testfiles::TempDir temp("zelvar-capture-live");
    const fs::path dir = temp.path();
    const std::string trace = dir / "trace.txt", frames = dir / "frames";
    std::ostringstream from_text, to_text;
    from_text << from;
    to_text << to;
    const runner::Result r =
        runner::run({{ZELVAR_CAPTURE_BIN, "--from", from_text.str(), "--to", to_text.str(), "--size", "640x480",
                         "--fps", std::to_string(fps), "--frames", frames, "--trace", trace},
            ZELVAR_SHOW_DIR, {{"DISPLAY", "\x01"}}, dir / "out.txt", dir / "err.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto traced = read_trace(trace);
    const size_t first = size_t(from * fps), end = size_t(to * fps);
    ASSERT_EQ(traced.size(), end);

    // The frames in which the phases began, as the capture passed them.
    timefeny = timenyil = timeindul = timeindul2 = timevege = -1;
    zuforog = 0;
    cameray = 15;
    for (const int threshold : {timeline::feny_at, timeline::nyil_at, timeline::indul_at, timeline::indul2_at}) {
        size_t k = 0;
        while (k < first && traced[k].timer <= threshold)
            ++k;
        ASSERT_LT(k, first) << threshold;
        ASSERT_TRUE(traced[k].exact) << "frame " << k;
        live_frame(traced[k]);
    }
    for (size_t k = first; k < end; ++k) {
        int w = 0, h = 0;
        char name[32];
        snprintf(name, sizeof name, "/%06zu.png", k);
        const auto captured = read_png(frames + name, w, h);
        ASSERT_EQ(w, width) << name;
        ASSERT_EQ(h, height) << name;
        ASSERT_TRUE(traced[k].exact) << "frame " << k;
        const auto live = live_frame(traced[k]);
        size_t differ = 0, first_at = 0;
        int most = 0;
        for (size_t i = 0; i < live.size(); ++i) {
            most = std::max(most, std::abs(live[i] - captured[i]));
            if (live[i] != captured[i] && differ++ == 0)
                first_at = i;
        }
        // Exactly: the same renderer, the same 8-bit colour and 24-bit depth,
        // the same GL calls in the same order.
        EXPECT_EQ(differ, 0u) << name << ": " << differ << " channel values differ, by up to " << most
                              << ", the first at pixel (" << first_at / 3 % width << ", " << first_at / 3 / width
                              << ")";
    }
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!display_for_test())
        return 77;
    // The live program's data and mounts.
    if (!enter_show_folder(ZELVAR_SHOW_DIR))
        return 1;
    show_setup::mount_data();
    open_live_window(&argc, argv, width, height, "zelvar capture live test");
    quiet(Init);
    return RUN_ALL_TESTS();
}
