// Test helper: packed streams put together field by field, with simple
// tables that give every symbol a code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zoptest {

// Writes fields least significant bit first and Huffman codes most
// significant bit first, as the stream is read.
struct BitWriter {
    std::vector<unsigned char> bytes;
    int bits = 0;

    void put(uint32_t v, int n)
    {
        for (int k = 0; k < n; k++, bits++) {
            if (bits % 8 == 0)
                bytes.push_back(0);
            bytes.back() |= static_cast<unsigned char>(((v >> k) & 1) << (bits % 8));
        }
    }
    void code(uint32_t c, int n)
    {
        for (int k = n - 1; k >= 0; k--)
            put((c >> k) & 1, 1);
    }
};

// Codes by length, shortest first, and within a length highest symbol first.
inline std::vector<uint32_t> assign_codes(const std::vector<int>& lengths)
{
    std::vector<uint32_t> codes(lengths.size());
    uint32_t code = 0;
    int prev = 0;
    bool first = true;
    for (int len = 1; len <= 16; len++)
        for (int s = int(lengths.size()) - 1; s >= 0; s--) {
            if (lengths[s] != len)
                continue;
            code = first ? 0 : (code + 1) << (len - prev);
            first = false;
            prev = len;
            codes[s] = code;
        }
    return codes;
}

struct Code {
    std::vector<int> lengths;
    std::vector<uint32_t> codes;
    explicit Code(std::vector<int> l) : lengths(std::move(l)), codes(assign_codes(lengths)) {}
    void put(BitWriter& w, int sym) const
    {
        ASSERT_GT(lengths.at(sym), 0) << "symbol " << sym << " has no code";
        w.code(codes[sym], lengths[sym]);
    }
};

// A complete code-length code over all 19 symbols: 13 of 4 bits, 6 of 5.
inline const Code cl_code([] {
    std::vector<int> l(19, 4);
    for (int s = 13; s < 19; s++)
        l[s] = 5;
    return l;
}());

// A table description sending every length one symbol at a time.
inline void put_table(BitWriter& w, const std::vector<int>& lengths)
{
    w.put(0, 5);
    for (int l : cl_code.lengths)
        w.put(l, 3);
    w.put(0, 9);
    for (int l : lengths)
        cl_code.put(w, l == 0 ? 0 : l + 2);
}

// Every literal-table symbol: 240 of 8 bits, 32 of 9.
inline const Code lit_code([] {
    std::vector<int> l(272, 8);
    for (int s = 240; s < 272; s++)
        l[s] = 9;
    return l;
}());
// Every length: 2 of 7 bits, 252 of 8.
inline const Code len_code([] {
    std::vector<int> l(254, 8);
    l[0] = l[1] = 7;
    return l;
}());

struct Stream {
    BitWriter w;
    explicit Stream(int first_bit = 0)
    {
        w.put(first_bit, 1);
        block();
    }
    void block()
    {
        put_table(w, lit_code.lengths);
        put_table(w, len_code.lengths);
    }
    Stream& lit(int byte)
    {
        lit_code.put(w, byte);
        return *this;
    }
    void distance(int dist)
    {
        if (dist <= 2) {
            lit_code.put(w, 256 + dist - 1);
            return;
        }
        int k = 2;
        while (dist > (1 << k) + 0)
            k++;
        // class k covers 2^(k-1)+1 .. 2^k
        lit_code.put(w, 256 + k);
        w.put(dist - (1 << (k - 1)) - 1, k - 1);
    }
    Stream& match(int dist, int len)
    {
        distance(dist);
        len_code.put(w, len - 3);
        return *this;
    }
    Stream& mark(bool last)
    {
        lit_code.put(w, 271);
        w.put(0x3fff, 14);
        w.put(last ? 1 : 0, 1);
        return *this;
    }
    Stream& text(const std::string& s)
    {
        for (unsigned char c : s)
            lit(c);
        return *this;
    }
};

} // namespace zoptest
