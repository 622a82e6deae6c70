// The frame reader on real music files (made with sox and lame) and on
// hand-built headers: its PCM against the mpg123 program's, the header
// search and resync, the body sizes, and each rejection with its message.
#include "tests/support/files.h"
#include "mp3lib/mp3.h"
#include "mp3lib/pcm.h"
#include "tests/support/mp3_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using mp3files::decode_all;
using mp3files::folder;
using mp3files::make;
using mp3files::reference_pcm;
using testfiles::slurp;
using testfiles::spill;

std::string header(uint32_t h)
{
    return {char(h >> 24), char(h >> 16), char(h >> 8), char(h)};
}

// One call's result, the stream position after it, and its messages.
struct Call {
    int result;
    long position;
    std::string out, err;
};

// Runs the reader over a file: one entry per call, up to and including the
// first call that returns 0.
std::vector<Call> read_frames(const std::string& path, int limit = 100000)
{
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    std::vector<Call> calls;
    if (!f)
        return calls;
    MP3_Init(f);
    unsigned char pcm[pcm::frame_bytes];
    for (int i = 0; i < limit; ++i) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int n = MP3_DecodeFrame(pcm, -1);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        calls.push_back({n, ftell(f), out, err});
        if (n == 0)
            break;
    }
    fclose(f);
    return calls;
}

// The frames of a file by their start offsets, found through the reader.
std::vector<long> frame_starts(const std::string& path)
{
    std::vector<long> starts{0};
    for (const Call& c : read_frames(path))
        if (c.result > 0)
            starts.push_back(c.position);
    starts.pop_back(); // the end of the last frame
    return starts;
}

TEST(Mp3Reader, BodySizesFollowTheHeader)
{
    const struct {
        const char* what;
        uint32_t head;
        long body;
        int pcm;
    } cases[] = {
        {"MPEG-1 128 kbit/s 44100 Hz", 0xFFFB9000, 413, 4608},
        {"the same with padding", 0xFFFB9200, 414, 4608},
        {"MPEG-1 320 kbit/s 32000 Hz with padding", 0xFFFBEA00, 1437, 4608},
        {"MPEG-2 64 kbit/s 22050 Hz", 0xFFF38000, 204, 2304},
        {"MPEG-2.5 32 kbit/s 8000 Hz", 0xFFE34800, 284, 2304},
        {"MPEG-1 with CRC", 0xFFFA9000, 413, 4608},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Two silent frames: the second header must lie right after the first body.
        const std::string frame = header(c.head) + std::string(size_t(c.body), '\0');
        const std::string path = folder() + "sizes.mp3";
        spill(path, frame + frame);
        const auto calls = read_frames(path);
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0].result, c.pcm);
        EXPECT_EQ(calls[0].position, 4 + c.body);
        EXPECT_EQ(calls[1].result, c.pcm);
        EXPECT_EQ(calls[1].position, 2 * (4 + c.body));
        EXPECT_EQ(calls[2].result, 0);
        EXPECT_EQ(calls[0].err + calls[1].err + calls[0].out + calls[1].out, "");
    }
}

TEST(Mp3Reader, WholeFilesDecodeLikeTheMpg123Program)
{
    const struct {
        const char* name;
        const char* lame;
        int frame_bytes;
    } cases[] = {
        {"cbr.mp3", "-b 128", 4608},
        {"vbr.mp3", "-V 2", 4608},
        {"crc.mp3", "-p -b 160", 4608},
        {"mono.mp3", "-m m -b 64", 4608},
        {"mpeg2.mp3", "--resample 22.05 -b 64", 2304},
        {"mpeg25.mp3", "--resample 11.025 -b 32", 2304},
        // Encoders write UTF-16 text into the tag; its byte order mark and
        // first letter pass for a valid layer I header.
        {"id3v2.mp3", "-b 128 --id3v2-only --id3v2-utf16 --tt Tűzfa --ta Zöld", 4608},
        // A 128-byte tag after the last frame: the resync reads to the end.
        {"id3v1.mp3", "-b 128 --id3v1-only --tt Tree", 4608},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = make(c.name, 2.5, c.lame);
        const auto calls = read_frames(path);
        ASSERT_GE(calls.size(), 50u);
        for (size_t i = 0; i + 1 < calls.size(); ++i) {
            ASSERT_EQ(calls[i].result, c.frame_bytes) << "frame " << i;
            ASSERT_EQ(calls[i].err + calls[i].out, "") << "frame " << i;
        }
        EXPECT_EQ(calls.back().result, 0);
        EXPECT_EQ(calls.back().position, long(slurp(path).size()));
        const std::string pcm = decode_all(path);
        EXPECT_TRUE(pcm == reference_pcm(path)) << "PCM differs from the mpg123 program's";
    }
}

