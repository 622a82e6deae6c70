// What the browser toolchain's legacy GL emulation does on its own, without
// our layer, for the calls the layer takes over: gluLookAt, a texture
// coordinate given before glBegin, and which diagonal splits a quad. Built
// by bench/web/toolchain_facts.sh and run in headless Chromium; prints one
// line a fact, then "done".
#include <GL/gl.h>
#include <GL/glu.h>
#include <GL/glut.h>

#include <cstdio>
#include <initializer_list>

namespace {

constexpr int side = 64;

struct Rgb {
    int r, g, b;
};

Rgb pixel(int x, int y)
{
    unsigned char p[4] = {};
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
    return {p[0], p[1], p[2]};
}

void flat_view()
{
    glViewport(0, 0, side, side);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
}

// A working gluLookAt from (0, 0, 5) at the origin leaves a modelview
// translation of (0, 0, -5).
void look_at()
{
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    gluLookAt(0, 0, 5, 0, 0, 0, 0, 1, 0);
    GLfloat m[16] = {};
    glGetFloatv(GL_MODELVIEW_MATRIX, m);
    std::printf("lookat: translation %g %g %g (expected 0 0 -5)\n", m[12], m[13], m[14]);
}

// A texture of a red and a green texel, the screen filled by one quad: a
// control with a coordinate on the red texel given at every vertex inside
// glBegin, then one on the green texel given once before glBegin and none
// inside. Kept as the current coordinate, the latter draws green at the
// centre. Last: the emulation may throw at it.
void tex_coord_outside()
{
    const unsigned char texels[] = {255, 0, 0, 0, 255, 0};
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, 2, 1, 0, GL_RGB, GL_UNSIGNED_BYTE, texels);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glEnable(GL_TEXTURE_2D);
    glColor3f(1, 1, 1);
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (const bool inside : {true, false}) {
        const char* where = inside ? "at each vertex" : "before glBegin";
        std::printf("texcoord %s: drawing\n", where);
        flat_view();
        if (!inside)
            glTexCoord2f(0.75f, 0.5f);
        glBegin(GL_QUADS);
        for (const auto& c : corners) {
            if (inside)
                glTexCoord2f(0.25f, 0.5f);
            glVertex3f(c[0], c[1], 0);
        }
        glEnd();
        const Rgb p = pixel(side / 2, side / 2);
        std::printf("texcoord %s: %d %d %d at the centre (expected %s)\n", where, p.r, p.g, p.b,
            inside ? "255 0 0" : "0 255 0");
    }
    glDisable(GL_TEXTURE_2D);
    glDeleteTextures(1, &tex);
}

// A square with its second corner white, the others black. The split
// (0,1,3)(1,2,3) colours a point at (0.25, 0.6) of the square with a
// quarter of the white and one at (0.6, 0.25) with 0.6 of it; the split
// (0,1,2)(0,2,3) with none and 0.35.
void quad_split()
{
    flat_view();
    glShadeModel(GL_SMOOTH);
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    glBegin(GL_QUADS);
    for (int i = 0; i < 4; ++i) {
        const float c = i == 1 ? 1.0f : 0.0f;
        glColor3f(c, c, c);
        glVertex3f(corners[i][0], corners[i][1], 0);
    }
    glEnd();
    const int a = pixel(int(0.25 * side), int(0.6 * side)).r;
    const int b = pixel(int(0.6 * side), int(0.25 * side)).r;
    const char* split = a < 32 && b < 128 ? "(0,1,2)(0,2,3)" : a >= 32 && b >= 128 ? "(0,1,3)(1,2,3)" : "neither";
    std::printf("quads: %d at (0.25, 0.6), %d at (0.6, 0.25): split %s (the desktop's: (0,1,3)(1,2,3))\n", a, b, split);
}

} // namespace

int main(int argc, char** argv)
{
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGB | GLUT_DEPTH);
    glutInitWindowSize(side, side);
    if (glutCreateWindow("probe") <= 0) {
        std::printf("no GL context\ndone\n");
        return 1;
    }
    look_at();
    quad_split();
    tex_coord_outside();
    std::printf("done\n");
    return 0;
}
