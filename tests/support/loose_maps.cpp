/*
 * Sets up the scratch mount lazily: put() takes its path from dir(), so even a first write finds
 * the folder made and mounted.
 */
#include "tests/support/loose_maps.h"

#include "afs/afs.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace loosemaps {

const std::string& dir()
{
    static const testfiles::TempDir temp("zelvar_maps");
    // A throw leaves path unset, so the next call tries again with the same temp; a maps folder
    // that already exists is no error.
    static const std::string path = [] {
        std::string d = temp.path() + "/";
        std::filesystem::create_directory(d + "maps");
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
