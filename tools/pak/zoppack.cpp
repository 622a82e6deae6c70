// The packer: a binary-tree match finder collects, for every position, the
// nearest match of each length; a shortest-path parse over bit costs picks
// literals and matches, and is repeated with the costs of its own result;
// the items are then cut into blocks where fresh tables pay for themselves,
// and each block is parsed again with its own statistics.
#include "tools/pak/zoppack.h"

#include "afs/zop_format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

namespace {

constexpr int MIN_MATCH = zop::min_match;
constexpr int MAX_MATCH = zop::max_match;
constexpr int MAX_DISTANCE = zop::max_distance;
constexpr int LIT_SYMBOLS = zop::literal_symbols;
constexpr int LEN_SYMBOLS = zop::length_symbols;
constexpr int CL_SYMBOLS = zop::codelength_symbols;
constexpr int MAX_BITS = zop::max_code_length;
constexpr int END_SYMBOL = zop::end_symbol;

using zop::class_base;
using zop::class_extra_bits;
using zop::distance_class;

// ---- match finder ---------------------------------------------------------

struct Matches {
    std::vector<uint32_t> start; // per position, first entry in list; n + 1 of them
    std::vector<uint32_t> list;  // length << 16 | distance, lengths increasing
};

constexpr int HASH_BITS = 16;
constexpr int WINDOW = 32768; // tree slots, indexed by position modulo this

uint32_t hash3(const unsigned char* p, int hash_bits)
{
    const uint32_t v = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    return (v * 2654435761u) >> (32 - hash_bits);
}

// Every position goes into a binary search tree of the earlier suffixes with
// the same hash, newest at the root; walking down towards it finds matches
// of growing length, nearest first.
// Progress goes out as `from` plus the share of `span` done.
Matches find_matches(std::span<const unsigned char> in, int search_depth, const zop_options& opt, size_t from,
    size_t span, int hash_bits = HASH_BITS)
{
    const size_t n = in.size();
    Matches m;
    m.start.resize(n + 1);
    m.list.reserve(n);
    std::vector<int32_t> head(size_t(1) << hash_bits, -1);
    // Slots by position modulo the window; a short input needs only its own.
    const size_t slots = std::min<size_t>(WINDOW, n + 1);
    std::vector<int32_t> left(slots), right(slots);
    for (size_t pos = 0; pos < n; pos++) {
        m.start[pos] = uint32_t(m.list.size());
        if (opt.progress && pos % 65536 == 0)
            opt.progress(from + pos * span / n, n, opt.user);
        const int p = int(pos);
        const int max_len = int(std::min<size_t>(MAX_MATCH, n - pos));
        if (max_len < MIN_MATCH)
            continue;
        const uint32_t h = hash3(&in[pos], hash_bits);
        int cur = head[h];
        head[h] = p;
        int32_t* to_left = &left[size_t(p) & (WINDOW - 1)];
        int32_t* to_right = &right[size_t(p) & (WINDOW - 1)];
        int len_left = 0, len_right = 0, best = MIN_MATCH - 1;
        int depth = search_depth;
        while (cur >= 0 && p - cur <= MAX_DISTANCE && depth-- > 0) {
            int len = std::min(len_left, len_right);
            while (len < max_len && in[size_t(cur + len)] == in[pos + size_t(len)])
                len++;
            const size_t slot = size_t(cur) & (WINDOW - 1);
            if (len > best) {
                best = len;
                m.list.push_back(uint32_t(len) << 16 | uint32_t(p - cur));
                if (len == max_len) {
                    // cur's suffix equals ours as far as we look: take its place.
                    *to_left = left[slot];
                    *to_right = right[slot];
                    goto next;
                }
            }
            if (in[size_t(cur + len)] < in[pos + size_t(len)]) {
                *to_left = cur;
                to_left = &right[slot];
                cur = *to_left;
                len_left = len;
            } else {
                *to_right = cur;
                to_right = &left[slot];
                cur = *to_right;
                len_right = len;
            }
        }
        *to_left = *to_right = -1;
    next:;
    }
    m.start[n] = uint32_t(m.list.size());
    return m;
}

// ---- items and costs ------------------------------------------------------

struct Item {
    uint16_t len;   // 1: a literal; 3 to 256: a match
    uint16_t value; // the byte, or the distance
};

struct Counts {
    std::array<uint32_t, LIT_SYMBOLS> lit{};
    std::array<uint32_t, LEN_SYMBOLS> len{};
    uint64_t extra_bits = 0;

