// The scene's trace line read back: see show_setup.h. Apart from the rest of
// the set-up so that tools which only read traces need no GL.
#include "setup/show_setup.h"

#include <cstdio>
#include <string>

namespace show_setup {

std::optional<TraceLine> parse_trace_line(std::string_view line)
{
    constexpr std::string_view head = "Render called. timer=";
    if (!line.starts_with(head))
        return std::nullopt;
    // sscanf needs a terminated string; a trace line is short.
    const std::string text(line);
    TraceLine t;
    int end = 0;
    if (std::sscanf(text.c_str(), "Render called. timer=%d fTime=%lf%n", &t.timer, &t.time, &end) != 2)
        return std::nullopt;
    if (text.find_first_not_of(" \r\n", size_t(end)) != std::string::npos)
        return std::nullopt;
    return t;
}

} // namespace show_setup
