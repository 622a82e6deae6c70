// Preloaded into the real program (LD_PRELOAD) by bench/startup.sh: notes
// the wall-clock and the process's CPU time at the start-up's milestones,
// seen as the first calls of library functions, and appends them as
// "NAME WALL_NS CPU_NS" lines to the file named by ZELVAR_MARKS. Each call
// then goes on to the real function.
#include <GL/gl.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

void mark(const char* name)
{
    timespec wall{}, cpu{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
    if (const char* path = std::getenv("ZELVAR_MARKS")) {
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s %lld %lld\n", name, ns(wall), ns(cpu));
            std::fclose(f);
        }
    }
}

template <typename F>
F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void loaded()
{
    mark("loaded");
}

} // namespace

extern "C" {

void glutInit(int* argc, char** argv)
{
    static const auto f = real<void (*)(int*, char**)>("glutInit");
    f(argc, argv);
    mark("glut_init");
}

int glutCreateWindow(const char* title)
{
    static const auto f = real<int (*)(const char*)>("glutCreateWindow");
    const int window = f(title);
    mark("window");
    return window;
}

// The scene's set-up starts with its projection and loads the textures next.
void gluPerspective(GLdouble fovy, GLdouble aspect, GLdouble znear, GLdouble zfar)
{
    static const auto f = real<void (*)(GLdouble, GLdouble, GLdouble, GLdouble)>("gluPerspective");
    static bool seen = false;
    if (!seen) {
        seen = true;
        mark("scene");
    }
    f(fovy, aspect, znear, zfar);
}

// Its display lists come after the textures.
GLuint glGenLists(GLsizei range)
{
    static const auto f = real<GLuint (*)(GLsizei)>("glGenLists");
    static bool seen = false;
    if (!seen) {
        seen = true;
        mark("textures");
    }
    return f(range);
}

void glutMainLoop()
{
    static const auto f = real<void (*)()>("glutMainLoop");
    mark("main_loop");
    f();
}

void glutSwapBuffers()
{
    static const auto f = real<void (*)()>("glutSwapBuffers");
    static bool seen = false;
    if (!seen) {
        seen = true;
        mark("first_frame");
    }
    f();
}

} // extern "C"
