// Decompressor of packed archive entries: LZ77 (distances up to 32767,
// lengths 3 to 256) coded per block with two canonical Huffman codes, a
// literal code (256 bytes and 16 distance classes) and a length code, whose
// code lengths are sent with a 19-symbol code-length code.
//
// Decoding goes through two-level lookup tables (11 and 10 bits first, then
// a subtable for longer codes) and a 64-bit bit buffer refilled a word at a
// time; the tables decode exactly the codes that the canonical assignment
// gives, so the output is the same as a bit-by-bit walk of the code tree.
#include "afs/afs.h"
#include "afs/zop_format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

namespace {

// ---- input and bit reader -------------------------------------------------

unzop_input in_fread;
const unsigned char* in_buff_pos;
const unsigned char* in_buff_end;
int in_eof;
int in_zero_bytes;     // zero bytes fed to the bit buffer after the input ended
int getbits_bits;      // valid bits in getbits_data, 0 to 63
uint64_t getbits_data; // the next bit at bit 0

// The next byte once the current chunk is used up: a new chunk from the
// callback, or 0 for ever once it has reported the end.
unsigned in_getbyte2()
{
    if (in_eof)
        return 0;
    unsigned char* chunk = nullptr;
    const int n = in_fread(&chunk);
    if (n <= 0 || chunk == nullptr) {
        in_eof = 1;
        return 0;
    }
    in_buff_pos = chunk;
    in_buff_end = chunk + n;
    return *in_buff_pos++;
}

uint64_t load_le64(const unsigned char* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

// A whole word from the chunk, which must hold 8 bytes more: at least 56 bits
// held afterwards. The bits of a partly taken byte land above the count and
// are ORed again, with the same values, by the next refill. Only the count's
// low six bits are read, so a count kept modulo 64 works too.
template <typename Count>
inline void refill_word(uint64_t& data, Count& bits, const unsigned char*& in)
{
    data |= load_le64(in) << (bits & 63);
    in += 7 - ((bits >> 3) & 7);
    bits |= 56;
}

// Tops the bit buffer up to at least 56 bits, a whole word at a time while
// the chunk holds 8 bytes more.
inline void refill()
{
    if (in_buff_end - in_buff_pos >= 8) {
        refill_word(getbits_data, getbits_bits, in_buff_pos);
        return;
    }
    while (getbits_bits <= 55) {
        unsigned byte;
        if (in_buff_pos < in_buff_end) {
            byte = *in_buff_pos++;
        } else {
            byte = in_getbyte2();
            in_zero_bytes += in_eof;
        }
        getbits_data |= uint64_t(byte) << getbits_bits;
        getbits_bits += 8;
    }
}

inline void consume(int n)
{
    getbits_data >>= n;
    getbits_bits -= n;
}

// An n-bit field (n up to 32), its first bit at bit 0.
inline unsigned getbits(int n)
{
    if (getbits_bits < n)
        refill();
    const unsigned v = unsigned(getbits_data & ((uint64_t(1) << n) - 1));
    consume(n);
    return v;
}

// True once every bit still to come is a zero read past the end of input.
bool only_zeros_left()
{
    return in_eof && getbits_bits <= 8 * in_zero_bytes;
}

// ---- decoding tables ------------------------------------------------------
//
// An entry is 32 bits: bits 0-4 the bits to consume (the code's, or the
// rest of it in a subtable, plus a distance class's extra bits) with bits
// 5-7 clear, so that the bit count can be taken modulo 64 and the low byte
// masks the item's bits whole; bits 8-12 the code's own bits (at this table
// level) or the index bits of a subtable, bit 13 clear; bit 14 "literal
// byte", bit 15 "subtable", bits 16-31 the value (byte, base distance,
// match length, code-length symbol, or subtable offset).

constexpr uint32_t ENTRY_LITERAL = 0x4000;
constexpr uint32_t ENTRY_SUBTABLE = 0x8000;

constexpr int LIT_SYMBOLS = zop::literal_symbols;
constexpr int LEN_SYMBOLS = zop::length_symbols;
constexpr int CL_SYMBOLS = zop::codelength_symbols;
constexpr int MAX_CODE_LENGTH = zop::max_code_length;
constexpr int LIT_TABLE_BITS = 11;
constexpr int LEN_TABLE_BITS = 10;
constexpr int CL_TABLE_BITS = 7;
constexpr uint32_t LIT_MASK = (1u << LIT_TABLE_BITS) - 1;
constexpr uint32_t LEN_MASK = (1u << LEN_TABLE_BITS) - 1;
constexpr int COPY_SLACK = 16; // a match copy may write this far past its end

// Room for the first level and every subtable of any complete code. A
// subtable of s index bits sits under a node whose complete subtree has a
// leaf at depth s, so it holds at least s + 1 symbols: the subtables need at
// most symbols * max(2^s / (s + 1)) entries.
constexpr int table_room(int symbols, int bits)
{
    int best_num = 1, best_den = 1;
    for (int s = 1; s <= MAX_CODE_LENGTH - bits; s++)
        if ((1 << s) * best_den > best_num * (s + 1))
            best_num = 1 << s, best_den = s + 1;
    return (1 << bits) + symbols * best_num / best_den + 1;
}

constexpr int LIT_TABLE_SIZE = table_room(LIT_SYMBOLS, LIT_TABLE_BITS);
constexpr int LEN_TABLE_SIZE = table_room(LEN_SYMBOLS, LEN_TABLE_BITS);
constexpr int CL_TABLE_SIZE = table_room(CL_SYMBOLS, CL_TABLE_BITS);

// What each symbol of a code stands for, without its code length.
uint32_t literal_value(int sym)
{
    if (sym < 256)
        return uint32_t(sym) << 16 | ENTRY_LITERAL;
    const int k = sym - 256; // distance class; its extra bits until the code's length is known
    return uint32_t(zop::class_base(k)) << 16 | uint32_t(zop::class_extra_bits(k));
}
uint32_t length_value(int sym)
{
    return uint32_t(sym + zop::min_match) << 16;
}
uint32_t codelength_value(int sym)
{
    return uint32_t(sym) << 16;
}

// A symbol's entry for a code of n bits (at this table level).
uint32_t with_code_bits(uint32_t value, int n)
{
    return value + (uint32_t(n) << 8 | uint32_t(n));
}

// The bits of a byte in reverse order.
constexpr std::array<unsigned char, 256> reversed_bytes = [] {
    std::array<unsigned char, 256> r{};
    for (int v = 0; v < 256; v++)
        for (int k = 0; k < 8; k++)
            if (v >> k & 1)
                r[v] |= static_cast<unsigned char>(0x80 >> k);
    return r;
}();

// The n-bit code in the order the bit reader takes it, first bit lowest.
inline unsigned reverse_bits(unsigned code, int n)
{
    return (unsigned(reversed_bytes[code & 0xff]) << 8 | reversed_bytes[code >> 8 & 0xff]) >> (16 - n);
}

// Builds a decoding table from the code lengths of the symbols listed in
// `used` (those with a length, in increasing order); 0 good, 1 bad (a length
// above 16, or a code that is not complete). Codes go by length, shortest
// first, and within a length from the highest symbol down; each is the
// previous code plus one, shifted to its length.
template <uint32_t (*value)(int)>
int huffman_bits_2_tree(const unsigned char* lengths, std::span<const short> used, int bits, uint32_t* table, int room)
{
    // Four sets of counters, so that a run of equal lengths does not wait on
    // one counter's last increment.
    std::array<std::array<int, MAX_CODE_LENGTH + 1>, 4> counts{};
    for (size_t k = 0; k < used.size(); k++) {
        const int len = lengths[used[k]];
        if (len > MAX_CODE_LENGTH)
            return 1;
        counts[k & 3][len]++;
    }
    std::array<int, MAX_CODE_LENGTH + 1> count;
    for (int len = 0; len <= MAX_CODE_LENGTH; len++)
        count[len] = counts[0][len] + counts[1][len] + counts[2][len] + counts[3][len];
    long sum = 0;
    for (int len = 1; len <= MAX_CODE_LENGTH; len++)
        sum += long(count[len]) << (MAX_CODE_LENGTH - len);
    if (sum != 1L << MAX_CODE_LENGTH)
        return 1;

    // Symbols in assignment order.
    std::array<int, MAX_CODE_LENGTH + 2> start{};
    for (int len = 1; len <= MAX_CODE_LENGTH; len++)
        start[len + 1] = start[len] + count[len];
    std::array<short, LIT_SYMBOLS> sorted;
    for (size_t k = used.size(); k-- > 0;)
        sorted[start[lengths[used[k]]]++] = used[k];
    const int present = start[MAX_CODE_LENGTH]; // start[len] now ends length len

    // The first level: each code of up to `bits` bits is written once, into
    // a table of 2^len entries that is doubled by copying as len grows. A
    // complete code's shortest length is never above `bits`.
    int len = std::min<int>(lengths[sorted[0]], bits);
    unsigned code = 0; // the next code of length len
    int k = 0;
    std::fill_n(table, size_t(1) << len, 0);
    for (;;) {
        for (; k < present && lengths[sorted[k]] == len; k++, code++)
            table[reverse_bits(code, len)] = with_code_bits(value(sorted[k]), len);
        if (len == bits)
            break;
        std::memcpy(table + (size_t(1) << len), table, sizeof(uint32_t) << len);
        len++;
        code <<= 1;
    }

    // Longer codes go to subtables. Codes sharing a first-level prefix are
    // consecutive in assignment order, and the last of them is the longest.
    int next_sub = 1 << bits;
    unsigned open_prefix = ~0u;
    uint32_t* sub = nullptr;
    int sb = 0;
    for (; k < present; k++, code++) {
        const int code_len = lengths[sorted[k]];
        code <<= code_len - len;
        len = code_len;
        const unsigned rev = reverse_bits(code, len);
        const unsigned prefix = rev & ((1u << bits) - 1);
        if (prefix != open_prefix) {
            const unsigned head = code >> (len - bits);
            int last_len = len;
            unsigned c = code;
            for (int k2 = k + 1; k2 < present; k2++) {
                const int l2 = lengths[sorted[k2]];
                c = (c + 1) << (l2 - last_len);
                if (c >> (l2 - bits) != head)
                    break;
                last_len = l2;
            }
            sb = last_len - bits;
            if (next_sub + (1 << sb) > room)
                return 1; // cannot happen for a complete code; see table_room
            table[prefix] = uint32_t(next_sub) << 16 | ENTRY_SUBTABLE | uint32_t(sb) << 8 | uint32_t(bits);
            sub = table + next_sub;
            open_prefix = prefix;
            next_sub += 1 << sb;
        }
        const int rest = len - bits;
        const uint32_t entry = with_code_bits(value(sorted[k]), rest);
        for (unsigned j = rev >> bits; j < (1u << sb); j += 1u << rest)
            sub[j] = entry;
    }
    return 0;
}

// The entry a subtable link leads to, its table's bits already taken.
inline uint32_t subtable_entry(const uint32_t* table, uint32_t link, uint64_t data)
{
    return table[(link >> 16) + (data & ((uint64_t(1) << ((link >> 8) & 63)) - 1))];
}

// A distance entry's distance: its base plus the extra field that follows
// its code, from the bits held before the entry's were taken.
inline int distance_of(uint32_t entry, uint64_t before)
{
    return int(entry >> 16) + int((before & ((uint64_t(1) << (entry & 31)) - 1)) >> ((entry >> 8) & 63));
}

// Decodes one symbol's entry; at least 16 bits must be held.
inline uint32_t decode_entry(const uint32_t* table, int bits)
{
    uint32_t e = table[getbits_data & ((1u << bits) - 1)];
    if (e & ENTRY_SUBTABLE) {
        consume(bits);
        e = subtable_entry(table, e, getbits_data);
    }
    consume(int(e & 31));
    return e;
}

inline uint32_t GetHuffKod(const uint32_t* table, int bits)
{
    if (getbits_bits < MAX_CODE_LENGTH)
        refill();
    return decode_entry(table, bits);
}

// Reads one table description for an alphabet of `symbols` and builds its
// decoding table; 0 good, 1 bad.
template <uint32_t (*value)(int)>
[[gnu::noinline]] int read_hufftabl(int symbols, int bits, uint32_t* table, int room)
{
    std::array<unsigned char, CL_SYMBOLS> cl_lengths{};
    const int sent_cl = CL_SYMBOLS - int(getbits(zop::cl_count_bits));
    for (int s = 0; s < sent_cl; s++) {
        unsigned c = getbits(zop::cl_length_bits);
        if (c == zop::cl_length_unary_from) {
            while (getbits(1)) {
                // Past 16 the code-length code is bad whatever follows.
                if (++c > MAX_CODE_LENGTH)
                    return 1;
            }
        }
        cl_lengths[s] = static_cast<unsigned char>(c);
    }
    std::array<short, CL_SYMBOLS> cl_used;
    int cl_count = 0;
    for (int s = 0; s < CL_SYMBOLS; s++)
        if (cl_lengths[s])
            cl_used[cl_count++] = short(s);
    std::array<uint32_t, CL_TABLE_SIZE> cl_table;
    if (huffman_bits_2_tree<codelength_value>(
            cl_lengths.data(), {cl_used.data(), size_t(cl_count)}, CL_TABLE_BITS, cl_table.data(), CL_TABLE_SIZE))
        return 1;

    std::array<unsigned char, LIT_SYMBOLS> lengths{};
    std::array<short, LIT_SYMBOLS> used;
    int used_count = 0;
    const int n = std::max(0, symbols - int(getbits(zop::described_count_bits)));
    int i = 0;
    while (i < n) {
        const int sym = int(GetHuffKod(cl_table.data(), CL_TABLE_BITS) >> 16);
        if (sym == 0)
            i += 1;
        else if (sym == 1)
            i += int(getbits(zop::short_zero_run_bits)) + zop::short_zero_run_base;
        else if (sym == 2)
            i += int(getbits(zop::long_zero_run_bits)) + zop::long_zero_run_base;
        else {
            used[used_count++] = short(i);
            lengths[i++] = static_cast<unsigned char>(sym - 2);
        }
    }
    // Only a zero run can end past n; its zeros change nothing.
    if (i > n)
        std::printf("ASSERT: Warning! i>n\n");
    return huffman_bits_2_tree<value>(lengths.data(), {used.data(), size_t(used_count)}, bits, table, room);
}

// ---- match copy -----------------------------------------------------------

// Copies len bytes from dist back, with COPY_SLACK bytes of room after the
// match: word copies may write up to 15 bytes past it, which later output
// overwrites. A match may overlap its own output; sources before the buffer
// read as 0.
inline void copy_with_slack(unsigned char* buf, int i, int dist, int len)
{
    unsigned char* d = buf + i;
    unsigned char* const end = d + len;
    if (dist > i) {
        for (; d < end; d++)
            *d = d - dist >= buf ? d[-dist] : 0;
        return;
    }
    const unsigned char* s = d - dist;
    uint64_t w;
    if (dist >= 8) {
        // Most matches are short: two words go without a test.
        std::memcpy(&w, s, 8);
        std::memcpy(d, &w, 8);
        std::memcpy(&w, s + 8, 8);
        std::memcpy(d + 8, &w, 8);
        s += 16;
        d += 16;
        while (d < end) {
            std::memcpy(&w, s, 8);
            std::memcpy(d, &w, 8);
            s += 8;
            d += 8;
        }
    } else if (dist == 1) {
        w = uint64_t(*s) * 0x0101010101010101u;
        do {
            std::memcpy(d, &w, 8);
            d += 8;
        } while (d < end);
    } else {
        // Each word stored carries dist correct bytes; step by dist.
        do {
            std::memcpy(&w, s, 8);
            std::memcpy(d, &w, 8);
            s += dist;
            d += dist;
        } while (d < end);
    }
}

// The same where the buffer's end may be closer than the slack.
inline void copy_match(unsigned char* buf, int i, int dist, int len, int capacity)
{
    if (capacity - i - len >= COPY_SLACK) {
        copy_with_slack(buf, i, dist, len);
        return;
    }
    for (unsigned char *d = buf + i, *end = d + len; d < end; d++)
        *d = d - dist >= buf ? d[-dist] : 0;
}

// Takes n bits, or an entry's bits (the count is in the entry's low six
// bits, bit 5 clear), off a bit buffer.
inline void take_bits(uint64_t& data, int& bits, uint32_t n)
{
    data >>= n;
    bits -= int(n);
}
inline void take_entry_bits(uint64_t& data, int& bits, uint32_t entry)
{
    data >>= entry & 63;
    bits -= int(entry & 31);
}

// The bit reader's state while decoding: kept in locals, since output
// stores through a byte pointer could alias the module's variables and force
// reloads.
struct BitState {
    uint64_t data;
    int bits;
    const unsigned char* in;
    const unsigned char* in_end;
};

// The fast loop: with 8 bytes of input in the chunk and room in the output
// for four literals or the longest match and its copy's slack, no refill or
// store is checked. Each round starts with at least 56 bits held, enough for
// four first-level literal codes and the lookup after them, or a whole
// match, and with the next literal-table entry already looked up; a match
// looks up the entry after it before copying, so the table load overlaps the
// copy. Returns where the output stopped; the block mark, the chunk's end and
// the output's margin are left to the careful loop.
//
// The bit count is kept modulo 64 (only its low six bits mean anything), so
// that taking an entry's bits subtracts the entry whole: no mask on the
// path from one table load to the next.
[[gnu::always_inline]] inline unsigned char* decode_fast_body(BitState& state, unsigned char* buffer,
    unsigned char* out, unsigned char* out_end, const uint32_t* lit, const uint32_t* len_table)
{
    static_assert(5 * LIT_TABLE_BITS <= 56 && 2 * MAX_CODE_LENGTH + zop::distance_classes - 2 <= 56);
    uint64_t data = state.data;
    uint32_t bits = uint32_t(state.bits);
    const unsigned char* in = state.in;
    const unsigned char* const in_last = state.in_end - 8; // the last word's start
    auto take = [&](uint32_t entry) {
        data >>= entry & 63;
        bits -= entry;
    };
    auto put_literal = [&](uint32_t entry) {
        take(entry);
        *out++ = static_cast<unsigned char>(entry >> 16);
    };
    auto refill = [&] { refill_word(data, bits, in); };

    refill();
    uint32_t e = lit[data & LIT_MASK];
    for (;;) {
        // Here at least 56 bits are held and e is the next item's entry.
        if (e & ENTRY_LITERAL) {
            // Three more literal codes of up to 11 bits fit in what is held;
            // one that needs its subtable waits for the refill.
            put_literal(e);
            e = lit[data & LIT_MASK];
            if (e & ENTRY_LITERAL) {
                put_literal(e);
                e = lit[data & LIT_MASK];
                if (e & ENTRY_LITERAL) {
                    put_literal(e);
                    e = lit[data & LIT_MASK];
                    if (e & ENTRY_LITERAL) {
                        put_literal(e);
                        // At least 12 bits are still held: enough for the
                        // first level.
                        e = lit[data & LIT_MASK];
                    }
                }
            }
            if (out >= out_end || in > in_last)
                break;
            // The refill leaves the bits e was looked up from as they are.
            refill();
            if (e & ENTRY_LITERAL)
                continue;
        }
        const uint64_t item_data = data;
        const uint32_t item_bits = bits;
        if (e & ENTRY_SUBTABLE) {
            take(e);
            e = subtable_entry(lit, e, data);
            if (e & ENTRY_LITERAL) {
                put_literal(e);
                if (out >= out_end || in > in_last)
                    break;
                refill();
                e = lit[data & LIT_MASK];
                continue;
            }
        }
        const uint64_t dist_data = data;
        take(e);
        const uint32_t dist_entry = e;
        e = len_table[data & LEN_MASK];
        const int dist = distance_of(dist_entry, dist_data);
        if (dist == zop::end_distance) {
            // Leave the mark to the careful loop: put its bits back, the
            // subtable's too.
            data = item_data;
            bits = item_bits;
            break;
        }
        if (e & ENTRY_SUBTABLE) {
            take(e);
            e = subtable_entry(len_table, e, data);
        }
        take(e);
        const int len = int(e >> 16);
        // The next item's entry is loaded before the copy.
        if (in > in_last) {
            copy_with_slack(buffer, int(out - buffer), dist, len);
            out += len;
            break;
        }
        refill();
        e = lit[data & LIT_MASK];
        copy_with_slack(buffer, int(out - buffer), dist, len);
        out += len;
        if (out >= out_end)
            break;
    }
    state.data = data;
    state.bits = int(bits & 63);
    state.in = in;
    return out;
}

using DecodeFast = unsigned char* (*)(BitState&, unsigned char*, unsigned char*, unsigned char*, const uint32_t*,
    const uint32_t*);

// Kept out of line, so that its state stays in registers.
[[gnu::noinline]] unsigned char* decode_fast_portable(BitState& state, unsigned char* buffer, unsigned char* out,
    unsigned char* out_end, const uint32_t* lit, const uint32_t* len_table)
{
    return decode_fast_body(state, buffer, out, out_end, lit, len_table);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(UNZOP_PORTABLE_ONLY)
// The same with BMI2's shifts, which take their count from any register and
// leave the flags alone: a shorter path from one table load to the next.
[[gnu::noinline, gnu::target("bmi2")]] unsigned char* decode_fast_bmi2(BitState& state, unsigned char* buffer,
    unsigned char* out, unsigned char* out_end, const uint32_t* lit, const uint32_t* len_table)
{
    return decode_fast_body(state, buffer, out, out_end, lit, len_table);
}

DecodeFast choose_decode_fast()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") ? decode_fast_bmi2 : decode_fast_portable;
}
#else
DecodeFast choose_decode_fast()
{
    return decode_fast_portable;
}
#endif

const DecodeFast decode_fast = choose_decode_fast();

} // namespace

int unzop(unsigned char* buffer, int capacity, unzop_input in_fread_cb, unzop_output out_fwrite)
{
    const bool direct = out_fwrite == nullptr;
    constexpr int WINDOW = zop::max_distance + 1;
    constexpr int WINDOW_SLACK = 268;
    const int limit = direct ? capacity : capacity - WINDOW_SLACK;
    int i = 0;
    int handed = 0;
    int total = 0;
    bool end = false;

    in_fread = in_fread_cb;
    in_buff_pos = in_buff_end = nullptr;
    in_eof = 0;
    in_zero_bytes = 0;
    getbits_bits = 0;
    getbits_data = 0;

    std::array<uint32_t, LIT_TABLE_SIZE> lit;
    std::array<uint32_t, LEN_TABLE_SIZE> len_table;

    getbits(1);
next_block:
    if (read_hufftabl<literal_value>(LIT_SYMBOLS, LIT_TABLE_BITS, lit.data(), LIT_TABLE_SIZE)) {
        std::printf("Bad LITERAL table\n");
        return UNZOP_BAD_TABLE;
    }
    if (read_hufftabl<length_value>(LEN_SYMBOLS, LEN_TABLE_BITS, len_table.data(), LEN_TABLE_SIZE)) {
        std::printf("Bad LENGTH table\n");
        return UNZOP_BAD_TABLE;
    }

    for (;;) {
        // The bit state lives in locals here: output stores through a byte
        // pointer could alias the module's variables and force reloads.
        uint64_t data = getbits_data;
        int bits = getbits_bits;
        const unsigned char* in = in_buff_pos;
        const unsigned char* in_end = in_buff_end;
        auto save = [&] {
            getbits_data = data;
            getbits_bits = bits;
            in_buff_pos = in;
        };
        auto load = [&] {
            data = getbits_data;
            bits = getbits_bits;
            in = in_buff_pos;
            in_end = in_buff_end;
        };
        auto take = [&](uint32_t n) { take_bits(data, bits, n); };
        auto take_entry = [&](uint32_t entry) { take_entry_bits(data, bits, entry); };
        auto lookup = [&](const uint32_t* table, int table_bits) {
            uint32_t e = table[data & ((1u << table_bits) - 1)];
            if (e & ENTRY_SUBTABLE) {
                take(uint32_t(table_bits));
                e = subtable_entry(table, e, data);
            }
            return e;
        };
        auto refill_word = [&] { ::refill_word(data, bits, in); };
        // Four literals from below fast_limit end at the limit at most.
        const int fast_limit = std::min(limit - 3, capacity - (zop::max_match + COPY_SLACK));

        while (i < limit) {
            if (i < fast_limit && in_end - in >= 8) {
                BitState state{data, bits, in, in_end};
                i = int(
                    decode_fast(state, buffer, buffer + i, buffer + fast_limit, lit.data(), len_table.data()) - buffer);
                data = state.data;
                bits = state.bits;
                in = state.in;
            }
            if (i >= limit)
                break;
            // The careful loop: one item at a time near the chunk's end, the
            // limit, the block mark and the end of input.
            const bool fast = i < fast_limit && in_end - in >= 8;
            if (fast) {
                refill_word();
            } else if (bits < 47) {
                // One item takes at most 16 + 14 + 16 bits and the block
                // mark's bit.
                if (in_end - in >= 8) {
                    refill_word();
                } else {
                    save();
                    refill();
                    load();
                    // Past the input's end only zeros come, which never spell
                    // the block mark: a direct decode could only fill up.
                    if (direct && only_zeros_left())
                        return UNZOP_FULL;
                }
            }
            uint32_t e = lookup(lit.data(), LIT_TABLE_BITS);
            const uint64_t before = data;
            take_entry(e);
            if (e & ENTRY_LITERAL) {
                buffer[i++] = static_cast<unsigned char>(e >> 16);
                if (fast) {
                    // 56 bits were held: two more codes of up to 16 fit.
                    e = lit[data & ((1u << LIT_TABLE_BITS) - 1)];
                    if ((e & (ENTRY_LITERAL | ENTRY_SUBTABLE)) == ENTRY_LITERAL) {
                        take_entry(e);
                        buffer[i++] = static_cast<unsigned char>(e >> 16);
                        e = lit[data & ((1u << LIT_TABLE_BITS) - 1)];
                        if ((e & (ENTRY_LITERAL | ENTRY_SUBTABLE)) == ENTRY_LITERAL) {
                            take_entry(e);
                            buffer[i++] = static_cast<unsigned char>(e >> 16);
                        }
                    }
                } else if (bits >= MAX_CODE_LENGTH && i < limit) {
                    e = lit[data & ((1u << LIT_TABLE_BITS) - 1)];
                    if ((e & (ENTRY_LITERAL | ENTRY_SUBTABLE)) == ENTRY_LITERAL) {
                        take_entry(e);
                        buffer[i++] = static_cast<unsigned char>(e >> 16);
                    }
                }
                continue;
            }
            // The class's extra field follows its code; distance 32768 (class
            // 15, extra all ones) is the block mark.
            const int dist = distance_of(e, before);
            if (dist == zop::end_distance) {
                save();
                if (getbits(1) == 0)
                    goto next_block;
                end = true;
                load();
                break;
            }
            e = lookup(len_table.data(), LEN_TABLE_BITS);
            take_entry(e);
            const int len = int(e >> 16);
            if (direct && len > capacity - i)
                return UNZOP_FULL;
            copy_match(buffer, i, dist, len, capacity);
            i += len;
        }
        save();

        if (direct)
            return end ? i : UNZOP_FULL;

        // Window mode: hand out what is pending, then keep only the last
        // 32768 bytes before the first byte not yet taken.
        do {
            const int offered = i - handed;
            const int took = out_fwrite(buffer + handed, offered);
            if (took <= 0)
                return UNZOP_OUTPUT_FAILED;
            if (took > offered)
                return UNZOP_OUTPUT_OVERRUN;
            if (took > INT_MAX - total)
                return UNZOP_FULL; // more output than the result can count
            total += took;
            handed += took;
        } while (end && handed < i);
        if (end)
            return total;
        const int drop = handed - WINDOW;
        if (drop > 0) {
            std::memmove(buffer, buffer + drop, size_t(i - drop));
            i -= drop;
            handed -= drop;
        }
    }
}
