#pragma once
// Where the command line prints: text in the local encoding, JSON in UTF-8.
#include <QString>

#include <cstdio>

class QJsonObject;

namespace tessaro::cli {

struct Console {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool outTerminal = false;
    bool errTerminal = false;

    // Standard output and error, and whether each is a terminal.
    static Console Standard();

    void Out(const QString& line) const; // a line on standard output
    void Err(const QString& line) const; // a line on standard error
    void Json(const QJsonObject& document) const;
};

} // namespace tessaro::cli
