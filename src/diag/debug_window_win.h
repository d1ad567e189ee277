#pragma once
// The debug window on Win32: one read-only log in a list box, hidden unless
// developer packaging shows it. The list box holds no text of its own (it is
// told only how many rows there are); it draws the rows it shows from the line
// store, so a full log costs the store and nothing more. The log keeps only its
// newest lines; older ones go from the top, and a note line in their place says
// how many went.
#include "common/debug_log.h"
#include "diag/log_line_store.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro {

class TWinDebug final : public DebugLog {
public:
    static constexpr std::int64_t kDefaultMaxLines = 100000;
    // Outer bounds at 96 dpi: left, top, width, height.
    static constexpr RECT kDesignedBounds{1165, 59, 1165 + 594, 59 + 554};

    TWinDebug() = default;
    ~TWinDebug() override;
    TWinDebug(const TWinDebug&) = delete;
    TWinDebug& operator=(const TWinDebug&) = delete;

    // Creates the window hidden. False when the system refused it.
    bool Create();
    HWND Handle() const { return window_; }
    HWND Memo() const { return memo_; }
    // Shows the window without waiting for it; its close box hides it again.
    void Show();

    // Lines are 8-bit text in the ANSI code page.
    void AddLine(const std::string& text) override;
    void AddNumber(std::int32_t value) override;
    void HexDump(const std::uint8_t* data, std::uint32_t count) override;
    // File names come in UTF-8.
    void AddFileName(const std::string& name) override;

    void SetMaxLines(std::int64_t maxLines);
    std::int64_t MaxLines() const { return maxLines_; }

    // The log as it stands, the note first, as 8-bit ANSI lines.
    std::vector<std::string> Lines() const;
    // Rows the list box has been told of (the log as last shown).
    int ShownRows() const;

    // Double-click on the log: empties it.
    void MemoDblClick();
    // Tells the list box what changed; done by itself at most every 40 ms.
    void Flush();

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK MemoProc(HWND memo, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR self);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void AppendUtf8(const std::string& utf8);
    void LineClosed();
    std::int64_t LineCount() const;
    // Row i of the log as UTF-8 (row 0 is the note once lines were dropped).
    std::string RowText(std::int64_t row) const;
    void DrawRow(const DRAWITEMSTRUCT& item) const;

    HWND window_ = nullptr;
    HWND memo_ = nullptr;
    HFONT font_ = nullptr;
    LogLineStore lines_;
    std::int64_t maxLines_ = kDefaultMaxLines;
    std::int64_t dropped_ = 0; // since the last clear
    bool flushDue_ = false;
};

} // namespace tessaro
