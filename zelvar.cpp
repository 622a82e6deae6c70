// The scene. Stand-in until the scene is built: the projection is set and
// every frame is cleared, with the per-frame trace line.
#include "zelvar.h"

#include "mp3lib/mp3.h"

#include <GL/gl.h>
#include <GL/glu.h>

#include <cstdio>

int gettime()
{
    return MP3_frames * 4608;
}

int Init()
{
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(80.0, 4.0 / 3.0, 1.0, 500.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    return 1;
}

void Render(float fTime)
{
    const int timer = gettime();
    printf("Render called. timer=%d  fTime=%f\n", timer, static_cast<double>(fTime));
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}
