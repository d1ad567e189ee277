#pragma once
// The progress bar's range and position, and the width it fills: one rule for the
// Qt bar and the Win32 bar.
#include "app/form_design.h"

#include <algorithm>

namespace tessaro {

// Min <= position <= max at all times: a new bound drags the other bound and the
// position along, a position outside goes to the nearer bound.
struct ProgressRange {
    int min = design::kProgressMin;
    int max = design::kProgressMax;
    int position = design::kProgressMin;

    void SetMin(int value)
    {
        min = value;
        max = std::max(max, min);
        position = std::clamp(position, min, max);
    }
    void SetMax(int value)
    {
        max = value;
        min = std::min(min, max);
        position = std::clamp(position, min, max);
    }
    void SetPosition(int value) { position = std::clamp(value, min, max); }
    bool AtEnd() const { return position == min || position == max; }

    // Width in pixels of the filled part of a bar `width` pixels wide.
    int FilledWidth(int width) const
    {
        if (max <= min)
            return 0;
        // 64-bit arithmetic: a wide range times the width must not overflow.
        const long long done = static_cast<long long>(position) - min;
        const long long range = static_cast<long long>(max) - min;
        return static_cast<int>(done * width / range);
    }
};

} // namespace tessaro
