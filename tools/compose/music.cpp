// The show's music: an arrangement of notes on a beat grid, rendered by small
// subtractive and FM voices into a stereo mix with a reverb and an echo.
// Everything is deterministic: the noise comes from our own generator.
#include "tools/compose/music.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

extern char** environ;

namespace compose {
namespace {

constexpr double pi = 3.14159265358979323846;
using S = Sections;

// ---------------------------------------------------------------- harmony

struct Chord {
    int bass;               // MIDI note of the bass root
    std::array<int, 4> pad; // pad voicing, moving by small steps
    std::array<int, 5> arp; // chord tones for the arpeggio, low to high
};

// Am, F, C, G: two bars (eight beats) each.
constexpr std::array<Chord, 4> chords = {{
    {33, {45, 57, 60, 64}, {69, 72, 76, 81, 84}},
    {29, {41, 57, 60, 65}, {65, 69, 72, 77, 81}},
    {36, {48, 55, 60, 64}, {67, 72, 76, 79, 84}},
    {31, {43, 55, 59, 62}, {67, 71, 74, 79, 83}},
}};

// The melody over one round of the four chords: (beat, MIDI note, beats).
struct MelodyNote {
    int beat, note, beats;
};
constexpr std::array<MelodyNote, 15> melody = {{
    {0, 76, 3}, {3, 74, 1}, {4, 72, 2}, {6, 71, 2},     // Am
    {8, 69, 3}, {11, 72, 1}, {12, 77, 4},               // F
    {16, 76, 3}, {19, 79, 1}, {20, 76, 2}, {22, 74, 2}, // C
    {24, 74, 3}, {27, 71, 1}, {28, 67, 2}, {30, 71, 2}, // G
}};

constexpr std::array<int, 8> arp_pattern = {0, 1, 2, 3, 4, 3, 2, 1};

// The beat grid: the first beat section counts from its own start, and so
// does the second, so that each section's flashes fall on its kicks.
double grid_anchor(double t)
{
    return t < S::second ? S::beat : S::second;
}

// The first grid does not run evenly into the second: the drums and the bass
// rest for the last beat or so before it, under a rising noise.
constexpr double second_break = S::second - 0.5 * beat_seconds;

long floor_div(long a, long b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

const Chord& chord_at_beat(long k)
{
    return chords[static_cast<std::size_t>(floor_div(k, 8) % 4 + 4) % 4];
}

// Calls fn(k, time) for the grid steps k (of `step` beats) whose times lie in
// [t0, t1), on the grid anchored at `anchor`.
template <class Fn>
void each_step(double t0, double t1, double anchor, double step, Fn fn)
{
    double len = step * beat_seconds;
    long k = static_cast<long>(std::ceil((t0 - anchor) / len - 1e-9));
    for (double t = anchor + static_cast<double>(k) * len; t < t1 - 1e-9;
         ++k, t = anchor + static_cast<double>(k) * len)
        fn(k, t);
}

float ramp(double t, double t0, double t1, float v0, float v1)
{
    double x = std::clamp((t - t0) / (t1 - t0), 0.0, 1.0);
    return static_cast<float>(v0 + (v1 - v0) * x);
}

// ------------------------------------------------------------ arrangement

void add_pads(std::vector<Note>& out)
{
    // A chord every eight beats, from a few seconds in to the last fade.
    for (auto [t0, t1] : {std::pair{6.0, S::second}, std::pair{S::second, S::end + S::fade}}) {
        double anchor = grid_anchor(t0);
        each_step(t0, t1, anchor, 8, [&](long k, double t) {
            const Chord& c = chord_at_beat(k * 8);
            double len = std::min(8 * beat_seconds, t1 - t);
            float vel = t < S::glow ? ramp(t, 6, S::glow, 0.25f, 0.5f)
                : t < S::open       ? 0.55f
                : t < S::beat       ? 0.7f
                                    : 0.5f;
            for (std::size_t i = 0; i < c.pad.size(); ++i)
                out.push_back(
                    {Voice::Pad, t, len, static_cast<float>(c.pad[i]), vel, -0.5f + 0.33f * static_cast<float>(i)});
        });
    }
}

void add_arpeggio(std::vector<Note>& out)
{
    for (auto [t0, t1] : {std::pair{S::glow, S::second}, std::pair{S::second, S::end + S::fade}}) {
        double anchor = grid_anchor(t0);
        each_step(t0, t1, anchor, 0.25, [&](long k, double t) {
            const Chord& c = chord_at_beat(floor_div(k, 4));
            int note = c.arp[static_cast<std::size_t>(arp_pattern[static_cast<std::size_t>((k % 8 + 8) % 8)])];
            float vel = t < S::open ? ramp(t, S::glow, S::open, 0.15f, 0.45f) : t < S::beat ? 0.5f : 0.55f;
            if (k % 4 == 0)
                vel *= 1.25f; // the downbeat of each beat a little stronger
            float pan = (k % 2 == 0) ? -0.45f : 0.45f;
            out.push_back({Voice::Arp, t, 0.09, static_cast<float>(note), vel, pan});
        });
    }
}

void add_bass(std::vector<Note>& out)
{
    // Held roots while the sky opens; pulses on the off-beats once the kick comes in.
    double build = S::beat - 16 * beat_seconds;
    each_step(S::open, build, S::beat, 8, [&](long k, double t) {
        out.push_back(
            {Voice::Bass, t, 8 * beat_seconds - 0.05, static_cast<float>(chord_at_beat(k * 8).bass), 0.55f, 0});
    });
    each_step(build, S::beat, S::beat, 0.5, [&](long k, double t) {
        out.push_back(
            {Voice::Bass, t, 0.18, static_cast<float>(chord_at_beat(floor_div(k, 2)).bass + (k % 4 == 2 ? 12 : 0)),
                ramp(t, build, S::beat, 0.4f, 0.7f), 0});
    });
    for (auto [t0, t1] : {std::pair{S::beat, second_break}, std::pair{S::second, S::end}}) {
        double anchor = grid_anchor(t0);
        each_step(t0, t1, anchor, 0.25, [&](long k, double t) {
            long pos = (k % 4 + 4) % 4;
            bool rolling = t >= S::every;
            if (pos == 0 || (!rolling && pos != 2))
                return; // the kick owns the beat
            int root = chord_at_beat(floor_div(k, 4)).bass;
            out.push_back(
                {Voice::Bass, t, 0.09, static_cast<float>(root + (pos == 3 ? 12 : 0)), pos == 2 ? 0.75f : 0.5f, 0});
        });
    }
    // The last low note: the root under the outro, held while everything fades.
    out.push_back({Voice::Bass, S::end, S::fade - 2, static_cast<float>(chords[0].bass), 0.6f, 0});
}

void add_melody(std::vector<Note>& out, double t0, double t1, int transpose, float vel)
{
    double anchor = grid_anchor(t0);
    each_step(t0, t1, anchor, 32, [&](long, double round) {
        for (const MelodyNote& m : melody) {
            double t = round + m.beat * beat_seconds;
            if (t < t0 || t >= t1)
                continue;
            double len = std::min(m.beats * beat_seconds * 0.95, t1 - t);
            out.push_back({Voice::Lead, t, len, static_cast<float>(m.note + transpose), vel, 0.1f});
        }
    });
}

void add_drums(std::vector<Note>& out)
{
    // Every second beat, the first one beat after the section starts.
    each_step(S::beat + beat_seconds, S::every, S::beat + beat_seconds, 2, [&](long, double t) {
        out.push_back({Voice::Kick, t, 0, 0, 1.0f, 0});
    });
    each_step(S::every, second_break, S::beat, 1, [&](long, double t) {
        out.push_back({Voice::Kick, t, 0, 0, 1.0f, 0});
    });
    // Every beat again; the white frame that starts the section marks its
    // first kick, and shows sooner than the flashes that follow.
    each_step(S::second, S::end, S::second, 1, [&](long k, double t) {
        out.push_back({Voice::Kick, k == 0 ? S::second_white : t, 0, 0, 1.0f, 0});
    });
    // Hats and claps.
    for (auto [t0, t1] : {std::pair{S::beat, second_break}, std::pair{S::second, S::end}}) {
        double anchor = grid_anchor(t0);
        each_step(t0, t1, anchor, 0.25, [&](long k, double t) {
            long pos = (k % 4 + 4) % 4;
            bool busy = t >= S::every;
            if (pos == 2)
                out.push_back({busy ? Voice::OpenHat : Voice::Hat, t, 0, 0, busy ? 0.6f : 0.8f, 0.25f});
            else if (busy)
                out.push_back({Voice::Hat, t, 0, 0, pos == 0 ? 0.35f : 0.5f, -0.2f});
            if (busy && pos == 0 && (floor_div(k, 4) % 2 != 0))
                out.push_back({Voice::Clap, t, 0, 0, 0.8f, 0});
        });
    }
    // A clap roll rising into the beat, ending a step or more before its
    // crash, which sounds before the grid.
    const double roll_end = S::beat_white - 0.25 * beat_seconds;
    each_step(S::beat - 4 * beat_seconds, roll_end, S::beat, 0.25, [&](long, double t) {
        out.push_back({Voice::Clap, t, 0, 0, ramp(t, S::beat - 4 * beat_seconds, roll_end, 0.15f, 0.7f), 0});
    });
    // A crash marks each change of the picture; a soft one the sky's glow.
    out.push_back({Voice::Crash, S::glow, 0, 0, 0.45f, 0});
    for (double t : {S::open, S::beat_white, S::second_white, S::end})
        out.push_back({Voice::Crash, t, 0, 0, 1.0f, 0});
    each_step(S::second + 32 * beat_seconds, S::end - 1, S::second, 32, [&](long, double t) {
        out.push_back({Voice::Crash, t, 0, 0, 0.6f, 0});
    });
    // Rising noise into the big changes, stopping an eighth of a beat short
    // of them: the crash then cuts into a moment of quiet.
    const double rise = 8 * beat_seconds - beat_seconds / 8;
    out.push_back({Voice::Riser, S::open - 8 * beat_seconds, rise, 0, 0.6f, 0});
    out.push_back({Voice::Riser, S::beat_white - 8 * beat_seconds, rise, 0, 0.8f, 0});
    out.push_back({Voice::Riser, S::second_white - 8 * beat_seconds, rise, 0, 0.9f, 0});
    out.push_back({Voice::Riser, S::end - 8 * beat_seconds, rise, 0, 0.7f, 0});
}

void add_bells(std::vector<Note>& out)
{
    // Sparse high bells in the dark opening; more of them as the sky glows, and
    // again as the picture fades out.
    auto bells = [&](double t0, double t1, double step, float vel) {
        each_step(t0, t1, grid_anchor(t0), step, [&](long k, double t) {
            const Chord& c = chord_at_beat(static_cast<long>(static_cast<double>(k) * step));
            int note = c.arp[static_cast<std::size_t>((k * 3 % 5 + 5) % 5)] + 12;
            out.push_back({Voice::Bell, t, 0, static_cast<float>(note), vel, (k % 2 == 0) ? -0.6f : 0.6f});
        });
    };
    bells(14, S::glow, 8, 0.35f);
    bells(S::glow, S::open, 2, 0.45f);
    bells(S::end + 4 * beat_seconds, S::end + S::fade - 4, 4, 0.4f);
}

// ---------------------------------------------------------------- voices

class Noise {
public:
    explicit Noise(std::uint32_t seed) : s_(seed * 2654435761U + 1U) {}
    float next()
    { // uniform in [-1, 1)
        s_ ^= s_ << 13;
        s_ ^= s_ >> 17;
        s_ ^= s_ << 5;
        return static_cast<float>(s_) * (2.0f / 4294967296.0f) - 1.0f;
    }

private:
    std::uint32_t s_;
};

float midi_hz(float note)
{
    return 440.0f * std::pow(2.0f, (note - 69.0f) / 12.0f);
}

// Band-limited sawtooth: a naive ramp with its jump smoothed (polyBLEP).
struct Saw {
    double phase = 0, inc = 0;
    float next()
    {
        double p = phase;
        phase += inc;
        if (phase >= 1)
            phase -= 1;
        double v = 2 * p - 1;
        if (p < inc) {
            double x = p / inc;
            v -= x + x - x * x - 1;
        } else if (p > 1 - inc) {
            double x = (p - 1) / inc;
            v -= x * x + x + x + 1;
        }
        return static_cast<float>(v);
    }
};

// State-variable filter, topology-preserving form: stable at any cutoff.
struct Svf {
    float ic1 = 0, ic2 = 0, g = 0, k = 1.4f;
    void set(float hz, float q)
    {
        hz = std::clamp(hz, 20.0f, 18000.0f);
        g = static_cast<float>(std::tan(pi * hz / sample_rate));
        k = 1.0f / q;
    }
    // Returns the low-pass output; `band` receives the band-pass output.
    float run(float x, float* band = nullptr)
    {
        float a1 = 1 / (1 + g * (g + k));
        float v3 = x - ic2;
        float v1 = a1 * ic1 + g * a1 * v3;
        float v2 = ic2 + g * v1;
        ic1 = 2 * v1 - ic1;
        ic2 = 2 * v2 - ic2;
        if (band)
            *band = v1;
        return v2;
    }
};

// Attack, decay, sustain, release; the key is held for `gate` seconds.
float adsr(double t, double gate, double a, double d, float s, double r)
{
    auto held = [&](double x) -> float {
        if (x < a)
            return static_cast<float>(x / a);
        if (x < a + d)
            return static_cast<float>(1 - (1 - s) * (x - a) / d);
        return s;
    };
    if (t < gate)
        return held(t);
    double x = (t - gate) / r;
    return x >= 1 ? 0.0f : held(gate) * static_cast<float>(1 - x) * static_cast<float>(1 - x);
}

// How bright the pad is: dark at first, opening with the sky, closing again
// in the outro.
float pad_cutoff(double t)
{
    if (t < S::glow)
        return ramp(t, 0, S::glow, 300, 650);
    if (t < S::open)
        return ramp(t, S::glow, S::open, 650, 1700);
    if (t < S::beat)
        return ramp(t, S::open, S::open + 10, 1700, 3400);
    if (t < S::end)
        return 2600;
    return ramp(t, S::end, S::end + S::fade, 2600, 500);
}

struct Mix {
    std::vector<float> dry;    // interleaved stereo
    std::vector<float> reverb; // mono send
    std::vector<float> echo;   // mono send
    explicit Mix(std::size_t frames) : dry(frames * 2), reverb(frames), echo(frames) {}
    std::size_t frames() const { return reverb.size(); }
};

struct Sends {
    float level, reverb, echo;
};

Sends sends_of(Voice v)
{
    switch (v) {
    case Voice::Drone: return {0.10f, 0.3f, 0.0f};
    case Voice::Pad: return {0.055f, 0.35f, 0.0f};
    case Voice::Arp: return {0.10f, 0.25f, 0.35f};
    case Voice::Bass: return {0.30f, 0.0f, 0.0f};
    case Voice::Lead: return {0.11f, 0.3f, 0.25f};
    case Voice::Bell: return {0.12f, 0.5f, 0.2f};
    case Voice::Kick: return {0.85f, 0.0f, 0.0f};
    case Voice::Hat: return {0.10f, 0.05f, 0.0f};
    case Voice::OpenHat: return {0.09f, 0.1f, 0.0f};
    case Voice::Clap: return {0.30f, 0.35f, 0.0f};
    case Voice::Crash: return {0.16f, 0.4f, 0.0f};
    case Voice::Riser: return {0.12f, 0.4f, 0.0f};
    }
    return {0, 0, 0};
}

// How long after its start a note still sounds.
double tail_of(const Note& n)
{
    switch (n.voice) {
    case Voice::Drone: return n.length + 8;
    case Voice::Pad: return n.length + 1.6;
    case Voice::Arp: return n.length + 0.35;
    case Voice::Bass: return n.length + 0.08;
    case Voice::Lead: return n.length + 0.3;
    case Voice::Bell: return 3.5;
    case Voice::Kick: return 0.5;
    case Voice::Hat: return 0.15;
    case Voice::OpenHat: return 0.5;
    case Voice::Clap: return 0.5;
    case Voice::Crash: return 4.0;
    case Voice::Riser: return n.length;
    }
    return 0;
}

// One sample of the note's voice at time t after its start.
class VoiceState {
public:
    VoiceState(const Note& n, std::uint32_t seed) : n_(n), noise_(seed), f_(midi_hz(n.pitch))
    {
        const float detune[3] = {-0.09f, 0.0f, 0.09f};
        for (int i = 0; i < 3; ++i) {
            saw_[i].inc = midi_hz(n.pitch + detune[i]) / sample_rate;
            saw_[i].phase = (noise_.next() + 1) * 0.5;
        }
        if (n.voice == Voice::Lead) {
            lead_inc_[0] = midi_hz(n.pitch - 0.06f) / sample_rate;
            lead_inc_[1] = midi_hz(n.pitch + 0.06f) / sample_rate;
        }
        if (n.voice == Voice::Arp) {
            // A pulse wave: the saw minus itself a third of a cycle later.
            saw_[2].inc = saw_[0].inc;
            saw_[2].phase = std::fmod(saw_[0].phase + 1.0 / 3.0, 1.0);
        }
        if (n.voice == Voice::Hat || n.voice == Voice::OpenHat)
            filter_.set(7500, 0.8f);
        if (n.voice == Voice::Crash)
            filter_.set(5000, 0.7f);
        if (n.voice == Voice::Clap)
            filter_.set(1400, 1.8f);
    }

    float sample(double t, double abs_time, std::size_t i)
    {
        switch (n_.voice) {
        case Voice::Drone: {
            double ph = t * f_;
            float env = adsr(t, n_.length, 6, 1, 1, 8);
            return env *
                static_cast<float>(std::sin(2 * pi * ph) + 0.3 * std::sin(4 * pi * ph) +
                    0.12 * std::sin(6 * pi * ph + 0.2 * std::sin(0.3 * t)));
        }
        case Voice::Pad: {
            if (i % 64 == 0)
                filter_.set(pad_cutoff(abs_time), 0.8f);
            float s = saw_[0].next() + saw_[1].next() + saw_[2].next();
            return adsr(t, n_.length, 1.0, 0.6, 0.85f, 1.6) * filter_.run(s);
        }
        case Voice::Arp: {
            if (i % 16 == 0)
                filter_.set(500 + 3500 * static_cast<float>(std::exp(-t / 0.07)) * (0.5f + n_.velocity), 1.2f);
            float p = saw_[0].next() - saw_[2].next();
            return adsr(t, n_.length, 0.003, 0.12, 0.3f, 0.25) * filter_.run(p);
        }
        case Voice::Bass: {
            if (i % 16 == 0)
                filter_.set(160 + 1100 * static_cast<float>(std::exp(-t / 0.05)), 1.1f);
            float s = saw_[1].next() * 0.7f + static_cast<float>(std::sin(2 * pi * t * f_));
            return adsr(t, n_.length, 0.004, 0.1, 0.75f, 0.06) * filter_.run(s);
        }
        case Voice::Lead: {
            float vib = t > 0.25 ? static_cast<float>(0.004 * std::sin(2 * pi * 5.5 * t)) : 0.0f;
            saw_[0].inc = lead_inc_[0] * (1 + vib);
            saw_[1].inc = lead_inc_[1] * (1 + vib);
            if (i % 32 == 0)
                filter_.set(1800 + 1500 * static_cast<float>(std::exp(-t / 0.3)), 0.9f);
            float s = saw_[0].next() + saw_[1].next() + 0.6f * static_cast<float>(std::sin(2 * pi * t * f_));
            return adsr(t, n_.length, 0.03, 0.25, 0.8f, 0.3) * filter_.run(s);
        }
        case Voice::Bell: {
            double index = 2.5 * std::exp(-t / 0.6);
            double m = std::sin(2 * pi * 3.5 * f_ * t);
            return static_cast<float>(
                std::exp(-t / 1.1) * std::min(1.0, t / 0.002) * std::sin(2 * pi * f_ * t + index * m));
        }
        case Voice::Kick: {
            double freq = 44 + 110 * std::exp(-t / 0.04);
            kick_phase_ += freq / sample_rate;
            double env = std::exp(-t / 0.28) * std::min(1.0, (0.5 - t) / 0.05);
            double click = t < 0.003 ? noise_.next() * (1 - t / 0.003) * 0.5 : 0;
            return static_cast<float>(env * std::sin(2 * pi * kick_phase_) + click);
        }
        case Voice::Hat:
        case Voice::OpenHat: {
            float x = noise_.next();
            float hp = x - filter_.run(x);
            double decay = n_.voice == Voice::Hat ? 0.03 : 0.16;
            return static_cast<float>(std::exp(-t / decay)) * hp;
        }
        case Voice::Clap: {
            float band = 0;
            filter_.run(noise_.next(), &band);
            double burst = t - std::floor(std::min(t, 0.03) / 0.01) * 0.01; // three slaps 10 ms apart
            double env = t < 0.03 ? std::exp(-burst / 0.004) : std::exp(-(t - 0.02) / 0.11);
            return static_cast<float>(env) * band * 2.5f;
        }
        case Voice::Crash: {
            float x = noise_.next();
            float hp = x - filter_.run(x);
            return static_cast<float>(std::exp(-t / 1.1) * std::min(1.0, t / 0.002)) * hp;
        }
        case Voice::Riser: {
            double x = t / n_.length;
            if (i % 32 == 0)
                filter_.set(static_cast<float>(250 * std::pow(32.0, x)), 3.0f);
            float band = 0;
            filter_.run(noise_.next(), &band);
            return static_cast<float>(x * x) * band * 3;
        }
        }
        return 0;
    }

private:
    Note n_;
    Noise noise_;
    float f_;
    std::array<Saw, 3> saw_{};
    Svf filter_;
    double kick_phase_ = 0;
    std::array<double, 2> lead_inc_{};
};

void render_note(const Note& n, std::uint32_t seed, Mix& mix)
{
    Sends sends = sends_of(n.voice);
    auto first = static_cast<std::size_t>(std::lround(n.start * sample_rate));
    std::size_t last = std::min(mix.frames(), first + static_cast<std::size_t>(tail_of(n) * sample_rate));
    if (first >= last)
        return;
    VoiceState v(n, seed);
    float gain = sends.level * n.velocity;
    // Constant-power pan.
    float angle = static_cast<float>((n.pan + 1) * pi / 4);
    float gl = gain * std::cos(angle) * 1.41421356f, gr = gain * std::sin(angle) * 1.41421356f;
    for (std::size_t i = first; i < last; ++i) {
        double t = static_cast<double>(i - first) / sample_rate;
        float s = v.sample(t, static_cast<double>(i) / sample_rate, i - first);
        mix.dry[2 * i] += s * gl;
        mix.dry[2 * i + 1] += s * gr;
        mix.reverb[i] += s * gain * sends.reverb;
        mix.echo[i] += s * gain * sends.echo;
    }
}

// ---------------------------------------------------------------- effects

// A small stereo reverb: parallel damped combs into series all-passes, the
// right channel's delays a little longer than the left's.
void add_reverb(const std::vector<float>& in, std::vector<float>& stereo)
{
    constexpr std::array<int, 4> combs = {1557, 1617, 1491, 1422};
    constexpr std::array<int, 2> allpasses = {556, 441};
    constexpr int spread = 23;
    for (int ch = 0; ch < 2; ++ch) {
        std::vector<std::vector<float>> comb, allpass;
        for (int d : combs)
            comb.emplace_back(static_cast<std::size_t>(d + ch * spread), 0.0f);
        for (int d : allpasses)
            allpass.emplace_back(static_cast<std::size_t>(d + ch * spread), 0.0f);
        std::array<std::size_t, 4> ci{};
        std::array<std::size_t, 2> ai{};
        std::array<float, 4> damp{};
        for (std::size_t i = 0; i < in.size(); ++i) {
            float x = in[i] * 0.25f, acc = 0;
            for (std::size_t c = 0; c < comb.size(); ++c) {
                float y = comb[c][ci[c]];
                damp[c] = y * 0.6f + damp[c] * 0.4f;
                comb[c][ci[c]] = x + damp[c] * 0.84f;
                if (++ci[c] == comb[c].size())
                    ci[c] = 0;
                acc += y;
            }
            for (std::size_t a = 0; a < allpass.size(); ++a) {
                float b = allpass[a][ai[a]];
                allpass[a][ai[a]] = acc + b * 0.5f;
                acc = b - acc;
                if (++ai[a] == allpass[a].size())
                    ai[a] = 0;
            }
            stereo[2 * i + static_cast<std::size_t>(ch)] += acc * 0.9f;
        }
    }
}

// A ping-pong echo three quarters of a beat long.
void add_echo(const std::vector<float>& in, std::vector<float>& stereo)
{
    auto delay = static_cast<std::size_t>(std::lround(0.75 * beat_seconds * sample_rate));
    std::vector<float> left(in.size(), 0.0f), right(in.size(), 0.0f);
    for (std::size_t i = delay; i < in.size(); ++i) {
        left[i] = in[i - delay] + right[i - delay] * 0.4f;
        right[i] = left[i - delay] * 0.9f;
        stereo[2 * i] += left[i] * 0.6f;
        stereo[2 * i + 1] += right[i] * 0.6f;
    }
}

// The whole piece fades to silence with the outro.
float master_gain(double t)
{
    if (t < S::end)
        return 1;
    double x = (t - S::end) / S::fade;
    return x >= 1 ? 0.0f : static_cast<float>((1 - x) * (1 - x));
}

} // namespace

std::vector<Note> arrange()
{
    std::vector<Note> notes;
    notes.push_back({Voice::Drone, 0.0, S::open + 6, 33, 0.8f, -0.2f});
    notes.push_back({Voice::Drone, 2.0, S::open + 4, 40, 0.5f, 0.3f});
    add_pads(notes);
    add_bells(notes);
    add_arpeggio(notes);
    add_bass(notes);
    add_melody(notes, S::open + 8 * beat_seconds, S::beat, -12, 0.7f);
    add_melody(notes, S::beat, S::second - 2 * beat_seconds, 0, 0.8f);
    add_melody(notes, S::second, S::end, 0, 0.75f);
    add_melody(notes, S::second, S::end, 12, 0.35f);
    add_melody(notes, S::end, S::end + S::fade - 6, -12, 0.6f);
    add_drums(notes);
    return notes;
}

std::vector<double> kick_times(const std::vector<Note>& notes)
{
    std::vector<double> out;
    for (const Note& n : notes)
        if (n.voice == Voice::Kick)
            out.push_back(n.start);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<float> render(const std::vector<Note>& notes, float peak)
{
    const auto frames = static_cast<std::size_t>(S::length * sample_rate);
    Mix mix(frames);
    for (std::size_t i = 0; i < notes.size(); ++i)
        render_note(notes[i], static_cast<std::uint32_t>(i) + 1, mix);
    add_reverb(mix.reverb, mix.dry);
    add_echo(mix.echo, mix.dry);
    float top = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        float g = master_gain(static_cast<double>(i) / sample_rate);
        mix.dry[2 * i] *= g;
        mix.dry[2 * i + 1] *= g;
        top = std::max({top, std::fabs(mix.dry[2 * i]), std::fabs(mix.dry[2 * i + 1])});
    }
    if (top > 0)
        for (float& s : mix.dry)
            s *= peak / top;
    return std::move(mix.dry);
}

std::vector<std::uint8_t> encode_wav(const std::vector<float>& stereo)
{
    const auto data_bytes = static_cast<std::uint32_t>(stereo.size() * 2);
    std::vector<std::uint8_t> out;
    out.reserve(44 + data_bytes);
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto tag = [&](const char* s) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(s[i]));
    };
    tag("RIFF");
    put(36 + data_bytes, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(1, 2); // PCM
    put(pcm::channels, 2);
    put(pcm::sample_rate, 4);
    put(pcm::bytes_per_second, 4);
    put(pcm::pair_bytes, 2); // bytes a frame
    put(8 * pcm::bytes_per_sample, 2);
    tag("data");
    put(data_bytes, 4);
    for (float s : stereo) {
        long v = std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f);
        put(static_cast<std::uint32_t>(static_cast<std::uint16_t>(static_cast<std::int16_t>(v))), 2);
    }
    return out;
}

