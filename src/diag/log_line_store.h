#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

// The log's lines as UTF-8 bytes, packed in chunks of a fixed number of lines: a
// dump line costs its 72 bytes and an offset, where a string object a line costs
// about 190 bytes. Lines are numbered from the first appended since the last
// Clear; the oldest go from the front a line at a time, their chunk once all its
// lines went.
class LogLineStore {
public:
    // The line being appended: bytes go to Open()'s end, Close() ends the line.
    std::string& Open();
    void Close();
    void DropOldest(std::int64_t n);
    void Clear();

    std::int64_t First() const { return first_; }
    std::int64_t End() const { return end_; }
    std::int64_t Size() const { return end_ - first_; }
    // Line `number` (First() <= number < End()).
    std::string_view At(std::int64_t number) const;

private:
    static constexpr std::int64_t kLinesPerChunk = 1024;
    struct Chunk {
        std::string text;
        std::vector<std::uint32_t> ends; // where each line's bytes end in text
    };
    std::deque<Chunk> chunks_;
    std::int64_t chunksFirst_ = 0; // number of the first line of chunks_.front()
    std::int64_t first_ = 0;
    std::int64_t end_ = 0;
};

// The line the log shows in place of `dropped` older lines when it keeps `kept`.
std::string DroppedLinesNote(std::int64_t dropped, std::int64_t kept);

} // namespace tessaro
