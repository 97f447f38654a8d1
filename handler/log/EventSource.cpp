#include "handler/log/EventSource.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/EventLog.h"

namespace daskel::handler {

namespace {

// The system log needs no registration; the bracket is kept because a report asks for an
// event record only while its caller holds the source open.
std::atomic<bool> g_open{false};

// Byte length of the first `chars` code points of UTF-8 text.
size_t PrefixBytes(const std::string& text, size_t chars) {
    size_t i = 0;
    for (size_t n = 0; i < text.size() && n < chars; ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
            ++i;
        }
    }
    return i;
}

}  // namespace

void OpenEventSource() {
    g_open = true;
}

void CloseEventSource() {
    g_open = false;
}

bool IsEventSourceOpen() {
    return g_open;
}

std::string EventRecordText(const std::string& text) {
    std::string first = text;
    const size_t cut = PrefixBytes(text, kEventTextLimit);
    if (cut < text.size()) {
        first = text.substr(0, cut) + "...";
    }
    char ids[64];
    std::snprintf(ids, sizeof ids, "Process: 0x%X, Thread: 0x%X", static_cast<unsigned>(getpid()),
                  static_cast<unsigned>(syscall(SYS_gettid)));
    return first + "; Module: Ostrel AC - handler.exe; " + ids;
}

void WriteEventLog(const std::string& text) {
    if (!g_open) {
        return;
    }
    platform::CurrentEventSink().ReportError(kHandlerEventId, EventRecordText(text));
}

}  // namespace daskel::handler
