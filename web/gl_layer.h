// The browser build's thin GL layer: what the scene's modules need of GL 1.1
// that the legacy GL emulation over WebGL lacks or gets wrong. Display lists
// (recorded and replayed), gluBuild2DMipmaps with a 2x2 box filter, a
// gluLookAt that sets the camera, the current texture coordinate kept across
// glBegin, and quads split along the diagonal from their second to their
// fourth corner, as the desktop renderer splits them.
//
// The web build force-includes this header, with ZELVAR_GL_LAYER_ROUTE
// defined, into every source of the scene's modules: the calls below then go
// to the layer, which calls the emulation. The sources stay as they are.
#pragma once

#include <GL/gl.h>
#include <GL/glu.h>

GLuint layer_glGenLists(GLsizei range);
void layer_glNewList(GLuint list, GLenum mode);
void layer_glEndList();
void layer_glCallList(GLuint list);
void layer_glBegin(GLenum mode);
void layer_glEnd();
void layer_glTexCoord2f(GLfloat s, GLfloat t);
void layer_glVertex3f(GLfloat x, GLfloat y, GLfloat z);
void layer_gluLookAt(GLdouble ex, GLdouble ey, GLdouble ez, GLdouble cx, GLdouble cy, GLdouble cz, GLdouble ux,
    GLdouble uy, GLdouble uz);
GLint layer_gluBuild2DMipmaps(
    GLenum target, GLint components, GLsizei width, GLsizei height, GLenum format, GLenum type, const void* data);
const GLubyte* layer_gluGetString(GLenum name);

namespace gl_layer {

// One level down of a mipmap chain: each texel the rounded mean of the 2x2
// block above it, (a + b + c + d + 2) / 4; a side of 1 stays 1 and its pairs
// are averaged, (a + b + 1) / 2. from is width x height x components bytes;
// returns the next level's bytes.
void halve(const unsigned char* from, int width, int height, int components, unsigned char* to);

// With drawing off, primitives and lists are gathered and dropped, not
// handed on: for going through frames nobody sees, only for the scene's
// state. On at the start.
void set_drawing(bool on);

// Forgets every list (for tests).
void reset();

} // namespace gl_layer

#ifdef ZELVAR_GL_LAYER_ROUTE
#define glGenLists layer_glGenLists
#define glNewList layer_glNewList
#define glEndList layer_glEndList
#define glCallList layer_glCallList
#define glBegin layer_glBegin
#define glEnd layer_glEnd
#define glTexCoord2f layer_glTexCoord2f
#define glVertex3f layer_glVertex3f
#define gluLookAt layer_gluLookAt
#define gluBuild2DMipmaps layer_gluBuild2DMipmaps
#define gluGetString layer_gluGetString
#endif
