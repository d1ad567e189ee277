#pragma once
// The documents of --json as text. Keys come sorted (nlohmann::json keeps its
// objects in a std::map); the layout is the one scripts have always read: four
// blanks per level, "key": value, an empty array or object opened and closed on
// lines of their own, whole numbers without a fraction.
#include <nlohmann/json.hpp>

#include <string>

namespace tessaro::cli {

using Json = nlohmann::json;

// The document over several lines, without a line end after the last brace.
std::string IndentedJson(const Json& document);
// The document on one line.
std::string CompactJson(const Json& document);
// A text as a JSON string, quotes included.
std::string JsonString(const std::string& utf8);
// A number as the documents write it: whole values below 2^53 without a fraction,
// else the shortest form that reads back.
std::string JsonNumber(double value);

} // namespace tessaro::cli
