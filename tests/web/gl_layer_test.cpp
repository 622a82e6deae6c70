// The browser's GL layer off the browser, over the recording GL double: what
// it hands the emulation for the scene's display lists and primitives, the
// camera gluLookAt sets, and the mipmap chain's bytes.
#include "tests/support/gl_double.h"
#include "web/gl_layer.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;

class GlLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        gl_layer::reset();
        gldouble::reset();
    }
};

// A quad of the trunk's shape (a trapezoid) with a texture coordinate at each corner.
void trapezoid()
{
    layer_glBegin(GL_QUADS);
    layer_glTexCoord2f(0, 0);
    layer_glVertex3f(-1, 0, 0);
    layer_glTexCoord2f(0, 1);
    layer_glVertex3f(-0.7f, 10, 0);
    layer_glTexCoord2f(1, 1);
    layer_glVertex3f(0.7f, 10, 0);
    layer_glTexCoord2f(1, 0);
    layer_glVertex3f(1, 0, 0);
    layer_glEnd();
}

// The corner i of trapezoid() as the emulation must get it.
Calls corner(int i)
{
    static const char* const tex[] = {"0, 0", "0, 1", "1, 1", "1, 0"};
    static const char* const pos[] = {"-1, 0, 0", "-0.7, 10, 0", "0.7, 10, 0", "1, 0, 0"};
    return {std::string("glTexCoord2f(") + tex[i] + ")", std::string("glVertex3f(") + pos[i] + ")"};
}

// The desktop renderer's split: (0,1,3) and (1,2,3).
Calls split_trapezoid()
{
    Calls want{"glBegin(GL_TRIANGLES)"};
    for (int i : {0, 1, 3, 1, 2, 3})
        for (const std::string& c : corner(i))
            want.push_back(c);
    want.push_back("glEnd()");
    return want;
}

TEST_F(GlLayer, AQuadIsTwoTrianglesAlongTheDiagonalFromItsSecondCorner)
{
    trapezoid();
    EXPECT_EQ(gldouble::calls(), split_trapezoid());
}

TEST_F(GlLayer, ADisplayListIsRecordedWithoutDrawingAndDrawsEachTimeItIsCalled)
{
    const GLuint list = layer_glGenLists(1);
    ASSERT_NE(list, 0u);
    layer_glNewList(list, GL_COMPILE);
    trapezoid();
    layer_glEndList();
    EXPECT_EQ(gldouble::calls(), Calls{}) << "compiling drew";

    layer_glCallList(list);
    layer_glCallList(list);
    Calls twice = split_trapezoid();
    const Calls once = twice;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(gldouble::calls(), twice);
}

TEST_F(GlLayer, ListsAreApartNestAndUnknownOnesDrawNothing)
{
    const GLuint a = layer_glGenLists(2);
    const GLuint b = a + 1;
    layer_glNewList(a, GL_COMPILE);
    layer_glBegin(GL_LINE_STRIP);
    layer_glVertex3f(1, 2, 3);
    layer_glVertex3f(4, 5, 6);
    layer_glEnd();
    layer_glEndList();
    layer_glNewList(b, GL_COMPILE_AND_EXECUTE);
    trapezoid();
    layer_glCallList(a);
    layer_glEndList();
    const Calls line{"glBegin(GL_LINE_STRIP)", "glTexCoord2f(1, 0)", "glVertex3f(1, 2, 3)", "glTexCoord2f(1, 0)",
        "glVertex3f(4, 5, 6)", "glEnd()"};
    Calls both = split_trapezoid();
    both.insert(both.end(), line.begin(), line.end());
    EXPECT_EQ(gldouble::calls(), both) << "compile and execute draws as it records";

    gldouble::reset();
    layer_glCallList(b);
    EXPECT_EQ(gldouble::calls(), both) << "a list calling another";
    gldouble::reset();
    layer_glCallList(b + 7);
    layer_glCallList(0);
    EXPECT_EQ(gldouble::calls(), Calls{});
}

