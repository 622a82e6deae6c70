// The packed-stream decompressor on small streams put together field by
// field with a bit writer, and on hostile input.
#include "afs/afs.h"
#include "tests/support/zop_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace zoptest;

// Input handed out in chunks of a given size.
std::vector<unsigned char> input;
size_t input_pos;
size_t chunk_size;
int input_calls_after_end;
bool input_ended;

int feed(unsigned char** chunk)
{
    if (input_ended)
        input_calls_after_end++;
    const size_t n = std::min(chunk_size, input.size() - input_pos);
    *chunk = input.data() + input_pos;
    input_pos += n;
    if (n == 0)
        input_ended = true;
    return int(n);
}

struct Result {
    int code;
    std::vector<unsigned char> out;
    std::string printed;
};

Result decode(const std::vector<unsigned char>& stream, int capacity, size_t chunk = 8192)
{
    input = stream;
    input_pos = 0;
    chunk_size = chunk;
    input_calls_after_end = 0;
    input_ended = false;
    Result r;
    r.out.assign(size_t(std::max(capacity, 0)), 0xee);
    testing::internal::CaptureStdout();
    r.code = unzop(r.out.data(), capacity, feed, nullptr);
    r.printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(input_calls_after_end, 0) << "input callback called again after the end";
    if (r.code >= 0)
        r.out.resize(size_t(r.code));
    return r;
}

std::vector<unsigned char> bytes(const std::string& s)
{
    return {s.begin(), s.end()};
}

TEST(Unzop, ItemsAndBlocks)
{
    struct Case {
        const char* what;
        std::vector<unsigned char> stream;
        std::vector<unsigned char> expected;
    };
    std::vector<unsigned char> zeros_then_copy{'a', 'b', 'c', 0, 0, 'a', 'b'};
    Case cases[] = {
        {"only the end mark", Stream().mark(true).w.bytes, {}},
        {"first bit 1 is ignored", Stream(1).text("hi").mark(true).w.bytes, bytes("hi")},
        {"literals", Stream().text("hello").mark(true).w.bytes, bytes("hello")},
        {"distance 1, length 256", Stream().lit('x').match(1, 256).mark(true).w.bytes,
            std::vector<unsigned char>(257, 'x')},
        {"overlapping distance 2", Stream().text("ab").match(2, 5).mark(true).w.bytes, bytes("abababa")},
        {"source before the start reads 0", Stream().text("abc").match(5, 4).mark(true).w.bytes, zeros_then_copy},
        {"every distance class",
            Stream()
                .text("0123456789abcdefghijklmnopqrstuvwxyz")
                .match(3, 3)
                .match(7, 4)
                .match(20, 3)
                .match(39, 5)
                .mark(true)
                .w.bytes,
            bytes("0123456789abcdefghijklmnopqrstuvwxyzxyz xyzx")},
        {"second block copies from the first",
            [] {
                Stream s;
                s.text("block one ").mark(false);
                s.block();
                s.match(10, 9).mark(true);
                return s.w.bytes;
            }(),
            bytes("block one block one")},
    };
    // "every distance class" expectation is computed, not guessed: replay
    // the matches by hand.
    {
        std::string t = "0123456789abcdefghijklmnopqrstuvwxyz";
        auto copy = [&t](int d, int l) {
            for (int k = 0; k < l; k++)
                t += t[t.size() - size_t(d)];
        };
        copy(3, 3), copy(7, 4), copy(20, 3), copy(39, 5);
        cases[6].expected = bytes(t);
        // distance 39 from position 46 reaches position 7: inside the output
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t chunk : {size_t(1), size_t(3), size_t(8192)}) {
            const Result r = decode(c.stream, int(c.expected.size()) + 1, chunk);
            EXPECT_EQ(r.code, int(c.expected.size()));
            EXPECT_EQ(r.out, c.expected);
            EXPECT_EQ(r.printed, "");
        }
    }
}

TEST(Unzop, CapacityMustExceedTheOutput)
{
    const auto s = Stream().text("four").mark(true).w.bytes;
    EXPECT_EQ(decode(s, 4).code, UNZOP_FULL);
    EXPECT_EQ(decode(s, 5).code, 4);
    EXPECT_EQ(decode(s, 0).code, UNZOP_FULL);
    // A match that would run past the buffer is refused, not cut.
    const auto m = Stream().lit('z').match(1, 100).mark(true).w.bytes;
    EXPECT_EQ(decode(m, 50).code, UNZOP_FULL);
    EXPECT_EQ(decode(m, 102).code, 101);
}

