// A GL that does nothing, for measuring what the scene itself costs per
// frame: its arithmetic, its recursion, its trace line and the calls it
// makes, without any work of a driver behind them.
#include <GL/gl.h>
#include <GL/glu.h>

extern "C" {

void glEnable(GLenum) {}
void glDisable(GLenum) {}
void glBindTexture(GLenum, GLuint) {}
void glBlendFunc(GLenum, GLenum) {}
void glDepthMask(GLboolean) {}
void glDepthFunc(GLenum) {}
void glClear(GLbitfield) {}
void glClearColor(GLclampf, GLclampf, GLclampf, GLclampf) {}
void glMatrixMode(GLenum) {}
void glLoadIdentity() {}
void glColor3f(GLfloat, GLfloat, GLfloat) {}
void glTexCoord2f(GLfloat, GLfloat) {}
void glVertex3f(GLfloat, GLfloat, GLfloat) {}
void glBegin(GLenum) {}
void glEnd() {}
void glPushMatrix() {}
void glPopMatrix() {}
void glMultMatrixf(const GLfloat*) {}
void glPixelStorei(GLenum, GLint) {}
void glGetIntegerv(GLenum, GLint*) {}
void glTexImage2D(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*) {}
void glTranslatef(GLfloat, GLfloat, GLfloat) {}
void glScalef(GLfloat, GLfloat, GLfloat) {}
void glRotatef(GLfloat, GLfloat, GLfloat, GLfloat) {}
void glHint(GLenum, GLenum) {}
void glFogi(GLenum, GLint) {}
void glFogf(GLenum, GLfloat) {}
void glFogfv(GLenum, const GLfloat*) {}
GLuint glGenLists(GLsizei)
{
    static GLuint next = 1;
    return next++;
}
void glNewList(GLuint, GLenum) {}
void glEndList() {}
void glCallList(GLuint) {}
void gluLookAt(GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble) {}
void gluPerspective(GLdouble, GLdouble, GLdouble, GLdouble) {}

} // extern "C"