TEST(Mp3Reader, MonoIsWrittenToBothChannels)
{
    const std::string pcm = decode_all(make("mono.mp3", 2.5, "-m m -b 64"));
    ASSERT_GT(pcm.size(), 4608u * 50);
    int16_t peak = 0;
    for (size_t i = 0; i + 4 <= pcm.size(); i += 4) {
        int16_t left, right;
        memcpy(&left, &pcm[i], 2);
        memcpy(&right, &pcm[i + 2], 2);
        ASSERT_EQ(left, right) << "pair " << i / 4;
        peak = std::max<int16_t>(peak, std::abs(left));
    }
    EXPECT_GT(peak, 1000); // not silence
}

TEST(Mp3Reader, JunkBeforeTheFirstFrameIsSearchedUpTo65536Bytes)
{
    const std::string music = slurp(make("cbr.mp3", 2.5, "-b 128"));
    const std::string expected = reference_pcm(folder() + "cbr.mp3");
    const std::string path = folder() + "junk-before.mp3";

    // Zeros, and a header that fails the validity test (bit-rate index 15).
    spill(path, std::string(65532, '\0') + header(0xFFFBF000) + music);
    EXPECT_TRUE(decode_all(path) == expected) << "first frame at offset 65536 not found";

    spill(path, std::string(65537, '\0') + music);
    const auto calls = read_frames(path);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].result, 0);
    EXPECT_EQ(calls[0].err, "Giving up searching valid MPEG header\n");
    EXPECT_EQ(calls[0].position, 4 + 65536);
}

TEST(Mp3Reader, JunkBetweenFramesIsSkippedByTheResync)
{
    const std::string path = make("cbr.mp3", 2.5, "-b 128");
    const std::string music = slurp(path);
    const auto starts = frame_starts(path);
    ASSERT_GT(starts.size(), 30u);
    // Junk without a sync word, and one sync word whose bit rate differs
    // from the stream's: the resync compares bit rates and passes it by.
    const std::string junk = std::string(700, '\x55') + header(0xFFFBA000) + std::string(300, '\x11');
    const std::string spliced = music.substr(0, size_t(starts[20])) + junk + music.substr(size_t(starts[20]));
    spill(folder() + "junk-between.mp3", spliced);
    EXPECT_TRUE(decode_all(folder() + "junk-between.mp3") == reference_pcm(path));
}

TEST(Mp3Reader, OneDamagedHeaderCostsOnlyItsFrame)
{
    const std::string path = make("cbr.mp3", 2.5, "-b 128");
    const std::string music = slurp(path);
    const auto starts = frame_starts(path);
    ASSERT_GT(starts.size(), 60u);
    // Header bits of frame 30 changed: bytes 1 and 2 of the header, kept
    // bits and put bits. A header that is valid on its own but does not fit
    // the stream is junk as well as an invalid one.
    const struct {
        const char* what;
        int byte;
        unsigned keep, put;
    } cases[] = {
        {"bit-rate index 15", 2, 0x0F, 0xF0},
        {"free format (bit-rate index 0)", 2, 0x0F, 0x00},
        {"MPEG-2", 1, 0xF7, 0x00},
        {"48 kHz", 2, 0xF3, 0x04},
        {"layer II", 1, 0xF9, 0x04},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = music;
        char& b = damaged[size_t(starts[30]) + size_t(c.byte)];
        b = char((unsigned(uint8_t(b)) & c.keep) | c.put);
        spill(folder() + "damaged.mp3", damaged);
        const auto calls = read_frames(folder() + "damaged.mp3");
        EXPECT_EQ(calls.size(), starts.size()); // every frame but one, then the end
        for (const Call& call : calls)
            EXPECT_EQ(call.out + call.err, "");
        EXPECT_EQ(calls.back().position, long(music.size()));
    }
}

