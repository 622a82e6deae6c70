// Framebuffer objects and fences through their GL entry points, looked up
// at run time: the scene's headers declare only GL 1.1.
#include "capture/readback.h"

#include "capture/egl.h"
#include "capture/quiet_thread.h"

#include <EGL/egl.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <chrono>
#include <string_view>

namespace capture {

namespace {

// Filled by look_up_all in readback_open, before the reading thread starts, and then used by both
// threads.
PFNGLGENFRAMEBUFFERSPROC gen_framebuffers = nullptr;
PFNGLDELETEFRAMEBUFFERSPROC delete_framebuffers = nullptr;
PFNGLBINDFRAMEBUFFERPROC bind_framebuffer = nullptr;
PFNGLFRAMEBUFFERRENDERBUFFERPROC framebuffer_renderbuffer = nullptr;
PFNGLFRAMEBUFFERPARAMETERIPROC framebuffer_parameter = nullptr;
PFNGLCHECKFRAMEBUFFERSTATUSPROC check_framebuffer_status = nullptr;
PFNGLGENRENDERBUFFERSPROC gen_renderbuffers = nullptr;
PFNGLDELETERENDERBUFFERSPROC delete_renderbuffers = nullptr;
PFNGLBINDRENDERBUFFERPROC bind_renderbuffer = nullptr;
PFNGLRENDERBUFFERSTORAGEPROC renderbuffer_storage = nullptr;
PFNGLFENCESYNCPROC fence_sync = nullptr;
PFNGLCLIENTWAITSYNCPROC client_wait_sync = nullptr;
PFNGLDELETESYNCPROC delete_sync = nullptr;

// GL_MESA_framebuffer_flip_y: the framebuffer is drawn with a window's
// orientation. A framebuffer object is otherwise drawn upside down to a
// window, which moves some edge pixels of lines and triangles.
constexpr GLenum flip_y = 0x8BBB; // GL_FRAMEBUFFER_FLIP_Y_MESA

// A non-null pointer does not prove that the driver supports the function, so readback_open also
// asks for the extension by name.
template <typename F>
bool look_up(F& f, const char* name)
{
    f = reinterpret_cast<F>(eglGetProcAddress(name));
    return f != nullptr;
}

bool look_up_all()
{
    return look_up(gen_framebuffers, "glGenFramebuffers") && look_up(delete_framebuffers, "glDeleteFramebuffers") &&
        look_up(bind_framebuffer, "glBindFramebuffer") &&
        look_up(framebuffer_renderbuffer, "glFramebufferRenderbuffer") &&
        look_up(framebuffer_parameter, "glFramebufferParameteri") &&
        look_up(check_framebuffer_status, "glCheckFramebufferStatus") &&
        look_up(gen_renderbuffers, "glGenRenderbuffers") && look_up(delete_renderbuffers, "glDeleteRenderbuffers") &&
        look_up(bind_renderbuffer, "glBindRenderbuffer") && look_up(renderbuffer_storage, "glRenderbufferStorage") &&
        look_up(fence_sync, "glFenceSync") && look_up(client_wait_sync, "glClientWaitSync") &&
        look_up(delete_sync, "glDeleteSync");
}

// Matches whole names only: a hit must have a space or an end of the list on both sides, as one
// extension's name may be the beginning of another's.
bool has_extension(const char* name)
{
    const auto* all = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    // glGetString returns null without a current context, and a string_view cannot be made from
    // null.
    const std::string_view list = all ? all : "";
    const std::string_view wanted = name;
    for (size_t at = list.find(wanted); at != std::string_view::npos; at = list.find(wanted, at + 1)) {
        const size_t end = at + wanted.size();
        if ((at == 0 || list[at - 1] == ' ') && (end == list.size() || list[end] == ' '))
            return true;
    }
    return false;
}

// A framebuffer of the current context over the colour (and depth) storage.
bool make_framebuffer(GLuint framebuffer, GLuint colour, GLuint depth)
{
    bind_framebuffer(GL_FRAMEBUFFER, framebuffer);
    framebuffer_parameter(GL_FRAMEBUFFER, flip_y, GL_TRUE);
    framebuffer_renderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
    // The reading thread passes 0 here: it reads only colour.
    if (depth != 0)
        framebuffer_renderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
    return check_framebuffer_status(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Takes r.lock itself, so the caller must not hold it. The notify wakes readback_start, which
// waits for ready or failed.
void say_failed(Readback& r, std::string error)
{
    const std::lock_guard hold(r.lock);
    r.failed = true;
    r.error = std::move(error);
    r.changed.notify_all();
}

// Reads the frames in the order they were drawn, each once it is drawn.
void read_frames(Readback& r, const GLuint (&framebuffers)[2])
{
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    std::unique_lock hold(r.lock);
    for (;;) {
        // Ending alone does not stop the loop: frames still queued are read first, unless abandon
        // or failed is set.
        r.changed.wait(hold, [&r] { return !r.drawn.empty() || r.ending; });
        if (r.drawn.empty() || r.abandon || r.failed)
            return;
        // Copied, because readback_queue may grow the vector, and so move its elements, while the
        // lock is open.
        const Readback::Drawn d = r.drawn.front();
        hold.unlock();
        const auto t0 = std::chrono::steady_clock::now();
        // Waited for with neither lock held, so that the drawing thread can go on with the next
        // frame meanwhile. The flags are 0 because readback_queue has already flushed the fence
        // from the context that made it.
        client_wait_sync(static_cast<GLsync>(d.fence), 0, GL_TIMEOUT_IGNORED);
        auto& pixels = r.pixels[d.framebuffer];
        bool read = false;
        {
            // Obtained when the drawing thread lets go of r.gl, in readback_draw_into or
            // readback_finish.
            const std::lock_guard calls(r.gl);
            delete_sync(static_cast<GLsync>(d.fence));
            bind_framebuffer(GL_READ_FRAMEBUFFER, framebuffers[d.framebuffer]);
            glReadPixels(0, 0, r.width, r.height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            read = glGetError() == GL_NO_ERROR;
        }
        // Includes the waits for the fence and for r.gl, not just the copying of pixels.
        r.read_seconds += seconds_since(t0);
        hold.lock();
        r.drawn.erase(r.drawn.begin());
        // Freed before the sink runs: the pixels are already copied out, so a slow sink does not
        // keep the framebuffer from being drawn into. The copy itself is overwritten only when
        // this thread reads the same framebuffer again, two frames later.
        r.in_use[d.framebuffer] = false;
        r.changed.notify_all();
        hold.unlock();
        const auto t1 = std::chrono::steady_clock::now();
        const bool taken = read && r.sink(d.k, pixels.data());
        r.sink_seconds += seconds_since(t1);
        hold.lock();
        // When the sink refuses a frame, r.error stays empty and only failed tells of it. The
        // notify wakes a drawing thread that waits for a framebuffer.
        if (!taken) {
            r.failed = true;
            if (!read)
                r.error = "frame " + std::to_string(d.k) + " cannot be read back";
            r.changed.notify_all();
            return;
        }
    }
}

void reading_thread(Readback& r)
{
    if (!egl_use_reader()) {
        say_failed(r, "the second GL context cannot be made current");
        return;
    }
    // Framebuffer objects are the context's own; their storage is shared.
    GLuint framebuffers[2] = {0, 0};
    // No r.gl is needed yet: the drawing thread sits in readback_start until ready or failed is
    // set.
    gen_framebuffers(2, framebuffers);
    if (make_framebuffer(framebuffers[0], r.colour[0], 0) && make_framebuffer(framebuffers[1], r.colour[1], 0)) {
        {
            const std::lock_guard hold(r.lock);
            r.ready = true;
            r.changed.notify_all();
        }
        read_frames(r, framebuffers);
    } else {
        say_failed(r, "the frames cannot be read from a second GL context");
    }
    // After a failure this may wait until readback_finish releases r.gl, as the drawing thread
    // holds it in between.
    const std::lock_guard calls(r.gl);
    bind_framebuffer(GL_FRAMEBUFFER, 0);
    delete_framebuffers(2, framebuffers);
    egl_leave_reader();
}

} // namespace

std::string readback_open(Readback& r, int width, int height)
{
    // The entry points must be found before the first call through them below.
    if (!look_up_all() || !has_extension("GL_MESA_framebuffer_flip_y"))
        return "the GL context has no framebuffer objects drawn as a window is (GL_MESA_framebuffer_flip_y)";
    r.width = width;
    r.height = height;
    gen_framebuffers(2, r.framebuffers);
    gen_renderbuffers(2, r.colour);
    gen_renderbuffers(2, r.depth);
    bool complete = true;
    for (int i = 0; i < 2; ++i) {
        // RGBA: read back with a copy, where colour without alpha would have
        // its alpha filled in pixel by pixel.
        bind_renderbuffer(GL_RENDERBUFFER, r.colour[i]);
        renderbuffer_storage(GL_RENDERBUFFER, GL_RGBA8, width, height);
        bind_renderbuffer(GL_RENDERBUFFER, r.depth[i]);
        renderbuffer_storage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
        // make_framebuffer stands first so that it runs for the second framebuffer even when the
        // first is incomplete.
        complete = make_framebuffer(r.framebuffers[i], r.colour[i], r.depth[i]) && complete;
        r.pixels[i].resize(size_t(width) * size_t(height) * 4);
    }
    bind_renderbuffer(GL_RENDERBUFFER, 0);
    // The first framebuffer, to agree with r.next, which starts at 0.
    bind_framebuffer(GL_FRAMEBUFFER, r.framebuffers[0]);
    glViewport(0, 0, width, height);
    // Storage that could not be allocated for this size shows up as a GL error here.
    if (!complete || glGetError() != GL_NO_ERROR)
        return "no framebuffers for a " + std::to_string(width) + "x" + std::to_string(height) + " picture";
    return egl_open_reader();
}

std::string readback_start(Readback& r, FrameSink sink)
{
    // Set before the thread exists, so it needs no lock. The thread keeps a reference to r, which
    // must outlive it.
    r.sink = std::move(sink);
    r.thread = without_signals([&r] { reading_thread(r); });
    {
        std::unique_lock hold(r.lock);
        r.changed.wait(hold, [&r] { return r.ready || r.failed; });
    }
    // From here the drawing thread owns r.gl, apart from its waits in readback_draw_into, until
    // readback_finish. It is taken after a failure too, so that the unlock there has its match.
    r.gl.lock(); // the reading thread has made its framebuffers
    const std::lock_guard hold(r.lock);
    return r.error;
}

bool readback_draw_into(Readback& r)
{
    {
        std::unique_lock hold(r.lock);
        // With two framebuffers, frame 2 waits here only if frame 0 has not been read yet.
        if (r.in_use[r.next]) {
            r.gl.unlock(); // for the reading thread to read the frame
            r.changed.wait(hold, [&r] { return !r.in_use[r.next] || r.failed; });
            // r.gl is taken before r.lock wherever a thread holds both, so r.lock is let go first.
            // r.gl is retaken even after a failure, since readback_finish will unlock it.
            hold.unlock();
            r.gl.lock();
            hold.lock();
        }
        if (r.failed)
            return false;
    }
    // Bound for drawing only: the other one may be being read.
    bind_framebuffer(GL_DRAW_FRAMEBUFFER, r.framebuffers[r.next]);
    return true;
}

void readback_queue(Readback& r, int64_t k)
{
    r.held.push_back(fence_sync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0));
    void* fence = fence_sync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0); // the same frame's, to wait for
    glFlush();                                                  // for the other context's wait to end
    const std::lock_guard hold(r.lock);
    r.drawn.push_back({k, r.next, fence});
    r.in_use[r.next] = true;
    // Alternates 0, 1, 0, 1 over the frames that are read.
    r.next = 1 - r.next;
    r.changed.notify_all();
}

// Neither r.next nor in_use changes, so the next frame is drawn over this one in the same
// framebuffer.
void readback_queue_unread(Readback& r)
{
    r.held.push_back(fence_sync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0));
    glFlush();
}

bool readback_finish(Readback& r, bool abandon)
{
    // Not joinable when the thread was never started or has been joined, so readback_close may
    // call this again without unlocking r.gl twice.
    if (r.thread.joinable()) {
        {
            const std::lock_guard hold(r.lock);
            r.ending = true;
            r.abandon = abandon;
            r.changed.notify_all();
        }
        // Before the join, because the reading thread needs r.gl for the frames left and to delete
        // its framebuffers: joining first would hang. It must be the drawing thread that calls
        // this, as it owns the mutex.
        r.gl.unlock();
        r.thread.join();
    }
    // Read without the lock: the thread has ended.
    return !r.failed;
}

void readback_close(Readback& r)
{
    readback_finish(r, true);
    // Frames left in the queue by an abandoned or failed reading still own their second fence. The
    // reading thread deletes that fence only for frames it takes off.
    for (const Readback::Drawn& d : r.drawn)
        delete_sync(static_cast<GLsync>(d.fence));
    r.drawn.clear();
    // Once the last frame is drawn, the renderer's threads are done
    // signalling every fence before it; the last one goes with the context.
    glFinish();
    if (!r.held.empty())
        r.held.pop_back();
    for (void* fence : r.held)
        delete_sync(static_cast<GLsync>(fence));
    r.held.clear();
    // Zero when readback_open gave up before making anything, in which case the entry points may
    // be null as well.
    if (r.framebuffers[0] != 0) {
        bind_framebuffer(GL_FRAMEBUFFER, 0);
        delete_framebuffers(2, r.framebuffers);
        delete_renderbuffers(2, r.colour);
        delete_renderbuffers(2, r.depth);
    }
}

} // namespace capture
