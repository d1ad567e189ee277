// Serial texts in the ANSI code page, as the Windows programs of the device show them.
#include "platform/windows/ansi_text.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace tessaro::hid {
namespace {

TEST(AnsiText, ConvertsToTheSystemCodePage)
{
    // The prefix runs with an English locale: Windows-1252.
    ASSERT_EQ(::GetACP(), 1252u);
    const struct {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"", ""},
        {u"TS-0001", "TS-0001"},
        {u"Gr\u00fc\u00dfe \u00e9", "Gr\xfc\xdf"
                                    "e \xe9"}, // Latin-1 letters keep one byte each
        {u"\u20ac5", "\x80"
                     "5"},                                    // the euro sign sits at 0x80 in 1252
        {u"A\u4e2dB", "A?B"},                                 // no place in the code page: its default character
        {std::u16string(u"A\0B", 3), std::string("A\0B", 3)}, // an inner zero is kept, not an end
    };
    for (const auto& c : cases)
        EXPECT_EQ(AnsiText(c.in), c.out) << testing::PrintToString(c.out);
}

} // namespace
} // namespace tessaro::hid
