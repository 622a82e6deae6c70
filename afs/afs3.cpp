// Mounts and file access: a stack of up to 16 sources (directory prefixes,
// DAT and PAK archives) searched from the latest mount back. Files come out
// whole in memory (PAK entries unpacked on the way) or as stdio streams
// positioned at their first byte.
#include "afs/afs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

afs_filesystem filesystems[AFS_MAX_MOUNTS];
long archive_length[AFS_MAX_MOUNTS]; // archives: file length, for bounds checks
int fs_db;
afs_filesystem* afs;

constexpr int CHUNK_SIZE = 8192;
unsigned char in_buff[CHUNK_SIZE];

constexpr int MAX_PATH_LENGTH = 255;

// What stood in the way of the latest lookup; the newest mount's reason is kept.
char why_not_found[MAX_PATH_LENGTH + 160];

void not_found_because(const char* format, ...)
{
    if (why_not_found[0])
        return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(why_not_found, sizeof why_not_found, format, args);
    va_end(args);
}

bool read_count(FILE* f, int* count)
{
    unsigned char b[4];
    if (std::fread(b, 1, 4, f) != 4)
        return false;
    *count = afs_le32(b);
    return *count >= 1 && *count <= AFS_MAX_ENTRIES;
}

long file_length(FILE* f)
{
    if (std::fseek(f, 0, SEEK_END) != 0)
        return -1;
    return std::ftell(f);
}

// A directory entry as it stands on disk.
struct direntry {
    const unsigned char* name; // 72 bytes, not always NUL-terminated
    int32_t offset;
    int32_t size;
};

direntry entry_at(const afs_filesystem& fs, int k)
{
    const unsigned char* e = fs.dir + size_t(k) * AFS_DIRENTRY_SIZE;
    return {e, afs_le32(e + AFS_NAME_SIZE), afs_le32(e + AFS_NAME_SIZE + 4)};
}

// Exact comparison; a name field without a NUL holds a 72-character name.
bool same_name(const unsigned char* field, const char* name)
{
    const void* nul = std::memchr(field, 0, AFS_NAME_SIZE);
    const size_t field_len = nul ? size_t(static_cast<const unsigned char*>(nul) - field) : AFS_NAME_SIZE;
    return std::strlen(name) == field_len && std::memcmp(field, name, field_len) == 0;
}

int read_directory(afs_filesystem& fs, long& length, int type)
{
    length = file_length(fs.file);
    int count = 0;
    long dir_at;
    if (type == AFS_PAK) {
        if (length < 4 || std::fseek(fs.file, length - 4, SEEK_SET) != 0 || !read_count(fs.file, &count))
            return 0;
        dir_at = length - 4 - long(AFS_DIRENTRY_SIZE) * count;
        if (dir_at < 0 || std::fseek(fs.file, dir_at, SEEK_SET) != 0)
            return 0;
    } else {
        if (std::fseek(fs.file, 0, SEEK_SET) != 0 || !read_count(fs.file, &count))
            return 0;
        dir_at = 4;
    }
    const size_t dir_size = size_t(count) * AFS_DIRENTRY_SIZE;
    auto* dir = static_cast<unsigned char*>(std::malloc(dir_size));
    if (!dir)
        return 0;
    if (std::fread(dir, 1, dir_size, fs.file) != dir_size) {
        std::free(dir);
        return 0;
    }
    fs.dir = dir;
    fs.count = count;
    fs.base = type == AFS_PAK ? 0 : int(dir_at + long(dir_size));
    std::printf("AFS Init: %s contains %d files.\n", type == AFS_PAK ? "PAK" : "DAT", count);
    fs.type = type;
    return 1;
}

int mount_archive(afs_filesystem& fs, long& length, const char* path, int type)
{
    bool not_regular = false;
    fs.file = afs_fopen_regular(path, not_regular);
    if (!fs.file) {
        if (not_regular)
            std::fprintf(stderr, "%s: not a regular file, not mounted\n", path);
        return 0;
    }
    if (read_directory(fs, length, type))
        return 1;
    std::fclose(fs.file); // the record stays taken, as AFS_NONE
    fs.file = nullptr;
    return 0;
}

// The index of the current record's matching entry, or -1.
int find_entry(const char* name)
{
    for (int k = 0; k < afs->count; k++)
        if (same_name(afs->dir + size_t(k) * AFS_DIRENTRY_SIZE, name))
            return k;
    return -1;
}

