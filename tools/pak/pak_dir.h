// pak's reading of archive directories from the bytes of a whole archive:
// the entries, the archive's kind when not given, and names made safe to
// print. Apart from the tool so that it can be fuzzed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pak {

struct Listed {
    std::string name;
    int32_t offset, size;
};

// Whether an entry of that name is stored plain (read as a positioned
// stream) rather than packed: everything in a DAT, .jpg entries in a PAK.
bool stored_plain(std::string_view name, bool dat);

// The directory of a DAT or PAK archive; "" on success, else what is wrong.
std::string read_directory(std::span<const unsigned char> archive, bool dat, std::vector<Listed>& out);

// The archive's kind (true: DAT) as asked, else what its layout says: a
// directory whose entries start inside the data area, with sizes that fit
// where they are read (those stored plain are only positioned: their size
// fields are not judged). A file that fits both is a DAT only if its name
// ends in .dat. None when it fits neither.
std::optional<bool> archive_is_dat(
    std::string_view path, std::span<const unsigned char> archive, std::optional<bool> asked);

// A name as it may be printed: control characters and backslashes escaped
// (\n, \t, \\, \xHH), everything else as it is.
std::string printable(std::string_view name);

} // namespace pak
