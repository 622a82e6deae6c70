// The browser's program entry: the scene's set-up on a WebGL canvas, the
// frame loop on requestAnimationFrame, the music decoded by our frame reader
// for the page to schedule on the audio context, and the music position the
// scene reads, from what the page says is heard. The page (zelvar-page.js)
// drives these through the exported functions below.
#include "mp3lib/mp3.h"
#include "mp3lib/pcm.h"
#include "setup/show_setup.h"
#include "timeline.h"
#include "web/gl_layer.h"
#include "web/music_clock.h"
#include "zelvar.h"

#include <GL/gl.h>
#include <GL/glut.h>
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The music position and its end, as the desktop's pump keeps them.
volatile sig_atomic_t MP3_frames = 0;
volatile sig_atomic_t MP3_eof = 0;

namespace {

float adk_time = 0; // show time, seconds: live, the float sum of the frame intervals

// The pass through the show before the page's start, as at a steady rate.
constexpr int pass_fps = 30;
int64_t pass_frames = 0; // frames gone through

// The music, decoded by the page's request, frame by frame; what was
// decoded and not yet taken by the page waits in pending.
FILE* music = nullptr;
std::vector<int64_t> frame_ends; // PCM bytes after each frame decoded
int64_t decoded_bytes = 0;
bool decoding_done = false;
std::vector<unsigned char> pending;

std::vector<unsigned char> pixels; // the latest frame read back (tests)

void set_position(double heard_samples)
{
    MP3_frames = web_music::frames_at(heard_samples, frame_ends);
    MP3_eof = web_music::at_end(heard_samples, decoded_bytes, decoding_done) ? 1 : 0;
}

} // namespace

