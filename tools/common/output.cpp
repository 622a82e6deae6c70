// Output files of the command-line tools: temporary name, mode, rename.
#include "tools/common/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tools {

namespace {

// The mode a replaced file keeps; a new file gets what an ordinary open
// would give it under the umask (mkstemp's files are private).
mode_t mode_for(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 07777;
    // The mask can only be read by setting it, so it is put back at once; a mask of 022 gives a
    // new file 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

bool write_in_place(
    const std::string& path, const std::function<bool(const std::string&, std::string&)>& make, std::string& error)
{
    // The temporary name lies in the target's directory, so the rename stays within one file
    // system and replaces an old file in one step.
    std::string tmp = path + ".XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) {
        error = std::string("cannot create: ") + std::strerror(errno);
        return false;
    }
    close(fd);
    error.clear();
    bool ok = make(tmp, error);
    // mode_for has to run before the rename, while the file being replaced can still give its
    // mode.
    if (ok && chmod(tmp.c_str(), mode_for(path)) != 0) {
        error = std::string("cannot set the mode: ") + std::strerror(errno);
        ok = false;
    }
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = std::string("cannot write: ") + std::strerror(errno);
        ok = false;
    }
    if (!ok)
        std::remove(tmp.c_str());
    return ok;
}

bool write_in_place(const std::string& path, std::span<const unsigned char> bytes, std::string& error)
{
    return write_in_place(
        path,
        [&](const std::string& tmp, std::string& why) {
            FILE* f = std::fopen(tmp.c_str(), "wb");
            bool ok = f && (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
            // fclose comes before ok so that the file is closed even after a short write; buffered
            // bytes may fail only here.
            ok = f && std::fclose(f) == 0 && ok;
            if (!ok)
                why = std::string("cannot write: ") + std::strerror(errno);
            return ok;
        },
        error);
}

bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa {
    }, sb{};
    // Device and inode together identify a file, and stat follows symbolic links, so links match;
    // a missing path gives false.
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace tools
