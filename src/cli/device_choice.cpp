/*
 * Picks one entry from a list of serial texts and prepares device texts for printing. ChooseDevice
 * returns either an index into that list or an error that names the candidates. Its errors hold
 * converted but unescaped text, so the caller escapes them once, when printing. PermissionMessage
 * differs: it escapes the device names itself and joins several lines, so escaping its result
 * again would turn the line breaks into \x0A.
 */
#include "cli/device_choice.h"

#include "cli/exit_codes.h"
#include "cli/text.h"
#include "common/ansi.h"
#include "common/utf8.h"
#include "device/com_hid.h"
#include "platform/udev_rule.h"

namespace tessaro::cli {

std::string DeviceText(const std::string& ansi)
{
    return Utf16ToUtf8(AnsiToUtf16(ansi));
}

std::string Escaped(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    for (const char32_t c : CodePoints(text)) {
        // Both control ranges end below 0x100, so two hex digits are enough: 0x1B becomes \x1B and
        // 0x9B becomes \x9B.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            shown += "\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 0xF];
        } else if (c == U'\\') {
            // Doubled so that a text which really contains the characters \x1B stays distinct from
            // an escaped control character.
            shown += "\\\\";
        } else {
            AppendUtf8(shown, c);
        }
    }
    return shown;
}

std::string Counted(std::int64_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string ShownText(const std::string& ansi)
{
    return Escaped(DeviceText(ansi));
}

namespace {

// Numbers the entries from 1, as --device takes them: index 0 is named "#1". The texts stay raw,
// because they end up in errors that are escaped later.
std::string Candidates(const std::vector<std::string>& serialTexts, const std::vector<int>& indices)
{
    std::vector<std::string> names;
    for (int i : indices)
        names.push_back("#" + std::to_string(i + 1) + " " + DeviceText(serialTexts[std::size_t(i)]));
    return Join(names, ", ");
}

std::vector<int> All(std::size_t n)
{
    std::vector<int> all;
    for (std::size_t i = 0; i < n; ++i)
        all.push_back(int(i));
    return all;
}

DeviceChoice Chosen(int index)
{
    DeviceChoice c;
    c.index = index;
    c.exitCode = kExitOk;
    return c;
}

DeviceChoice NotChosen(const std::string& error)
{
    DeviceChoice c;
    c.exitCode = kExitNoDevice;
    c.error = error;
    return c;
}

} // namespace

DeviceChoice ChooseDevice(const std::vector<std::string>& serialTexts, const std::optional<std::string>& serial,
                          std::optional<int> position)
{
    // Past this check the list has at least one entry, which the final Chosen(0) relies on.
    if (serialTexts.empty())
        return NotChosen("No TESSARO device found (USB 16C0:2AA5).");
    const std::vector<int> all = All(serialTexts.size());

    // A position takes precedence: when both are given, the serial is not looked at.
    if (position) {
        // Without the lower bound, position 0 would pass and give index -1, the mark for no
        // choice.
        if (*position >= 1 && std::size_t(*position) <= serialTexts.size())
            return Chosen(*position - 1);
        return NotChosen("No TESSARO device at position " + std::to_string(*position) +
                         "; connected: " + Candidates(serialTexts, all) + ".");
    }

    if (serial) {
        // The text as the device gives it, then as list prints it, then either regardless of case.
        std::vector<int> exact, shown, folded;
        for (int i : all) {
            const std::string text = DeviceText(serialTexts[std::size_t(i)]);
            const std::string escaped = Escaped(text);
            if (text == *serial)
                exact.push_back(i);
            else if (escaped == *serial)
                shown.push_back(i);
            else if (EqualFolded(text, *serial) || EqualFolded(escaped, *serial))
                folded.push_back(i);
        }
        // Only the strongest kind of match that occurs is counted. With "ab1" and "AB1" attached,
        // asking for "ab1" gives one exact match and is settled, while "Ab1" fits both regardless
        // of case and is refused as ambiguous.
        const std::vector<int>& matches = !exact.empty() ? exact : !shown.empty() ? shown : folded;
        if (matches.size() == 1)
            return Chosen(matches.front());
        if (matches.empty())
            return NotChosen("No TESSARO device with serial \"" + *serial +
                             "\"; connected: " + Candidates(serialTexts, all) + ".");
        return NotChosen("Serial \"" + *serial + "\" fits several TESSARO devices (" +
                         Candidates(serialTexts, matches) + "); name one with --device N.");
    }

    if (serialTexts.size() > 1)
        return NotChosen(std::to_string(serialTexts.size()) + " TESSARO devices are connected (" +
                         Candidates(serialTexts, all) + "); name one with --serial or --device.");
    return Chosen(0);
}

std::vector<std::string> DeniedDevices(const TComHid& link)
{
    std::vector<std::string> denied;
    // Relies on the error of the last attempt to open each device; two denied devices with the
    // same serial text are both listed.
    for (const auto& e : link.Devices)
        if (e.device && e.device->LastOpenError() == hid::OpenError::AccessDenied)
            denied.push_back(e.text);
    return denied;
}

std::string UdevRulePath()
{
    const auto rule = hid::ProgramUdevRule();
    // With no path known, the bare rule name is returned, so the message still has something to
    // point to.
    return rule.path.empty() ? std::string(hid::kUdevRuleName) : ValidUtf8(rule.path);
}

std::string PermissionMessage(const std::vector<std::string>& deniedSerials)
{
    if (deniedSerials.empty())
        return {};
    std::vector<std::string> names;
    for (const auto& s : deniedSerials)
        names.push_back(ShownText(s));
    std::vector<std::string> lines{"Cannot open " + Join(names, ", ") +
                                   ": permission denied on the device's hidraw node."};
    for (const auto& step : hid::PermissionFixSteps(hid::ProgramUdevRule(), hid::CurrentUserName()))
        lines.push_back(ValidUtf8(step));
    return Join(lines, "\n");
}

} // namespace tessaro::cli
