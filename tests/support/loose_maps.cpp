#include "tests/support/loose_maps.h"

#include "afs/afs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace loosemaps {

namespace {

// Removes the directory after the last test; not run by a death test's
// child, which ends inside its statement.
class Cleanup : public testing::Environment {
public:
    explicit Cleanup(std::string path) : path_(std::move(path)) {}
    void TearDown() override { std::filesystem::remove_all(path_); }

private:
    std::string path_;
};

} // namespace

const std::string& dir()
{
    static const std::string path = [] {
        char tmpl[] = "/tmp/zelvar_maps.XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        std::string d = std::string(tmpl) + "/";
        std::filesystem::create_directory(d + "maps");
        testing::AddGlobalTestEnvironment(new Cleanup(d));
        if (afs_init(d.c_str(), AFS_DIR) != 1)
            throw std::runtime_error("cannot mount " + d);
        return d;
    }();
    return path;
}

void put(const std::string& name, const testimg::Bytes& bytes)
{
    testimg::write_file(dir() + "maps/" + name, bytes);
}

std::string captured(const std::function<void()>& run)
{
    testing::internal::CaptureStdout();
    run();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

} // namespace loosemaps
