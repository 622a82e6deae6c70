// A scratch directory mounted once per test process as a directory source,
// for tests that load images by name through the mounts, and a way to catch
// what a call prints.
#pragma once

#include "tests/support/test_images.h"

#include <functional>
#include <string>

namespace loosemaps {

// The directory (ending in '/'), made and mounted on first use, removed when
// the test program ends.
const std::string& dir();

// Writes dir()/maps/name.
void put(const std::string& name, const testimg::Bytes& bytes);

// What run() printed on standard output.
std::string captured(const std::function<void()>& run);

} // namespace loosemaps