TEST(Unzop, LongestDistance)
{
    Stream s;
    std::vector<unsigned char> expected;
    for (int k = 0; k < 32767; k++) {
        const auto b = static_cast<unsigned char>((k * 7 + k / 256) & 0xff);
        s.lit(b);
        expected.push_back(b);
    }
    s.match(32767, 256).mark(true);
    for (int k = 0; k < 256; k++)
        expected.push_back(expected[size_t(k)]);
    const Result r = decode(s.w.bytes, int(expected.size()) + 1);
    EXPECT_EQ(r.code, int(expected.size()));
    EXPECT_EQ(r.out, expected);
}

// The assignment order within one length runs from the highest symbol down:
// lengths 2, 2, 2, 3, 3 give symbol 2 "00", 1 "01", 0 "10", 4 "110", 3 "111".
TEST(Unzop, CodeAssignmentOrder)
{
    std::vector<int> lens(254, 0);
    lens[0] = lens[1] = lens[2] = 2;
    lens[3] = lens[4] = 3;
    struct Case {
        uint32_t code;
        int bits, length;
    };
    for (const Case& c : {Case{0b00, 2, 5}, Case{0b01, 2, 4}, Case{0b10, 2, 3}, Case{0b110, 3, 7}, Case{0b111, 3, 6}}) {
        BitWriter w;
        w.put(0, 1);
        put_table(w, lit_code.lengths);
        put_table(w, lens);
        lit_code.put(w, 'q');
        lit_code.put(w, 256); // distance 1
        w.code(c.code, c.bits);
        lit_code.put(w, 271);
        w.put(0x3fff, 14);
        w.put(1, 1);
        const Result r = decode(w.bytes, 100);
        EXPECT_EQ(r.code, 1 + c.length) << "code " << c.code;
    }
}

// Codes of every length from 1 to 16 in both tables: the longest ones share
// one first-level prefix, so one subtable holds codes of several lengths.
TEST(Unzop, CodesOfEveryLength)
{
    // Lengths 1..14 for 'a'..'n', 16 for 'o'; distance 1 at 15, the block
    // mark's class at 16. Match lengths 3..17 at 1..15, 18 and 19 at 16.
    std::vector<int> lit_lengths(272, 0), len_lengths(254, 0);
    for (int k = 0; k < 14; k++)
        lit_lengths[size_t('a' + k)] = k + 1;
    lit_lengths['o'] = 16;
    lit_lengths[256] = 15;
    lit_lengths[271] = 16;
    for (int k = 0; k < 15; k++)
        len_lengths[size_t(k)] = k + 1;
    len_lengths[15] = len_lengths[16] = 16;
    const Code lits(lit_lengths), lens(len_lengths);

    BitWriter w;
    w.put(0, 1);
    put_table(w, lit_lengths);
    put_table(w, len_lengths);
    std::string expected;
    for (int round = 0; round < 3; round++) {
        for (int k = 0; k < 15; k++) {
            const char c = char('a' + (k * 7 + round) % 15);
            lits.put(w, c);
            expected += c;
        }
        for (int len = 3; len <= 19; len++) {
            lits.put(w, 256);
            lens.put(w, len - 3);
            expected.append(size_t(len), expected.back());
        }
    }
    lits.put(w, 271);
    w.put(0x3fff, 14);
    w.put(1, 1);
    // Chunks of one byte keep the decoder item by item; whole chunks let
    // its fast loop run.
    for (size_t chunk : {size_t(1), size_t(8192)}) {
        SCOPED_TRACE(chunk);
        const Result r = decode(w.bytes, int(expected.size()) + 1000, chunk);
        ASSERT_EQ(r.code, int(expected.size()));
        EXPECT_EQ(std::string(r.out.begin(), r.out.end()), expected);
    }
}

// A table description put together from raw fields.
struct RawTable {
    int cl_unsent = -1;                       // 5-bit field v; -1: 19 less the lengths given
    std::vector<int> cl_lengths;              // the sent code-length-code lengths
    int unsent = 0;                           // 9-bit field w
    std::vector<std::pair<int, int>> symbols; // code-length symbol and its extra field
};

