// Archive file system: a stack of up to 16 mounted sources (directory
// prefixes, DAT and PAK archives) searched by name from the latest mount back,
// files handed out whole in memory or as positioned streams, and the
// decompressor of packed PAK entries.
#pragma once

#include <cstdint>
#include <cstdio>

enum {
    AFS_NONE = 0, // record taken by a mount that failed; lookups skip it
    AFS_DIR = 1,  // directory prefix
    AFS_DAT = 2,  // DAT archive
    AFS_PAK = 3,  // PAK archive
};

constexpr int AFS_MAX_MOUNTS = 16;
constexpr int AFS_MAX_ENTRIES = 512;
constexpr int AFS_DIRENTRY_SIZE = 80; // on disk: 72-byte name, offset, size
constexpr int AFS_NAME_SIZE = 72;
// A packed stream yields at most 256 bytes for every 2 bits of it (a match
// of the shortest codes), so no entry unpacks to more than this per byte.
constexpr long AFS_MAX_UNPACK_RATIO = 1024;

struct afs_filesystem {
    int type;
    const char* prefix; // AFS_DIR: put in front of every looked-up name
    FILE* file;         // archives: open until the process ends
    unsigned char* dir; // archives: count entries of 80 bytes
    int count;          // archives: 1 to 512
    int base;           // archives: offset to which entry offsets are relative
};

// A file read whole into memory, with a read position.
struct afs_FILE {
    char* ptr;
    int size;
    int pos;
};

// A little-endian 32-bit field of an archive directory (and of any other
// file format that stores them so).
inline int32_t afs_le32(const unsigned char* p)
{
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Opens path for reading only if it is a regular file, without waiting on
// the way for a FIFO's writer or a device; null otherwise, with errno set
// (EISDIR for a folder, EINVAL for anything else that is not a regular
// file), and not_regular set when the path names something else.
FILE* afs_fopen_regular(const char* path, bool& not_regular);

// afs_fopen for a file its reader takes only up to max_size bytes of: a
// larger one is refused before anything is read or unpacked.
afs_FILE* afs_fopen_at_most(const char* name, long max_size);

// Why the latest afs_fopen or afs_fopen2 came back empty: "" when no mount
// has the name, otherwise what stood in the way, naming the file ("maps/a.jpg
// is a folder"). Loose files are opened only when regular: a folder, FIFO or
// device under the name is passed over for the older mounts.
const char* afs_why_not_found();

int afs_init(const char* path, int type);
afs_FILE* afs_fopen(const char* name, const char* mode);
FILE* afs_fopen2(const char* name, const char* mode);
int afs_fclose(afs_FILE* f);
int afs_fclose2(FILE* f);
int afs_fread(void* dest, int size, int count, afs_FILE* f);
int afs_fseek(afs_FILE* f, int offset, int whence);
int afs_ftell(afs_FILE* f);
int afs_fgetc(afs_FILE* f);

// Packed-stream decompressor.
// The input callback stores the start of its next chunk and returns its
// length (0 or less: no more input). A null output callback selects direct
// mode (output into buffer, at most capacity bytes); otherwise the callback is
// offered bytes and returns how many it took (1 to count).
using unzop_input = int (*)(unsigned char** chunk);
using unzop_output = int (*)(unsigned char* data, int count);

enum {
    UNZOP_BAD_TABLE = -1,     // a bad literal or length table
    UNZOP_FULL = -2,          // direct mode: capacity reached before the end mark
    UNZOP_OUTPUT_FAILED = -3, // window mode: output callback took nothing
    UNZOP_OUTPUT_OVERRUN = -4 // window mode: output callback took more than offered
};

int unzop(unsigned char* buffer, int capacity, unzop_input in_fread, unzop_output out_fwrite);
