// The show's set-up, shared by every front-end that plays it (the live
// program, the video capture, the browser build) and by the tests, so that
// they all run the scene as the live program does: the data's names, the
// mounts in their order, the GL state set before the scene's own, and the
// trace line the scene prints every frame, with its one parser.
#pragma once

#include <optional>
#include <string_view>

namespace show_setup {

// The show's data, in the folder it is played from.
constexpr const char* archive_name = "zelvar.pak"; // the textures, packed
constexpr const char* maps_dir = "maps";           // loose textures, used when the archive lacks them
constexpr const char* music_name = "barber.mp3";

// Mounts the data: loose files first, then the archive, which later lookups
// search before them. True when the archive mounted.
bool mount_data();

// The GL state the program sets before the scene's Init: a black clear and
// a depth test that keeps the nearer of two fragments.
void set_gl_state();

// The scene's trace line, one a frame on standard output: the music
// position (PCM bytes decoded) and the show time it drew the frame for.
constexpr const char* trace_format = "Render called. timer=%d  fTime=%f\n";

struct TraceLine {
    int timer = 0;
    double time = 0; // as printed: six decimals
};

// The position and time of a trace line; nothing for any other line.
std::optional<TraceLine> parse_trace_line(std::string_view line);

} // namespace show_setup