    void add(const Item& it)
    {
        if (it.len == 1) {
            lit[it.value]++;
            return;
        }
        const int k = distance_class(it.value);
        lit[size_t(256 + k)]++;
        len[size_t(it.len - MIN_MATCH)]++;
        extra_bits += uint64_t(class_extra_bits(k));
    }
    void add(const Counts& c, int sign)
    {
        for (size_t s = 0; s < lit.size(); s++)
            lit[s] += uint32_t(sign * int64_t(c.lit[s]));
        for (size_t s = 0; s < len.size(); s++)
            len[s] += uint32_t(sign * int64_t(c.len[s]));
        extra_bits += uint64_t(sign * int64_t(c.extra_bits));
    }
};

// Bit costs for the parse, symbols' extra bits included.
struct Costs {
    std::array<float, LIT_SYMBOLS> lit;
    std::array<float, LEN_SYMBOLS> len;
};

Costs initial_costs()
{
    Costs c;
    for (int s = 0; s < LIT_SYMBOLS; s++)
        c.lit[size_t(s)] = s < 256 ? 8.5f : 6.0f + float(class_extra_bits(s - 256));
    for (int l = 0; l < LEN_SYMBOLS; l++)
        c.len[size_t(l)] = l < 16 ? 4.0f + float(l) / 4 : 9.0f;
    return c;
}

// Entropy of each symbol under the counts; unseen symbols a little more
// than the rarest.
template <size_t N>
void entropy_costs(const std::array<uint32_t, N>& count, std::array<float, N>& cost)
{
    const double total = std::accumulate(count.begin(), count.end(), 0.0);
    const double log_total = std::log2(std::max(total, 1.0));
    for (size_t s = 0; s < N; s++)
        cost[s] = float(count[s] ? log_total - std::log2(double(count[s])) : log_total + 1.0);
}

Costs costs_from(const Counts& counts)
{
    Costs c;
    entropy_costs(counts.lit, c.lit);
    entropy_costs(counts.len, c.len);
    for (int k = 0; k < 16; k++)
        c.lit[size_t(256 + k)] += float(class_extra_bits(k));
    return c;
}

// Shortest path over the bytes [begin, end): literals, and for every match
// of length L at distance D also all shorter lengths at D.
std::vector<Item> parse(std::span<const unsigned char> in, const Matches& m, size_t begin, size_t end, const Costs& c)
{
    const size_t n = end - begin;
    std::vector<float> cost(n + 1, std::numeric_limits<float>::infinity());
    std::vector<Item> from(n + 1);
    cost[0] = 0;
    for (size_t i = 0; i < n; i++) {
        const float here = cost[i];
        const size_t pos = begin + i;
        const float lit = here + c.lit[in[pos]];
        if (lit < cost[i + 1]) {
            cost[i + 1] = lit;
            from[i + 1] = {1, in[pos]};
        }
        const int room = int(std::min<size_t>(MAX_MATCH, end - pos));
        int l = MIN_MATCH;
        for (uint32_t k = m.start[pos]; k < m.start[pos + 1] && l <= room; k++) {
            const int mlen = std::min(int(m.list[k] >> 16), room);
            const int dist = int(m.list[k] & 0xffff);
            const float base = here + c.lit[size_t(256 + distance_class(dist))];
            // A run of maximal matches: the shorter lengths hardly ever win.
            if (mlen == MAX_MATCH && l < MAX_MATCH - 32 && i > 0 && from[i].len == MAX_MATCH)
                l = MAX_MATCH - 32;
            for (; l <= mlen; l++) {
                const float v = base + c.len[size_t(l - MIN_MATCH)];
                if (v < cost[i + size_t(l)]) {
                    cost[i + size_t(l)] = v;
                    from[i + size_t(l)] = {uint16_t(l), uint16_t(dist)};
                }
            }
        }
    }
    std::vector<Item> items;
    for (size_t i = n; i > 0; i -= from[i].len)
        items.push_back(from[i]);
    std::reverse(items.begin(), items.end());
    return items;
}

Counts count_items(const Item* first, const Item* last)
{
    Counts c;
    for (; first != last; ++first)
        c.add(*first);
    return c;
}

// ---- Huffman codes --------------------------------------------------------

// Code lengths of at most `limit` bits for the given counts, always a
// complete code: unused symbols get 0, and a code with fewer than two
// symbols is padded with symbols 0 or 1.
template <size_t N>
std::array<uint8_t, N> code_lengths(std::array<uint32_t, N> freq, int limit)
{
    limit = std::max(limit, int(std::bit_width(N - 1))); // room for every symbol
    std::array<uint8_t, N> lengths{};
    std::vector<int> used;
    for (size_t s = 0; s < N; s++)
        if (freq[s])
            used.push_back(int(s));
    for (int pad = 0; used.size() < 2; pad++)
        if (!freq[size_t(pad)]) {
            freq[size_t(pad)] = 1;
            used.push_back(pad);
        }
    std::sort(used.begin(), used.end(), [&](int a, int b) { return freq[size_t(a)] < freq[size_t(b)]; });

    // Two-queue Huffman over the sorted leaves.
    const size_t leaves = used.size();
    std::vector<uint64_t> weight(2 * leaves);
    std::vector<int> parent(2 * leaves, -1);
    for (size_t k = 0; k < leaves; k++)
        weight[k] = freq[size_t(used[k])];
    size_t next_leaf = 0, next_inner = leaves, made = leaves;
    auto take = [&] {
        if (next_leaf < leaves && (next_inner >= made || weight[next_leaf] <= weight[next_inner]))
            return next_leaf++;
        return next_inner++;
    };
    while (made < 2 * leaves - 1) {
        const size_t a = take(), b = take();
        weight[made] = weight[a] + weight[b];
        parent[a] = parent[b] = int(made);
        made++;
    }
    std::array<int, 64> count{};
    std::vector<int> depth(made, 0);
    for (size_t k = made - 1; k-- > 0;)
        depth[k] = depth[size_t(parent[k])] + 1;
    for (size_t k = 0; k < leaves; k++)
        count[size_t(std::min(depth[k], 63))]++;

    // Too long: squeeze into the limit, then pay back the Kraft sum by
    // lengthening the longest codes that still fit.
    for (int len = 63; len > limit; len--) {
        count[size_t(limit)] += count[size_t(len)];
        count[size_t(len)] = 0;
    }
    auto kraft = [&] {
        uint64_t sum = 0;
        for (int len = 1; len <= limit; len++)
            sum += uint64_t(count[size_t(len)]) << (limit - len);
        return sum;
    };
    // Each step turns a leaf into two one level down and drops one at the
    // limit: the sum falls by one, so it ends exactly complete.
    while (kraft() > (uint64_t(1) << limit)) {
        int len = limit - 1;
        while (count[size_t(len)] == 0)
            len--;
        count[size_t(len)]--;
        count[size_t(len + 1)] += 2;
        count[size_t(limit)]--;
    }
    // Shortest lengths to the most frequent symbols.
    size_t k = leaves;
    for (int len = 1; len <= limit; len++)
        for (int c = 0; c < count[size_t(len)]; c++)
            lengths[size_t(used[--k])] = uint8_t(len);
    return lengths;
}

// Codes by length, shortest first, within a length from the highest symbol
// down; returned bit-reversed, ready for a writer that sends bit 0 first.
template <size_t N>
std::array<uint16_t, N> assign_codes(const std::array<uint8_t, N>& lengths)
{
    std::array<uint16_t, N> codes{};
    uint32_t code = 0;
    int prev = 0;
    bool first = true;
    for (int len = 1; len <= MAX_BITS; len++)
        for (size_t s = N; s-- > 0;) {
            if (lengths[s] != len)
                continue;
            code = first ? 0 : (code + 1) << (len - prev);
            first = false;
            prev = len;
            uint32_t r = 0;
            for (int b = 0; b < len; b++)
                r |= ((code >> b) & 1) << (len - 1 - b);
            codes[s] = uint16_t(r);
        }
    return codes;
}

// ---- table descriptions ---------------------------------------------------

struct ClItem {
    uint8_t symbol;
    uint16_t extra;
};

// The code-length symbols that send lengths[0, n) with n after the last
// nonzero length.
template <size_t N>
std::vector<ClItem> length_symbols(const std::array<uint8_t, N>& lengths, int& n)
{
    n = int(N);
    while (n > 0 && lengths[size_t(n - 1)] == 0)
        n--;
    std::vector<ClItem> out;
    for (int i = 0; i < n;) {
        if (lengths[size_t(i)]) {
            out.push_back({uint8_t(lengths[size_t(i)] + 2), 0});
            i++;
            continue;
        }
        int run = 0;
        while (i + run < n && lengths[size_t(i + run)] == 0)
            run++;
        i += run;
        while (run > 0) {
            constexpr int long_max = zop::long_zero_run_base + (1 << zop::long_zero_run_bits) - 1;
            constexpr int short_max = zop::short_zero_run_base + (1 << zop::short_zero_run_bits) - 1;
            if (run >= zop::long_zero_run_base) {
                const int t = std::min(run, long_max);
                out.push_back({2, uint16_t(t - zop::long_zero_run_base)});
                run -= t;
            } else if (run >= zop::short_zero_run_base) {
                const int t = std::min(run, short_max);
                out.push_back({1, uint16_t(t - zop::short_zero_run_base)});
                run -= t;
            } else {
                out.push_back({0, 0});
                run--;
            }
        }
    }
    return out;
}

int cl_extra_bits(int sym)
{
    return sym == 1 ? zop::short_zero_run_bits : sym == 2 ? zop::long_zero_run_bits : 0;
}
int cl_length_field_bits(int len)
{
    return len < zop::cl_length_unary_from ? zop::cl_length_bits
                                           : zop::cl_length_bits + (len - zop::cl_length_unary_from) + 1;
}

// A table description, ready to write or to weigh.
struct Description {
    std::vector<ClItem> items;
    int n = 0;
    std::array<uint8_t, CL_SYMBOLS> cl_lengths{};
    int cl_sent = 0;
    uint64_t bits = 0;
};

// The code-length code for d's items, and d's size with it. Longer
// code-length codes cost more to send; a few limits are tried.
void choose_cl_code(Description& d)
{
    std::array<uint32_t, CL_SYMBOLS> freq{};
    for (const ClItem& c : d.items)
        freq[c.symbol]++;
    d.bits = std::numeric_limits<uint64_t>::max();
    for (int limit = 4; limit <= 8; limit++) {
        const auto cl = code_lengths(freq, limit);
        int sent = CL_SYMBOLS;
        while (sent > 0 && cl[size_t(sent - 1)] == 0)
            sent--;
        uint64_t bits = zop::cl_count_bits + zop::described_count_bits;
        for (int s = 0; s < sent; s++)
            bits += uint64_t(cl_length_field_bits(cl[size_t(s)]));
        for (int s = 0; s < CL_SYMBOLS; s++)
            bits += uint64_t(freq[size_t(s)]) * (cl[size_t(s)] + uint64_t(cl_extra_bits(s)));
        if (bits < d.bits) {
            d.bits = bits;
            d.cl_lengths = cl;
            d.cl_sent = sent;
        }
    }
}

// Cheap code-length symbols for lengths[0, n) under the given costs of the
// code-length code: a zero run may go as single zeros, short runs or long
// runs in any mix, whatever the greedy cut would take.
template <size_t N>
std::vector<ClItem> cheapest_length_symbols(
    const std::array<uint8_t, N>& lengths, int n, const std::array<uint32_t, CL_SYMBOLS>& cost)
{
    constexpr int short_max = zop::short_zero_run_base + (1 << zop::short_zero_run_bits) - 1;
    constexpr int long_max = zop::long_zero_run_base + (1 << zop::long_zero_run_bits) - 1;
    std::vector<uint64_t> best(size_t(n) + 1, std::numeric_limits<uint64_t>::max());
    std::vector<ClItem> how(size_t(n) + 1);
    std::vector<int> step(size_t(n) + 1, 0);
    best[0] = 0;
    std::vector<int> zeros_from(size_t(n) + 1, 0);
    for (int i = n - 1; i >= 0; i--)
        zeros_from[size_t(i)] = lengths[size_t(i)] ? 0 : zeros_from[size_t(i + 1)] + 1;
    for (int i = 0; i < n; i++) {
        const uint64_t here = best[size_t(i)];
        auto offer = [&](int t, ClItem c) {
            const uint64_t v = here + cost[c.symbol] + uint64_t(cl_extra_bits(c.symbol));
            if (v < best[size_t(i + t)]) {
                best[size_t(i + t)] = v;
                how[size_t(i + t)] = c;
                step[size_t(i + t)] = t;
            }
        };
        if (lengths[size_t(i)]) {
            offer(1, {uint8_t(lengths[size_t(i)] + 2), 0});
            continue;
        }
        const int zeros = zeros_from[size_t(i)];
        offer(1, {0, 0});
        for (int t = zop::short_zero_run_base; t <= std::min(zeros, short_max); t++)
            offer(t, {1, uint16_t(t - zop::short_zero_run_base)});
        // Every long run costs the same: only the shortest ones and those
        // that leave few zeros of the run behind can be worth trying.
        const int longest = std::min(zeros, long_max);
        for (int t = zop::long_zero_run_base; t <= longest; t++) {
            if (t == zop::long_zero_run_base + 40 && longest - 40 > t)
                t = longest - 40;
            offer(t, {2, uint16_t(t - zop::long_zero_run_base)});
        }
    }
    std::vector<ClItem> out;
    for (int i = n; i > 0; i -= step[size_t(i)])
        out.push_back(how[size_t(i)]);
    std::reverse(out.begin(), out.end());
    return out;
}

// The description of a code: the greedy cut of its zero runs, or, when
// `search` is set, whatever the cheapest cuts under the code-length codes
// they lead to make smaller.
template <size_t N>
Description describe(const std::array<uint8_t, N>& lengths, bool search = true)
{
    Description d;
    d.items = length_symbols(lengths, d.n);
    choose_cl_code(d);
    for (int round = 0; search && round < 4; round++) {
        std::array<uint32_t, CL_SYMBOLS> cost{};
        for (int s = 0; s < CL_SYMBOLS; s++)
            cost[size_t(s)] = d.cl_lengths[size_t(s)] ? d.cl_lengths[size_t(s)] : 8; // unused: a guess
        Description next;
        next.n = d.n;
        next.items = cheapest_length_symbols(lengths, d.n, cost);
        choose_cl_code(next);
        if (next.bits >= d.bits)
            break;
        d = std::move(next);
    }
    return d;
}

// ---- block costs ----------------------------------------------------------

struct Tables {
    std::array<uint8_t, LIT_SYMBOLS> lit;
    std::array<uint8_t, LEN_SYMBOLS> len;
};

Tables tables_for(Counts c)
{
    c.lit[END_SYMBOL]++;
    return {code_lengths(c.lit, MAX_BITS), code_lengths(c.len, MAX_BITS)};
}

// How hard the packer looks at a stage. The first stage weighs and cuts
// blocks as the packer always has, so that the later stages, which keep a
// change only when it makes the stream smaller, can never end larger.
struct Effort {
    bool search_descriptions; // cheapest description of each code, not the greedy one
    size_t min_segment;       // finest grid of cut candidates, in items
    uint64_t min_saving;      // bits a cut must save
};
constexpr Effort first_stage{false, 256, 64};
constexpr Effort polishing{true, 32, 0};

// Exact size in bits of a block with these counts, its end mark included.
uint64_t block_bits(const Counts& c, const Effort& e)
{
    const Tables t = tables_for(c);
    uint64_t bits =
        describe(t.lit, e.search_descriptions).bits + describe(t.len, e.search_descriptions).bits + c.extra_bits;
    for (size_t s = 0; s < LIT_SYMBOLS; s++)
        bits += uint64_t(c.lit[s]) * t.lit[s];
    for (size_t s = 0; s < LEN_SYMBOLS; s++)
        bits += uint64_t(c.len[s]) * t.len[s];
    return bits + t.lit[END_SYMBOL] + 14 + 1;
}

// Block boundaries (item indices) where cutting saves bits. Candidates lie
// on a grid of segments whose counts are summed up front.
std::vector<size_t> split_points(const std::vector<Item>& items, const Effort& e)
{
    const size_t seg = std::max<size_t>(e.min_segment, items.size() / 4096);
    const size_t segs = (items.size() + seg - 1) / seg;
    std::vector<Counts> prefix(segs + 1);
    for (size_t s = 0; s < segs; s++) {
        prefix[s + 1] = prefix[s];
        const size_t a = s * seg, b = std::min(items.size(), a + seg);
        for (size_t k = a; k < b; k++)
            prefix[s + 1].add(items[k]);
    }
    auto range_bits = [&](size_t a, size_t b) {
        Counts c = prefix[b];
        c.add(prefix[a], -1);
        // Candidates are weighed with the greedy descriptions: close
        // enough, and many times cheaper than the cheapest ones.
        return block_bits(c, first_stage);
    };
    std::vector<size_t> cuts; // in segments
    std::vector<std::pair<size_t, size_t>> todo{{0, segs}};
    while (!todo.empty()) {
        const auto [a, b] = todo.back();
        todo.pop_back();
        if (b - a < 2)
            continue;
        const uint64_t whole = range_bits(a, b);
        uint64_t best = whole;
        size_t best_at = 0;
        // Every grid point when few, else a coarse pass and a fine one.
        const size_t step = std::max<size_t>(1, (b - a) / 64);
        for (size_t p = a + step; p < b; p += step) {
            const uint64_t v = range_bits(a, p) + range_bits(p, b);
            if (v < best)
                best = v, best_at = p;
        }
        if (best_at && step > 1) {
            for (size_t p = std::max(a + 1, best_at - step + 1); p < std::min(b, best_at + step); p++) {
                const uint64_t v = range_bits(a, p) + range_bits(p, b);
                if (v < best)
                    best = v, best_at = p;
            }
        }
        if (!best_at || best + e.min_saving > whole)
            continue;
        cuts.push_back(best_at);
        todo.push_back({a, best_at});
        todo.push_back({best_at, b});
    }
    std::sort(cuts.begin(), cuts.end());
    std::vector<size_t> points;
    for (size_t s : cuts)
        points.push_back(std::min(items.size(), s * seg));
    return points;
}

// ---- writer ---------------------------------------------------------------

struct BitWriter {
    std::vector<unsigned char> out;
    uint64_t acc = 0;
    int bits = 0;

