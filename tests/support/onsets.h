// Where sounds begin in 16-bit stereo PCM at the show's rate: the kicks (the
// low band) and the crashes (the band above 10 kHz), found in the sound
// itself, so that a test or a measuring tool can set them against what the
// picture did. Shared by every test that needs a kick's or a crash's moment.
#pragma once

#include <string_view>
#include <vector>

namespace onsets {

struct Onset {
    double sample; // where the sound begins, in sample pairs from the start
    double level;  // the band's mean level after it
};

// The PCM (16-bit stereo, little-endian) as one channel, left and right mixed.
std::vector<float> mono(std::string_view pcm);
// The same from floats, interleaved stereo.
std::vector<float> mono(const std::vector<float>& stereo);

// The kicks: the low band (below 400 Hz) rising to twice its level over
// 30 ms, above 0.4 of its loudest.
std::vector<Onset> kicks(const std::vector<float>& mono);

// The crashes (and hats): the band above 10 kHz rising to twice its level
// over a tenth of a second and staying up for 3 ms. A crash is the loudest.
std::vector<Onset> crashes(const std::vector<float>& mono);

} // namespace onsets
