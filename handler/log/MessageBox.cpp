#include "handler/log/MessageBox.h"

#include <atomic>
#include <cstdio>

namespace daskel::handler {

namespace {

std::atomic<MessageBoxSink*> g_sink{nullptr};

}  // namespace

int DefaultAnswer(uint32_t type) {
    const bool second = (type & MB_DEFBUTTON2) != 0;
    switch (type & MB_BUTTONS_MASK) {
        case MB_YESNOCANCEL:
        case MB_YESNO:
            return second ? IDNO : IDYES;
        case MB_OKCANCEL:
            return second ? IDCANCEL : IDOK;
        default:
            return IDOK;
    }
}

int StderrMessageBoxSink::Show(WindowHandle, const std::string& text, const std::string& caption,
                               uint32_t type) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    return DefaultAnswer(type);
}

int RecordingMessageBoxSink::Show(WindowHandle owner, const std::string& text,
                                  const std::string& caption, uint32_t type) {
    std::lock_guard lock(mutex_);
    boxes_.push_back({owner, text, caption, type});
    if (answers_.empty()) {
        return DefaultAnswer(type);
    }
    const int answer = answers_.front();
    answers_.erase(answers_.begin());
    return answer;
}

void RecordingMessageBoxSink::QueueAnswer(int answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
}

std::vector<RecordingMessageBoxSink::Box> RecordingMessageBoxSink::Boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
}

MessageBoxSink& CurrentMessageBoxSink() {
    static StderrMessageBoxSink fallback;
    MessageBoxSink* sink = g_sink.load();
    return sink ? *sink : fallback;
}

void SetMessageBoxSink(MessageBoxSink* sink) {
    g_sink.store(sink);
}

}  // namespace daskel::handler