void put_raw(BitWriter& w, const RawTable& t)
{
    w.put(uint32_t(t.cl_unsent >= 0 ? t.cl_unsent : 19 - int(t.cl_lengths.size())), 5);
    for (int l : t.cl_lengths) {
        if (l < 7) {
            w.put(uint32_t(l), 3);
        } else {
            w.put(7, 3);
            for (int k = 7; k < l; k++)
                w.put(1, 1);
            w.put(0, 1);
        }
    }
    w.put(uint32_t(t.unsent), 9);
    std::vector<int> cls(19, 0);
    for (size_t s = 0; s < t.cl_lengths.size(); s++)
        cls[s] = t.cl_lengths[s];
    const Code c(cls);
    for (auto [sym, extra] : t.symbols) {
        if (cls[size_t(sym)] == 0)
            break; // a bad code-length code: the decoder stops before this
        c.put(w, sym);
        if (sym == 1)
            w.put(uint32_t(extra), 4);
        if (sym == 2)
            w.put(uint32_t(extra), 9);
    }
}

// A literal table as raw fields: 240 lengths of 8, then 32 of 9, optionally
// written with zero runs for a tail.
RawTable literal_raw(std::vector<int> cl_lengths)
{
    RawTable t;
    t.cl_lengths = std::move(cl_lengths);
    for (int s = 0; s < 272; s++)
        t.symbols.push_back({s < 240 ? 10 : 11, 0});
    return t;
}

TEST(Unzop, TableDescriptions)
{
    // Code-length code: symbols 10 and 11 (lengths 8 and 9) of 2 bits, the
    // zero-run symbols 0, 1, 2 and symbol 18 of 3 bits.
    const std::vector<int> cl_ok{3, 3, 3, 0, 0, 0, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 3};
    // Lengths 7, 8, 9 go out as the field 7 and single bits.
    const std::vector<int> cl_extended{3, 4, 5, 7, 8, 9, 9, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 6};
    struct Case {
        const char* what;
        RawTable lit;
        int result;
        std::string printed;
    };
    auto with = [](RawTable t, auto change) {
        change(t);
        return t;
    };
    const Case cases[] = {
        {"good table", literal_raw(cl_ok), 1, ""},
        {"code-length lengths of 7 and more", literal_raw(cl_extended), 1, ""},
        {"code-length length 17", literal_raw({17, 17, 3, 0, 0, 0, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 3}), -1,
            "Bad LITERAL table\n"},
        {"incomplete code-length code", literal_raw({3, 3, 3, 0, 0, 0, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0}), -1,
            "Bad LITERAL table\n"},
        {"one code-length symbol of 1 bit", literal_raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), -1, "Bad LITERAL table\n"},
        {"three code-length symbols of 1 bit", literal_raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}), -1,
            "Bad LITERAL table\n"},
        {"v above 19 sends no code-length lengths",
            with(literal_raw({}),
                [](RawTable& t) {
                    t.cl_unsent = 25;
                    t.symbols.clear();
                }),
            -1, "Bad LITERAL table\n"},
        {"w above the alphabet sends no lengths",
            with(literal_raw(cl_ok),
                [](RawTable& t) {
                    t.unsent = 300;
                    t.symbols.clear();
                }),
            -1, "Bad LITERAL table\n"},
        {"incomplete literal code",
            with(literal_raw(cl_ok),
                [](RawTable& t) {
                    t.symbols.back() = {0, 0};
                }),
            -1, "Bad LITERAL table\n"},
        {"warning comes before the bad table's line",
            with(literal_raw(cl_ok),
                [](RawTable& t) {
                    t.unsent = 17; // n = 255
                    t.symbols.resize(255);
                    t.symbols.back() = {1, 15}; // 18 zeros from symbol 254
                }),
            -1, "ASSERT: Warning! i>n\nBad LITERAL table\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BitWriter w;
        w.put(0, 1);
        put_raw(w, c.lit);
        put_table(w, len_code.lengths);
        lit_code.put(w, 'k');
        lit_code.put(w, 271);
        w.put(0x3fff, 14);
        w.put(1, 1);
        const Result r = decode(w.bytes, 10);
        EXPECT_EQ(r.code, c.result);
        EXPECT_EQ(r.printed, c.printed);
    }
}

