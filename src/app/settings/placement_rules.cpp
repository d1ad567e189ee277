#include "placement_rules.h"

#include "ini_file.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace tessaro {
namespace {

std::string Key(const std::string& name)
{
    return "Main\\" + name;
}

std::string FourNumbers(int a, int b, int c, int d)
{
    return std::to_string(a) + ',' + std::to_string(b) + ',' + std::to_string(c) + ',' + std::to_string(d);
}

// Up to four numbers separated by commas or blanks; a missing or invalid one keeps its fallback.
std::array<int, 4> FourNumbersOf(std::string_view text, std::array<int, 4> numbers)
{
    std::size_t index = 0;
    while (index < numbers.size()) {
        const auto start = text.find_first_not_of(", ");
        if (start == std::string_view::npos)
            break;
        text.remove_prefix(start);
        const auto end = std::min(text.find_first_of(", "), text.size());
        if (const auto value = ParseInteger(text.substr(0, end)))
            numbers[index] = *value;
        ++index;
        text.remove_prefix(end);
    }
    return numbers;
}

PlacementState StateForShowCmd(int showCmd, bool placementApplied)
{
    switch (showCmd) {
    case 1:
    case 5:
    case 9: return PlacementState::Normal;
    case 2:
    case 6:
    case 7: return PlacementState::Minimised;
    case 3: return PlacementState::Maximised;
    default: return placementApplied ? PlacementState::Normal : PlacementState::Maximised;
    }
}

// Any number in the file may be as large or small as an int goes, so sums and
// differences are taken in 64 bits and brought back into range.
int Saturated(std::int64_t value)
{
    return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

// Between device pixels (the file) and the window's coordinates.
int Scaled(int value, double factor)
{
    const double scaled = std::round(static_cast<double>(value) * factor);
    return static_cast<int>(std::clamp(scaled, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

PlacementRect Scaled(const PlacementRect& r, double factor)
{
    if (factor == 1.0)
        return r;
    return {Scaled(r.left, factor), Scaled(r.top, factor), Scaled(r.right, factor), Scaled(r.bottom, factor)};
}

bool Contains(const PlacementRect& m, int x, int y)
{
    return x >= m.left && x < m.right && y >= m.top && y < m.bottom;
}

} // namespace

std::string FormPlacement::DesktopSuffix() const
{
    const PlacementSize desktop = window_.DesktopSize();
    return '(' + std::to_string(desktop.width) + 'x' + std::to_string(desktop.height) + ')';
}

bool FormPlacement::Restore()
{
    ini_.BeginUpdate();
    const std::string error = RestoreSteps();
    ini_.EndUpdate();
    restored_ = error.empty();
    if (!restored_)
        ini_.ReportError(error);
    return restored_;
}

std::string FormPlacement::PositionText(const std::string& name, const std::string& suffix)
{
    const std::string forDesktop = Key(name + suffix);
    return ini_.ReadString(ini_.ValueExists(forDesktop) ? forDesktop : Key(name), "");
}

bool FormPlacement::OnMonitor(int x, int y) const
{
    const auto monitors = window_.Monitors();
    return std::ranges::any_of(monitors, [&](const PlacementRect& m) { return Contains(m, x, y); });
}

// Returns the conversion error that stopped restoring, or nothing.
std::string FormPlacement::RestoreSteps()
{
    const IntRead version = ini_.ReadInteger(Key("FormVersion"), 0);
    if (!version.ok())
        return version.error;
    if (version.value < 0)
        return {};

    const WindowPlacement current = window_.Placement();
    WindowPlacement wanted = current;
    const IntRead flags = ini_.ReadInteger(Key("Flags"), current.flags);
    if (!flags.ok())
        return flags.error;
    wanted.flags = flags.value;

    const std::string suffix = DesktopSuffix();
    bool found = false;
    if (const std::string text = PositionText("MinMaxPos", suffix); !text.empty()) {
        found = true;
        const auto n = FourNumbersOf(text, {0, 0, 0, 0});
        wanted.minPosition = {n[0], n[1]};
        wanted.maxPosition = {n[2], n[3]};
    }
    const double ratio = window_.DevicePixelRatio();
    if (const std::string text = PositionText("NormPos", suffix); !text.empty()) {
        found = true;
        const PlacementRect c = Scaled(current.normal, ratio);
        // A missing right or bottom falls back to the current width or height, not to an edge.
        const auto n = FourNumbersOf(text, {c.left, c.top, Saturated(std::int64_t{c.right} - c.left),
                                            Saturated(std::int64_t{c.bottom} - c.top)});
        wanted.normal = Scaled(PlacementRect{n[0], n[1], n[2], n[3]}, 1.0 / ratio);
    }

    bool valid = found;
    if (found) {
        const int ppi = window_.PixelsPerInch();
        const IntRead stored = ini_.ReadInteger(Key("PixelsPerInch"), ppi);
        if (!stored.ok())
            return stored.error;
        valid = stored.value == ppi;
    }
    const PlacementRect& r = wanted.normal;
    // A window of fixed size keeps its own size whatever the file says: that size is
    // what must lie on the monitors.
    const std::optional<PlacementSize> fixed = window_.FixedOuterSize();
    PlacementRect outer = r;
    if (fixed) {
        outer.right = Saturated(std::int64_t{r.left} + fixed->width);
        outer.bottom = Saturated(std::int64_t{r.top} + fixed->height);
    }
    // right > left keeps right - 1 in range; a bottom of INT_MIN has no pixel above it.
    const bool applied = valid && r.left < r.right && r.bottom != INT_MIN && outer.left < outer.right &&
                         outer.bottom != INT_MIN && OnMonitor(outer.left, outer.top) &&
                         OnMonitor(outer.right - 1, outer.bottom - 1);
    if (applied)
        window_.Apply(wanted);

    const IntRead showCmd = ini_.ReadInteger(Key("ShowCmd"), current.showCmd);
    if (!showCmd.ok())
        return showCmd.error;
    PlacementState state = StateForShowCmd(showCmd.value, applied);
    // A window of one size cannot be maximised: a maximised state from the file (an
    // older build's, another program's) would only stretch it.
    if (state == PlacementState::Maximised && fixed)
        state = PlacementState::Normal;
    window_.ApplyState(state);
    return {};
}

void FormPlacement::Store()
{
    ini_.BeginUpdate();
    ini_.WriteInteger(Key("FormVersion"), 0);
    if (restored_) {
        WindowPlacement p = window_.PlacementToStore();
        p.normal = Scaled(p.normal, window_.DevicePixelRatio());
        const std::string suffix = DesktopSuffix();
        const std::string minMax = FourNumbers(p.minPosition.x, p.minPosition.y, p.maxPosition.x, p.maxPosition.y);
        const std::string normal = FourNumbers(p.normal.left, p.normal.top, p.normal.right, p.normal.bottom);
        ini_.WriteInteger(Key("ShowCmd"), p.showCmd);
        ini_.WriteInteger(Key("Flags"), p.flags);
        ini_.WriteInteger(Key("PixelsPerInch"), window_.PixelsPerInch());
        ini_.WriteString(Key("MinMaxPos" + suffix), minMax);
        ini_.WriteString(Key("MinMaxPos"), minMax);
        ini_.WriteString(Key("NormPos" + suffix), normal);
        ini_.WriteString(Key("NormPos"), normal);
    }
    ini_.EndUpdate();
}

} // namespace tessaro
