#include "diag/log_line_store.h"

#include <algorithm>

namespace tessaro {

std::string& LogLineStore::Open()
{
    if (chunks_.empty()) {
        chunksFirst_ = end_;
    } else if (static_cast<std::int64_t>(chunks_.back().ends.size()) < kLinesPerChunk) {
        return chunks_.back().text;
    }
    // A new chunk reserves about what the last one held, so a flood of same-sized lines
    // fills each without growing it; a full chunk that grew past its lines gives the rest back.
    std::size_t reserve = 4096;
    if (!chunks_.empty()) {
        std::string& full = chunks_.back().text;
        if (full.capacity() > full.size() + full.size() / 4)
            full.shrink_to_fit();
        reserve = std::max(reserve, full.size() + full.size() / 8);
    }
    Chunk& chunk = chunks_.emplace_back();
    chunk.ends.reserve(static_cast<std::size_t>(kLinesPerChunk));
    chunk.text.reserve(reserve);
    return chunk.text;
}

void LogLineStore::Close()
{
    Chunk& chunk = chunks_.back();
    chunk.ends.push_back(static_cast<std::uint32_t>(chunk.text.size()));
    ++end_;
}

void LogLineStore::DropOldest(std::int64_t n)
{
    first_ += std::clamp<std::int64_t>(n, 0, Size());
    while (!chunks_.empty() && first_ >= chunksFirst_ + static_cast<std::int64_t>(chunks_.front().ends.size()) &&
           (chunks_.size() > 1 || first_ == end_)) {
        chunksFirst_ += static_cast<std::int64_t>(chunks_.front().ends.size());
        chunks_.pop_front();
    }
}

void LogLineStore::Clear()
{
    std::deque<Chunk>().swap(chunks_); // gives the memory back, not just the lines
    chunksFirst_ = 0;
    first_ = 0;
    end_ = 0;
}

std::string_view LogLineStore::At(std::int64_t number) const
{
    const std::int64_t at = number - chunksFirst_;
    const Chunk& chunk = chunks_[static_cast<std::size_t>(at / kLinesPerChunk)];
    const auto i = static_cast<std::size_t>(at % kLinesPerChunk);
    const std::uint32_t begin = i == 0 ? 0 : chunk.ends[i - 1];
    return std::string_view(chunk.text).substr(begin, chunk.ends[i] - begin);
}

std::string DroppedLinesNote(std::int64_t dropped, std::int64_t kept)
{
    return "(" + std::to_string(dropped) + " earlier " + (dropped == 1 ? "line" : "lines") +
           " dropped; the log keeps the last " + std::to_string(kept) + ")";
}

} // namespace tessaro
