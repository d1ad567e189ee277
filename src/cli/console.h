#pragma once
// Where the command line prints: results on standard output, progress and
// messages on standard error; text and JSON in UTF-8.
#include "cli/json_text.h"

#include <cstdio>
#include <string>

namespace tessaro::cli {

struct Console {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool outTerminal = false;
    bool errTerminal = false;
    // The first error met writing to `out` (0: none). A closed pipe or a full disk
    // must not end the program, so failed writes are only noted here.
    mutable int outError = 0;

    // Standard output and error, and whether each is a terminal.
    static Console Standard();

    void Out(const std::string& line) const; // a line on standard output
    void Err(const std::string& line) const; // a line on standard error
    void Json(const cli::Json& document) const;
    // The document on one line, for a stream of documents (watch).
    void JsonLine(const cli::Json& document) const;
};

} // namespace tessaro::cli