// A zero run that passes the sent count warns once; the table is built.
TEST(Unzop, ZeroRunPastTheCount)
{
    // Length table: symbols 0 and 1 of 1 bit, the rest absent.
    const Code len2([] {
        std::vector<int> x(254, 0);
        x[0] = x[1] = 1;
        return x;
    }());
    struct Case {
        int unsent, run;
        bool warns;
    } cases[] = {{0, 252, false}, {0, 300, true}, {10, 242, false}, {10, 252, true}, {10, 531, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "unsent " << c.unsent << " run " << c.run);
        RawTable t;
        t.cl_lengths = {2, 2, 2, 2}; // one zero, 3-18 zeros, 20-531 zeros, length 1
        t.unsent = c.unsent;
        t.symbols = {{3, 0}, {3, 0}, {2, c.run - 20}};
        BitWriter w;
        w.put(0, 1);
        put_table(w, lit_code.lengths);
        put_raw(w, t);
        lit_code.put(w, 'a');
        lit_code.put(w, 'b');
        lit_code.put(w, 257); // distance 2
        len2.put(w, 1);       // length 4
        lit_code.put(w, 271);
        w.put(0x3fff, 14);
        w.put(1, 1);
        const Result r = decode(w.bytes, 10);
        EXPECT_EQ(r.code, 6);
        EXPECT_EQ(r.out, bytes("ababab"));
        EXPECT_EQ(r.printed, c.warns ? "ASSERT: Warning! i>n\n" : "");
    }
}

TEST(Unzop, HostileInput)
{
    // Only zeros: the code-length code has no symbols.
    Result r = decode(std::vector<unsigned char>(64, 0), 100);
    EXPECT_EQ(r.code, UNZOP_BAD_TABLE);
    EXPECT_EQ(r.printed, "Bad LITERAL table\n");
    r = decode({}, 100);
    EXPECT_EQ(r.code, UNZOP_BAD_TABLE);

    // A cut-off stream: missing bits read as zeros and the decode runs into
    // the capacity, however large.
    auto cut = Stream().text("some text that goes on").mark(true).w.bytes;
    cut.resize(cut.size() - 6);
    EXPECT_EQ(decode(cut, 1 << 20).code, UNZOP_FULL);

    // Random bytes never make the decoder leave its buffers.
    std::mt19937 rng(5);
    for (int round = 0; round < 300; round++) {
        std::vector<unsigned char> junk(size_t(rng() % 2000));
        for (auto& b : junk)
            b = static_cast<unsigned char>(rng());
        // Give a valid head sometimes so that items are decoded too.
        if (round % 2) {
            auto head = Stream().text("x").w.bytes;
            junk.insert(junk.begin(), head.begin(), head.end());
        }
        const Result j = decode(junk, int(rng() % 5000), 1 + rng() % 100);
        EXPECT_LE(j.code, 5000);
    }
}

// Window mode: the output goes to a callback that may take less.
std::vector<unsigned char> taken;
std::vector<int> answers; // what the callback returns, by call; afterwards all
int offers;

int take(unsigned char* data, int count)
{
    int n = offers < int(answers.size()) ? answers[size_t(offers)] : count;
    offers++;
    if (n > 0 && n <= count)
        taken.insert(taken.end(), data, data + n);
    return n;
}

TEST(Unzop, WindowMode)
{
    // 70000 bytes with matches reaching back across the window's moves.
    Stream s;
    std::string expected;
    for (int k = 0; k < 4000; k++) {
        const std::string piece = "piece " + std::to_string(k * 37 % 1000) + "; ";
        s.text(piece);
        expected += piece;
        if (expected.size() > 30000) {
            s.match(30000, 200);
            for (int j = 0; j < 200; j++)
                expected += expected[expected.size() - 30000];
        }
    }
    s.mark(true);
    struct Case {
        const char* what;
        int capacity;
        std::vector<int> answers;
        int result;
    };
    const Case cases[] = {
        {"takes everything", 40000, {}, int(expected.size())},
        {"takes a little at first", 40000, {1, 2, 3, 100}, int(expected.size())},
        {"takes nothing", 40000, {5, 0}, UNZOP_OUTPUT_FAILED},
        {"takes more than offered", 40000, {1 << 30}, UNZOP_OUTPUT_OVERRUN},
        {"no room beyond the window", 32768 + 268, {}, UNZOP_OUTPUT_FAILED},
        {"no room, callback answers 1", 32768 + 268, std::vector<int>(200, 1 << 20), UNZOP_OUTPUT_OVERRUN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        input.assign(s.w.bytes.begin(), s.w.bytes.end());
        input_pos = 0;
        chunk_size = 1000;
        input_ended = false;
        taken.clear();
        answers = c.answers;
        offers = 0;
        std::vector<unsigned char> buf(size_t(c.capacity));
        EXPECT_EQ(unzop(buf.data(), c.capacity, feed, take), c.result);
        if (c.result >= 0) {
            EXPECT_EQ(std::string(taken.begin(), taken.end()), expected);
        }
    }
}

} // namespace
