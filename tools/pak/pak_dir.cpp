// pak's reading of archive directories.
#include "tools/pak/pak_dir.h"

#include "afs/afs.h"

#include <cstring>

namespace pak {

namespace {

bool ends_with(std::string_view s, std::string_view tail)
{
    // The size test must come first: with a shorter s the subtraction would wrap and substr would
    // throw.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Whether the directory of the given kind is sound: every entry starts
// inside the data area, and an entry read whole has a size that is one.
bool plausible(std::span<const unsigned char> a, bool dat)
{
    std::vector<Listed> entries;
    if (!read_directory(a, dat, entries).empty())
        return false;
    // DAT offsets count from the end of the leading directory, PAK offsets from byte 0. The
    // successful read above guarantees that neither subtraction goes negative.
    const long data_start = dat ? 4 + long(entries.size()) * AFS_DIRENTRY_SIZE : 0;
    const long data_end = dat ? long(a.size()) : long(a.size()) - 4 - long(entries.size()) * AFS_DIRENTRY_SIZE;
    // An offset equal to data_end still passes, and a size is checked only for its sign, not
    // against data_end.
    for (const Listed& e : entries)
        if (e.offset < 0 || data_start + e.offset > data_end || (!stored_plain(e.name, dat) && e.size < 0))
            return false;
    return true;
}

} // namespace

bool stored_plain(std::string_view name, bool dat)
{
    return dat || ends_with(name, ".jpg");
}

std::string read_directory(std::span<const unsigned char> a, bool dat, std::vector<Listed>& out)
{
    // Keeps the 4-byte count read in bounds; for a PAK, size() - 4 would otherwise wrap.
    if (a.size() < 4)
        return "too short for an archive";
    const int32_t count = afs_le32(dat ? a.data() : a.data() + a.size() - 4);
    // Must precede the cast to size_t, which would turn a negative count into a huge one.
    if (count < 1 || count > AFS_MAX_ENTRIES)
        return "entry count " + std::to_string(count) + " is not 1 to 512";
    const size_t dir_size = size_t(count) * AFS_DIRENTRY_SIZE;
    if (a.size() < 4 + dir_size)
        return "directory runs past the file";
    // A DAT is count, directory, data; a PAK is data, directory, count.
    const unsigned char* d = dat ? a.data() + 4 : a.data() + a.size() - 4 - dir_size;
    for (int32_t k = 0; k < count; k++, d += AFS_DIRENTRY_SIZE) {
        // A name that fills its field has no terminator, so the search stops at the field's end.
        const void* nul = std::memchr(d, 0, AFS_NAME_SIZE);
        const size_t len = nul ? size_t(static_cast<const unsigned char*>(nul) - d) : size_t(AFS_NAME_SIZE);
        out.push_back({std::string(reinterpret_cast<const char*>(d), len), afs_le32(d + AFS_NAME_SIZE),
            afs_le32(d + AFS_NAME_SIZE + 4)});
    }
    return "";
}

std::optional<bool> archive_is_dat(std::string_view path, std::span<const unsigned char> a, std::optional<bool> asked)
{
    if (asked)
        return asked;
    const bool is_pak = plausible(a, false), is_dat = plausible(a, true);
    if (is_pak && is_dat)
        return ends_with(path, ".dat") || ends_with(path, ".DAT");
    // Exactly one is true here, so is_dat alone tells the kind.
    if (is_pak || is_dat)
        return is_dat;
    return std::nullopt;
}

std::string printable(std::string_view name)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (const char c : name) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters. Byte 0x1B gives digits 1 and 11, printed \x1b.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (u < 0x20 || u == 0x7F)
            out += {'\\', 'x', hex[u >> 4], hex[u & 15]};
        else
            out += c;
    }
    return out;
}

} // namespace pak
