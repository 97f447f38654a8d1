// Message boxes behind an interface, so the engine needs no GUI: the program installs the
// real one, tests install a recording one, and without either the text goes to stderr
// and the box takes its default answer.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace daskel::handler {

// The owner of a box: the program's window object, or none. Opaque to the engine.
using WindowHandle = void*;

// Box types and answers, numbered as the programs pass and compare them.
inline constexpr uint32_t MB_OK = 0x0;
inline constexpr uint32_t MB_OKCANCEL = 0x1;
inline constexpr uint32_t MB_YESNOCANCEL = 0x3;
inline constexpr uint32_t MB_YESNO = 0x4;
inline constexpr uint32_t MB_ICONERROR = 0x10;
inline constexpr uint32_t MB_ICONQUESTION = 0x20;
inline constexpr uint32_t MB_ICONWARNING = 0x30;
inline constexpr uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr uint32_t MB_DEFBUTTON2 = 0x100;
inline constexpr uint32_t MB_SYSTEMMODAL = 0x1000;
inline constexpr uint32_t MB_BUTTONS_MASK = 0xF;
inline constexpr uint32_t MB_ICON_MASK = 0xF0;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// The answer a box gives when nobody can answer it: its default button, the first one
// unless MB_DEFBUTTON2 makes it the second.
int DefaultAnswer(uint32_t type);

class MessageBoxSink {
  public:
    virtual ~MessageBoxSink() = default;
    // Shows text (UTF-8, plain text) captioned caption; returns the answer.
    virtual int Show(WindowHandle owner, const std::string& text, const std::string& caption,
                     uint32_t type) = 0;
};

// Writes the box to standard error and returns its default answer.
class StderrMessageBoxSink : public MessageBoxSink {
  public:
    int Show(WindowHandle owner, const std::string& text, const std::string& caption,
             uint32_t type) override;
};

// Keeps every box; answers from a script, then with the default answer.
class RecordingMessageBoxSink : public MessageBoxSink {
  public:
    struct Box {
        WindowHandle owner;
        std::string text;
        std::string caption;
        uint32_t type;
    };
    int Show(WindowHandle owner, const std::string& text, const std::string& caption,
             uint32_t type) override;
    void QueueAnswer(int answer);
    std::vector<Box> Boxes() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Box> boxes_;
    std::vector<int> answers_;
};

// The process-wide sink; StderrMessageBoxSink unless replaced.
MessageBoxSink& CurrentMessageBoxSink();
void SetMessageBoxSink(MessageBoxSink* sink);  // nullptr restores the default

}  // namespace daskel::handler
