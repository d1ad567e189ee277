// Replays a fuzz target's corpus as a test in the ordinary build, so every seed and
// every kept finding runs on each test run, with or without libFuzzer. A failing
// input aborts the program with the target's own message.
//
// TESSARO_FUZZ_INPUTS (paths separated by ':') replays other files or folders
// instead, for example a crash file that the fuzzer left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Inputs()
{
    std::vector<std::string> roots{TESSARO_FUZZ_CORPUS};
    if (const char* extra = std::getenv("TESSARO_FUZZ_INPUTS"); extra && *extra) {
        roots.clear();
        std::stringstream list(extra);
        for (std::string item; std::getline(list, item, ':');)
            if (!item.empty())
                roots.push_back(item);
    }
    std::vector<fs::path> files;
    for (const auto& root : roots) {
        if (fs::is_regular_file(root))
            files.emplace_back(root);
        else if (fs::is_directory(root))
            for (const auto& entry : fs::directory_iterator(root))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(TESSARO_FUZZ_SUITE, EveryInputRunsCleanly)
{
    const auto files = Inputs();
    ASSERT_FALSE(files.empty()) << "no inputs found in " << TESSARO_FUZZ_CORPUS;
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        std::ifstream in(file, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // A copy of exactly the input's size, as libFuzzer hands it over.
        const std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), data.get());
        EXPECT_EQ(LLVMFuzzerTestOneInput(data.get(), bytes.size()), 0);
    }
}

} // namespace