TEST_F(GlLayer, TheTextureCoordinateSetBeforeBeginHoldsForEveryVertex)
{
    // The wave lines: one coordinate for all of their vertices.
    layer_glTexCoord2f(0.45f, 0.45f);
    layer_glBegin(GL_LINE_STRIP);
    layer_glVertex3f(0, 30, 0);
    layer_glVertex3f(5, 31, 0);
    layer_glEnd();
    EXPECT_EQ(gldouble::calls(),
        (Calls{"glBegin(GL_LINE_STRIP)", "glTexCoord2f(0.45, 0.45)", "glVertex3f(0, 30, 0)", "glTexCoord2f(0.45, 0.45)",
            "glVertex3f(5, 31, 0)", "glEnd()"}));
}

TEST_F(GlLayer, AFanIsTrianglesAroundItsFirstVertex)
{
    layer_glBegin(GL_TRIANGLE_FAN);
    for (int i = 0; i < 4; ++i)
        layer_glVertex3f(float(i), 0, 0);
    layer_glEnd();
    Calls want{"glBegin(GL_TRIANGLES)"};
    for (int i : {0, 1, 2, 0, 2, 3}) {
        want.push_back("glTexCoord2f(0, 0)");
        want.push_back("glVertex3f(" + std::to_string(i) + ", 0, 0)");
    }
    want.push_back("glEnd()");
    EXPECT_EQ(gldouble::calls(), want);
}

TEST_F(GlLayer, WithDrawingOffNothingIsHandedOnButListsAreStillMade)
{
    gl_layer::set_drawing(false);
    const GLuint list = layer_glGenLists(1);
    layer_glNewList(list, GL_COMPILE);
    trapezoid();
    layer_glEndList();
    layer_glCallList(list);
    trapezoid();
    EXPECT_EQ(gldouble::calls(), Calls{});
    gl_layer::set_drawing(true);
    layer_glCallList(list);
    EXPECT_EQ(gldouble::calls(), split_trapezoid());
}

// The numbers of a logged call, "name(a, b, ...)".
std::vector<double> numbers(const std::string& call, const std::string& name)
{
    EXPECT_EQ(call.rfind(name + "(", 0), 0u) << call;
    std::vector<double> v;
    std::istringstream in(call.substr(name.size() + 1));
    for (double x; in >> x;) {
        v.push_back(x);
        in.ignore(2);
    }
    return v;
}

