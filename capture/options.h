// The capture's command line.
#pragma once

#include <string>

namespace capture {

struct Options {
    std::string output = "zelvar.mp4";
    int width = 1920;
    int height = 1080;
    int fps = 60;
    double from = 0;    // music seconds
    double to = -1;     // music seconds; -1: the end of the music
    int lead = -1;      // PCM bytes; -1: the show's lead
    std::string frames; // folder of numbered PNG files instead of a video
    std::string trace;  // file for the scene's trace lines
    int jobs = 0;       // processes that render; 0: by the machine's cores
    int job = -1;       // in a job's own process: which one (--job I/N), its frames raw to fd 3
    bool help = false;
};

// Fills options from the arguments; returns an empty string or the reason
// the command line is wrong.
std::string parse_options(int argc, char** argv, Options& options);

const char* usage_text();

} // namespace capture
