// Image names are looked up in lower case; only ASCII letters change, so
// that a name's other bytes reach the path as they are.
#pragma once

constexpr char lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
