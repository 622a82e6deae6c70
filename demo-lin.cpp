// Program entry and frame loop: start-up, the full-screen GLUT window, the
// show time summed from the wall clock, and the single way out.
#include "afs/afs.h"
#include "mp3lib/mp3.h"
#include "setup/show_setup.h"
#include "timer/timer.h"
#include "zelvar.h"

#include <GL/glut.h>
#include <GL/gl.h>
#include <GL/glu.h>

#include <cstdio>
#include <cstdlib>

namespace {

int nosound = 0;    // the sound device failed to open: the show is silent
float adk_time = 0; // show time, seconds: the float sum of the frame intervals

// The GLUT interface version the program is written against.
constexpr int glut_api_version = 3;

const char* gl_text(GLenum name)
{
    const auto* s = reinterpret_cast<const char*>(glGetString(name));
    return s ? s : "";
}

const char* glu_text(GLenum name)
{
    const auto* s = reinterpret_cast<const char*>(gluGetString(name));
    return s ? s : "";
}

} // namespace

[[noreturn]] void ExitDemo()
{
    // The silent show decodes on the clock: its timer is stopped too, so
    // that no tick runs while the process winds down.
    MP3_Stop();
    if (!nosound)
        MP3_CloseDevice();
    exit(0);
}

void DrawScene()
{
    // Summed in single precision: the sum is rounded to float every frame.
    adk_time = static_cast<float>(adk_time + GetRelativeTime());
    Render(adk_time);
    glFinish();
    glutSwapBuffers();
    if (MP3_eof)
        ExitDemo();
}

void IdleFunc()
{
    glutPostRedisplay();
}

void key(unsigned char k, int x, int y)
{
    if (k == 27)
        ExitDemo();
}

void resize_window(int w, int h)
{
    // The projection stays the 4:3 one the scene set; another shape stretches.
    glViewport(0, 0, w, h);
}

int main(int argc, char** argv)
{
    printf("zelvar - a tree grows to the music. Code, pictures and music: the zelvar team.\n");
    printf("Linux port: OpenGL through GLUT, sound through OSS or ALSA.\n\n");

    show_setup::mount_data();

    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH); // 18
    glutInitWindowSize(640, 480);
    glutInitWindowPosition(0, 0);
    glutCreateWindow(argv[0]);

    printf("GL_VERSION: %s\n", gl_text(GL_VERSION));
    printf("GL_EXTENSIONS: %s\n", gl_text(GL_EXTENSIONS));
    printf("GL_RENDERER: %s\n", gl_text(GL_RENDERER));
    printf("GL_VENDOR: %s\n", gl_text(GL_VENDOR));
    printf("GLU_VERSION: %s\n", glu_text(GLU_VERSION));
    printf("GLU_EXTENSIONS: %s\n", glu_text(GLU_EXTENSIONS));
    printf("GLUT_API_VERSION: %d\n", glut_api_version);

    glutFullScreen();

    show_setup::set_gl_state();

    if (!MP3_OpenDevice(nullptr)) {
        printf("Cannot open SOUND device... silence suxx!\n");
        nosound = 1;
    }

    Init();
    MP3_Play(show_setup::music_name);

    // Loading above does not count toward the first frame's interval.
    InitTimer();
    adk_time = 0;

    glutDisplayFunc(DrawScene);
    glutKeyboardFunc(key);
    glutReshapeFunc(resize_window);
    glutIdleFunc(IdleFunc);
    glutMainLoop();
    return 0;
}
