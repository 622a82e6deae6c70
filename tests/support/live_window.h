// A GLUT window of the given size with the GL state the program sets up
// before the scene's own: for tests that draw the scene's frames themselves
// on the X display, as the frame loop would.
#pragma once

#include <GL/freeglut.h>
#include <GL/gl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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

// Whether there is an X display to draw on (a test without one skips with
// status 77); the drawing then goes through Mesa's software renderer.
inline bool display_for_test()
{
    if (!getenv("DISPLAY")) {
        printf("no X display: skipped (test.sh provides one)\n");
        return false;
    }
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    return true;
}

// Plays from dir as the program plays from its folder: false when there is
// no such folder.
inline bool enter_show_folder(const char* dir)
{
    if (chdir(dir) != 0) {
        perror(dir);
        return false;
    }
    return true;
}
