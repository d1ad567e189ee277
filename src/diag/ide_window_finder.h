#pragma once
#include <string>

namespace tessaro {

// Answers whether the development environment that builds the tool is running,
// judged by a top-level window of its main window class. Injected so that
// developer packaging can be tested without that environment.
class IdeWindowFinder {
public:
    virtual ~IdeWindowFinder() = default;
    virtual bool IdeWindowPresent() = 0;
};

// Looks at the real desktop: FindWindow on Windows; on X11 the class part of
// WM_CLASS of the root window's children and of their children (window managers
// put client windows inside a frame). No display, or no X11 support built in: false.
class SystemIdeWindowFinder final : public IdeWindowFinder {
public:
    // The class name set when the tool is built.
    SystemIdeWindowFinder();
    explicit SystemIdeWindowFinder(std::string windowClass);
    bool IdeWindowPresent() override;

private:
    std::string windowClass_;
};

} // namespace tessaro
