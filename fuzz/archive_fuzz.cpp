// Fuzz target: arbitrary bytes mounted as a PAK and as a DAT archive, and
// every name in their directories opened both ways. Mounts are never given
// back, so the module is compiled into this file and its table is emptied
// between inputs. The archive is an in-memory file (memfd) mounted by its
// /proc path: nothing is left behind on disk.
#include "afs/afs3.cpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string archive_path;
int archive_fd = -1;

void unmount_all()
{
    for (int k = 0; k < fs_db; k++) {
        if (filesystems[k].file)
            std::fclose(filesystems[k].file);
        std::free(filesystems[k].dir);
        filesystems[k] = {};
    }
    fs_db = 0;
}

void open_everything(const uint8_t* data, size_t size)
{
    afs_init(archive_path.c_str(), AFS_PAK);
    afs_init(archive_path.c_str(), AFS_DAT);
    // Names where directory entries would start, from either end; a name
    // field without a NUL gives a 72-character name.
    for (size_t k = 0; k < 2 * 520; k++) {
        const size_t step = 80 * (k / 2);
        size_t at;
        if (k % 2 == 0)
            at = 4 + step;
        else if (size >= 84 + step)
            at = size - 84 - step;
        else
            continue;
        if (at >= size)
            continue;
        char name[80] = {};
        std::memcpy(name, data + at, size - at < 72 ? size - at : 72);
        if (!name[0])
            continue;
        if (afs_FILE* f = afs_fopen(name, "rb")) {
            volatile char sink = 0;
            for (int b = 0; b < f->size; b++)
                sink = sink ^ f->ptr[b];
            afs_fclose(f);
        }
        if (FILE* s = afs_fopen2(name, "rb")) {
            char buf[256];
            (void)!std::fread(buf, 1, sizeof buf, s);
            afs_fclose2(s);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    archive_fd = memfd_create("archive_fuzz", MFD_CLOEXEC);
    if (archive_fd < 0)
        std::abort();
    archive_path = "/proc/self/fd/" + std::to_string(archive_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Entries may claim up to 1024 bytes unpacked for each archive byte.
    if (size > (1 << 16))
        return 0;
    // Written over the memfd's pages in place, then cut to size: truncating
    // to nothing first would free every page and fault it in again.
    if ((size && pwrite(archive_fd, data, size, 0) != ssize_t(size)) || ftruncate(archive_fd, off_t(size)) != 0)
        std::abort();
    open_everything(data, size);
    unmount_all();
    return 0;
}