// Whether an entry's first byte lies inside the archive (or just at its end).
bool offset_in_archive(const direntry& e)
{
    return e.offset >= 0 && long(afs->base) + e.offset <= archive_length[afs - filesystems];
}

// Whether the stored bytes [base + offset, + size) lie inside the archive;
// for a packed entry, whether size is within what its stream can give.
bool entry_in_archive(const direntry& e, bool packed)
{
    if (!offset_in_archive(e) || e.size < 0)
        return false;
    const long length = archive_length[afs - filesystems];
    const long start = long(afs->base) + e.offset;
    if (packed)
        return e.size < INT_MAX && e.size <= AFS_MAX_UNPACK_RATIO * (length - start);
    return e.size <= length - start;
}

int zop_buffer_read(unsigned char** chunk)
{
    *chunk = in_buff;
    return int(std::fread(in_buff, 1, CHUNK_SIZE, afs->file));
}

afs_FILE* new_handle(int size, size_t room)
{
    auto* f = static_cast<afs_FILE*>(std::malloc(sizeof(afs_FILE)));
    if (!f)
        return nullptr;
    f->ptr = static_cast<char*>(std::malloc(room));
    if (!f->ptr) {
        std::free(f);
        return nullptr;
    }
    f->size = size;
    f->pos = 0;
    return f;
}

afs_FILE* load_entry(const char* name, const direntry& e, long max_size)
{
    const bool packed = afs->type == AFS_PAK;
    if (!entry_in_archive(e, packed)) {
        not_found_because(
            "%s: its archive entry lies outside the archive or declares more than its stream holds", name);
        return nullptr;
    }
    if (e.size > max_size) {
        not_found_because(
            "%s: its archive entry holds %d bytes, more than the %ld its reader takes", name, int(e.size), max_size);
        return nullptr;
    }
    if (std::fseek(afs->file, long(afs->base) + e.offset, SEEK_SET) != 0)
        return nullptr;
    if (!packed) {
        if (e.size == 0)
            return nullptr; // a read of nothing counts as a short read
        afs_FILE* f = new_handle(e.size, size_t(e.size));
        if (f && std::fread(f->ptr, 1, size_t(e.size), afs->file) != size_t(e.size)) {
            afs_fclose(f);
            return nullptr;
        }
        return f;
    }
    // One byte more than the entry: the decoder checks the capacity before
    // it reads the end mark.
    afs_FILE* f = new_handle(e.size, size_t(e.size) + 1);
    if (!f)
        return nullptr;
    const int got = unzop(reinterpret_cast<unsigned char*>(f->ptr), e.size + 1, zop_buffer_read, nullptr);
    if (got < 0) {
        std::printf("UNZOP error: %d\n", got);
        not_found_because("%s: its archive entry does not unpack", name);
        afs_fclose(f);
        return nullptr;
    }
    if (got != e.size) {
        // A damaged archive: the rest of the handle would be undefined bytes.
        std::printf("UNZOP error: entry unpacks to %d of %d bytes\n", got, e.size);
        not_found_because("%s: its archive entry does not unpack whole", name);
        afs_fclose(f);
        return nullptr;
    }
    return f;
}

afs_FILE* load_loose(const char* name, FILE* file, long max_size)
{
    const long length = file_length(file);
    afs_FILE* f = nullptr;
    if (length > max_size)
        not_found_because(
            "%s%s holds %ld bytes, more than the %ld its reader takes", afs->prefix, name, length, max_size);
    else if (length > 0 && length <= INT_MAX && std::fseek(file, 0, SEEK_SET) == 0) {
        f = new_handle(int(length), size_t(length));
        if (f && std::fread(f->ptr, 1, size_t(length), file) != size_t(length)) {
            afs_fclose(f);
            f = nullptr;
        }
    }
    std::fclose(file);
    return f;
}

// Only a regular file is taken: opening a FIFO could wait forever, and a
// folder or device holds no image.
FILE* open_loose(const char* name)
{
    char path[MAX_PATH_LENGTH + 1];
    const int n = std::snprintf(path, sizeof path, "%s%s", afs->prefix, name);
    if (n < 0 || n > MAX_PATH_LENGTH)
        return nullptr; // a longer path is not looked up
    bool not_regular = false;
    FILE* f = afs_fopen_regular(path, not_regular);
    if (f || errno == ENOENT || errno == ENOTDIR)
        return f;
    if (errno == EISDIR)
        not_found_because("%s is a folder", path);
    else if (not_regular)
        not_found_because("%s is not a regular file (a FIFO or device)", path);
    else
        not_found_because("%s: %s", path, std::strerror(errno));
    return nullptr;
}

} // namespace

