// Where the frames are drawn and how they come back. Two framebuffer
// objects take turns: frame k is drawn into one and handed to the renderer's
// threads, and the scene's calls for frame k + 1 go into the other at once.
// A reading thread, with a GL context of its own that shares the
// framebuffers' storage, waits until frame k is drawn, reads it and hands it
// on. (Read in the drawing context, a frame would wait for every frame queued
// there, the one being drawn as well.)
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace capture {

// Takes frame k of the show on the reading thread, in order: RGBA, rows
// bottom up, as GL reads them. The pixels stay until the call after next
// returns. False stops the reading: the output failed.
using FrameSink = std::function<bool(int64_t k, const unsigned char* rgba)>;

struct Readback {
    int width = 0;
    int height = 0;
    unsigned framebuffers[2] = {0, 0};
    unsigned colour[2] = {0, 0};
    unsigned depth[2] = {0, 0};
    int next = 0; // the framebuffer the next frame is drawn into

    // Between the drawing thread and the reading one, under lock.
    struct Drawn {
        int64_t k;
        int framebuffer;
        void* fence; // GLsync: signalled once the frame is drawn
    };
    std::mutex lock;
    std::condition_variable changed;
    // Held by the drawing thread but while it waits for a framebuffer, and
    // by the reading thread while it reads: Mesa's two contexts that share
    // objects do not take GL calls at the same time (reading while the
    // other context drew broke the heap about once in 40000 frames).
    std::mutex gl;
    std::vector<Drawn> drawn; // queued to be read, oldest first
    bool in_use[2] = {};      // holds a frame not yet read
    bool ready = false;       // the reading thread has its context
    bool failed = false;      // reading or the sink failed
    bool ending = false;      // no more frames come
    bool abandon = false;     // stop without reading the rest
    std::string error;        // what failed in the reading thread

    // A fence of every frame drawn, never waited for (a frame that is read
    // has a second one for that), so that it holds the frame's fence in
    // llvmpipe until readback_close. llvmpipe (Mesa 22)
    // frees a frame's fence once nothing holds it and it reads as signalled,
    // which it does while its renderer thread is still signalling it; that
    // thread then writes into freed memory, and the heap breaks thousands of
    // frames later. A wait that ends lets go of the fence.
    std::vector<void*> held; // the drawing thread's

    std::thread thread;
    std::vector<unsigned char> pixels[2];
    FrameSink sink;
    // The reading thread's time, in seconds: reading the pixels, and in the sink.
    double read_seconds = 0;
    double sink_seconds = 0;
};

// Makes the framebuffers for pictures of this size (8-bit RGBA colour,
// the alpha unused, and a 24-bit depth buffer, rendered with a window's
// orientation, so that every pixel is the live program's), binds the first
// for drawing and sets the viewport to the picture. Returns "" or what
// failed.
std::string readback_open(Readback& r, int width, int height);

// Starts the reading thread, which hands each frame to sink. Returns "" or
// what failed.
std::string readback_start(Readback& r, FrameSink sink);

// Binds the framebuffer the next frame is drawn into, once its frame before
// is read; frames drawn and never read (a section's lead-in, another job's
// frames) go there too. False when reading failed.
bool readback_draw_into(Readback& r);

// Frame k, just drawn, goes to the renderer and then to the reading thread.
void readback_queue(Readback& r, int64_t k);

// A frame drawn and not to be read goes to the renderer.
void readback_queue_unread(Readback& r);

// Ends the reading thread once it has read every frame queued, or at once
// when abandon. Returns false when reading or the sink failed.
bool readback_finish(Readback& r, bool abandon);

void readback_close(Readback& r);

} // namespace capture