    void put(uint32_t v, int n)
    {
        acc |= uint64_t(v) << bits;
        bits += n;
        while (bits >= 8) {
            out.push_back(static_cast<unsigned char>(acc));
            acc >>= 8;
            bits -= 8;
        }
    }
    void flush()
    {
        if (bits > 0)
            out.push_back(static_cast<unsigned char>(acc));
        acc = 0;
        bits = 0;
    }
};

void write_description(BitWriter& w, const Description& d, int symbols)
{
    w.put(uint32_t(CL_SYMBOLS - d.cl_sent), zop::cl_count_bits);
    for (int s = 0; s < d.cl_sent; s++) {
        const int len = d.cl_lengths[size_t(s)];
        if (len < zop::cl_length_unary_from) {
            w.put(uint32_t(len), zop::cl_length_bits);
        } else {
            w.put(zop::cl_length_unary_from, zop::cl_length_bits);
            for (int k = zop::cl_length_unary_from; k < len; k++)
                w.put(1, 1);
            w.put(0, 1);
        }
    }
    w.put(uint32_t(symbols - d.n), zop::described_count_bits);
    const auto codes = assign_codes(d.cl_lengths);
    for (const ClItem& c : d.items) {
        w.put(codes[c.symbol], d.cl_lengths[c.symbol]);
        w.put(c.extra, cl_extra_bits(c.symbol));
    }
}

void write_block(BitWriter& w, const Item* first, const Item* last, bool final)
{
    const Tables t = tables_for(count_items(first, last));
    write_description(w, describe(t.lit), LIT_SYMBOLS);
    write_description(w, describe(t.len), LEN_SYMBOLS);
    const auto lit = assign_codes(t.lit);
    const auto len = assign_codes(t.len);
    for (; first != last; ++first) {
        if (first->len == 1) {
            w.put(lit[first->value], t.lit[first->value]);
            continue;
        }
        const int k = distance_class(first->value);
        w.put(lit[size_t(256 + k)], t.lit[size_t(256 + k)]);
        w.put(uint32_t(first->value - class_base(k)), class_extra_bits(k));
        w.put(len[size_t(first->len - MIN_MATCH)], t.len[size_t(first->len - MIN_MATCH)]);
    }
    w.put(lit[END_SYMBOL], t.lit[END_SYMBOL]);
    // The end mark: class 15's extra bits all ones.
    w.put(uint32_t(zop::end_distance - class_base(zop::distance_classes - 1)),
        class_extra_bits(zop::distance_classes - 1));
    w.put(final ? 1 : 0, 1);
}

// Parses [begin, end) again and again, each time with the costs of the best
// parse so far; keeps the one whose block is smallest. Without patience it
// stops at the first parse that is no smaller; with it, a round that does
// not help blends its counts with the previous round's for the next costs,
// to leave the cycle, until `patience` rounds in a row have not helped.
struct Refined {
    std::vector<Item> items;
    uint64_t bits;
};

Refined refine(std::span<const unsigned char> in, const Matches& m, size_t begin, size_t end, std::vector<Item> items,
    int rounds, const Effort& e, int patience = 0)
{
    Counts c = count_items(items.data(), items.data() + items.size());
    uint64_t best_bits = block_bits(c, e);
    Counts last = c;
    int stale = 0;
    for (int r = 0; r < rounds; r++) {
        std::vector<Item> next = parse(in, m, begin, end, costs_from(c));
        const Counts nc = count_items(next.data(), next.data() + next.size());
        const uint64_t bits = block_bits(nc, e);
        if (bits < best_bits) {
            best_bits = bits;
            items = std::move(next);
            c = last = nc;
            stale = 0;
            continue;
        }
        if (patience == 0) {
            // Settled; a costlier parse still seeds the next round's costs.
            if (bits == best_bits)
                break;
            c = nc;
            continue;
        }
        if (++stale > patience)
            break;
        c = nc;
        c.add(last, 1);
        last = nc;
    }
    return {std::move(items), best_bits};
}

// The items of `items` (which cover the input from byte 0) that lie inside
// [begin, end); a match straddling either end is taken as literals.
std::vector<Item> items_within(
    std::span<const unsigned char> data, const std::vector<Item>& items, size_t begin, size_t end)
{
    std::vector<Item> out;
    size_t byte = 0, k = 0;
    for (; byte < begin && k < items.size(); k++)
        byte += items[k].len;
    for (size_t at = begin; at < byte && at < end; at++)
        out.push_back({1, data[at]});
    for (; k < items.size() && byte + items[k].len <= end; k++) {
        out.push_back(items[k]);
        byte += items[k].len;
    }
    for (size_t at = std::max(byte, begin); at < end; at++)
        out.push_back({1, data[at]});
    return out;
}

// Byte offsets of the block starts that split_points finds, with 0 first and
// the input's size last.
std::vector<size_t> block_bounds(const std::vector<Item>& items, size_t n, const Effort& e)
{
    std::vector<size_t> bounds{0};
    size_t byte = 0, k = 0;
    for (size_t cut : split_points(items, e)) {
        for (; k < cut; k++)
            byte += items[k].len;
        if (byte > bounds.back())
            bounds.push_back(byte);
    }
    bounds.push_back(n);
    return bounds;
}

struct Block {
    size_t begin, end;
    std::vector<Item> items;
    uint64_t bits; // under the later stages' weighing
};

uint64_t total_bits(const std::vector<Block>& blocks)
{
    uint64_t sum = 1; // the stream's first bit
    for (const Block& b : blocks)
        sum += b.bits;
    return sum;
}

std::vector<Item> all_items(const std::vector<Block>& blocks)
{
    std::vector<Item> all;
    for (const Block& b : blocks)
        all.insert(all.end(), b.items.begin(), b.items.end());
    return all;
}

uint64_t items_bits(const std::vector<Item>& items)
{
    return block_bits(count_items(items.data(), items.data() + items.size()), polishing);
}

void progress(const zop_options& opt, size_t done, size_t total)
{
    if (opt.progress)
        opt.progress(done, total, opt.user);
}

// Later stages, each kept only where it makes the stream smaller: every
// block parsed further with a deeper match search, the whole cut again on a
// finer grid from the parses' own items, and neighbours merged.
void polish(std::span<const unsigned char> data, std::vector<Block>& blocks, const zop_options& opt)
{
    const size_t n = data.size();
    for (Block& b : blocks)
        b.bits = items_bits(b.items);
    // A short input needs no more hash heads than it has positions.
    const int hash_bits = std::clamp(int(std::bit_width(n)), 8, HASH_BITS);
    const Matches deep = find_matches(data, opt.search_depth * 2, opt, n / 2, n / 8, hash_bits);
    for (Block& b : blocks) {
        Refined r = refine(data, deep, b.begin, b.end, b.items, opt.iterations, polishing, 2);
        if (r.bits < b.bits)
            b.items = std::move(r.items), b.bits = r.bits;
        progress(opt, 5 * n / 8 + b.end / 4, n);
    }
    {
        const std::vector<Item> all = all_items(blocks);
        const std::vector<size_t> bounds = block_bounds(all, n, polishing);
        std::vector<Block> cut;
        for (size_t b = 0; b + 1 < bounds.size(); b++) {
            const size_t begin = bounds[b], end = bounds[b + 1];
            Refined r =
                refine(data, deep, begin, end, items_within(data, all, begin, end), opt.iterations, polishing, 3);
            cut.push_back({begin, end, std::move(r.items), r.bits});
        }
        if (total_bits(cut) < total_bits(blocks))
            blocks = std::move(cut);
    }
    for (size_t b = 0; b + 1 < blocks.size();) {
        std::vector<Item> both = blocks[b].items;
        both.insert(both.end(), blocks[b + 1].items.begin(), blocks[b + 1].items.end());
        Refined r = refine(data, deep, blocks[b].begin, blocks[b + 1].end, std::move(both),
            std::max(1, opt.iterations / 3), polishing, 1);
        if (r.bits < blocks[b].bits + blocks[b + 1].bits) {
            blocks[b].end = blocks[b + 1].end;
            blocks[b].items = std::move(r.items);
            blocks[b].bits = r.bits;
            blocks.erase(blocks.begin() + std::ptrdiff_t(b) + 1);
        } else {
            b++;
        }
    }
}

} // namespace

