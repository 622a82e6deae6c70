// The frames as the encoder takes them: 8-bit 4:2:0 planes (Y, then Cb and
// Cr at half the width and height), BT.709 with video range, as HD video is
// expected to be. Converting here, on a thread of the capture's own, is
// cheaper than the encoder's general converter and sends the pipe 1.5 bytes
// a pixel instead of 4.
#pragma once

#include <cstddef>

namespace capture {

// The bytes of one frame; width and height are even.
constexpr size_t i420_bytes(int width, int height)
{
    return size_t(width) * size_t(height) * 3 / 2;
}

// Converts a picture as GL reads it (RGBA, alpha unused, rows bottom up)
// into out (i420_bytes), rows top down. Each chroma sample is the mean of
// the 2x2 pixels it covers: centred on them, as the stream says.
void rgba_to_i420(const unsigned char* rgba, int width, int height, unsigned char* out);

} // namespace capture
