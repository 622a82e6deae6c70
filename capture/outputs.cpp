// Numbered PNG frames, the music read as it is needed, and the progress bar.
#include "capture/outputs.h"

#include "mp3lib/mp3.h"
#include "mp3lib/pcm.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace capture {

namespace {

// A libpng error in any call below jumps back to the setjmp, so a failed write ends in the same
// branch as a failed set-up and returns false. The file stays open either way: the caller closes
// it.
bool write_png(FILE* f, const unsigned char* rgba, int width, int height)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // The test of info comes first because there is no jump buffer to take from a null png.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_compression_level(png, 3); // fast: the frames are many
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_filler(png, 0, PNG_FILLER_AFTER); // the rows carry an alpha byte the picture does not use
    // GL's last row is the picture's top one, so a 1080-row picture goes out from row 1079 down to
    // row 0.
    for (int y = height - 1; y >= 0; --y)
        png_write_row(png, rgba + size_t(y) * size_t(width) * 4);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Rounds to whole seconds before splitting off the minutes, so 59.6 becomes 60 and prints as 1:00,
// not 0:60.
std::string seconds_text(double s)
{
    char text[32];
    const long whole = long(s + 0.5);
    snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

} // namespace

std::string write_png_frame(const std::string& dir, int64_t k, const unsigned char* rgba, int width, int height)
{
    char name[32];
    // Six digits at least: frame 42 is /000042.png, and a longer number simply widens the name.
    snprintf(name, sizeof name, "/%06lld.png", static_cast<long long>(k));
    const std::string path = dir + name;
    const std::string temp = path + ".part";
    FILE* f = fopen(temp.c_str(), "wb");
    if (!f)
        return "cannot write " + temp + ": " + strerror(errno);
    const bool written = write_png(f, rgba, width, height);
    // fclose comes first so that the file is closed whatever happened, and because its last flush
    // can still fail. The rename runs only when both the picture and the close succeeded, so the
    // final name does not appear on a half-written frame.
    if (fclose(f) != 0 || !written || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return "cannot write " + path;
    }
    return "";
}

namespace {

// The next frame's PCM through the frame reader: its bytes, or 0 at the end.
int next_frame(unsigned char* frame)
{
    int n;
    while ((n = MP3_DecodeFrame(frame, -1)) == MP3_SEARCHING) {
        // a long stretch of junk, gone through a part at a time
    }
    // An error from the decoder ends the music just as its real end does.
    return n < 0 ? 0 : n;
}

} // namespace

std::string scan_music(const char* path, Music& music, const volatile sig_atomic_t& stop)
{
    FILE* f = fopen(path, "rb");
    if (!f)
        return std::string("cannot open the music ") + path + ": " + strerror(errno) +
            " (run zelvar-capture in the show folder, e.g. build/show)";
    music.path = path;
    MP3_Init(f);
    unsigned char frame[pcm::frame_bytes];
    // Totals are added to what music already holds, so it must come in fresh. Two frames of 4608
    // bytes give the ends 4608 and 9216.
    for (int n; !stop && (n = next_frame(frame)) > 0;) {
        music.pcm_bytes += n;
        music.frame_ends.push_back(music.pcm_bytes);
    }
    fclose(f);
    // A scan stopped before its first frame is no error.
    if (music.pcm_bytes == 0 && !stop)
        return std::string("no MPEG audio frames in ") + path;
    return "";
}

// Decodes from the start of the file even when first lies far in, and drops what comes before it.
void write_music(
    const std::string& path, int64_t first, int64_t end, const std::function<bool(const unsigned char*, size_t)>& out)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return;
    MP3_Init(f);
    unsigned char frame[pcm::frame_bytes];
    int64_t at = 0; // the music's bytes decoded before this frame
    for (int n; at < end && (n = next_frame(frame)) > 0; at += n) {
        // The part of this frame inside [first, end). With 5000 to 10000 and frames of 4608 bytes,
        // the first frame gives nothing, the second its bytes from 392 on, and the third its first
        // 784.
        const int64_t from = std::max(first, at), to = std::min(end, at + n);
        if (from < to && !out(frame + (from - at), size_t(to - from)))
            break;
    }
    fclose(f);
}

Progress progress_start(int64_t total)
{
    Progress p;
    p.total = total;
    p.terminal = isatty(2) != 0;
    p.start = p.last_draw = std::chrono::steady_clock::now();
    return p;
}

void progress_show(Progress& p, int64_t done)
{
    const auto now = std::chrono::steady_clock::now();
    // The rate is the mean since progress_start, and the time left assumes it holds. Both are 0
    // until there is something to divide by.
    const double elapsed = std::chrono::duration<double>(now - p.start).count();
    const double fps = elapsed > 0 ? double(done) / elapsed : 0;
    const double left = fps > 0 ? double(p.total - done) / fps : 0;
    if (p.terminal) {
        // At most ten redraws a second, and always the last.
        if (done < p.total && now - p.last_draw < std::chrono::milliseconds(100))
            return;
        p.last_draw = now;
        constexpr int width = 30;
        // Rounded down: 150 of 600 frames fill 7 of the 30 places. The precisions in the format
        // cut both strings, which must be at least width characters long.
        const int filled = p.total > 0 ? int(done * width / p.total) : width;
        fprintf(stderr, "\r[%.*s%.*s] %lld/%lld frames  %5.1f fps  %s left ", filled, "##############################",
            width - filled, "..............................", static_cast<long long>(done),
            static_cast<long long>(p.total), fps, seconds_text(left).c_str());
        return;
    }
    const int tenths = p.total > 0 ? int(done * 10 / p.total) : 10;
    // One line for each new tenth reached: of 600 frames, the 60th prints 10 %. A jump over
    // several tenths prints only the last, and 0 % prints nothing.
    if (tenths > p.lines_shown) {
        p.lines_shown = tenths;
        fprintf(stderr, "zelvar-capture: %3d%%  %lld/%lld frames  %.1f fps  %s left\n", tenths * 10,
            static_cast<long long>(done), static_cast<long long>(p.total), fps, seconds_text(left).c_str());
    }
}

void progress_end(Progress& p)
{
    if (p.terminal)
        fputc('\n', stderr);
}

} // namespace capture
