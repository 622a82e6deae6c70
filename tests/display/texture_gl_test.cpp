// Textures built into real GL (Mesa under the X display test.sh provides):
// sizes, parameters, mipmap levels and texels read back from GL itself.
#include "loadmap/loadmaps.h"
#include "tests/support/loose_maps.h"
#include "tests/support/test_images.h"

#include <GL/gl.h>
#include <GL/glut.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using loosemaps::captured;
using loosemaps::put;
using testimg::Bytes;

// The tests share one GL context, created once before the first of them and recorded in have_gl. A
// texture bound by one test is still bound when the next starts, so each test binds the texture it
// wants to inspect before querying.
class RealGl : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // This has to come before glutInit, which ends the whole process when it cannot open a
        // display; returning here leaves have_gl false, so the tests are skipped instead.
        if (!std::getenv("DISPLAY"))
            return;
        int argc = 1;
        char name[] = "texture_gl_test";
        char* argv[] = {name, nullptr};
        glutInit(&argc, argv);
        glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
        glutInitWindowSize(64, 64);
        // Creating the window also makes its GL context current. Its size doesn't matter to the
        // results, because texels are read from textures and nothing is drawn.
        glutCreateWindow(name);
        have_gl = true;
    }
    void SetUp() override
    {
        // The skip returns from SetUp, so the line after it and the test body don't run without a
        // context.
        if (!have_gl)
            GTEST_SKIP() << "no X display (test.sh provides one)";
        loosemaps::dir();
    }
    static bool have_gl;
};
bool RealGl::have_gl = false;

// Reads a property of one mipmap level of the bound texture. GL leaves v alone on an error, so a
// failed query gives -1, which matches no expected value.
GLint level_value(int level, GLenum what)
{
    GLint v = -1;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, what, &v);
    return v;
}

GLint parameter(GLenum what)
{
    GLint v = -1;
    glGetTexParameteriv(GL_TEXTURE_2D, what, &v);
    return v;
}

// Copies level 0 of the bound texture. GL writes the whole level, so side must be its real width
// and height, or the buffer would have the wrong size.
Bytes read_back(int side, int components)
{
    Bytes texels(static_cast<std::size_t>(side) * side * components);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, components == 4 ? GL_RGBA : GL_RGB, GL_UNSIGNED_BYTE, texels.data());
    return texels;
}

// Bytes step by 7 modulo 256. As 7 is odd, 256 successive bytes are all different, so a shifted
// texel shows up, and zeros recur to exercise the floor at 0.
Bytes counting(int w, int h)
{
    Bytes px(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<unsigned char>(i * 7);
    return px;
}

TEST_F(RealGl, SimpleMapSizeParametersAndMipmaps)
{
    put("gl_wide.raw", testimg::raw(300, 200, 0, {}, counting(300, 200)));
    int id = 0;
    captured([&] { id = LoadSimpleMap("gl_wide"); });
    ASSERT_GT(id, 0);
    GLint bound = 0;
    // Queried before the explicit bind below, which would make the check pass whatever the loader
    // left bound.
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, id) << "the texture just built stays bound";
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(id));
    EXPECT_EQ(level_value(0, GL_TEXTURE_WIDTH), 512);
    EXPECT_EQ(level_value(0, GL_TEXTURE_HEIGHT), 512);
    EXPECT_EQ(level_value(0, GL_TEXTURE_INTERNAL_FORMAT), 3) << "internal format given as a component count";
    // Level 9 is the last one for a side of 512, since 512 halved nine times is 1.
    EXPECT_EQ(level_value(9, GL_TEXTURE_WIDTH), 1) << "the full mipmap chain";
    EXPECT_EQ(parameter(GL_TEXTURE_WRAP_S), GL_REPEAT);
    EXPECT_EQ(parameter(GL_TEXTURE_WRAP_T), GL_REPEAT);
    EXPECT_EQ(parameter(GL_TEXTURE_MAG_FILTER), GL_LINEAR);
    EXPECT_EQ(parameter(GL_TEXTURE_MIN_FILTER), GL_LINEAR_MIPMAP_LINEAR);

    // Nearest-pixel sampling of 300 x 200 onto 512 x 512, each byte less one.
    const Bytes source = counting(300, 200);
    const Bytes texels = read_back(512, 3);
    const int probes[][2] = {{0, 0}, {1, 1}, {2, 3}, {511, 0}, {0, 511}, {511, 511}, {256, 100}};
    for (const auto& [x, y] : probes) {
        // Integer division rounds down: probe 256,100 comes from source pixel 150,39, whose first
        // byte is 35550 * 7 modulo 256 = 18, so 17 is expected.
        const std::size_t sx = 300 * x / 512, sy = static_cast<std::size_t>(y) * 200 / 512;
        for (int c = 0; c < 3; ++c) {
            const int v = source[(sy * 300 + sx) * 3 + c];
            EXPECT_EQ(texels[(static_cast<std::size_t>(y) * 512 + x) * 3 + c], v == 0 ? 0 : v - 1)
                << "texel " << x << "," << y << " channel " << c;
        }
    }
}

