// texgen: makes the show's five textures under DIR/maps/, procedurally and
// the same for the same seed. Three are written as JPEG, two as RAW images
// (one RGB, one paletted), which the archive stores packed.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/texgen/textures.h"

namespace {

// Turns the command line into five generated images and writes them one after another. main checks
// every argument before it touches the disk, makes DIR and then DIR/maps, and hands each image to
// emit, which picks the encoder and moves the finished file into place. The helpers return false
// on failure and leave the reason in errno or an error string. The exit status is 0 for success or
// help, 1 when a folder or image cannot be made, and 2 for a bad command line.
const char usage_text[] =
    "Usage: texgen [--seed N] [--quality Q] DIR\n"
    "Makes the show's textures in DIR/maps/:\n"
    "  trunk.jpg  512x512  coarse bark of the trunk and the saplings\n"
    "  zu2.jpg    256x256  finer, lighter bark of the branches\n"
    "  talaj.jpg  512x512  grass and soil, tiling seamlessly\n"
    "  lomb.raw   256x256  glowing foliage on black (RGB RAW)\n"
    "  lens.raw   256x256  lens flare on black (paletted RAW)\n"
    "Options:\n"
    "  --seed N     random seed, 0 to 4294967295 (default 1); a seed gives the same bytes every time\n"
    "  --quality Q  JPEG quality, 1 to 100 (default 90)\n"
    "  --help       this text\n";

bool parse_number(const char* text, unsigned long max, unsigned long& out)
{
    // Null stands for an option with no value after it. The minus is refused here because strtoul
    // accepts it and wraps the result, so -1 would become ULONG_MAX.
    if (!text || !*text || *text == '-')
        return false;
    char* end = nullptr;
    // strtoul reports overflow through errno but never clears it, so an old error would reject a
    // good number.
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    // A non-zero *end means text was left over: "12x" stops at the x and fails. On failure out
    // keeps its old value.
    if (errno || *end || v > max)
        return false;
    out = v;
    return true;
}

bool make_dir(const std::string& path)
{
    // An existing folder counts as success, so texgen can be rerun. mkdir makes one level only, so
    // the parent of DIR must exist.
    return mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

bool write_raw(const texgen::Image& image, const std::string& path, std::string& error)
{
    std::vector<std::uint8_t> bytes = texgen::encode_raw(image);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (!ok)
        error = std::strerror(errno);
    // Buffered bytes may reach the disk only at fclose, so a full disk can first show here. An
    // earlier write error keeps its message.
    if (std::fclose(f) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    return ok;
}

// Writes to a temporary name and renames, so a failed run leaves no
// half-written image that looks complete.
bool emit(const texgen::Image& image, const std::string& dir, const char* name, int quality)
{
    std::string path = dir + "/" + name;
    std::string tmp = path + ".part";
    std::string error;
    // write_jpeg refuses paletted images, so they go out as RAW whatever their name; for RGB
    // images the suffix decides.
    bool raw = image.paletted() || std::string(name).ends_with(".raw");
    bool ok = raw ? write_raw(image, tmp, error) : texgen::write_jpeg(image, tmp, quality, error);
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        std::remove(tmp.c_str());
        std::fprintf(stderr, "texgen: cannot write %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    std::printf("texgen: %s %dx%d %s\n", path.c_str(), image.width, image.height,
        raw ? (image.paletted() ? "RAW, 256-colour palette" : "RAW, RGB") : "JPEG");
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    unsigned long seed = 1, quality = 90;
    const char* dir = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        } else if (arg == "--seed") {
            // Taking the value with ++i keeps the loop from reading it again as DIR.
            if (!parse_number(i + 1 < argc ? argv[++i] : nullptr, 0xffffffffUL, seed)) {
                std::fprintf(stderr, "texgen: --seed needs a whole number from 0 to 4294967295\n");
                return 2;
            }
        } else if (arg == "--quality") {
            if (!parse_number(i + 1 < argc ? argv[++i] : nullptr, 100, quality) || quality < 1) {
                std::fprintf(stderr, "texgen: --quality needs a whole number from 1 to 100\n");
                return 2;
            }
        } else if (arg.starts_with("-")) {
            std::fprintf(stderr, "texgen: unknown option %s (see texgen --help)\n", arg.c_str());
            return 2;
        } else if (!dir) {
            dir = argv[i];
        } else {
            std::fprintf(stderr, "texgen: one output folder only (see texgen --help)\n");
            return 2;
        }
    }
    if (!dir) {
        std::fputs(usage_text, stderr);
        return 2;
    }
    std::string maps = std::string(dir) + "/maps";
    if (!make_dir(dir) || !make_dir(maps)) {
        std::fprintf(stderr, "texgen: cannot make the folder %s: %s\n", maps.c_str(), std::strerror(errno));
        return 1;
    }
    auto s = static_cast<std::uint32_t>(seed);
    int q = static_cast<int>(quality);
    // The && chain stops at the first failure: later textures are not even generated, while those
    // already written stay.
    bool ok = emit(texgen::make_trunk(512, s), maps, "trunk.jpg", q) &&
        emit(texgen::make_zu2(256, s), maps, "zu2.jpg", q) && emit(texgen::make_talaj(512, s), maps, "talaj.jpg", q) &&
        emit(texgen::make_lomb(256, s), maps, "lomb.raw", q) && emit(texgen::make_lens(256, s), maps, "lens.raw", q);
    return ok ? 0 : 1;
}
