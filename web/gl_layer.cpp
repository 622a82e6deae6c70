// The browser build's GL layer (see gl_layer.h). Immediate-mode primitives
// are gathered here, vertex by vertex with the current texture coordinate,
// and handed to the emulation at glEnd as plain triangles (quads and fans)
// or as they came (lines); a display list is the same calls recorded and
// replayed through the same path.
#include "web/gl_layer.h"

#ifdef ZELVAR_GL_LAYER_ROUTE
#error the layer calls the GL below it: build it without ZELVAR_GL_LAYER_ROUTE
#endif

#include <cmath>
#include <map>
#include <vector>

namespace {

struct Vertex {
    GLfloat s, t, x, y, z;
};

// One recorded call of a display list.
struct Op {
    enum Kind { begin, end, tex_coord, vertex, call } kind;
    GLenum mode = 0;
    Vertex v{};
    GLuint list = 0;
};

std::map<GLuint, std::vector<Op>> lists;
GLuint next_list = 1;
std::vector<Op>* compiling = nullptr; // the list being recorded, if any
bool execute_too = false;             // GL_COMPILE_AND_EXECUTE

bool drawing = true;
GLfloat cur_s = 0, cur_t = 0; // the current texture coordinate
GLenum prim_mode = 0;
bool in_primitive = false;
std::vector<Vertex> prim;

bool recording()
{
    return compiling != nullptr;
}
bool executing()
{
    return !compiling || execute_too;
}

void emit(const Vertex& v)
{
    glTexCoord2f(v.s, v.t);
    glVertex3f(v.x, v.y, v.z);
}

// The gathered primitive to the emulation. Quads go as the triangles
// (0,1,3) and (1,2,3), fans as (0,i,i+1): the emulation's own split of a
// quad runs along the other diagonal, which shows on non-planar or
// trapezoid quads.
void flush(GLenum mode, const std::vector<Vertex>& vs)
{
    if (!drawing)
        return;
    if (mode == GL_QUADS) {
        glBegin(GL_TRIANGLES);
        for (size_t q = 0; q + 3 < vs.size(); q += 4)
            for (size_t i : {0, 1, 3, 1, 2, 3})
                emit(vs[q + i]);
        glEnd();
    } else if (mode == GL_TRIANGLE_FAN) {
        glBegin(GL_TRIANGLES);
        for (size_t i = 1; i + 1 < vs.size(); ++i) {
            emit(vs[0]);
            emit(vs[i]);
            emit(vs[i + 1]);
        }
        glEnd();
    } else {
        glBegin(mode);
        for (const Vertex& v : vs)
            emit(v);
        glEnd();
    }
}

void run(const Op& op);

void call_list(GLuint list)
{
    const auto found = lists.find(list);
    if (found == lists.end())
        return;
    for (const Op& op : found->second)
        run(op);
}

void do_begin(GLenum mode)
{
    prim_mode = mode;
    in_primitive = true;
    prim.clear();
}

void do_end()
{
    if (!in_primitive)
        return;
    in_primitive = false;
    flush(prim_mode, prim);
}

void do_vertex(GLfloat x, GLfloat y, GLfloat z)
{
    if (in_primitive)
        prim.push_back({cur_s, cur_t, x, y, z});
}

void run(const Op& op)
{
    switch (op.kind) {
    case Op::begin: do_begin(op.mode); break;
    case Op::end: do_end(); break;
    case Op::tex_coord:
        cur_s = op.v.s;
        cur_t = op.v.t;
        break;
    case Op::vertex: do_vertex(op.v.x, op.v.y, op.v.z); break;
    case Op::call: call_list(op.list); break;
    }
}

void record(const Op& op)
{
    if (recording())
        compiling->push_back(op);
}

} // namespace

namespace gl_layer {

void halve(const unsigned char* from, int width, int height, int components, unsigned char* to)
{
    const int w2 = width > 1 ? width / 2 : 1;
    const int h2 = height > 1 ? height / 2 : 1;
    const int dx = width > 1 ? components : 0;
    const int dy = height > 1 ? width * components : 0;
    for (int y = 0; y < h2; ++y)
        for (int x = 0; x < w2; ++x)
            for (int c = 0; c < components; ++c) {
                const unsigned char* p = from +
                    (size_t(height > 1 ? 2 * y : y) * size_t(width) + size_t(width > 1 ? 2 * x : x)) *
                        size_t(components) +
                    size_t(c);
                unsigned char& out = to[(size_t(y) * size_t(w2) + size_t(x)) * size_t(components) + size_t(c)];
                if (dx && dy)
                    out = static_cast<unsigned char>((p[0] + p[dx] + p[dy] + p[dx + dy] + 2) / 4);
                else
                    out = static_cast<unsigned char>((p[0] + p[dx + dy] + 1) / 2);
            }
}

void set_drawing(bool on)
{
    drawing = on;
}

void reset()
{
    drawing = true;
    lists.clear();
    next_list = 1;
    compiling = nullptr;
    execute_too = false;
    cur_s = cur_t = 0;
    in_primitive = false;
    prim.clear();
}

} // namespace gl_layer