extern "C" {

// Opens the canvas's GL context and sets the scene up: the data must be in
// the page's file system by now. Returns 0 when it failed.
EMSCRIPTEN_KEEPALIVE int web_init(int width, int height)
{
    show_setup::mount_data();

    int argc = 1;
    char name[] = "zelvar";
    char* argv[] = {name, nullptr};
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
    glutInitWindowSize(width, height);
    if (glutCreateWindow("zelvar") <= 0)
        return 0;
    printf("GL_VERSION: %s\n", reinterpret_cast<const char*>(glGetString(GL_VERSION)));
    printf("GL_RENDERER: %s\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));

    glViewport(0, 0, width, height);
    show_setup::set_gl_state();

    Init();

    music = fopen(show_setup::music_name, "rb");
    if (!music)
        return 0;
    MP3_Init(music);
    return 1;
}

// The data files the page puts in the program's file system before
// web_init, one name a line.
EMSCRIPTEN_KEEPALIVE const char* web_data_names()
{
    static const std::string names = std::string(show_setup::archive_name) + "\n" + show_setup::music_name;
    return names.c_str();
}

EMSCRIPTEN_KEEPALIVE void web_viewport(int width, int height)
{
    // The projection stays the 4:3 one the scene set; another shape stretches.
    glViewport(0, 0, width, height);
}

// Decodes up to count more frames of the music; returns the PCM bytes
// waiting at web_pcm(), none once the music has ended and all was taken.
EMSCRIPTEN_KEEPALIVE int web_decode(int count)
{
    unsigned char frame[pcm::frame_bytes];
    for (int i = 0; i < count && !decoding_done; ++i) {
        const int n = MP3_DecodeFrame(frame, -1);
        if (n <= 0) {
            decoding_done = true;
            break;
        }
        pending.insert(pending.end(), frame, frame + n);
        decoded_bytes += n;
        frame_ends.push_back(decoded_bytes);
    }
    return static_cast<int>(pending.size());
}

EMSCRIPTEN_KEEPALIVE unsigned char* web_pcm()
{
    return pending.data();
}

// The page has taken the first bytes of what was waiting.
EMSCRIPTEN_KEEPALIVE void web_taken(int bytes)
{
    pending.erase(pending.begin(), pending.begin() + std::min<ptrdiff_t>(bytes, ptrdiff_t(pending.size())));
}

EMSCRIPTEN_KEEPALIVE int web_decoding_done()
{
    return decoding_done ? 1 : 0;
}

// Goes through the show before music second from unseen, at 30 frames a
// second, so that growth and phases are where the whole show has them; the
// page then plays the music from that second. A live show latches each
// phase at the first frame begun after its crossing, half the reference's
// frame interval later on average (the music is timed for that); frames a
// thirtieth of a second apart would latch it up to 33 ms later, so each
// phase gets a frame of its own at that moment. Each call goes through at
// most count frames, so that the page stays responsive; returns 1 once the
// pass is over.
EMSCRIPTEN_KEEPALIVE int web_pass(double from, int count)
{
    constexpr int fps = pass_fps;
    int64_t& k = pass_frames;
    const int64_t frames = static_cast<int64_t>(from * fps);
    const auto heard_at = [](int64_t frame) { return double(frame) * pcm::sample_rate / fps; };
    const auto decode_to = [](double heard) {
        while (!decoding_done && decoded_bytes < static_cast<int64_t>(heard) * 4 + pcm::lead_bytes + pcm::frame_bytes)
            web_decode(64);
    };
    const auto latch_at = [](const timeline::Phase& p) {
        return double(web_music::crossing_heard(p.at)) + p.first_frame * pcm::sample_rate;
    };
    // Only the scene's state matters here: nothing is drawn.
    gl_layer::set_drawing(false);
    for (int i = 0; i < count && k < frames; ++i, ++k) {
        const double heard = heard_at(k);
        decode_to(heard);
        for (const timeline::Phase& p : timeline::phases) {
            const double latch = latch_at(p);
            if (k > 0 && latch > heard_at(k - 1) && latch < heard) {
                set_position(latch);
                Render(static_cast<float>(latch / pcm::sample_rate));
            }
        }
        set_position(heard);
        // Between a crossing and its latch, a frame still sees the position
        // before the threshold.
        for (const timeline::Phase& p : timeline::phases)
            if (heard >= double(web_music::crossing_heard(p.at)) && heard < latch_at(p) &&
                MP3_frames > p.at / pcm::frame_bytes)
                MP3_frames = p.at / pcm::frame_bytes;
        // The show time of a frame is its time rounded, not a float sum of
        // equal steps, which would drift from the music (as the capture's).
        adk_time = static_cast<float>(double(k) / fps);
        Render(adk_time);
    }
    gl_layer::set_drawing(true);
    if (k < frames)
        return 0;
    // What the page plays starts at from.
    const int64_t from_bytes = static_cast<int64_t>(from * pcm::sample_rate) * pcm::pair_bytes;
    while (!decoding_done && decoded_bytes < from_bytes)
        web_decode(64);
    const int64_t waiting_from = decoded_bytes - static_cast<int64_t>(pending.size());
    web_taken(static_cast<int>(std::clamp<int64_t>(from_bytes - waiting_from, 0, int64_t(pending.size()))));
    return 1;
}

// The music second heard at the show time the pass left (its last frame's):
// the page goes on from that show time once that second is heard, so that
// show time and music keep the pass's relation. 0 with no pass.
EMSCRIPTEN_KEEPALIVE double web_pass_end()
{
    return pass_frames > 0 ? double(pass_frames - 1) / pass_fps : 0;
}

// One frame: interval seconds since the previous one (or since the start),
// with heard_samples of the music heard. Returns 1 when the music has
// ended and the show with it.
EMSCRIPTEN_KEEPALIVE int web_frame(double interval, double heard_samples)
{
    set_position(heard_samples);
    // Summed in single precision: the sum is rounded to float every frame.
    adk_time = static_cast<float>(adk_time + interval);
    Render(adk_time);
    return MP3_eof ? 1 : 0;
}

// For tests: one frame at show time t with the music position given in
// frames, the show put back to its start first when fresh is set, read
// back as RGB rows bottom up.
EMSCRIPTEN_KEEPALIVE unsigned char* web_test_frame(int music_frames, float t, int fresh, int width, int height)
{
    if (fresh) {
        timefeny = timenyil = timeindul = timeindul2 = timevege = -1;
        zuforog = 0;
        cameray = 15;
    }
    MP3_frames = music_frames;
    glViewport(0, 0, width, height);
    Render(t);
    glFinish();
    pixels.resize(size_t(width) * size_t(height) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels.data();
}

// The frame just drawn as a viewer sees its sky: the top row, read before
// the frame is shown, as RGBA; the page samples it.
EMSCRIPTEN_KEEPALIVE unsigned char* web_sky(int width, int height)
{
    pixels.resize(size_t(width) * 4);
    glReadPixels(0, height - 1, width, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels.data();
}

// For the benchmark: count frames at show time t with the music position
// given in frames, each drawn and finished; returns the seconds they took.
EMSCRIPTEN_KEEPALIVE double web_bench_frames(int music_frames, float t, int count, int width, int height)
{
    MP3_frames = music_frames;
    glViewport(0, 0, width, height);
    Render(t);
    glFinish();
    const double t0 = emscripten_get_now();
    for (int i = 0; i < count; ++i) {
        Render(t);
        glFinish();
    }
    return (emscripten_get_now() - t0) / 1000;
}

EMSCRIPTEN_KEEPALIVE double web_show_time()
{
    return adk_time;
}

EMSCRIPTEN_KEEPALIVE int web_music_frames()
{
    return MP3_frames;
}

} // extern "C"

int main()
{
    // Everything starts from the page, once the data are in.
    return 0;
}
