// Reading the rendered frames back: two pixel buffer objects take turns, so
// that frame k's pixels, mapped, go to the encoder while frame k + 1 is
// drawn and read into the other one.
#pragma once

#include <string>

namespace capture {

struct Readback {
    unsigned buffers[2] = {0, 0};
    int width = 0;
    int height = 0;
    int pending = 0; // frames read into a buffer and not yet taken (0 to 2)
    int next = 0;    // the buffer the next frame goes into
};

// Makes the buffers for pictures of this size; returns "" or what failed.
std::string readback_open(Readback& r, int width, int height);

// Reads the frame just drawn into the next buffer (BGRA, rows bottom up).
// Under llvmpipe this waits for the frame to be drawn.
void readback_start(Readback& r);

// The oldest frame read and not yet released, mapped for reading until
// readback_release; null when none is pending or it cannot be mapped.
const unsigned char* readback_take(Readback& r);
void readback_release(Readback& r);

void readback_close(Readback& r);

} // namespace capture
