// Finds a reference PCM stream (16-bit stereo) in a recording of it, which
// starts and ends anywhere, and says how much of the reference the recording
// holds sample for sample:
//   pcm_match REFERENCE RECORDING
// prints "offset O longest L matched M of N frames" (O: the recording's frame
// that holds the reference's first; L: the longest run of equal frames once
// aligned; M: equal frames in all) and exits 0, or 1 with one line on
// standard error when the files cannot be read or nothing of the reference
// is found.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Frame = uint32_t; // one sample pair

bool read_frames(const char* path, std::vector<Frame>& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out.resize(bytes.size() / sizeof(Frame));
    memcpy(out.data(), bytes.data(), out.size() * sizeof(Frame));
    return true;
}

// Where the window reference[at, at + n) first occurs in the recording, or -1.
long find(const std::vector<Frame>& reference, size_t at, size_t n, const std::vector<Frame>& recording)
{
    for (size_t i = 0; i + n <= recording.size(); ++i)
        if (recording[i] == reference[at] && memcmp(&recording[i], &reference[at], n * sizeof(Frame)) == 0)
            return long(i);
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: pcm_match REFERENCE RECORDING\n");
        return 2;
    }
    std::vector<Frame> reference, recording;
    if (!read_frames(argv[1], reference) || !read_frames(argv[2], recording)) {
        fprintf(stderr, "pcm_match: cannot read %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    // Probe windows spread over the reference, each with sound in it: the
    // first one found in the recording aligns the two.
    constexpr size_t window = 512;
    long offset = 0;
    bool aligned = false;
    for (size_t at = 0; !aligned && at + window <= reference.size(); at += reference.size() / 16 + 1) {
        bool sound = false;
        for (size_t i = at; i < at + window && !sound; ++i)
            sound = reference[i] != 0;
        if (!sound)
            continue;
        if (const long found = find(reference, at, window, recording); found >= 0) {
            offset = found - long(at);
            aligned = true;
        }
    }
    if (!aligned) {
        fprintf(stderr, "pcm_match: the recording (%zu frames) holds nothing of the reference (%zu frames)\n",
            recording.size(), reference.size());
        return 1;
    }
    size_t matched = 0, run = 0, longest = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        const long j = long(i) + offset;
        if (j >= 0 && size_t(j) < recording.size() && recording[size_t(j)] == reference[i]) {
            ++matched;
            longest = std::max(longest, ++run);
        } else {
            run = 0;
        }
    }
    printf("offset %ld longest %zu matched %zu of %zu frames\n", offset, longest, matched, reference.size());
    return 0;
}
