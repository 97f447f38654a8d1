// The handler's event source: error records in the system log, written only while a
// caller holds the source open around its reports.
#pragma once

#include <cstdint>
#include <string>

namespace daskel::handler {

inline constexpr uint32_t kHandlerEventId = 10023;
inline constexpr size_t kEventTextLimit = 16000;  // characters of the report text

void OpenEventSource();
void CloseEventSource();
bool IsEventSourceOpen();

// Writes one error record when the source is open: the report text (cut to its first
// 16,000 characters and "..."), the module and the process and thread numbers.
void WriteEventLog(const std::string& text);

// The record's text as the system log receives it.
std::string EventRecordText(const std::string& text);

}  // namespace daskel::handler
