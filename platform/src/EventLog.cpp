#include "platform/EventLog.h"

#include <syslog.h>

#include <atomic>

#include "platform/Text.h"

namespace daskel::platform {

namespace {

std::atomic<EventSink*> g_sink{nullptr};
std::mutex g_syslogMutex;

// Line ends of the report itself stay line ends; every other control character is
// written out so that no name inside the text can forge an entry.
std::string SyslogText(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);  // syslog ends the entry itself
    }
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        size_t lineEnd = end;
        if (lineEnd > start && text[lineEnd - 1] == '\r') {
            --lineEnd;
        }
        out += EscapeControls(text.substr(start, lineEnd - start));
        if (end == text.size()) {
            break;
        }
        out += '\n';
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string SyslogMessage(uint32_t eventId, const std::string& text) {
    return "Event " + std::to_string(eventId) + ": " + SyslogText(text);
}

void SyslogSink::ReportError(uint32_t eventId, const std::string& text) {
    const std::string message = SyslogMessage(eventId, text);
    std::lock_guard<std::mutex> lock(g_syslogMutex);
    openlog("zorptray", LOG_PID, LOG_USER);
    syslog(LOG_USER | LOG_ERR, "%s", message.c_str());
    closelog();
}

void RecordingSink::ReportError(uint32_t eventId, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back({eventId, text});
}

std::vector<RecordingSink::Record> RecordingSink::Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

EventSink& CurrentEventSink() {
    static SyslogSink syslogSink;
    EventSink* sink = g_sink.load(std::memory_order_acquire);
    return sink != nullptr ? *sink : syslogSink;
}

void SetEventSink(EventSink* sink) {
    g_sink.store(sink, std::memory_order_release);
}

}  // namespace daskel::platform
