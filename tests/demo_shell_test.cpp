// The program entry module over doubles of GL, GLUT, the clock and the
// modules it drives, all logging into one call sequence.
#include "afs/afs.h"
#include "mp3lib/mp3.h"
#include "tests/support/gl_double.h"
#include "timer/timer.h"
#include "zelvar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

int demo_lin_main(int argc, char** argv);
void DrawScene();
void IdleFunc();
void key(unsigned char k, int x, int y);
void resize_window(int w, int h);

namespace {

void log(std::string s)
{
    gldouble::calls().push_back(std::move(s));
}

int device_opens = 0;
std::vector<float> render_times;

std::vector<unsigned int> readings;
size_t next_reading = 0;

unsigned int fake_clock()
{
    log("clock read");
    return readings.at(next_reading++);
}

} // namespace

// Doubles of the modules the entry module drives.
volatile sig_atomic_t MP3_frames = 0;
volatile sig_atomic_t MP3_eof = 0;
int afs_init(const char* path, int type)
{
    log("afs_init(" + std::string(path) + ", " + std::to_string(type) + ")");
    return 0;
}
int MP3_OpenDevice(const char* device)
{
    log(device ? "MP3_OpenDevice(" + std::string(device) + ")" : "MP3_OpenDevice(null)");
    return device_opens;
}
int MP3_Play(const char* file)
{
    log("MP3_Play(" + std::string(file) + ")");
    return 0;
}
// Also on stderr, where a death test can see them.
void MP3_Stop()
{
    fprintf(stderr, "MP3_Stop\n");
}
void MP3_CloseDevice()
{
    fprintf(stderr, "MP3_CloseDevice\n");
}
int Init()
{
    log("Init()");
    return 1;
}
void Render(float fTime)
{
    log("Render");
    render_times.push_back(fTime);
}

namespace {

class DemoShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        gldouble::reset();
        render_times.clear();
        MP3_eof = 0;
        SetTimerSource(fake_clock);
    }
    void TearDown() override { SetTimerSource(nullptr); }

    // Runs the start-up sequence (the double's main loop returns at once).
    std::string start(int device)
    {
        device_opens = device;
        char name[] = "./zelvar";
        char* argv[] = {name, nullptr};
        testing::internal::CaptureStdout();
        EXPECT_EQ(demo_lin_main(1, argv), 0);
        return testing::internal::GetCapturedStdout();
    }
};

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

const std::vector<std::string> startup_calls = {
    "afs_init(, 1)",
    "afs_init(zelvar.pak, 3)",
    "glutInit",
    "glutInitDisplayMode(18)",
    "glutInitWindowSize(640, 480)",
    "glutInitWindowPosition(0, 0)",
    "glutCreateWindow(./zelvar)",
    "glGetString(GL_VERSION)",
    "glGetString(GL_EXTENSIONS)",
    "glGetString(GL_RENDERER)",
    "glGetString(GL_VENDOR)",
    "gluGetString(GLU_VERSION)",
    "gluGetString(GLU_EXTENSIONS)",
    "glutFullScreen()",
    "glClearColor(0, 0, 0, 1)",
    "glClearDepth(1)",
    "glDepthFunc(GL_LESS)",
    "glDepthMask(GL_TRUE)",
    "glEnable(GL_DEPTH_TEST)",
    "MP3_OpenDevice(null)",
    "Init()",
    "MP3_Play(barber.mp3)",
    "clock read", // the wall clock is reset after loading
    "glutDisplayFunc",
    "glutKeyboardFunc",
    "glutReshapeFunc",
    "glutIdleFunc",
    "glutMainLoop()",
};

TEST_F(DemoShell, StartsUpInOrderAndStopsTheMusicOnEscape)
{
    readings = {5000000, 5250000};
    next_reading = 0;
    const auto out = lines_of(start(1));
    EXPECT_EQ(gldouble::calls(), startup_calls);

    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(out[2], "");
    const char* ids[] = {"GL_VERSION: double", "GL_EXTENSIONS: double", "GL_RENDERER: double", "GL_VENDOR: double",
        "GLU_VERSION: double", "GLU_EXTENSIONS: double", "GLUT_API_VERSION: 3"};
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(out[3 + i], ids[i]);

    // The first frame is timed from the reset, not from process start.
    gldouble::reset();
    DrawScene();
    EXPECT_EQ(gldouble::calls(), (std::vector<std::string>{"clock read", "Render", "glFinish()", "glutSwapBuffers()"}));
    EXPECT_EQ(render_times, std::vector<float>{0.25f});

    EXPECT_EXIT(key(27, 10, 20), ::testing::ExitedWithCode(0), "MP3_Stop\nMP3_CloseDevice\n");
}

TEST_F(DemoShell, WithoutASoundDeviceTheShowIsSilent)
{
    readings = {0};
    next_reading = 0;
    const auto out = lines_of(start(0));
    ASSERT_EQ(out.size(), 11u);
    EXPECT_EQ(out[10], "Cannot open SOUND device... silence suxx!");
    // Silent: the music's timer is stopped, there is no device to close.
    EXPECT_EXIT(key(27, 0, 0), ::testing::ExitedWithCode(0), "^MP3_Stop\n$");
}

TEST_F(DemoShell, ShowTimeIsSummedInSinglePrecision)
{
    // At 4096 s a float step is 1/2048 s: 200 us rounds away, 300 us is one step.
    readings = {0, 4096000000u, 4096000200u, 4096000500u, 4096000500u};
    next_reading = 0;
    InitTimer();
    for (int i = 0; i < 4; ++i)
        DrawScene();
    EXPECT_EQ(render_times, (std::vector<float>{4096.0f, 4096.0f, 4096.00048828125f, 4096.00048828125f}));
}

TEST_F(DemoShell, OtherKeysResizeAndIdleDoOnlyTheirPart)
{
    readings = {};
    for (int k : {97, 113, 32, 13, 26, 28, 255}) // a, q, space, return, neighbours of Escape
        key(static_cast<unsigned char>(k), 1, 2);
    EXPECT_TRUE(gldouble::calls().empty());
    resize_window(1920, 1080);
    IdleFunc();
    EXPECT_EQ(gldouble::calls(), (std::vector<std::string>{"glViewport(0, 0, 1920, 1080)", "glutPostRedisplay()"}));
}

TEST_F(DemoShell, TheEndOfTheMusicEndsTheShowAfterTheFrame)
{
    readings = {0, 100};
    next_reading = 0;
    InitTimer();
    MP3_eof = 1;
    EXPECT_EXIT(
        {
            DrawScene();
            // Reached only if the frame did not end the process.
            fprintf(stderr, "still running\n");
            exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