TEST_F(RealGl, OneToOneTexelsAndGreyJpeg)
{
    put("gl_exact.raw", testimg::raw(64, 64, 0, {}, counting(64, 64)));
    Bytes grey(32 * 32);
    // A ramp from 0 to 255 in which four neighbouring pixels share each value.
    for (std::size_t i = 0; i < grey.size(); ++i)
        grey[i] = static_cast<unsigned char>(i / 4);
    put("gl_grey.jpg", testimg::jpeg(32, 32, 1, grey, 100));
    int exact = 0, greyid = 0;
    captured([&] {
        exact = LoadSimpleMap("gl_exact");
        greyid = LoadSimpleMap("gl_grey");
    });
    ASSERT_GT(exact, 0);
    ASSERT_GT(greyid, 0);

    // Both textures were loaded before either is checked, so each has to be bound again by its id.
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(exact));
    const Bytes source = counting(64, 64);
    const Bytes texels = read_back(64, 3);
    for (std::size_t i = 0; i < source.size(); ++i)
        ASSERT_EQ(texels[i], source[i] == 0 ? 0 : source[i] - 1) << "byte " << i;

    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(greyid));
    const Bytes grey_texels = read_back(32, 3);
    for (std::size_t i = 0; i < grey.size(); ++i) {
        ASSERT_EQ(grey_texels[3 * i], grey_texels[3 * i + 1]) << "grey palette: equal channels";
        ASSERT_EQ(grey_texels[3 * i], grey_texels[3 * i + 2]);
        // JPEG is lossy, hence a tolerance of 2 here where the raw image must match exactly.
        ASSERT_NEAR(grey_texels[3 * i], grey[i] == 0 ? 0 : grey[i] - 1, 2) << "texel " << i;
    }
}

TEST_F(RealGl, RgbaAndClamp)
{
    put("gl_colour.raw", testimg::raw(32, 32, 0, {}, Bytes(32 * 32 * 3, 200)));
    put("gl_alpha.raw", testimg::raw(32, 32, 0, {}, Bytes(32 * 32 * 3, 100)));
    int id = 0;
    captured([&] { id = Load_RGBAmap("gl_colour", "gl_alpha"); });
    ASSERT_GT(id, 0);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(id));
    EXPECT_EQ(level_value(0, GL_TEXTURE_INTERNAL_FORMAT), 4);
    EXPECT_EQ(level_value(0, GL_TEXTURE_WIDTH), 32);
    EXPECT_EQ(parameter(GL_TEXTURE_WRAP_S), GL_REPEAT);
    EXPECT_EQ(parameter(GL_TEXTURE_MIN_FILTER), GL_LINEAR);
    const Bytes texels = read_back(32, 4);
    // Colour 200 and alpha 100 each come back one lower, the alpha from its own image.
    for (std::size_t i = 0; i < 32 * 32; ++i)
        ASSERT_EQ(Bytes(texels.begin() + 4 * i, texels.begin() + 4 * i + 4), (Bytes{199, 199, 199, 99}))
            << "texel " << i;

    static char base[] = "gl_colour";
    texture_st* t = nullptr;
    // Loads the same colour image with MAP_CLAMP as the only flag: wrapping changes from repeat to
    // clamp, and the minifying filter uses no mipmaps.
    captured([&] { t = load_texture(base, nullptr, 1, nullptr, nullptr, 0, nullptr, nullptr, 0, MAP_CLAMP); });
    glBindTexture(GL_TEXTURE_2D, t->id);
    EXPECT_EQ(parameter(GL_TEXTURE_WRAP_S), GL_CLAMP);
    EXPECT_EQ(parameter(GL_TEXTURE_WRAP_T), GL_CLAMP);
    EXPECT_EQ(parameter(GL_TEXTURE_MIN_FILTER), GL_LINEAR);
}

} // namespace
