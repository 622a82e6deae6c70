// The packed stream's format, written once for both sides: the packer
// (tools/pak/zoppack.cpp) and the unpacker (afs/unzoplib.cpp).
//
// A stream is a run of blocks. Each block sends two canonical Huffman codes
// (a literal code of 256 bytes and 16 distance classes, and a length code),
// each described by its code lengths under a 19-symbol code-length code, then
// its items: a byte, or a distance class, the class's extra bits and a
// length. Distance 32768 (class 15, extra bits all ones) marks the block's
// end, followed by one bit, 1 for the last block.
#pragma once

#include <bit>

namespace zop {

constexpr int min_match = 3;
constexpr int max_match = 256;
constexpr int max_distance = 32767;
constexpr int end_distance = 32768; // the block mark, not a distance

constexpr int distance_classes = 16;
constexpr int literal_symbols = 256 + distance_classes;
constexpr int length_symbols = max_match - min_match + 1;
constexpr int codelength_symbols = 19;
constexpr int max_code_length = 16;
constexpr int end_symbol = 256 + distance_classes - 1;

// Distance classes: 1 and 2 exactly, then class k covers 2^(k-1)+1 to 2^k
// with k-1 extra bits.
constexpr int distance_class(int d)
{
    return std::bit_width(unsigned(d - 1));
}
constexpr int class_extra_bits(int k)
{
    return k < 2 ? 0 : k - 1;
}
constexpr int class_base(int k)
{
    return k < 2 ? k + 1 : (1 << (k - 1)) + 1;
}
static_assert(class_base(distance_classes - 1) + (1 << class_extra_bits(distance_classes - 1)) - 1 == end_distance);

// A code description: the code-length code's sent count (codelength_symbols
// minus a 5-bit field), its lengths (3 bits; 7 goes on in unary), the count
// of symbols described (the alphabet's size minus a 9-bit field), then
// code-length symbols: 0 one zero, 1 a run of zeros (a 4-bit field plus 3),
// 2 a longer run (a 9-bit field plus 20), s >= 3 the length s - 2.
constexpr int cl_count_bits = 5;
constexpr int cl_length_bits = 3;
constexpr int cl_length_unary_from = 7;
constexpr int described_count_bits = 9;
constexpr int short_zero_run_bits = 4, short_zero_run_base = 3;
constexpr int long_zero_run_bits = 9, long_zero_run_base = 20;

} // namespace zop
