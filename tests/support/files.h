// Files as the tests use them: read whole, written whole, and temporary
// folders that remove themselves.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testfiles {

// The file's bytes; empty when it cannot be read.
inline std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void spill(const std::string& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// A fresh folder in the system's temporary folder, named after `what`,
// removed with everything in it when the object goes (for a static one,
// when the test program ends). Only by the process that made it: a forked
// child that exits (a death test's) leaves it to its parent.
class TempDir {
public:
    explicit TempDir(const std::string& what)
    {
        std::string name = (std::filesystem::temp_directory_path() / (what + ".XXXXXX")).string();
        if (!mkdtemp(name.data()))
            throw std::runtime_error("cannot make a temporary folder " + name);
        path_ = name;
    }
    ~TempDir()
    {
        if (getpid() != owner_)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
    pid_t owner_ = getpid();
};

} // namespace testfiles