namespace lead {
namespace {
// Each threshold with the delays of what the picture shows there.
constexpr std::array<std::pair<int, double>, 8> marks = {{
    {timeline::feny_at, timeline::delay::glow},
    {timeline::nyil_at, timeline::delay::opening},
    {timeline::indul_at, timeline::delay::beat},
    {timeline::indul_at, timeline::delay::flash_first},
    {timeline::everybeat_at, timeline::delay::flash_first},
    {timeline::indul2_at, timeline::delay::second},
    {timeline::indul2_at, timeline::delay::flash},
    {timeline::vege_at, timeline::delay::end},
}};
} // namespace
double shortest()
{
    double s = 1e9;
    for (auto [threshold, picture] : marks)
        s = std::min(s, seconds(threshold, picture));
    return s;
}
double longest()
{
    double s = -1e9;
    for (auto [threshold, picture] : marks)
        s = std::max(s, seconds(threshold, picture));
    return s;
}
} // namespace lead

bool encode_mp3(const std::string& wav, const std::string& mp3, int kbps)
{
    std::string rate = std::to_string(kbps);
    char khz[16];
    std::snprintf(khz, sizeof khz, "%g", pcm::sample_rate / 1000.0); // lame takes kHz: "44.1"
    std::vector<std::string> args = {
        "lame", "--quiet", "--cbr", "-b", rate, "--resample", khz, "-t", "--noreplaygain", "-q", "2", wav, mp3};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int err = posix_spawnp(&pid, "lame", nullptr, nullptr, argv.data(), environ);
    if (err != 0) {
        std::fprintf(stderr, "compose: cannot run lame: %s (install the Debian package lame)\n", std::strerror(err));
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "compose: waiting for lame: %s\n", std::strerror(errno));
            return false;
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "compose: lame failed (status %d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return false;
    }
    return true;
}

} // namespace compose