FILE* afs_fopen_regular(const char* path, bool& not_regular)
{
    not_regular = false;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    const bool stat_ok = fstat(fd, &st) == 0;
    if (!stat_ok || !S_ISREG(st.st_mode)) {
        const int error = !stat_ok ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        not_regular = stat_ok;
        close(fd);
        errno = error;
        return nullptr;
    }
    FILE* f = nullptr;
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || !(f = fdopen(fd, "rb")))
        close(fd);
    return f;
}

int afs_init(const char* path, int type)
{
    if (fs_db >= AFS_MAX_MOUNTS) {
        std::printf("Too many filesystems!\n");
        return 0;
    }
    afs_filesystem& fs = filesystems[fs_db];
    afs = &fs;
    fs = afs_filesystem{AFS_NONE, nullptr, nullptr, nullptr, 0, 0};
    fs_db++;
    if (type == AFS_DIR) {
        fs.prefix = path;
        fs.type = AFS_DIR;
        return 1;
    }
    if (type != AFS_DAT && type != AFS_PAK)
        return 0;
    return mount_archive(fs, archive_length[&fs - filesystems], path, type);
}

afs_FILE* afs_fopen(const char* name, const char*)
{
    return afs_fopen_at_most(name, INT_MAX);
}

afs_FILE* afs_fopen_at_most(const char* name, long max_size)
{
    why_not_found[0] = '\0';
    for (int k = fs_db - 1; k >= 0; k--) {
        afs = &filesystems[k];
        if (afs->type == AFS_DAT || afs->type == AFS_PAK) {
            const int k_entry = find_entry(name);
            if (k_entry >= 0)
                return load_entry(name, entry_at(*afs, k_entry), max_size);
        } else if (afs->type == AFS_DIR) {
            FILE* file = open_loose(name);
            if (file)
                return load_loose(name, file, max_size);
        }
    }
    return nullptr;
}

const char* afs_why_not_found()
{
    return why_not_found;
}

FILE* afs_fopen2(const char* name, const char*)
{
    why_not_found[0] = '\0';
    for (int k = fs_db - 1; k >= 0; k--) {
        afs = &filesystems[k];
        if (afs->type == AFS_DAT || afs->type == AFS_PAK) {
            const int k_entry = find_entry(name);
            if (k_entry < 0)
                continue;
            const direntry d = entry_at(*afs, k_entry);
            // A PAK's plain entry is only positioned: its size field is never
            // read, and other tools may leave anything there.
            const bool in = afs->type == AFS_PAK ? offset_in_archive(d) : entry_in_archive(d, false);
            if (!in || std::fseek(afs->file, long(afs->base) + d.offset, SEEK_SET) != 0) {
                not_found_because("%s: its archive entry lies outside the archive", name);
                return nullptr;
            }
            return afs->file;
        }
        if (afs->type == AFS_DIR) {
            FILE* file = open_loose(name);
            if (file)
                return file;
        }
    }
    return nullptr;
}

int afs_fclose(afs_FILE* f)
{
    if (!f)
        return -1;
    std::free(f->ptr);
    std::free(f);
    return 0;
}

int afs_fclose2(FILE* f)
{
    for (int k = fs_db - 1; k >= 0; k--)
        if (filesystems[k].file == f)
            return 0; // an archive's own stream stays open
    if (f)
        std::fclose(f);
    return 0;
}

int afs_fread(void* dest, int size, int count, afs_FILE* f)
{
    if (size <= 0 || count <= 0)
        return 0;
    long long bytes = (long long)size * count;
    if (bytes > f->size - f->pos)
        bytes = f->size - f->pos;
    std::memcpy(dest, f->ptr + f->pos, size_t(bytes));
    f->pos += int(bytes);
    return int(bytes / size);
}

int afs_fseek(afs_FILE* f, int offset, int whence)
{
    long long pos = f->pos;
    if (whence == SEEK_SET)
        pos = offset;
    else if (whence == SEEK_CUR)
        pos += offset;
    else if (whence == SEEK_END)
        pos = (long long)f->size + offset;
    if (pos > f->size)
        pos = f->size;
    if (pos < 0)
        pos = 0;
    f->pos = int(pos);
    return 0;
}

int afs_ftell(afs_FILE* f)
{
    return f->pos;
}

int afs_fgetc(afs_FILE* f)
{
    if (f->pos >= f->size)
        return -1;
    return static_cast<unsigned char>(f->ptr[f->pos++]);
}
