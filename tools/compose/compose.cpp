// compose: synthesises the show's music and writes it as a WAV file, or as
// an MPEG-1 layer III file through the `lame` encoder.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/compose/music.h"

namespace {

// The usage text, with the section times the music is composed for.
void usage()
{
    using S = compose::Sections;
    // The arguments follow the order of the placeholders. The tempo and the sample rate are plain
    // text here, so a change to those constants needs a change to this text too.
    std::printf(
        "Usage: compose [--bitrate KBPS] OUT.mp3\n"
        "       compose OUT.wav\n"
        "Synthesises the show's music: %.0f s of stereo at 44100 Hz, A minor, 2.26 beats a\n"
        "second, its sections meeting the picture's changes as they are heard (the sky glows\n"
        "at %.2f s, opens at %.2f s, the kick comes in at %.2f s, on every beat from\n"
        "%.2f s, the second beat section at %.2f s, the outro from %.2f s fades to\n"
        "silence in %.0f s): each a lead of %.2f to %.2f s before the decoded position\n"
        "at which the picture changes, for the sound queued on the way to the listener.\n"
        "An .mp3 output is encoded with the `lame` program: MPEG-1 layer III, 44100 Hz,\n"
        "constant bit rate, no ID3 tag and no encoder info frame.\n"
        "Options:\n"
        "  --bitrate KBPS  192, 224, 256 or 320 (default 192)\n"
        "  --help          this text\n",
        S::length, S::glow, S::open, S::beat, S::every, S::second, S::end, S::fade, compose::lead::shortest(),
        compose::lead::longest());
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Closing flushes the buffer and can fail by itself, so it counts towards the result; it comes
    // first so that a short write still closes the file.
    return std::fclose(f) == 0 && ok;
}

} // namespace

// Returns 0 when the file is written or help was asked for, 2 for a mistake on the command line,
// and 1 when writing or encoding fails.
int main(int argc, char** argv)
{
    int kbps = 192;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else if (arg == "--bitrate") {
            // With no value after the option, v stays empty and fails the check below like any
            // other wrong value.
            std::string v = i + 1 < argc ? argv[++i] : "";
            if (v != "192" && v != "224" && v != "256" && v != "320") {
                std::fprintf(stderr, "compose: --bitrate must be 192, 224, 256 or 320\n");
                return 2;
            }
            kbps = std::atoi(v.c_str());
        } else if (arg.starts_with("-")) {
            // An output name that begins with a dash ends up here too; written as ./-a.wav it is
            // accepted.
            std::fprintf(stderr, "compose: unknown option %s (see compose --help)\n", arg.c_str());
            return 2;
        } else if (out.empty()) {
            out = arg;
        } else {
            std::fprintf(stderr, "compose: one output file only (see compose --help)\n");
            return 2;
        }
    }
    bool mp3 = out.ends_with(".mp3");
    // The ending alone picks the format, and case counts: show.MP3 is refused.
    if (out.empty() || (!mp3 && !out.ends_with(".wav"))) {
        std::fprintf(stderr, "compose: give an output file ending in .mp3 or .wav (see compose --help)\n");
        return 2;
    }

    std::printf("compose: arranging and synthesising %.0f s of music\n", compose::Sections::length);
    // Flushed so that the message appears before the long synthesis even when stdout is a pipe.
    std::fflush(stdout);
    std::vector<compose::Note> notes = compose::arrange();
    // render scales the loudest sample to 0.84, which encode_wav turns into about 27524 of 32767.
    std::vector<float> pcm = compose::render(notes, 0.84f); // -1.5 dB: the encoder's overshoot stays below full scale
    std::vector<std::uint8_t> wav = compose::encode_wav(pcm);

    // Whatever is written goes to a temporary name first, so a failure never
    // leaves a half-made file under the final name.
    std::string tmp_wav = out + (mp3 ? ".wav.part" : ".part");
    // For show.mp3 the WAV goes to show.mp3.wav.part and lame's output to show.mp3.part; for
    // show.wav the only temporary file is show.wav.part.
    if (!write_file(tmp_wav, wav)) {
        std::fprintf(stderr, "compose: cannot write %s: %s\n", tmp_wav.c_str(), std::strerror(errno));
        // Removed after the message, since remove may change the errno being reported.
        std::remove(tmp_wav.c_str());
        return 1;
    }
    std::string final_tmp = tmp_wav;
    if (mp3) {
        std::printf("compose: encoding %s at %d kbit/s with lame\n", out.c_str(), kbps);
        std::fflush(stdout);
        final_tmp = out + ".part";
        bool ok = compose::encode_mp3(tmp_wav, final_tmp, kbps);
        // encode_mp3 has waited for lame to exit, so its input can go, whether or not the encoding
        // worked.
        std::remove(tmp_wav.c_str());
        // No message here, because encode_mp3 prints the reason for each failure itself.
        if (!ok) {
            std::remove(final_tmp.c_str());
            return 1;
        }
    }
    // Both names are in the same directory, so an earlier output is replaced in one step and stays
    // intact until then.
    if (std::rename(final_tmp.c_str(), out.c_str()) != 0) {
        std::fprintf(stderr, "compose: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
        std::remove(final_tmp.c_str());
        return 1;
    }
    std::printf("compose: wrote %s (%zu notes)\n", out.c_str(), notes.size());
    return 0;
}
