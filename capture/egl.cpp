// An offscreen GL context without a display. Mesa's surfaceless platform
// needs no window system: it renders on a GPU's render node where there is
// one and on llvmpipe otherwise. The scene draws with GL 1.1 and GLU, so the
// context is a desktop GL one with the compatibility profile.
#include "capture/egl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdio>
#include <cstring>

namespace capture {

namespace {

EGLDisplay display = EGL_NO_DISPLAY;
EGLSurface surface = EGL_NO_SURFACE;
EGLContext context = EGL_NO_CONTEXT;

std::string failed(const char* what)
{
    char code[16];
    snprintf(code, sizeof code, "0x%04x", eglGetError());
    return std::string(what) + " (EGL error " + code + ")";
}

std::string open_display()
{
    const char* extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!extensions || !strstr(extensions, "EGL_MESA_platform_surfaceless"))
        return "EGL has no surfaceless platform (Mesa's libegl-mesa0 is needed)";
    display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY)
        return failed("no surfaceless EGL display");
    if (!eglInitialize(display, nullptr, nullptr))
        return failed("EGL cannot be initialised");
    if (!eglBindAPI(EGL_OPENGL_API))
        return failed("EGL offers no desktop OpenGL");
    return "";
}

EGLint attribute(EGLConfig c, EGLint name)
{
    EGLint v = 0;
    eglGetConfigAttrib(display, c, name, &v);
    return v;
}

// Exactly 8 bits a colour channel and a 24-bit depth buffer, as the live
// program's window has: EGL lists deeper colour (10 bits) first, and blends
// would round differently there.
std::string make_surface(int width, int height, EGLConfig& config)
{
    const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_RED_SIZE, 8,
        EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_DEPTH_SIZE, 24, EGL_NONE};
    EGLint count = 0;
    EGLConfig configs[256];
    if (!eglChooseConfig(display, wanted, configs, 256, &count))
        count = 0;
    int best = -1;
    for (int i = 0; i < count; ++i) {
        const EGLConfig c = configs[i];
        if (attribute(c, EGL_RED_SIZE) != 8 || attribute(c, EGL_GREEN_SIZE) != 8 || attribute(c, EGL_BLUE_SIZE) != 8 ||
            attribute(c, EGL_DEPTH_SIZE) != 24)
            continue;
        // Without alpha first, as the window's visual.
        if (best < 0 || (attribute(configs[best], EGL_ALPHA_SIZE) > 0 && attribute(c, EGL_ALPHA_SIZE) == 0))
            best = i;
    }
    if (best < 0)
        return failed("no EGL configuration with 8-bit colour, a 24-bit depth buffer and pbuffers");
    config = configs[best];
    const EGLint size[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    surface = eglCreatePbufferSurface(display, config, size);
    if (surface == EGL_NO_SURFACE)
        return failed(("no " + std::to_string(width) + "x" + std::to_string(height) + " pbuffer").c_str());
    return "";
}

} // namespace

std::string egl_open(int width, int height)
{
    if (std::string e = open_display(); !e.empty())
        return e;
    EGLConfig config{};
    if (std::string e = make_surface(width, height, config); !e.empty())
        return e;
    const EGLint attributes[] = {
        EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
    context = eglCreateContext(display, config, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT)
        return failed("no OpenGL compatibility context");
    if (!eglMakeCurrent(display, surface, surface, context))
        return failed("the GL context cannot be made current");
    return "";
}

void egl_close()
{
    if (display == EGL_NO_DISPLAY)
        return;
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context != EGL_NO_CONTEXT)
        eglDestroyContext(display, context);
    if (surface != EGL_NO_SURFACE)
        eglDestroySurface(display, surface);
    eglTerminate(display);
    display = EGL_NO_DISPLAY;
    surface = EGL_NO_SURFACE;
    context = EGL_NO_CONTEXT;
}

} // namespace capture
