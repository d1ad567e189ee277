#pragma once
// What a test wrote into a temporary stdio file, from its start.
#include <cstdio>
#include <string>

namespace tessaro::test {

inline std::string Contents(std::FILE* f)
{
    std::string text;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;)
        text.push_back(char(c));
    return text;
}

} // namespace tessaro::test
