// Pixel buffer objects through the GL 1.5 entry points, looked up at run
// time: the scene's headers declare only GL 1.1.
#include "capture/readback.h"

#include <EGL/egl.h>
#include <GL/gl.h>
#include <GL/glext.h>

namespace capture {

namespace {

PFNGLGENBUFFERSPROC gen_buffers = nullptr;
PFNGLDELETEBUFFERSPROC delete_buffers = nullptr;
PFNGLBINDBUFFERPROC bind_buffer = nullptr;
PFNGLBUFFERDATAPROC buffer_data = nullptr;
PFNGLMAPBUFFERRANGEPROC map_buffer_range = nullptr;
PFNGLUNMAPBUFFERPROC unmap_buffer = nullptr;

template <typename F>
bool look_up(F& f, const char* name)
{
    f = reinterpret_cast<F>(eglGetProcAddress(name));
    return f != nullptr;
}

int taken(const Readback& r)
{
    return (r.next + 2 - r.pending) % 2;
}

} // namespace

std::string readback_open(Readback& r, int width, int height)
{
    if (!look_up(gen_buffers, "glGenBuffers") || !look_up(delete_buffers, "glDeleteBuffers") ||
        !look_up(bind_buffer, "glBindBuffer") || !look_up(buffer_data, "glBufferData") ||
        !look_up(map_buffer_range, "glMapBufferRange") || !look_up(unmap_buffer, "glUnmapBuffer"))
        return "the GL context has no pixel buffer objects";
    r.width = width;
    r.height = height;
    gen_buffers(2, r.buffers);
    const auto bytes = GLsizeiptr(width) * height * 4;
    for (const GLuint b : r.buffers) {
        bind_buffer(GL_PIXEL_PACK_BUFFER, b);
        buffer_data(GL_PIXEL_PACK_BUFFER, bytes, nullptr, GL_STREAM_READ);
    }
    bind_buffer(GL_PIXEL_PACK_BUFFER, 0);
    if (glGetError() != GL_NO_ERROR)
        return "no pixel buffers for a " + std::to_string(width) + "x" + std::to_string(height) + " picture";
    return "";
}

void readback_start(Readback& r)
{
    bind_buffer(GL_PIXEL_PACK_BUFFER, r.buffers[r.next]);
    // BGRA is how llvmpipe keeps its colour buffer: no swizzle on the way.
    glReadPixels(0, 0, r.width, r.height, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    bind_buffer(GL_PIXEL_PACK_BUFFER, 0);
    r.next = 1 - r.next;
    ++r.pending;
}

const unsigned char* readback_take(Readback& r)
{
    if (r.pending == 0)
        return nullptr;
    bind_buffer(GL_PIXEL_PACK_BUFFER, r.buffers[taken(r)]);
    return static_cast<const unsigned char*>(
        map_buffer_range(GL_PIXEL_PACK_BUFFER, 0, GLsizeiptr(r.width) * r.height * 4, GL_MAP_READ_BIT));
}

void readback_release(Readback& r)
{
    bind_buffer(GL_PIXEL_PACK_BUFFER, r.buffers[taken(r)]);
    unmap_buffer(GL_PIXEL_PACK_BUFFER);
    bind_buffer(GL_PIXEL_PACK_BUFFER, 0);
    --r.pending;
}

void readback_close(Readback& r)
{
    if (r.buffers[0] != 0)
        delete_buffers(2, r.buffers);
    r = Readback{};
}

} // namespace capture
