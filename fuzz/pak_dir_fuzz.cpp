// Fuzz target: pak's reading of an archive's directory from arbitrary bytes:
// its kind found from the layout (under a PAK's and a DAT's name), the
// directory read as both kinds, and every name made printable.
#include "tools/pak/pak_dir.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const unsigned char> a(data, size);
    for (const char* path : {"x.pak", "x.dat"}) {
        const auto kind = pak::archive_is_dat(path, a, std::nullopt);
        std::vector<pak::Listed> entries;
        if (kind && !pak::read_directory(a, *kind, entries).empty())
            std::abort(); // a kind is only found for a readable directory
    }
    for (const bool dat : {false, true}) {
        std::vector<pak::Listed> entries;
        const std::string error = pak::read_directory(a, dat, entries);
        if (error.empty() != !entries.empty() || entries.size() > 512)
            std::abort();
        for (const pak::Listed& e : entries) {
            if (e.name.size() > 72)
                std::abort();
            for (const char c : pak::printable(e.name))
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    std::abort();
        }
    }
    return 0;
}
