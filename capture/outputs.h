// The capture's other outputs: numbered PNG frames, the music's PCM, and
// the progress shown on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace capture {

// Writes DIR/NNNNNN.png (frame number k) from GL's picture (BGRA, rows
// bottom up), under a temporary name first. Returns "" or what failed.
std::string write_png_frame(const std::string& dir, int64_t k, const unsigned char* bgra, int width, int height);

// The whole music decoded by the show's own frame reader: the PCM, and the
// running total of bytes after each frame.
struct Music {
    std::vector<unsigned char> pcm;
    std::vector<int64_t> frame_ends;
};
std::string decode_music(const char* path, Music& music);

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
