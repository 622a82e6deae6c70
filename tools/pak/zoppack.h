// The packer of archive entries: writes the packed streams that the archive
// file system unpacks (LZ77 with matches up to 32767 back and 3 to 256 long,
// two canonical Huffman codes per block).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

// Called now and then with the input bytes dealt with so far.
using zop_progress = void (*)(size_t done, size_t total, void* user);

struct zop_options {
    int iterations = 12;   // rounds of cost-model parsing; more packs tighter, slower
    int search_depth = 96; // match candidates looked at per position
    bool polish = true;    // later stages, each kept only where it makes the stream smaller
    zop_progress progress = nullptr;
    void* user = nullptr;
    size_t* blocks = nullptr; // if set, receives the number of blocks written
};

// The packed stream of data, ending with its end mark.
std::vector<unsigned char> zop_pack(std::span<const unsigned char> data, const zop_options& options = {});
