/*
 * Defines OpenGL, GLU and GLUT functions under their real names, so that code linked with them
 * draws nothing and leaves a text record instead. Each call builds one string from its name and,
 * mostly, its arguments, and appends it to the shared list behind calls(), in call order. Texture
 * uploads also copy their pixels to texture_levels() or uploaded_texels(), and a few queries
 * answer from fixed or adjustable values. The state lives for the whole process, so a test calls
 * reset() before the code it watches and reads the lists afterwards. Nothing here locks, so all
 * calls must come from one thread.
 */
#include "tests/support/gl_double.h"

#include <GL/gl.h>
#include <GL/glu.h>
#include <GL/glut.h>

#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <utility>

namespace gldouble {

// The list is made on the first call, so even a static object's constructor elsewhere may record
// into it. Callers get the list itself and may clear or change it.
std::vector<std::string>& calls()
{
    static std::vector<std::string> log;
    return log;
}

namespace {
GLuint next_list = 1; // names glGenLists hands out, from 1 after each reset
}

// Empties the call list and the texture levels and starts list names again from 1. What stays as
// it was: max_texture_size(), uploaded_texels() and the counter in glGenTextures. A test that
// changes the size limit must put it back itself.
void reset()
{
    calls().clear();
    texture_levels().clear();
    next_list = 1;
}

// Gives the shortest text that reads back as the same float, so two different values do not print
// alike. The float overload matters: 0.1f gives "0.1" here, but widened to double it would give
// "0.10000000149011612".
std::string exact(float v)
{
    char buf[32];
    // to_chars writes no closing zero, so the string is cut at r.ptr. The longest double takes 24
    // characters, so 32 are enough for both overloads.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string exact(double v)
{
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// A reference, so a test can assign another limit and glGetIntegerv will report it from then on.
int& max_texture_size()
{
    static int size = 1024;
    return size;
}

std::vector<std::vector<unsigned char>>& texture_levels()
{
    static std::vector<std::vector<unsigned char>> levels;
    return levels;
}

// Holds the pixels of the latest gluBuild2DMipmaps call only, since each call replaces the
// contents.
std::vector<unsigned char>& uploaded_texels()
{
    static std::vector<unsigned char> texels;
    return texels;
}

std::string enum_name(unsigned int e)
{
    static constexpr std::pair<GLenum, const char*> names[] = {
        {GL_BLEND, "GL_BLEND"},
        {GL_TEXTURE_2D, "GL_TEXTURE_2D"},
        {GL_DEPTH_TEST, "GL_DEPTH_TEST"},
        {GL_CULL_FACE, "GL_CULL_FACE"},
        {GL_FOG, "GL_FOG"},
        {GL_LESS, "GL_LESS"},
        {GL_EQUAL, "GL_EQUAL"},
        {GL_ZERO, "GL_ZERO"},
        {GL_ONE, "GL_ONE"},
        {GL_SRC_ALPHA, "GL_SRC_ALPHA"},
        {GL_ONE_MINUS_SRC_ALPHA, "GL_ONE_MINUS_SRC_ALPHA"},
        {GL_SRC_COLOR, "GL_SRC_COLOR"},
        {GL_ONE_MINUS_SRC_COLOR, "GL_ONE_MINUS_SRC_COLOR"},
        {GL_DST_COLOR, "GL_DST_COLOR"},
        {GL_PROJECTION, "GL_PROJECTION"},
        {GL_MODELVIEW, "GL_MODELVIEW"},
        {GL_COLOR_MATERIAL, "GL_COLOR_MATERIAL"},
        {GL_QUADS, "GL_QUADS"},
        {GL_TRIANGLES, "GL_TRIANGLES"},
        {GL_TRIANGLE_FAN, "GL_TRIANGLE_FAN"},
        {GL_LINE_STRIP, "GL_LINE_STRIP"},
        {GL_COMPILE, "GL_COMPILE"},
        {GL_VERSION, "GL_VERSION"},
        {GL_RENDERER, "GL_RENDERER"},
        {GL_VENDOR, "GL_VENDOR"},
        {GL_EXTENSIONS, "GL_EXTENSIONS"},
        {GLU_VERSION, "GLU_VERSION"},
        {GLU_EXTENSIONS, "GLU_EXTENSIONS"},
        {GL_TRUE, "GL_TRUE"}, // GL_FALSE is GL_ZERO's value and prints as such
        {GL_MAX_TEXTURE_SIZE, "GL_MAX_TEXTURE_SIZE"},
        {GL_TEXTURE_WRAP_S, "GL_TEXTURE_WRAP_S"},
        {GL_TEXTURE_WRAP_T, "GL_TEXTURE_WRAP_T"},
        {GL_TEXTURE_MAG_FILTER, "GL_TEXTURE_MAG_FILTER"},
        {GL_TEXTURE_MIN_FILTER, "GL_TEXTURE_MIN_FILTER"},
        {GL_CLAMP, "GL_CLAMP"},
        {GL_REPEAT, "GL_REPEAT"},
        {GL_LINEAR, "GL_LINEAR"},
        {GL_LINEAR_MIPMAP_LINEAR, "GL_LINEAR_MIPMAP_LINEAR"},
        {GL_RGB, "GL_RGB"},
        {GL_RGBA, "GL_RGBA"},
        {GL_UNSIGNED_BYTE, "GL_UNSIGNED_BYTE"},
        {GL_UNPACK_ALIGNMENT, "GL_UNPACK_ALIGNMENT"},
        {GL_FOG_COLOR, "GL_FOG_COLOR"},
        {GL_FOG_START, "GL_FOG_START"},
        {GL_FOG_END, "GL_FOG_END"},
        {GL_FOG_MODE, "GL_FOG_MODE"},
        {GL_PERSPECTIVE_CORRECTION_HINT, "GL_PERSPECTIVE_CORRECTION_HINT"},
        {GL_POLYGON_SMOOTH_HINT, "GL_POLYGON_SMOOTH_HINT"},
        {GL_NICEST, "GL_NICEST"},
    };
    // The first match wins, so where constants share a value the earlier entry names it: 1 comes
    // out as GL_ONE. Changing the order of the table can therefore change the recorded text.
    for (const auto& [value, name] : names)
        if (value == e)
            return name;
    // A value outside the table is still recorded, in hex: GL_LIGHTING gives "0xb50". The longest
    // result, "0x" with eight digits and the closing zero, takes 11 of the 16 bytes.
    char buf[16];
    snprintf(buf, sizeof buf, "0x%x", e);
    return buf;
}

} // namespace gldouble

namespace {

void log(std::string s)
{
    gldouble::calls().push_back(std::move(s));
}

// Rounds to six significant digits, unlike exact(): an aspect of 4.0 / 3.0 reads "1.33333".
// Differences beyond the sixth digit do not show in the record.
std::string num(double v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

using gldouble::enum_name;
using gldouble::exact;

// Exact values, comma-separated: floats as floats, doubles as doubles.
template <typename T>
std::string exacts(std::initializer_list<T> values)
{
    std::string s;
    // An empty s marks the first value, as exact() does not return empty text; {1.0f, 0.5f}
    // becomes "1, 0.5".
    for (T v : values)
        s += (s.empty() ? "" : ", ") + exact(v);
    return s;
}

} // namespace

extern "C" {

void glEnable(GLenum cap)
{
    log("glEnable(" + enum_name(cap) + ")");
}
void glDisable(GLenum cap)
{
    log("glDisable(" + enum_name(cap) + ")");
}
void glBindTexture(GLenum target, GLuint texture)
{
    log("glBindTexture(" + enum_name(target) + ", " + std::to_string(texture) + ")");
}
void glBlendFunc(GLenum sfactor, GLenum dfactor)
{
    log("glBlendFunc(" + enum_name(sfactor) + ", " + enum_name(dfactor) + ")");
}
void glDepthMask(GLboolean flag)
{
    // Spelled out here because enum_name would turn 1 and 0 into GL_ONE and GL_ZERO.
    log(std::string("glDepthMask(") + (flag ? "GL_TRUE" : "GL_FALSE") + ")");
}
void glDepthFunc(GLenum func)
{
    log("glDepthFunc(" + enum_name(func) + ")");
}
void glFinish()
{
    log("glFinish()");
}
void glViewport(GLint x, GLint y, GLsizei w, GLsizei h)
{
    log("glViewport(" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(w) + ", " +
        std::to_string(h) + ")");
}
void glClear(GLbitfield mask)
{
    // The mask is a set of bits, not one constant, so it is recorded as a decimal number: colour
    // and depth together are 16384 + 256, "glClear(16640)".
    log("glClear(" + std::to_string(mask) + ")");
}
void glClearColor(GLclampf r, GLclampf g, GLclampf b, GLclampf a)
{
    log("glClearColor(" + exact(r) + ", " + exact(g) + ", " + exact(b) + ", " + exact(a) + ")");
}
void glClearDepth(GLclampd depth)
{
    log("glClearDepth(" + num(depth) + ")");
}
void glMatrixMode(GLenum mode)
{
    log("glMatrixMode(" + enum_name(mode) + ")");
}
void glLoadIdentity()
{
    log("glLoadIdentity()");
}
const GLubyte* glGetString(GLenum name)
{
    log("glGetString(" + enum_name(name) + ")");
    return reinterpret_cast<const GLubyte*>("double");
}

// Drawing, matrices, fog and display lists, as the scene uses them.
void glColor3f(GLfloat r, GLfloat g, GLfloat b)
{
    log("glColor3f(" + exacts({r, g, b}) + ")");
}
void glTexCoord2f(GLfloat s, GLfloat t)
{
    log("glTexCoord2f(" + exacts({s, t}) + ")");
}
void glVertex3f(GLfloat x, GLfloat y, GLfloat z)
{
    log("glVertex3f(" + exacts({x, y, z}) + ")");
}
void glBegin(GLenum mode)
{
    log("glBegin(" + enum_name(mode) + ")");
}
void glEnd()
{
    log("glEnd()");
}
void glPushMatrix()
{
    log("glPushMatrix()");
}
void glPopMatrix()
{
    log("glPopMatrix()");
}
void glTranslatef(GLfloat x, GLfloat y, GLfloat z)
{
    log("glTranslatef(" + exacts({x, y, z}) + ")");
}
void glScalef(GLfloat x, GLfloat y, GLfloat z)
{
    log("glScalef(" + exacts({x, y, z}) + ")");
}
void glRotatef(GLfloat angle, GLfloat x, GLfloat y, GLfloat z)
{
    log("glRotatef(" + exacts({angle, x, y, z}) + ")");
}
void glMultMatrixf(const GLfloat* m)
{
    // Reads sixteen floats and records them in memory order, which OpenGL takes column by column:
    // a translation shows up as the 13th to 15th values.
    log("glMultMatrixf(" +
        exacts({m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11], m[12], m[13], m[14], m[15]}) +
        ")");
}
void glHint(GLenum target, GLenum mode)
{
    log("glHint(" + enum_name(target) + ", " + enum_name(mode) + ")");
}
void glFogi(GLenum pname, GLint param)
{
    // The value is recorded as a constant's name, which suits GL_FOG_MODE: GL_LINEAR reads as
    // such. A plain number would come out as whichever constant shares its value, or in hex.
    log("glFogi(" + enum_name(pname) + ", " + enum_name(static_cast<GLenum>(param)) + ")");
}
void glFogf(GLenum pname, GLfloat param)
{
    log("glFogf(" + enum_name(pname) + ", " + exact(param) + ")");
}
void glFogfv(GLenum pname, const GLfloat* params)
{
    // Only GL_FOG_COLOR takes a vector among the fog parameters.
    log("glFogfv(" + enum_name(pname) + ", " + exacts({params[0], params[1], params[2], params[3]}) + ")");
}
GLuint glGenLists(GLsizei range)
{
    // Reserves a run of consecutive names and returns the first. After a reset, glGenLists(3)
    // returns 1 and the next call returns 4. The result goes into the record too, so later
    // glNewList and glCallList entries can be matched to it.
    const GLuint first = gldouble::next_list;
    gldouble::next_list += static_cast<GLuint>(range);
    log("glGenLists(" + std::to_string(range) + ") = " + std::to_string(first));
    return first;
}
void glNewList(GLuint list, GLenum mode)
{
    log("glNewList(" + std::to_string(list) + ", " + enum_name(mode) + ")");
}
void glEndList()
{
    log("glEndList()");
}
void glCallList(GLuint list)
{
    log("glCallList(" + std::to_string(list) + ")");
}
void gluLookAt(
    GLdouble ex, GLdouble ey, GLdouble ez, GLdouble cx, GLdouble cy, GLdouble cz, GLdouble ux, GLdouble uy, GLdouble uz)
{
    log("gluLookAt(" + exacts({ex, ey, ez, cx, cy, cz, ux, uy, uz}) + ")");
}

void glGetIntegerv(GLenum pname, GLint* params)
{
    log("glGetIntegerv(" + enum_name(pname) + ")");
    // Only these two queries write an answer; for other names *params keeps what the caller put
    // there. The 4 is OpenGL's initial alignment and stays the answer even after glPixelStorei,
    // which only records.
    if (pname == GL_MAX_TEXTURE_SIZE)
        *params = gldouble::max_texture_size();
    else if (pname == GL_UNPACK_ALIGNMENT)
        *params = 4;
}
void glPixelStorei(GLenum pname, GLint param)
{
    log("glPixelStorei(" + enum_name(pname) + ", " + std::to_string(param) + ")");
}
void glGenTextures(GLsizei n, GLuint* textures)
{
    // Counts on through the whole process, across resets, so names are not handed out twice but
    // depend on what ran before. It starts at 1 because 0 is OpenGL's default texture.
    static GLuint next = 1;
    log("glGenTextures(" + std::to_string(n) + ")");
    for (GLsizei i = 0; i < n; ++i)
        textures[i] = next++;
}
void glTexParameterf(GLenum target, GLenum pname, GLfloat param)
{
    // The constant arrives as a float and is turned back into an integer without loss: 9729.0f
    // becomes GL_LINEAR.
    log("glTexParameterf(" + enum_name(target) + ", " + enum_name(pname) + ", " +
        enum_name(static_cast<GLenum>(param)) + ")");
}

void glTexImage2D(GLenum target, GLint level, GLint internal, GLsizei w, GLsizei h, GLint border, GLenum format,
    GLenum type, const void* data)
{
    log("glTexImage2D(" + enum_name(target) + ", " + std::to_string(level) + ", " +
        enum_name(static_cast<GLenum>(internal)) + ", " + std::to_string(w) + ", " + std::to_string(h) + ", " +
        std::to_string(border) + ", " + enum_name(format) + ", " + enum_name(type) + ")");
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Counts rows without padding, at four bytes a pixel for GL_RGBA and three for other formats:
    // 2 by 2 in GL_RGB is 12 bytes. The caller's data must hold at least that many.
    const std::size_t size = static_cast<std::size_t>(w) * h * (format == GL_RGBA ? 4 : 3);
    // Levels are appended in call order, so an index here equals `level` only if one texture was
    // uploaded from level 0 upwards since the reset.
    gldouble::texture_levels().emplace_back(bytes, bytes + size);
}

GLint gluBuild2DMipmaps(
    GLenum target, GLint components, GLsizei w, GLsizei h, GLenum format, GLenum type, const void* data)
{
    log("gluBuild2DMipmaps(" + enum_name(target) + ", " + std::to_string(components) + ", " + std::to_string(w) + ", " +
        std::to_string(h) + ", " + enum_name(format) + ", " + enum_name(type) + ")");
    // Only unsigned bytes in GL_RGB or GL_RGBA are expected here.
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::size_t size = static_cast<std::size_t>(w) * h * (format == GL_RGBA ? 4 : 3);
    gldouble::uploaded_texels().assign(bytes, bytes + size);
    // Zero is GLU's sign of success.
    return 0;
}
void gluPerspective(GLdouble fovy, GLdouble aspect, GLdouble znear, GLdouble zfar)
{
    log("gluPerspective(" + num(fovy) + ", " + num(aspect) + ", " + num(znear) + ", " + num(zfar) + ")");
}
const GLubyte* gluGetString(GLenum name)
{
    log("gluGetString(" + enum_name(name) + ")");
    return reinterpret_cast<const GLubyte*>("double");
}

void glutInit(int*, char**)
{
    log("glutInit");
}
void glutInitDisplayMode(unsigned int mode)
{
    log("glutInitDisplayMode(" + std::to_string(mode) + ")");
}
void glutInitWindowSize(int w, int h)
{
    log("glutInitWindowSize(" + std::to_string(w) + ", " + std::to_string(h) + ")");
}
void glutInitWindowPosition(int x, int y)
{
    log("glutInitWindowPosition(" + std::to_string(x) + ", " + std::to_string(y) + ")");
}
int glutCreateWindow(const char* title)
{
    log(std::string("glutCreateWindow(") + title + ")");
    return 1;
}
void glutFullScreen()
{
    log("glutFullScreen()");
}
// Like the other three callback setters, records only that it was called; the function passed is
// neither kept nor run, so a test must call it directly.
void glutDisplayFunc(void (*)())
{
    log("glutDisplayFunc");
}
void glutKeyboardFunc(void (*)(unsigned char, int, int))
{
    log("glutKeyboardFunc");
}
void glutReshapeFunc(void (*)(int, int))
{
    log("glutReshapeFunc");
}
void glutIdleFunc(void (*)())
{
    log("glutIdleFunc");
}
// Returns at once, whereas GLUT's own loop normally does not, so the caller's code after it runs
// in a test.
void glutMainLoop()
{
    log("glutMainLoop()");
}
void glutPostRedisplay()
{
    log("glutPostRedisplay()");
}
void glutSwapBuffers()
{
    log("glutSwapBuffers()");
}

} // extern "C"