// The largest sample of 16-bit PCM, as a fraction of full scale.
double peak_of(const std::string& pcm)
{
    int peak = 0;
    for (size_t i = 0; i + 2 <= pcm.size(); i += 2) {
        int16_t v;
        memcpy(&v, &pcm[i], 2);
        peak = std::max(peak, std::abs(int(v)));
    }
    return peak / 32768.0;
}

// Frames of another version or sampling rate in the middle of a stream: the
// device plays at the first frame's rate, so they are passed over, never
// decoded as if they were the stream's (full-scale noise).
TEST(Mp3Reader, FramesOfAnotherFormatMidStreamArePassedOver)
{
    const std::string path = make("cbr.mp3", 2.5, "-b 128");
    const std::string music = slurp(path);
    const auto starts = frame_starts(path);
    ASSERT_GT(starts.size(), 60u);
    const double peak = peak_of(reference_pcm(path));
    ASSERT_LT(peak, 0.7);
    for (const auto& [name, lame] : {std::pair{"mpeg2.mp3", "--resample 22.05 -b 64"},
             {"48k.mp3", "--resample 48 -b 128"}, {"mpeg25.mp3", "--resample 11.025 -b 32"}}) {
        SCOPED_TRACE(name);
        const std::string inner = slurp(make(name, 2.5, lame));
        const std::string spliced = music.substr(0, size_t(starts[30])) + inner + music.substr(size_t(starts[30]));
        spill(folder() + "switch.mp3", spliced);
        const std::string pcm = decode_all(folder() + "switch.mp3");
        // The stream's own frames, no more: the first after the splice may
        // miss the main data the others' frames stood in for.
        EXPECT_EQ(pcm.size(), starts.size() * 4608);
        EXPECT_LT(peak_of(pcm), peak * 1.25);
    }
}

// A long hole of zeros between frames is gone through a bounded stretch per
// call (a call runs inside one tick of the timer signal), and the music
// goes on after it unchanged.
TEST(Mp3Reader, ALongHoleIsGoneThroughABoundedStretchPerCall)
{
    const std::string path = make("cbr.mp3", 2.5, "-b 128");
    const std::string music = slurp(path);
    const auto starts = frame_starts(path);
    constexpr long hole = 8L << 20;
    spill(folder() + "hole.mp3",
        music.substr(0, size_t(starts[20])) + std::string(size_t(hole), '\0') + music.substr(size_t(starts[20])));
    const auto calls = read_frames(folder() + "hole.mp3");
    long before = 0;
    int searching = 0;
    for (const Call& c : calls) {
        EXPECT_LE(c.position - before, (1L << 20) + 4608) << "one call went through too much";
        before = c.position;
        searching += c.result == MP3_SEARCHING;
    }
    EXPECT_GE(searching, 7);
    EXPECT_TRUE(decode_all(folder() + "hole.mp3") == reference_pcm(path));
}

