// What the command-line tools share about their output files: a file is
// written under a temporary name beside it and renamed into place only once
// complete, and an output is never one of the inputs.
#pragma once

#include <functional>
#include <span>
#include <string>

namespace tools {

// Makes path by calling make(temporary, error), which writes the whole file
// at the temporary path (already created, empty); then renames it into
// place. The file gets the mode of the file it replaces, or, when new, the
// mode the umask gives. False, with error set and nothing left behind, when
// anything fails; an existing file under path is then untouched.
bool write_in_place(
    const std::string& path, const std::function<bool(const std::string&, std::string&)>& make, std::string& error);

// The same with the bytes given.
bool write_in_place(const std::string& path, std::span<const unsigned char> bytes, std::string& error);

// Whether both paths name the same existing file, however named.
bool same_file(const std::string& a, const std::string& b);

} // namespace tools
