// An offscreen GL context without a display. Mesa's surfaceless platform
// needs no window system: it renders on a GPU's render node where there is
// one and on llvmpipe otherwise. The scene draws with GL 1.1 and GLU, so the
// contexts are desktop GL ones with the compatibility profile. They have no
// surface: the frames are drawn into framebuffer objects (readback.h).
#include "capture/egl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdio>
#include <cstring>

namespace capture {

namespace {

EGLDisplay display = EGL_NO_DISPLAY;
EGLConfig config{};
EGLContext context = EGL_NO_CONTEXT;
EGLContext reader = EGL_NO_CONTEXT;

constexpr EGLint context_attributes[] = {
    EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};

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
    const char* display_extensions = eglQueryString(display, EGL_EXTENSIONS);
    if (!display_extensions || !strstr(display_extensions, "EGL_KHR_surfaceless_context"))
        return "EGL cannot make a context current without a surface";
    if (!eglBindAPI(EGL_OPENGL_API))
        return failed("EGL offers no desktop OpenGL");
    const EGLint wanted[] = {EGL_SURFACE_TYPE, 0, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE}; // no surface
    EGLint count = 0;
    if (!eglChooseConfig(display, wanted, &config, 1, &count) || count < 1)
        return failed("no EGL configuration for OpenGL");
    return "";
}

} // namespace

std::string egl_open()
{
    if (std::string e = open_display(); !e.empty())
        return e;
    context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    if (context == EGL_NO_CONTEXT)
        return failed("no OpenGL compatibility context");
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context))
        return failed("the GL context cannot be made current");
    return "";
}

std::string egl_open_reader()
{
    reader = eglCreateContext(display, config, context, context_attributes);
    if (reader == EGL_NO_CONTEXT)
        return failed("no second OpenGL context to read the frames with");
    return "";
}

bool egl_use_reader()
{
    return eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, reader);
}

void egl_leave_reader()
{
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglReleaseThread();
}

void egl_close()
{
    if (display == EGL_NO_DISPLAY)
        return;
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (reader != EGL_NO_CONTEXT)
        eglDestroyContext(display, reader);
    if (context != EGL_NO_CONTEXT)
        eglDestroyContext(display, context);
    eglTerminate(display);
    display = EGL_NO_DISPLAY;
    context = EGL_NO_CONTEXT;
    reader = EGL_NO_CONTEXT;
}

} // namespace capture
