// The show's music, synthesised: a piece in A minor at 2.26 beats a second
// whose sections meet the moments at which the picture changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "timeline.h"

namespace compose {

constexpr int sample_rate = pcm::sample_rate;
constexpr double beat_seconds = timeline::beat_seconds; // the picture flashes on this beat

// The lead: how much earlier than its threshold's music second the music
// must sound an event for the picture to show it as it is heard. The program
// acts when the decoded position first passes a threshold, in the pump's tick
// that decodes the frame holding the threshold's byte; at that moment the
// byte being heard lies behind the threshold by what the device holds, by
// what the pump's buffer holds, and by the part of that frame before the
// threshold. The codec puts every sound later still, and the picture takes
// its own time to show what it began at that moment.
namespace lead {

// The codec's delay: a click composed at sample s comes out of our decoding
// at s + 1105 (lame's encoder delay and the decoder's; measured, and checked
// by compose_test, with the options compose gives lame).
constexpr int codec_samples = 1105;

// Seconds from the moment the decoded position first passes threshold T to
// the moment T's byte is heard (pcm::heard_behind).
constexpr double pump_seconds(int threshold)
{
    return pcm::heard_behind(threshold) / pcm::bytes_per_second;
}

// Seconds between the music second of threshold T and the music second that
// is heard as the picture shows the change T starts, which the picture takes
// `picture` seconds to show (timeline::delay).
constexpr double seconds(int threshold, double picture)
{
    return pump_seconds(threshold) + double(codec_samples) / sample_rate - picture;
}

// The music second at which an event the picture marks at threshold T sounds.
constexpr double at(int threshold, double picture)
{
    return timeline::seconds(threshold) - seconds(threshold, picture);
}

// The least and the greatest lead over the show's thresholds.
double shortest();
double longest();

} // namespace lead

// Where the sections begin, in seconds from the start of the music: each a
// lead before the music second of the threshold at which the picture
// changes, so that the change is seen as it is heard. Each beat section's
// grid starts where the picture's flash clock starts; the white frames that
// begin them show sooner than their flashes, and are marked on their own.
struct Sections {
    // The sky starts to glow.
    static constexpr double glow = lead::at(timeline::feny_at, timeline::delay::glow);
    // The sky opens, the tree spreads.
    static constexpr double open = lead::at(timeline::nyil_at, timeline::delay::opening);
    // The beat: its white frame, then a kick on every second beat.
    static constexpr double beat_white = lead::at(timeline::indul_at, timeline::delay::beat);
    static constexpr double beat = lead::at(timeline::indul_at, timeline::delay::flash_first);
    // A kick on every beat.
    static constexpr double every = lead::at(timeline::everybeat_at, timeline::delay::flash_first);
    // The second beat section: its white frame, then its grid.
    static constexpr double second_white = lead::at(timeline::indul2_at, timeline::delay::second);
    static constexpr double second = lead::at(timeline::indul2_at, timeline::delay::flash);
    // The outro, at its white frame; it fades to silence.
    static constexpr double end = lead::at(timeline::vege_at, timeline::delay::end);
    static constexpr double fade = 29.0;
    // The whole piece, 2 s of silence at its end.
    static constexpr double length = 217.0;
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

// Renders the notes into interleaved stereo samples at sample_rate, mixed and
// scaled so that the loudest sample is `peak` (full scale 1.0).
std::vector<float> render(const std::vector<Note>& notes, float peak);

// Interleaved float stereo to 16-bit little-endian PCM in a WAV file image.
std::vector<std::uint8_t> encode_wav(const std::vector<float>& stereo);

// Encodes a WAV file with the `lame` program: MPEG-1 layer III, 44100 Hz,
// constant bit rate, no ID3 tag and no encoder info frame. False, with a
// message on standard error, when lame cannot run or fails.
bool encode_mp3(const std::string& wav, const std::string& mp3, int kbps);

} // namespace compose
