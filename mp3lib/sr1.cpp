// MPEG audio frame reader: finds, checks and sizes the frames of a music
// stream itself and hands each accepted layer III frame to libmpg123, which
// decodes it to 16-bit stereo PCM in the same call.
//
// The reader runs inside the SIGALRM handler of the sound output, so nothing
// here may allocate, take a lock, or use a stdio stream that the interrupted
// main thread may hold: messages go out with write(2), the music stream is
// read unlocked through its static buffer (set up by the caller before the
// timer is armed), the first frame's confirmation reads ahead in the file
// with pread(2), which leaves the stream alone, and every allocation
// libmpg123 makes happens in the first MP3_Init, which warms the decoder up
// with a made-up silent frame.
#include "mp3lib/id3v2.h"
#include "mp3lib/mp3.h"
#include "mp3lib/pcm.h"

#include <mpg123.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// Layer III bit rates in kbit/s, [MPEG-2 flag][layer - 1][bit-rate index]
// (ISO/IEC 11172-3 and 13818-3; MPEG-2.5 uses the MPEG-2 row). Only the
// layer III rows are read.
constexpr int tabsel_123[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};

// Sampling rates by sampling-rate number: MPEG-1, MPEG-2, MPEG-2.5.
constexpr long freqs[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

constexpr int max_body = 1792;            // frame space of one buffer
constexpr int backref_space = 512;        // room for the main data of earlier frames
constexpr long search_limit = 65536;      // bytes shifted in looking for the first header
constexpr int pcm_max = pcm::frame_bytes; // an MPEG-1 frame, the largest

// The frame record. Synthesis is libmpg123's own, so the record keeps no
// synthesis routines.
struct frame {
    int stereo;  // channel count
    int jsbound; // subbands synthesised
    int lsf;     // MPEG-2 flag (MPEG-2 and 2.5)
    int mpeg25;
    int down_sample;
    int lay;
    int error_protection; // CRC flag
    int bitrate_index;
    int sampling_frequency; // index into freqs
    int padding;
    int extension; // private bit
    int mode;
    int mode_ext;
    int copyright;
    int original;
    int emphasis;
    int framesize; // body bytes after the 4-byte header
};

frame fr;
FILE* mp3_file = nullptr;
uint32_t firsthead = 0;
uint32_t oldhead = 0;
bool at_stream_start = false; // nothing read yet since MP3_Init
// The music file's descriptor when it can be read ahead (a regular file),
// else -1; the file offset of the stream's first byte, and the bytes read
// through the stream since.
int stream_fd = -1;
long stream_start = 0;
long consumed = 0;

unsigned char bsspace[2][backref_space + max_body];
int bsnum = 0;
unsigned char* bsbuf = bsspace[1] + backref_space;
unsigned char* bsbufold = nullptr;
int fsizeold = 0;
int ssize = 0;
unsigned char* wordpointer = nullptr;
int bitindex = 0;

unsigned char* pcm_sample = nullptr;
int pcm_point = 0;
int tables_done_flag = 0;

// One decoder per output size, MPEG-1 (4608 bytes a frame) and MPEG-2/2.5
// (2304): libmpg123 allocates again when a handle's output size changes, so
// each stays at the size it was warmed up with.
mpg123_handle* decoders[2] = {nullptr, nullptr};
mpg123_handle* decoder = nullptr; // the one the current stream uses

// Messages from inside the handler: raw writes, no stdio.
void message(int fd, const char* text)
{
    size_t n = strlen(text);
    while (n > 0) {
        const ssize_t w = write(fd, text, n);
        if (w <= 0)
            return;
        text += w;
        n -= size_t(w);
    }
}

// The stream is read unlocked: only the tick reads it once playback runs.
int read_byte()
{
    const int c = getc_unlocked(mp3_file);
    consumed += c != EOF;
    return c;
}

size_t read_bytes(void* to, size_t n)
{
    const size_t got = fread_unlocked(to, 1, n, mp3_file);
    consumed += long(got);
    return got;
}

bool head_read(uint32_t& head)
{
    unsigned char b[4];
    if (read_bytes(b, 4) != 4)
        return false;
    head = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    return true;
}

bool shift_in(uint32_t& head)
{
    const int c = read_byte();
    if (c == EOF)
        return false;
    head = head << 8 | uint32_t(c);
    return true;
}

constexpr bool has_sync(uint32_t h)
{
    return (h & 0xFFE00000u) == 0xFFE00000u;
}

constexpr bool head_check(uint32_t h)
{
    return has_sync(h) && ((h >> 17) & 3) != 0 && ((h >> 12) & 15) != 15 && ((h >> 10) & 3) != 3;
}

// An ID3v2 tag at the start of the stream is skipped whole: its text can
// look like a valid header. head holds the first four bytes and is refilled
// after the tag. False at end of file.
bool skip_id3v2(uint32_t& head)
{
    while ((head >> 8) == 0x494433u) { // "ID3"
        unsigned char b[id3v2::header_bytes] = {
            uint8_t(head >> 24), uint8_t(head >> 16), uint8_t(head >> 8), uint8_t(head)};
        if (read_bytes(b + 4, 6) != 6)
            return false;
        long size = id3v2::tag_bytes(b);
        if (size < 0) {
            // Not a tag after all: go on from the last four bytes read.
            head = uint32_t(b[6]) << 24 | uint32_t(b[7]) << 16 | uint32_t(b[8]) << 8 | b[9];
            return true;
        }
        size -= id3v2::header_bytes;
        // Skipped by reading: the stream may not be seekable.
        while (size > 0) {
            const size_t n = read_bytes(bsbuf, size_t(size < max_body ? size : max_body));
            if (n == 0)
                return false;
            size -= long(n);
        }
        if (!head_read(head))
            return false;
    }
    return true;
}

// Header fields: MPEG-2 flag (MPEG-2 and 2.5), layer, and the index into
// freqs.
constexpr int header_lsf(uint32_t h)
{
    return (h & (1u << 20)) ? ((h & (1u << 19)) ? 0 : 1) : 1;
}

constexpr int header_layer(uint32_t h)
{
    return 4 - int((h >> 17) & 3);
}

constexpr int header_rate_index(uint32_t h)
{
    return int((h >> 10) & 3) + ((h & (1u << 20)) ? header_lsf(h) * 3 : 6);
}

// The length of the frame a valid header starts, header included, for any
// layer; 0 for free format, which does not say.
constexpr int frame_length(uint32_t h)
{
    const int lsf = header_lsf(h);
    const int layer = header_layer(h);
    const long kbps = tabsel_123[lsf][layer - 1][(h >> 12) & 15];
    const long freq = freqs[header_rate_index(h)];
    const int padding = int((h >> 9) & 1);
    if (layer == 1)
        return (int(kbps * 12000 / freq) + padding) * 4;
    if (layer == 2)
        return int(kbps * 144000 / freq) + padding;
    return int(kbps * 144000 / (freq << lsf)) + padding;
}

// Read-ahead for the first frame's search: the file's bytes from a chunk
// read with pread, the stream itself left where it is.
struct {
    unsigned char bytes[4096];
    long base = 0, length = 0;
} ahead;

// The byte at a file offset, or -1 past the end.
int byte_at(long at)
{
    if (at < ahead.base || at >= ahead.base + ahead.length) {
        const ssize_t n = pread(stream_fd, ahead.bytes, sizeof ahead.bytes, at);
        ahead.base = at;
        ahead.length = n > 0 ? long(n) : 0;
        if (n <= 0)
            return -1;
    }
    return ahead.bytes[at - ahead.base];
}

// Whether the header at the end of the frame that head (at that file
// offset) starts is valid and agrees with head in version, layer and
// sampling rate.
bool next_header_agrees(uint32_t head, long at)
{
    const int length = frame_length(head);
    unsigned char b[4];
    if (length < 4 || pread(stream_fd, b, 4, at + length) != 4)
        return false;
    const uint32_t next = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    constexpr uint32_t same = 0x001E0C00u; // version, layer, sampling rate
    return head_check(next) && (next & same) == (head & same);
}

// Moves the stream on to a file offset by reading; false at its end.
bool skip_to(long to)
{
    while (stream_start + consumed < to) {
        const long left = to - (stream_start + consumed);
        if (read_bytes(bsbuf, size_t(left < max_body ? left : max_body)) == 0)
            return false;
    }
    return true;
}

// The first header of a stream: the first window that passes head_check
// and whose frame is followed by an agreeing header, within 65536 bytes
// shifted in. Junk before the music (or a tag that understates its size)
// holds patterns that pass head_check; a header right after their frame
// would be chance. A stream in which no candidate is so confirmed is read
// from its first candidate, as every stream once was: a lone frame plays,
// and a stream of the wrong kind says so. A stream that cannot be read
// ahead (no regular file behind it) takes its first candidate.
bool search_first(uint32_t& head)
{
    if (stream_fd < 0) {
        for (long shifts = 0;; ++shifts) {
            if (head_check(head))
                return true;
            if (shifts == search_limit)
                break;
            if (!shift_in(head))
                return false;
        }
        message(2, "Giving up searching valid MPEG header\n");
        return false;
    }
    long at = stream_start + consumed - 4; // head's first byte
    long fallback = -1;
    uint32_t fallback_head = 0;
    for (long shifts = 0;; ++shifts, ++at) {
        if (head_check(head)) {
            if (next_header_agrees(head, at))
                return skip_to(at + 4);
            if (fallback < 0) {
                fallback = at;
                fallback_head = head;
            }
        }
        const int c = shifts == search_limit ? -1 : byte_at(at + 4);
        if (c < 0) {
            if (fallback >= 0) {
                head = fallback_head;
                return skip_to(fallback + 4);
            }
            skip_to(at + 4); // as far as the search went
            if (shifts == search_limit)
                message(2, "Giving up searching valid MPEG header\n");
            return false;
        }
        head = head << 8 | uint32_t(c);
    }
}

// How far one call's resync goes: a call runs inside one tick of the timer
// signal, and a hole of any length must not hold the rest of the program.
// Shifting a byte costs about a nanosecond, so this is a millisecond or so.
constexpr long resync_budget = 1 << 20;

// The resync's header while it is under way across calls.
bool resyncing = false;
uint32_t resync_head = 0;

// Version, layer and sampling rate: what every frame of a stream must share
// with its first, so that the decoder's output stays at the device's rate.
constexpr uint32_t stream_bits = 0x001E0C00u;

// Whether a header after the first may be taken as the stream's next frame.
// Another version, layer or sampling rate, or free format (the bit-rate
// index 0, whose frames do not say their length), is junk to the resync.
bool fits_stream(uint32_t h)
{
    return head_check(h) && ((h >> 12) & 15) != 0 && (h & stream_bits) == (firsthead & stream_bits);
}

enum class Resync { found, end, later };

// Back in step after junk: a header equal to the previous or the first one in
// all but the padding bit and bits 7-0. Goes at most resync_budget bytes in
// one call; then later, with the header kept for the next call.
Resync resync(uint32_t& head)
{
    constexpr uint32_t mask = 0xFFFFFD00u;
    for (long shifts = 0; shifts < resync_budget; ++shifts) {
        if (!shift_in(head))
            return Resync::end;
        if ((head & mask) == (oldhead & mask) || (head & mask) == (firsthead & mask))
            return Resync::found;
    }
    resyncing = true;
    resync_head = head;
    return Resync::later;
}

int layer3_body_size(int lsf, int bitrate_index, int sampling_frequency, int padding)
{
    return tabsel_123[lsf][2][bitrate_index] * 144000 / (int(freqs[sampling_frequency]) << lsf) + padding - 4;
}

bool decode_header(uint32_t h)
{
    if (!firsthead)
        firsthead = h;
    if (h & (1u << 20)) {
        fr.lsf = (h & (1u << 19)) ? 0 : 1;
        fr.mpeg25 = 0;
    } else {
        fr.lsf = 1;
        fr.mpeg25 = 1;
    }
    if (!oldhead) { // the first frame fixes layer, rate and CRC flag
        fr.lay = 4 - int((h >> 17) & 3);
        fr.sampling_frequency = int((h >> 10) & 3) + (fr.mpeg25 ? 6 : fr.lsf * 3);
        fr.error_protection = int((h >> 16) & 1) ^ 1;
        // The output size follows from the first header's version too.
        decoder = decoders[fr.sampling_frequency >= 3 ? 1 : 0];
    }
    fr.bitrate_index = int((h >> 12) & 15);
    fr.padding = int((h >> 9) & 1);
    fr.extension = int((h >> 8) & 1);
    fr.mode = int((h >> 6) & 3);
    fr.mode_ext = int((h >> 4) & 3);
    fr.copyright = int((h >> 3) & 1);
    fr.original = int((h >> 2) & 1);
    fr.emphasis = int(h & 3);
    fr.stereo = fr.mode == 3 ? 1 : 2;
    oldhead = h;

    if (!fr.bitrate_index) {
        message(2, "Free format not supported.\n");
        return false;
    }
    if (fr.lay != 3) {
        message(2, "Sorry, unknown/unsupported layer type.\n");
        return false;
    }
    if (fr.lsf)
        ssize = fr.stereo == 1 ? 9 : 17;
    else
        ssize = fr.stereo == 1 ? 17 : 32;
    if (fr.error_protection)
        ssize += 2;
    fr.framesize = layer3_body_size(fr.lsf, fr.bitrate_index, fr.sampling_frequency, fr.padding);
    return true;
}

bool read_body()
{
    bsbufold = bsbuf;
    bsbuf = bsspace[bsnum] + backref_space;
    bsnum ^= 1;
    if (fr.framesize < 1 || fr.framesize > max_body) {
        message(1, "Illegal framesize!!!!!\n");
        return false;
    }
    const size_t got = read_bytes(bsbuf, size_t(fr.framesize));
    if (got == 0)
        return false;
    if (got < size_t(fr.framesize))
        memset(bsbuf + got, 0, size_t(fr.framesize) - got);
    wordpointer = bsbuf;
    bitindex = 0;
    return true;
}

// The header bits that the first frame fixes for the whole stream: version,
// layer, protection bit and sampling-rate index.
constexpr uint32_t fixed_bits = 0x001F0C00u;

// Hands the current frame to libmpg123 and decodes it. The library is given
// a header whose fixed bits are the first header's and exactly the body size
// that header implies for it (the body cut or padded with zeros, which only a
// stream that changes its version midway needs), so it never holds a partial
// frame. Returns the PCM bytes, written to out unless out is null.
int decode_frame(unsigned char* out)
{
    const uint32_t h = (oldhead & ~fixed_bits) | (firsthead & fixed_bits);
    const int lsf = (h & (1u << 20)) ? ((h & (1u << 19)) ? 0 : 1) : 1;
    const int size = layer3_body_size(lsf, fr.bitrate_index, fr.sampling_frequency, fr.padding);
    static const unsigned char zeros[max_body] = {};
    const unsigned char head[4] = {uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
    const int from_body = size < fr.framesize ? size : fr.framesize;
    if (mpg123_feed(decoder, head, 4) != MPG123_OK || mpg123_feed(decoder, bsbuf, size_t(from_body)) != MPG123_OK ||
        (size > from_body && mpg123_feed(decoder, zeros, size_t(size - from_body)) != MPG123_OK))
        return 0;

    unsigned char* audio = nullptr;
    size_t bytes = 0;
    off_t num = 0;
    int result = MPG123_NEW_FORMAT;
    for (int tries = 0; result == MPG123_NEW_FORMAT && tries < 4; ++tries)
        result = mpg123_decode_frame(decoder, &num, &audio, &bytes);
    if (result != MPG123_OK || !audio)
        return 0;
    if (bytes > size_t(pcm_max))
        bytes = size_t(pcm_max);
    if (out)
        memcpy(out, audio, bytes);
    return int(bytes);
}

mpg123_handle* new_decoder()
{
    int error = 0;
    mpg123_handle* mh = mpg123_new(nullptr, &error);
    if (!mh)
        return nullptr;
    // Each frame's PCM must come out of the call that feeds it, every frame
    // (an encoder's info frame too) must give PCM, and nothing may resample.
    mpg123_param(mh, MPG123_ADD_FLAGS,
        MPG123_NO_READAHEAD | MPG123_IGNORE_INFOFRAME | MPG123_FORCE_STEREO | MPG123_QUIET | MPG123_NO_RESYNC, 0);
    mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS | MPG123_AUTO_RESAMPLE, 0);
    // A pool of feed buffers large enough for any frame: feeding then
    // allocates nothing.
    mpg123_param(mh, MPG123_FEEDPOOL, 5, 0);
    mpg123_param(mh, MPG123_FEEDBUFFER, 4096, 0);
    mpg123_format_none(mh);
    for (long rate : freqs)
        mpg123_format(mh, rate, MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open_feed(mh) != MPG123_OK) {
        mpg123_delete(mh);
        return nullptr;
    }
    return mh;
}

// Decodes one made-up silent frame with the given header, so that the
// decoder makes its first-frame and output-size allocations now, then
// reopens the feed (which allocates nothing) for the music.
void warm_up(mpg123_handle* mh, uint32_t head)
{
    const int lsf = (head & (1u << 19)) ? 0 : 1;
    const int size = layer3_body_size(lsf, int((head >> 12) & 15), lsf * 3, 0);
    static const unsigned char silence[max_body] = {};
    const unsigned char h[4] = {uint8_t(head >> 24), uint8_t(head >> 16), uint8_t(head >> 8), uint8_t(head)};
    mpg123_feed(mh, h, 4);
    mpg123_feed(mh, silence, size_t(size));
    unsigned char* audio = nullptr;
    size_t bytes = 0;
    off_t num = 0;
    for (int tries = 0; tries < 4 && mpg123_decode_frame(mh, &num, &audio, &bytes) == MPG123_NEW_FORMAT; ++tries) {}
    mpg123_open_feed(mh);
}

void setup_decoder()
{
    mpg123_init();
    // 128 kbit/s MPEG-1 at 44100 Hz; 64 kbit/s MPEG-2 at 22050 Hz; both
    // stereo, no CRC, silent (all side information zero).
    constexpr uint32_t silent_head[2] = {0xFFFB9000u, 0xFFF38000u};
    for (int i = 0; i < 2; ++i) {
        decoders[i] = new_decoder();
        if (decoders[i])
            warm_up(decoders[i], silent_head[i]);
    }
}

} // namespace

