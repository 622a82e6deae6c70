// The ID3v2 tag that may open a music file: "ID3", a version byte and a
// revision byte (never 0xFF), flags, the size in four 7-bit bytes, then the
// tag, and a 10-byte footer when the flags say so. Shared by the frame
// reader, which skips the tag, and the player, which checks it fits.
#pragma once

namespace id3v2 {

constexpr int header_bytes = 10;

// The whole tag's length in bytes, header and footer included, from its
// first 10 bytes; -1 when they are no tag header.
constexpr long tag_bytes(const unsigned char* b)
{
    if (b[0] != 'I' || b[1] != 'D' || b[2] != '3' || b[3] == 0xFF || b[4] == 0xFF ||
        ((b[6] | b[7] | b[8] | b[9]) & 0x80))
        return -1;
    const long size = long(b[6]) << 21 | long(b[7]) << 14 | long(b[8]) << 7 | b[9];
    return header_bytes + size + ((b[5] & 0x10) ? 10 : 0);
}

} // namespace id3v2
