// The show's music, synthesised: a piece in A minor at 2.26 beats a second
// whose sections meet the moments at which the picture changes.
#pragma once

#include <cstdint>
#include <vector>

#include "timeline.h"

namespace compose {

constexpr int kRate = 44100;
constexpr double kBeat = timeline::beat_seconds; // the picture flashes on this beat

// Where the sections begin, in seconds from the start of the music: the
// picture changes when the decoded PCM passes the timeline's thresholds.
struct Sections {
    static constexpr double glow = timeline::seconds(timeline::feny_at);       // the sky starts to glow
    static constexpr double open = timeline::seconds(timeline::nyil_at);       // the sky opens, the tree spreads
    static constexpr double beat = timeline::seconds(timeline::indul_at);      // kick on every second beat
    static constexpr double every = timeline::seconds(timeline::everybeat_at); // kick on every beat
    static constexpr double second = timeline::seconds(timeline::indul2_at);   // the second beat section
    static constexpr double end = timeline::seconds(timeline::vege_at);        // the outro
    static constexpr double fade = 29.0;    // outro length, down to silence
    static constexpr double length = 217.0; // the whole piece, 2 s of silence at its end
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