std::vector<unsigned char> zop_pack(std::span<const unsigned char> data, const zop_options& opt)
{
    const size_t n = data.size();
    const Matches m = find_matches(data, opt.search_depth, opt, 0, n / 8);
    progress(opt, n / 8, n);

    // First stage: the whole input as one block, to find where blocks should
    // end; then each block parsed again with its own statistics, seeded by
    // its share of the whole-input parse.
    std::vector<Item> items = parse(data, m, 0, n, initial_costs());
    items = refine(data, m, 0, n, std::move(items), opt.iterations, first_stage).items;
    progress(opt, n / 4, n);
    std::vector<Block> blocks;
    {
        const std::vector<size_t> bounds = block_bounds(items, n, first_stage);
        for (size_t b = 0; b + 1 < bounds.size(); b++) {
            const size_t begin = bounds[b], end = bounds[b + 1];
            Refined r = refine(data, m, begin, end, items_within(data, items, begin, end),
                std::max(1, opt.iterations / 3), first_stage);
            blocks.push_back({begin, end, std::move(r.items), 0});
            progress(opt, n / 4 + end / 4, n);
        }
    }

    if (opt.polish)
        polish(data, blocks, opt);
    progress(opt, n, n);

    BitWriter w;
    w.put(0, 1);
    for (size_t b = 0; b < blocks.size(); b++)
        write_block(w, blocks[b].items.data(), blocks[b].items.data() + blocks[b].items.size(), b + 1 == blocks.size());
    w.flush();
    if (opt.blocks)
        *opt.blocks = blocks.size();
    return std::move(w.out);
}