GLuint layer_glGenLists(GLsizei range)
{
    if (range <= 0)
        return 0;
    const GLuint first = next_list;
    next_list += static_cast<GLuint>(range);
    for (GLuint i = first; i < next_list; ++i)
        lists[i];
    return first;
}

void layer_glNewList(GLuint list, GLenum mode)
{
    if (list == 0 || recording())
        return;
    compiling = &lists[list];
    compiling->clear();
    execute_too = mode == GL_COMPILE_AND_EXECUTE;
}

void layer_glEndList()
{
    compiling = nullptr;
    execute_too = false;
}

void layer_glCallList(GLuint list)
{
    record({Op::call, 0, {}, list});
    if (executing())
        call_list(list);
}

void layer_glBegin(GLenum mode)
{
    record({Op::begin, mode, {}, 0});
    if (executing())
        do_begin(mode);
}

void layer_glEnd()
{
    record({Op::end, 0, {}, 0});
    if (executing())
        do_end();
}

void layer_glTexCoord2f(GLfloat s, GLfloat t)
{
    record({Op::tex_coord, 0, {s, t, 0, 0, 0}, 0});
    if (executing()) {
        cur_s = s;
        cur_t = t;
    }
}

void layer_glVertex3f(GLfloat x, GLfloat y, GLfloat z)
{
    record({Op::vertex, 0, {0, 0, x, y, z}, 0});
    if (executing())
        do_vertex(x, y, z);
}

void layer_gluLookAt(
    GLdouble ex, GLdouble ey, GLdouble ez, GLdouble cx, GLdouble cy, GLdouble cz, GLdouble ux, GLdouble uy, GLdouble uz)
{
    // The view turned so that the centre lies down -z and the up vector in
    // the y-z plane, then moved so that the eye is at the origin; worked in
    // single precision as the desktop's GLU does.
    const auto normalise = [](GLfloat(&v)[3]) {
        const float n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        if (n != 0)
            for (float& c : v)
                c /= n;
    };
    const auto cross = [](const GLfloat(&a)[3], const GLfloat(&b)[3], GLfloat(&r)[3]) {
        r[0] = a[1] * b[2] - a[2] * b[1];
        r[1] = a[2] * b[0] - a[0] * b[2];
        r[2] = a[0] * b[1] - a[1] * b[0];
    };
    GLfloat f[3] = {GLfloat(cx - ex), GLfloat(cy - ey), GLfloat(cz - ez)};
    GLfloat up[3] = {GLfloat(ux), GLfloat(uy), GLfloat(uz)};
    GLfloat side[3];
    normalise(f);
    cross(f, up, side);
    normalise(side);
    cross(side, f, up);
    const GLfloat m[16] = {side[0], up[0], -f[0], 0, side[1], up[1], -f[1], 0, side[2], up[2], -f[2], 0, 0, 0, 0, 1};
    glMultMatrixf(m);
    glTranslatef(GLfloat(-ex), GLfloat(-ey), GLfloat(-ez));
}

GLint layer_gluBuild2DMipmaps(
    GLenum target, GLint components, GLsizei width, GLsizei height, GLenum format, GLenum type, const void* data)
{
    // What the scene's textures are: bytes, RGB or RGBA, sides of powers of two.
    const int n = format == GL_RGBA ? 4 : format == GL_RGB ? 3 : 0;
    const auto power_of_two = [](GLsizei v) { return v > 0 && (v & (v - 1)) == 0; };
    if (n == 0 || type != GL_UNSIGNED_BYTE || !power_of_two(width) || !power_of_two(height) || !data)
        return GLU_INVALID_VALUE;
    // WebGL takes the internal format as the format itself, not a count.
    const auto internal = static_cast<GLint>(format);
    (void)components;
    std::vector<unsigned char> level(static_cast<const unsigned char*>(data),
        static_cast<const unsigned char*>(data) + size_t(width) * size_t(height) * size_t(n));
    std::vector<unsigned char> next;
    // The levels are packed tight: a 2x2 RGB level has rows of 6 bytes.
    GLint alignment = 4;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (GLint l = 0;; ++l) {
        glTexImage2D(target, l, internal, width, height, 0, format, type, level.data());
        if (width == 1 && height == 1)
            break;
        const GLsizei w2 = width > 1 ? width / 2 : 1;
        const GLsizei h2 = height > 1 ? height / 2 : 1;
        next.resize(size_t(w2) * size_t(h2) * size_t(n));
        gl_layer::halve(level.data(), width, height, n, next.data());
        level.swap(next);
        width = w2;
        height = h2;
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    return 0;
}

const GLubyte* layer_gluGetString(GLenum name)
{
    const char* text = name == GLU_VERSION ? "1.3 (zelvar web layer)" : name == GLU_EXTENSIONS ? "" : nullptr;
    return reinterpret_cast<const GLubyte*>(text);
}
