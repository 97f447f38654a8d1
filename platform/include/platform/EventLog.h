// Error records for the system log (the programs' event log).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace daskel::platform {

class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void ReportError(uint32_t eventId, const std::string& text) = 0;
};

// The entry SyslogSink writes: "Event <id>: <text>", the text's final line ends dropped, its
// other line ends (CR LF or LF) kept as LF, and every other control character as \xNN.
std::string SyslogMessage(uint32_t eventId, const std::string& text);

// syslog(3), ident "zorptray", LOG_USER, LOG_ERR; the entry is passed as a "%s" argument.
class SyslogSink : public EventSink {
  public:
    void ReportError(uint32_t eventId, const std::string& text) override;
};

// Keeps what it is given; for tests.
class RecordingSink : public EventSink {
  public:
    struct Record {
        uint32_t eventId;
        std::string text;
    };
    void ReportError(uint32_t eventId, const std::string& text) override;
    std::vector<Record> Records() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

// The process-wide sink; a SyslogSink unless replaced (tests).
EventSink& CurrentEventSink();
void SetEventSink(EventSink* sink);  // nullptr restores syslog

}  // namespace daskel::platform
