// Outputs against inputs, by device and inode as pak does, so that no other
// name for the same file (a link, "./", an absolute path) slips through.
#include "capture/output_check.h"

#include "setup/show_setup.h"
#include "tools/common/output.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace capture {

namespace {

std::string input_named_by(const std::string& path, const std::vector<std::string>& inputs)
{
    for (const auto& input : inputs)
        if (tools::same_file(path, input))
            return input;
    return "";
}

} // namespace

std::vector<std::string> show_inputs()
{
    std::vector<std::string> inputs{show_setup::music_name, show_setup::archive_name};
    std::error_code e;
    namespace fs = std::filesystem;
    for (fs::recursive_directory_iterator it(show_setup::maps_dir, fs::directory_options::skip_permission_denied, e),
         end;
         !e && it != end; it.increment(e))
        inputs.push_back(it->path());
    return inputs;
}

std::string check_video_output(const std::string& path, const std::vector<std::string>& inputs)
{
    if (const std::string input = input_named_by(path, inputs); !input.empty())
        return path + " is the show's " + input + ": the video would replace it";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return "";
    if (S_ISDIR(st.st_mode))
        return path + " is a folder";
    // The video is made under a temporary name and renamed over the output,
    // which would put a file in a device's or FIFO's place; nor could the
    // encoder write its MP4 there as it is, since it goes back to the start
    // to put the index first.
    if (!S_ISREG(st.st_mode))
        return path + " is not a regular file (a device or FIFO): the video is written to a regular file only";
    return "";
}

std::string check_trace_output(const std::string& path, const std::vector<std::string>& inputs)
{
    if (const std::string input = input_named_by(path, inputs); !input.empty())
        return "the trace " + path + " is the show's " + input + ": the trace would replace it";
    return "";
}

} // namespace capture
