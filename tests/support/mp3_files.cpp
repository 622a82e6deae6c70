/*
 * Makes music files and decodes them two ways. make() drives sox and lame through the shell and
 * leaves the result in one folder per process, reference_pcm() collects what the mpg123 program
 * writes, and decode_all() loops over the show's own frame reader. A failing command or a file
 * that cannot be opened throws.
 */
#include "tests/support/files.h"
#include "tests/support/mp3_files.h"

#include "mp3lib/mp3.h"
#include "mp3lib/pcm.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace mp3files {

namespace {

void run(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

} // namespace

const std::string& folder()
{
    static const testfiles::TempDir dir("zelvar-mp3");
    static const std::string path = dir.path() + "/";
    return path;
}

std::string make(const std::string& name, double seconds, const std::string& lame_options)
{
    const std::string path = folder() + name;
    // The name alone is the key: a second call with other seconds or options gets the first file
    // back.
    if (std::filesystem::exists(path))
        return path;
    const std::string wav = folder() + name + ".wav";
    run("sox -n -r " + std::to_string(pcm::sample_rate) + " -c " + std::to_string(pcm::channels) + " -b 16 '" + wav +
        "' synth " + std::to_string(seconds) + " sine 110-1760 pinknoise vol 0.4");
    run("lame --quiet " + lame_options + " '" + wav + "' '" + path + "'");
    std::filesystem::remove(wav);
    return path;
}

std::string reference_pcm(const std::string& path)
{
    const std::string pcm = path + ".ref.pcm";
    run("mpg123 -q --no-gapless --no-infoframe --stereo -e s16 -s '" + path + "' > '" + pcm + "'");
    std::string bytes = testfiles::slurp(pcm);
    std::filesystem::remove(pcm);
    return bytes;
}

std::string decode_all(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        throw std::runtime_error("cannot open " + path);
    MP3_Init(f);
    std::string pcm;
    unsigned char frame[pcm::frame_bytes];
    // Zero ends the loop; a negative result adds nothing and the loop asks again; a positive one
    // is the number of bytes to keep.
    for (int n; (n = MP3_DecodeFrame(frame, -1)) != 0;)
        if (n > 0)
            pcm.append(reinterpret_cast<const char*>(frame), size_t(n));
    fclose(f);
    return pcm;
}

} // namespace mp3files
