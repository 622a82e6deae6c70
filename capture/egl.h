// An offscreen GL context without a display: EGL on Mesa's surfaceless
// platform, a pbuffer of the picture's size, the compatibility profile.
#pragma once

#include <string>

namespace capture {

// Makes the context current; returns "" or what failed.
std::string egl_open(int width, int height);
void egl_close();

} // namespace capture
