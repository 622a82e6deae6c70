// The capture's command line: every option, its value checked where it is
// read, and the help text.
#include "capture/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace capture {

namespace {

// Turns the argument list into an Options, stopping at the first thing wrong and handing back its
// reason as text, empty when all is well. parse_options splits each argument into a name and a
// value, and take picks the check for that name and stores the result. Rules that tie two options
// together wait until the loop is over, so options may come in any order. Nothing here prints or
// exits: main does both.
constexpr int max_side = 8192;
constexpr int max_fps = 240;
constexpr int max_lead = 1 << 24;
constexpr int max_jobs = 64;

// The whole text must be a number: strtol stops at the first character it can't use, so "60fps"
// leaves end on the "f" and is refused, and an empty text leaves end at its start. Since low and
// high bound v before the cast, it loses nothing. out is untouched on failure.
bool whole_number(const char* text, long low, long high, int& out)
{
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old error would otherwise refuse a
    // good number.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high)
        return false;
    out = static_cast<int>(v);
    return true;
}

bool seconds(const char* text, double& out)
{
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    // strtod also reads "inf" and "nan"; isfinite keeps them out, as a NaN would pass the v < 0
    // test.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v < 0)
        return false;
    out = v;
    return true;
}

// WxH, both even (the encoder's 4:2:0 chroma halves them).
bool size(const char* text, int& width, int& height)
{
    const char* x = std::strchr(text, 'x');
    if (!x)
        return false;
    // Only the first x splits: "1280x720x2" leaves "720x2" for the height, which whole_number
    // refuses.
    const std::string w(text, x);
    return whole_number(w.c_str(), 2, max_side, width) && whole_number(x + 1, 2, max_side, height) && width % 2 == 0 &&
        height % 2 == 0;
}

// One option with a value: returns the reason it is wrong, or "".
std::string take(std::string_view name, const char* value, Options& o)
{
    const std::string bad = "bad value '" + std::string(value) + "' for " + std::string(name);
    if (name == "-o") {
        if (!*value)
            return bad;
        o.output = value;
    } else if (name == "--size") {
        if (!size(value, o.width, o.height))
            return bad + " (WxH, even numbers from 2 to " + std::to_string(max_side) + ")";
    } else if (name == "--fps") {
        if (!whole_number(value, 1, max_fps, o.fps))
            return bad + " (a whole number from 1 to " + std::to_string(max_fps) + ")";
    } else if (name == "--from") {
        if (!seconds(value, o.from))
            return bad + " (seconds of music, 0 or more)";
    } else if (name == "--to") {
        if (!seconds(value, o.to))
            return bad + " (seconds of music, 0 or more)";
    } else if (name == "--lead") {
        // 0 is a real lead here; plan takes a negative one as not given and uses pcm::lead_bytes.
        if (!whole_number(value, 0, max_lead, o.lead))
            return bad + " (bytes, 0 to " + std::to_string(max_lead) + ")";
    } else if (name == "--jobs") {
        if (!whole_number(value, 1, max_jobs, o.jobs))
            return bad + " (a whole number from 1 to " + std::to_string(max_jobs) + ")";
    } else if (name == "--job") {
        // I/N: one of the processes a run with --jobs N starts
        const char* slash = std::strchr(value, '/');
        // "3/4" sets job 3 of 4; "4/4" fails because places count from 0, and "0/1" because N
        // starts at 2.
        if (!slash || !whole_number(std::string(value, slash).c_str(), 0, max_jobs - 1, o.job) ||
            !whole_number(slash + 1, 2, max_jobs, o.jobs) || o.job >= o.jobs)
            return bad;
    } else if (name == "--frames") {
        if (!*value)
            return bad;
        o.frames = value;
    } else if (name == "--trace") {
        if (!*value)
            return bad;
        o.trace = value;
    } else {
        return "unknown option '" + std::string(name) + "'";
    }
    return "";
}

} // namespace

std::string parse_options(int argc, char** argv, Options& o)
{
    bool output_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            // Arguments after the help option are not read, and the checks below the loop are
            // skipped.
            return "";
        }
        if (arg.empty() || arg[0] != '-')
            return "unexpected argument '" + std::string(arg) + "'";
        // --name=value is the same as --name value.
        std::string name(arg);
        const char* value = nullptr;
        // "--fps=30" gives eq 5, so the value starts at argv[i] + 6, still ending in the
        // argument's own null. "--frames=" gives an empty value, not a null one, so the next
        // argument isn't consumed. "-o=x" is not split.
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = std::string(arg.substr(0, eq));
            value = argv[i] + eq + 1;
        }
        // An option must stand both here and in take. This check comes first so that an unknown
        // last option isn't reported as needing a value.
        static constexpr std::string_view known[] = {
            "-o", "--size", "--fps", "--from", "--to", "--lead", "--jobs", "--job", "--frames", "--trace"};
        bool is_known = false;
        for (const auto k : known)
            is_known = is_known || name == k;
        if (!is_known)
            return "unknown option '" + name + "'";
        if (!value) {
            if (i + 1 >= argc)
                return name + " needs a value";
            // The next argument is taken even if it begins with a dash: "--from -5" reaches
            // seconds, which refuses it.
            value = argv[++i];
        }
        output_given = output_given || name == "-o";
        if (std::string e = take(name, value, o); !e.empty())
            return e;
    }
    // A negative to means the end of the music, so only a given one is compared.
    if (o.to >= 0 && o.to <= o.from)
        return "--to must be later than --from";
    // A --jobs after --job I/N sets N again.
    if (o.job >= o.jobs)
        return "--job " + std::to_string(o.job) + " is not below --jobs " + std::to_string(o.jobs);
    if (output_given && !o.frames.empty())
        return "-o and --frames exclude each other";
    return "";
}

const char* usage_text()
{
    // The defaults are written out by hand, so a changed one must be changed here too.
    return R"(Usage: zelvar-capture [OPTION]...
Renders the show offscreen, frame by frame, and writes it as a video (H.264
and AAC in MP4) through the ffmpeg program. Run it in the show folder: it
reads barber.mp3 and zelvar.pak (or loose maps/) from the working directory,
like zelvar. Needs no X display.

  -o FILE        the video (default zelvar.mp4); written under a temporary
                 name beside it and renamed when complete
  --size WxH     picture size in pixels, even numbers (default 1920x1080)
  --fps N        frames a second (default 60)
  --from S       start at S seconds of music (default 0); the frames before
                 still go through the scene, undrawn, so that the show is
                 exactly where the whole show would be
  --to S         end at S seconds of music (default: the end of the music)
  --jobs N       N processes render the frames in turn, one encoder takes
                 them (default: one for every two cores)
  --frames DIR   numbered PNG files DIR/NNNNNN.png (the frame's number in the
                 whole show) instead of a video; no sound
  --lead BYTES   PCM decoded ahead of what is heard (default 65536: the lead
                 the show's music is timed for); each change of the picture
                 falls on the frame nearest its sound all the same
  --trace FILE   the scene's trace lines, one a frame (otherwise dropped)
  -h, --help     this text

Exit status: 0 done, 1 failure (missing data, no ffmpeg, encoder error),
2 bad command line, 130 or 143 interrupted (SIGINT or SIGTERM: the encoder
is stopped and nothing is left under the output name).
)";
}

} // namespace capture
