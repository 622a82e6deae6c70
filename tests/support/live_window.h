// A GLUT window of the given size with the GL state the program sets up
// before the scene's own: for tests that draw the scene's frames themselves
// on the X display, as the frame loop would.
#pragma once

#include <GL/freeglut.h>
#include <GL/gl.h>

#include "setup/show_setup.h"

inline void open_live_window(int* argc, char** argv, int width, int height, const char* title)
{
    glutInit(argc, argv);
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
    glutInitWindowSize(width, height);
    glutInitWindowPosition(0, 0);
    glutCreateWindow(title);
    glutDisplayFunc([] {}); // frames are drawn by the test, not by GLUT
    glutMainLoopEvent();
    show_setup::set_gl_state();
    glViewport(0, 0, width, height);
}
