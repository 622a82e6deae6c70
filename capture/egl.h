// Offscreen GL contexts without a display: EGL on Mesa's surfaceless
// platform, the compatibility profile, no surface.
#pragma once

#include <string>

namespace capture {

// Makes the context current; returns "" or what failed.
std::string egl_open();
void egl_close();

// A second context, sharing the first one's objects (renderbuffers, fences),
// for another thread to read the frames with; after egl_open. Returns "" or
// what failed.
std::string egl_open_reader();
// On the reading thread: makes the second context current there (false
// when it cannot be), or lets it go again.
bool egl_use_reader();
void egl_leave_reader();

} // namespace capture
