// Fuzz target: zelvar-capture's command line. The bytes are the arguments,
// each ended by a NUL (the last one by the input's end). Whatever they say,
// the parser either names what is wrong or fills options that the program
// can take as they are: each within the bounds its option gives.
#include "capture/options.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t max_args = 64;

bool usable(const capture::Options& o)
{
    const bool sizes =
        o.width >= 2 && o.width <= 8192 && o.height >= 2 && o.height <= 8192 && o.width % 2 == 0 && o.height % 2 == 0;
    const bool times = std::isfinite(o.from) && o.from >= 0 && (o.to == -1 || (std::isfinite(o.to) && o.to > o.from));
    const bool workers = o.jobs >= 0 && o.jobs <= 64 && (o.job == -1 || (o.job >= 0 && o.job < o.jobs));
    const bool outputs = !o.output.empty() && (o.lead == -1 || (o.lead >= 0 && o.lead <= 1 << 24));
    return sizes && times && workers && outputs && o.fps >= 1 && o.fps <= 240;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The arguments as the kernel hands them over: NUL-terminated strings.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    std::vector<char*> argv{const_cast<char*>("zelvar-capture")};
    for (size_t at = 0; at < size && argv.size() <= max_args; at += std::strlen(&text[at]) + 1)
        argv.push_back(&text[at]);
    argv.push_back(nullptr);
    capture::Options options;
    const std::string error = capture::parse_options(int(argv.size() - 1), argv.data(), options);
    if (error.empty() && !options.help && !usable(options))
        std::abort();
    return 0;
}