void MP3_Init(FILE* file)
{
    if (!tables_done_flag) {
        fr.jsbound = 32;
        fr.down_sample = 0;
        setup_decoder();
        tables_done_flag = 1;
    }
    // Each stream starts the decoder afresh (reopening the feed allocates
    // nothing): otherwise a stream's first frames would carry the end of
    // the previous stream's synthesis and bit reservoir.
    for (mpg123_handle* mh : decoders)
        if (mh)
            mpg123_open_feed(mh);
    mp3_file = file;
    stream_start = ftell(file);
    stream_fd = stream_start >= 0 ? fileno(file) : -1;
    consumed = 0;
    ahead.base = ahead.length = 0;
    firsthead = 0;
    oldhead = 0;
    at_stream_start = true;
    resyncing = false;
}

int MP3_DecodeFrame(unsigned char* out, short channel_select)
{
    pcm_sample = out;
    pcm_point = 0;
    fsizeold = fr.framesize;

    uint32_t head = 0;
    const bool continuing = resyncing;
    if (resyncing) {
        resyncing = false;
        head = resync_head;
    } else if (!head_read(head)) {
        return 0;
    }
    if (at_stream_start) {
        at_stream_start = false;
        if (!skip_id3v2(head))
            return 0;
    }
    if (!firsthead && !search_first(head))
        return 0;
    // A later header that does not fit the stream is junk too: one bad
    // header costs its frame, not the rest of the music.
    if (firsthead && (continuing || !fits_stream(head))) {
        if (const Resync r = resync(head); r != Resync::found)
            return r == Resync::end ? 0 : MP3_SEARCHING;
    }
    if (!decode_header(head))
        return 0;
    if (!read_body())
        return 0;
    if (!decoder)
        return 0;

    if (channel_select == -2) {
        // Read but not heard. The decoder still takes the frame, so that its
        // main data stays in reach of the next frame; then, in the reader's
        // own buffers, the previous frame's tail goes before this frame's
        // main data (over its side information, which the decoder has had).
        decode_frame(nullptr);
        // A rejected frame can leave any size behind: kept to the buffer.
        const int old = fsizeold < 0 ? 0 : fsizeold > max_body ? max_body : fsizeold;
        memcpy(bsbuf + ssize - backref_space, bsbufold + old - backref_space, backref_space);
        wordpointer = bsbuf + ssize - backref_space;
        bitindex = 0;
        return 1;
    }
    pcm_point = decode_frame(pcm_sample);
    return pcm_point;
}