TEST(Mp3Reader, PatternsBeforeTheFirstFrameNeedAFrameAfterThem)
{
    const std::string path = make("cbr.mp3", 2.5, "-b 128");
    const std::string music = slurp(path);
    const std::string expected = reference_pcm(path);
    // A tagged file whose tag says it is 20 bytes long: the rest of its
    // text (UTF-16, with a byte order mark that passes for a
    // layer I header) comes before the first frame.
    const std::string tagged_path = make("id3v2.mp3", 2.5, "-b 128 --id3v2-only --id3v2-utf16 --tt Tűzfa --ta Zöld");
    std::string tagged = slurp(tagged_path);
    ASSERT_EQ(tagged.substr(0, 3), "ID3");
    const long tag = long(tagged[6]) << 21 | long(tagged[7]) << 14 | long(tagged[8]) << 7 | long(tagged[9]);
    ASSERT_GT(tag, 60);
    const long shorter = 20;
    for (int k = 0; k < 4; ++k)
        tagged[size_t(9 - k)] = char((shorter >> (7 * k)) & 0x7F);
    const struct {
        const char* what;
        std::string file, reference;
    } cases[] = {
        {"a layer I pattern in junk", std::string(300, '\x55') + header(0xFFFF9000) + std::string(300, '\x11') + music,
            expected},
        {"an MPEG-2 layer III pattern in junk", header(0xFFF38000) + std::string(100, '\x55') + music, expected},
        {"a tag that understates its size", tagged, reference_pcm(tagged_path)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        spill(folder() + "patterns.mp3", c.file);
        EXPECT_TRUE(decode_all(folder() + "patterns.mp3") == c.reference) << "PCM differs from the mpg123 program's";
    }
}

TEST(Mp3Reader, TruncatedLastFrameIsDecodedWithZeros)
{
    const std::string path = make("cbr.mp3", 2.5, "-b 128");
    const std::string music = slurp(path);
    const auto starts = frame_starts(path);
    const size_t cut = size_t(starts.back()) + 4 + 150;
    ASSERT_LT(cut, music.size());
    spill(folder() + "cut.mp3", music.substr(0, cut));
    // The reference: the same bytes with the missing ones as zeros.
    spill(folder() + "cut-padded.mp3", music.substr(0, cut) + std::string(music.size() - cut, '\0'));
    const std::string pcm = decode_all(folder() + "cut.mp3");
    EXPECT_EQ(pcm.size(), starts.size() * 4608);
    EXPECT_TRUE(pcm == reference_pcm(folder() + "cut-padded.mp3"));

    // A header with no body byte after it yields nothing.
    spill(folder() + "cut.mp3", music.substr(0, size_t(starts.back()) + 4));
    EXPECT_EQ(decode_all(folder() + "cut.mp3").size(), (starts.size() - 1) * 4608);
}

TEST(Mp3Reader, RejectedHeadersGiveTheirMessages)
{
    const std::string silent = header(0xFFFB9000) + std::string(413, '\0');
    const struct {
        const char* what;
        std::string file;
        std::vector<int> results;
        std::string out, err; // of the last call
    } cases[] = {
        {"free format", header(0xFFFB0000) + std::string(400, '\0'), {0}, "", "Free format not supported.\n"},
        {"layer II", header(0xFFFD9000) + std::string(400, '\0'), {0}, "", "Sorry, unknown/unsupported layer type.\n"},
        // The first header fixes the layer: the next call says it again.
        {"layer I twice", header(0xFFFF9000) + std::string(400, '\0') + header(0xFFFF9000) + std::string(400, '\0'),
            {0, 0}, "", "Sorry, unknown/unsupported layer type.\n"},
        // A later header that fails the first one's test is junk: the
        // resync passes it by and here reaches the end.
        {"bit-rate index 15 later", silent + header(0xFFFBF000) + std::string(413, '\0'), {4608, 0}, "", ""},
        // A later valid header of another version does not fit the stream:
        // junk, which the resync here reads to the end.
        {"MPEG-1 after MPEG-2.5",
            header(0xFFE34800) + std::string(284, '\0') + header(0xFFE34800) + std::string(284, '\0') +
                header(0xFFFBE800) + std::string(400, '\0'),
            {2304, 2304, 0}, "", ""},
        {"end of file in a resync", silent + std::string(100, '\x33'), {4608, 0}, "", ""},
        {"fewer than 4 bytes", std::string("\xFF\xFB"), {0}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        spill(folder() + "rejected.mp3", c.file);
        FILE* f = fopen((folder() + "rejected.mp3").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        MP3_Init(f);
        unsigned char pcm[pcm::frame_bytes];
        for (size_t i = 0; i < c.results.size(); ++i) {
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            EXPECT_EQ(MP3_DecodeFrame(pcm, -1), c.results[i]) << "call " << i;
            const std::string out = testing::internal::GetCapturedStdout();
            const std::string err = testing::internal::GetCapturedStderr();
            if (i + 1 == c.results.size()) {
                EXPECT_EQ(out, c.out);
                EXPECT_EQ(err, c.err);
            }
        }
        fclose(f);
    }
}

TEST(Mp3Reader, SkippedFrameKeepsTheNextOnesWhole)
{
    const std::string path = make("cbr.mp3", 2.5, "-b 128");
    const std::string expected = reference_pcm(path);
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    MP3_Init(f);
    unsigned char pcm[pcm::frame_bytes];
    std::string after;
    for (int i = 0; i < 40; ++i) {
        const int n = MP3_DecodeFrame(pcm, i == 10 ? -2 : -1);
        ASSERT_EQ(n, i == 10 ? 1 : 4608) << "frame " << i;
        if (i > 10)
            after.append(reinterpret_cast<char*>(pcm), 4608);
    }
    fclose(f);
    // The frames after the skipped one still reach back into its main data.
    EXPECT_TRUE(after == expected.substr(11 * 4608, 29 * 4608));
}

} // namespace
