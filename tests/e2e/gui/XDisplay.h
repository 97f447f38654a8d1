// A private X display for the tests that measure what a person sees: Xvfb with one screen of
// a chosen size, openbox framing the windows on it as a desktop's window manager does, and
// the means to look at the screen from outside the program (the frames the window manager
// drew, their title labels) and to act on it as a person does (keys and clicks through the X
// test extension, the close command of a frame).
//
//   XDisplay display(1024, 768, folder);   // DISPLAY names it while it lives
//   ScreenRect frame = display.FrameOf(window.winId());
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace daskel::e2e {

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    int Right() const { return x + width; }
    int Bottom() const { return y + height; }
    bool Within(const ScreenRect& outer) const {
        return x >= outer.x && y >= outer.y && Right() <= outer.Right() &&
               Bottom() <= outer.Bottom();
    }
};

class XDisplay {
  public:
    // Starts both and sets DISPLAY; throws std::runtime_error with the reason when either
    // does not come up. home holds the window manager's settings and caches.
    XDisplay(int width, int height, const std::filesystem::path& home);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    const std::string& Name() const { return name_; }
    ScreenRect Screen() const { return {0, 0, width_, height_}; }

    // The frame the window manager put around a client window, in screen coordinates (the
    // window itself when nobody framed it).
    ScreenRect FrameOf(unsigned long window) const;
    // The part of the frame's title bar that holds the caption: its widest inner window.
    ScreenRect TitleLabelOf(unsigned long window) const;
    // Asks the window manager to close the window, as its close button does.
    void RequestClose(unsigned long window) const;
    // Runs xdotool with these arguments on this display (keys and clicks go through the X
    // test extension, as a keyboard's and a mouse's do); false when it failed.
    bool Xdotool(const std::vector<std::string>& arguments) const;
    // The keyboard's layout, as a person's desktop sets it ("us", "ru"); false when it failed.
    bool SetKeyboardLayout(const std::string& layout) const;

  private:
    // Runs one of X's tools on this display; false when it failed.
    bool Run(const std::string& tool, const std::vector<std::string>& arguments) const;
    unsigned long FrameWindow(unsigned long window) const;
    ScreenRect RootRect(unsigned long window) const;

    int width_;
    int height_;
    std::string name_;
    pid_t server_ = -1;
    pid_t manager_ = -1;
    xcb_connection_t* connection_ = nullptr;
    unsigned long root_ = 0;
};

}  // namespace daskel::e2e
