// The capture's other outputs: numbered PNG frames, the music's PCM, and
// the progress shown on standard error.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace capture {

// Writes DIR/NNNNNN.png (frame number k) from GL's picture (RGBA, rows
// bottom up), under a temporary name first. Returns "" or what failed.
std::string write_png_frame(const std::string& dir, int64_t k, const unsigned char* rgba, int width, int height);

// The music as the capture plans with it: its length in PCM bytes and the
// running total of bytes after each frame, found by the show's own frame
// reader. Its sound is not kept (a long file's would not fit in memory):
// write_music decodes it again as the encoder takes it.
struct Music {
    std::string path;
    int64_t pcm_bytes = 0;
    std::vector<int64_t> frame_ends;
};
// "" or what failed; gives up early, with "", once stop is set.
std::string scan_music(const char* path, Music& music, const volatile sig_atomic_t& stop);

// Writes the music's PCM bytes [first, end) to out, a part at a time, as
// long as out takes them (false: the taker is gone).
void write_music(
    const std::string& path, int64_t first, int64_t end, const std::function<bool(const unsigned char*, size_t)>& out);

// A bar redrawn in place on a terminal; a line every 10 % otherwise.
struct Progress {
    int64_t total = 0;
    bool terminal = false;
    int lines_shown = 0; // tenths reported, without a terminal
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point last_draw;
};
Progress progress_start(int64_t total);
void progress_show(Progress& p, int64_t done);
void progress_end(Progress& p); // ends the bar's line

} // namespace capture
