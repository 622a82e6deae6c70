// Preloaded into the real program (LD_PRELOAD) to time its frames as they are
// shown: at each glutSwapBuffers it reads five pixels of the back buffer's top
// row (the sky, at 2, 25, 50, 75 and 98 % of the width) and one near the
// bottom's middle (the ground, white only in a white frame), lets the swap go on,
// and then notes the monotonic clock. The first GL call of each frame
// (Render begins with glColor3f) is noted too, as the moment the frame was
// begun. Appends one line per frame to the file named by ZELVAR_FRAMES:
//   SHOWN_NS BEGUN_NS R G B R G B R G B R G B R G B R G B
// Runs on the program's main thread only (the sound's signal handler makes no
// GL call), so stdio is safe here; the file is flushed as the program exits.
#include <GL/gl.h>
#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

using swap_fn = void (*)();
using color3f_fn = void (*)(GLfloat, GLfloat, GLfloat);

swap_fn real_swap;
color3f_fn real_color3f;
FILE* out;
long long begun_ns = 0; // 0: the frame's first GL call is still to come
std::vector<unsigned char> row;

long long now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

__attribute__((constructor)) void start()
{
    real_swap = reinterpret_cast<swap_fn>(dlsym(RTLD_NEXT, "glutSwapBuffers"));
    real_color3f = reinterpret_cast<color3f_fn>(dlsym(RTLD_NEXT, "glColor3f"));
    if (const char* path = std::getenv("ZELVAR_FRAMES")) {
        out = std::fopen(path, "w");
        if (!out)
            std::fprintf(stderr, "frame_times: cannot write %s\n", path);
    }
}

__attribute__((destructor)) void finish()
{
    if (out)
        std::fclose(out);
    out = nullptr;
}

} // namespace

extern "C" {

void glColor3f(GLfloat r, GLfloat g, GLfloat b)
{
    if (begun_ns == 0)
        begun_ns = now_ns();
    real_color3f(r, g, b);
}

void glutSwapBuffers()
{
    std::array<unsigned char, 18> sky{};
    if (out) {
        GLint vp[4] = {0, 0, 0, 0};
        glGetIntegerv(GL_VIEWPORT, vp);
        if (vp[2] > 0 && vp[3] > 0) {
            row.resize(static_cast<size_t>(vp[2]) * 4);
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadPixels(vp[0], vp[1] + vp[3] - 1 - vp[3] / 200, vp[2], 1, GL_RGBA, GL_UNSIGNED_BYTE, row.data());
            const double at[5] = {0.02, 0.25, 0.5, 0.75, 0.98};
            for (size_t i = 0; i < 5; ++i) {
                const auto x = static_cast<size_t>(at[i] * vp[2]);
                for (size_t c = 0; c < 3; ++c)
                    sky[3 * i + c] = row[4 * x + c];
            }
            glReadPixels(vp[0] + vp[2] / 2, vp[1] + vp[3] / 20, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, row.data());
            for (size_t c = 0; c < 3; ++c)
                sky[15 + c] = row[c];
        }
    }
    real_swap();
    const long long shown = now_ns();
    if (out) {
        std::fprintf(out, "%lld %lld", shown, begun_ns);
        for (unsigned char v : sky)
            std::fprintf(out, " %d", v);
        std::fputc('\n', out);
    }
    begun_ns = 0;
}

} // extern "C"
