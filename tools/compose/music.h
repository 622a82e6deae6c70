// The show's music, synthesised: a piece in A minor at 2.26 beats a second
// whose sections meet the moments at which the picture changes.
#pragma once

#include <cstdint>
#include <vector>

namespace compose {

constexpr int kRate = 44100;
constexpr double kBeat = 50.0 / 113.0; // seconds; the picture flashes on this beat

// Where the sections begin, in seconds from the start of the music: the
// picture changes when the decoded PCM passes these byte counts (16-bit
// stereo, 176400 bytes a second).
struct Sections {
    static constexpr double kBytesPerSecond = 176400.0;
    static constexpr double glow = 8800000 / kBytesPerSecond;    // the sky starts to glow
    static constexpr double open = 10700000 / kBytesPerSecond;   // the sky opens, the tree spreads
    static constexpr double beat = 16814384 / kBytesPerSecond;   // kick on every second beat
    static constexpr double every = 20542592 / kBytesPerSecond;  // kick on every beat
    static constexpr double second = 24800000 / kBytesPerSecond; // the second beat section
    static constexpr double end = 32800000 / kBytesPerSecond;    // the outro
    static constexpr double fade = 29.0;                         // outro length, down to silence
    static constexpr double length = 217.0;                      // the whole piece, 2 s of silence at its end
};

// One sounding note or drum hit of the arrangement.
enum class Voice { Drone, Pad, Arp, Bass, Lead, Bell, Kick, Hat, OpenHat, Clap, Crash, Riser };

struct Note {
    Voice voice;
    double start;   // seconds
    double length;  // seconds the key is held (drums: ignored, they decay)
    float pitch;    // MIDI note number (drums: ignored)
    float velocity; // 0..1
    float pan;      // -1 left .. 1 right
};

// The arrangement, in time order of its sections (not sorted).
std::vector<Note> arrange();

// The times of the kick drum, in seconds, ascending.
std::vector<double> kick_times(const std::vector<Note>& notes);

// Renders the notes into interleaved stereo samples at kRate, mixed and
// scaled so that the loudest sample is `peak` (full scale 1.0).
std::vector<float> render(const std::vector<Note>& notes, float peak);

// Interleaved float stereo to 16-bit little-endian PCM in a WAV file image.
std::vector<std::uint8_t> encode_wav(const std::vector<float>& stereo);

} // namespace compose
