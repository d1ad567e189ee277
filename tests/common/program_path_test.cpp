// The running program finds its own executable without a toolkit: the folder the udev
// rule and installed files are looked up from.
#include "common/program_path.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tessaro {
namespace {

TEST(ProgramPath, IsThisTestProgramsExecutable)
{
    const std::filesystem::path program = ProgramPath();
    ASSERT_FALSE(program.empty());
    EXPECT_TRUE(program.is_absolute()) << program;
    EXPECT_EQ(program.stem(), TESSARO_TEST_PROGRAM_NAME);
    EXPECT_TRUE(std::filesystem::is_regular_file(program)) << program;
}

} // namespace
} // namespace tessaro
