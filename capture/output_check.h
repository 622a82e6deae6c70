// The capture's outputs checked against its inputs before anything is
// written: the video never replaces the show's own data, nor anything but a
// regular file.
#pragma once

#include <string>
#include <vector>

namespace capture {

// The files the capture reads from the show folder: the music, the archive
// and every loose file under maps/.
std::vector<std::string> show_inputs();

// "" when the video may be written under path, else why not.
std::string check_video_output(const std::string& path, const std::vector<std::string>& inputs);

// "" when the trace may be written under path (any file, device or FIFO
// that is not an input), else why not.
std::string check_trace_output(const std::string& path, const std::vector<std::string>& inputs);

} // namespace capture