TEST_F(GlLayer, LookAtPutsTheEyeAtTheOriginAndTheCentreDownTheNegativeZAxis)
{
    // The scene's orbiting camera at a few angles, and one looking straight down -z.
    struct Camera {
        std::array<double, 9> args;
    } cameras[] = {
        {{20 * std::sin(1.0), 15, 20 * std::cos(1.0), 0, 15, 0, 0, 1, 0}},
        {{20 * std::sin(-2.5), 40, 20 * std::cos(-2.5), 0, 15, 0, 0, 1, 0}},
        {{0, 0, 0, 0, 0, -1, 0, 1, 0}},
    };
    for (const auto& [a] : cameras) {
        gldouble::reset();
        layer_gluLookAt(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
        ASSERT_EQ(gldouble::calls().size(), 2u);
        const std::vector<double> m = numbers(gldouble::calls()[0], "glMultMatrixf");
        const std::vector<double> t = numbers(gldouble::calls()[1], "glTranslatef");
        ASSERT_EQ(m.size(), 16u);
        ASSERT_EQ(t.size(), 3u);
        // The view of a point: the rotation (column-major) after the translation.
        const auto view = [&](double x, double y, double z) {
            x += t[0], y += t[1], z += t[2];
            return std::array<double, 3>{
                m[0] * x + m[4] * y + m[8] * z, m[1] * x + m[5] * y + m[9] * z, m[2] * x + m[6] * y + m[10] * z};
        };
        const auto eye = view(a[0], a[1], a[2]);
        for (double c : eye)
            EXPECT_NEAR(c, 0, 1e-4);
        const double dist = std::hypot(a[3] - a[0], a[4] - a[1], a[5] - a[2]);
        const auto centre = view(a[3], a[4], a[5]);
        EXPECT_NEAR(centre[0], 0, 1e-4);
        EXPECT_NEAR(centre[1], 0, 1e-4);
        EXPECT_NEAR(centre[2], -dist, 1e-4);
        // Up stays up: a point above the centre is seen above it.
        const auto above = view(a[3] + a[6], a[4] + a[7], a[5] + a[8]);
        EXPECT_NEAR(above[0], 0, 1e-4);
        EXPECT_GT(above[1], 0.1);
    }
}

TEST_F(GlLayer, EachMipmapTexelIsTheRoundedMeanOfTheFourAboveIt)
{
    // Sums of 7, 1 and 5 give 2, 0 and 1: the mean rounded half up.
    const std::vector<unsigned char> rgb_2x2{1, 0, 1, 2, 0, 1, 2, 0, 1, 2, 1, 2};
    std::vector<unsigned char> out(3);
    gl_layer::halve(rgb_2x2.data(), 2, 2, 3, out.data());
    EXPECT_EQ(out, (std::vector<unsigned char>{2, 0, 1}));
    // Reading order: block (x, y) from rows 2y and 2y+1, columns 2x and 2x+1.
    const std::vector<unsigned char> grey4{0, 0, 8, 8, 0, 0, 8, 8, 4, 4, 12, 12, 4, 4, 12, 13};
    std::vector<unsigned char> quarter(4);
    gl_layer::halve(grey4.data(), 4, 4, 1, quarter.data());
    EXPECT_EQ(quarter, (std::vector<unsigned char>{0, 8, 4, 12}));
}

TEST_F(GlLayer, Build2DMipmapsUploadsEveryLevelDownToOneTexel)
{
    std::vector<unsigned char> rgba(8 * 8 * 4);
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = static_cast<unsigned char>((i * 37) % 256);
    ASSERT_EQ(layer_gluBuild2DMipmaps(GL_TEXTURE_2D, 4, 8, 8, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data()), 0);
    // Rows packed tight for the uploads (a 2x2 RGB level has rows of 6 bytes), the alignment put back.
    EXPECT_EQ(gldouble::calls(),
        (Calls{"glGetIntegerv(GL_UNPACK_ALIGNMENT)", "glPixelStorei(GL_UNPACK_ALIGNMENT, 1)",
            "glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE)",
            "glTexImage2D(GL_TEXTURE_2D, 1, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE)",
            "glTexImage2D(GL_TEXTURE_2D, 2, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE)",
            "glTexImage2D(GL_TEXTURE_2D, 3, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE)",
            "glPixelStorei(GL_UNPACK_ALIGNMENT, 4)"}));
    const auto& levels = gldouble::texture_levels();
    ASSERT_EQ(levels.size(), 4u);
    EXPECT_EQ(levels[0], rgba);
    for (size_t l = 1; l < levels.size(); ++l) {
        const int side = 8 >> l;
        std::vector<unsigned char> want(size_t(side * side * 4));
        gl_layer::halve(levels[l - 1].data(), 2 * side, 2 * side, 4, want.data());
        EXPECT_EQ(levels[l], want) << "level " << l;
    }
    // The last texel is the rounded mean of the 2x2 level above it, channel by channel.
    const auto& two = levels[2];
    for (size_t c = 0; c < 4; ++c)
        EXPECT_EQ(levels[3][c], (two[c] + two[4 + c] + two[8 + c] + two[12 + c] + 2) / 4);
}

TEST_F(GlLayer, Build2DMipmapsRefusesWhatItCannotFilter)
{
    const std::vector<unsigned char> texels(6 * 6 * 3);
    EXPECT_NE(layer_gluBuild2DMipmaps(GL_TEXTURE_2D, 3, 6, 6, GL_RGB, GL_UNSIGNED_BYTE, texels.data()), 0);
    EXPECT_NE(layer_gluBuild2DMipmaps(GL_TEXTURE_2D, 3, 4, 4, GL_RGB, GL_FLOAT, texels.data()), 0);
    EXPECT_EQ(gldouble::calls(), Calls{});
}

} // namespace
