// The monitor's error reports: the failed action, "Error 0x%X - " and the code's text, and a
// detail, shown in one box captioned with the monitor's title. The box itself is behind a
// sink: the program shows it on the screen, tests record it, and without either it goes to
// standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace daskel::monitor {

// The window a box belongs to; opaque here (the program passes its widgets).
using Owner = void*;

// The one flag reports take: the box stays above every window.
inline constexpr uint32_t kReportSystemModal = 0x1000;

// The code's text: the system's message text, else "Error description not found"; without
// trailing '.', line feeds and carriage returns.
std::string ErrorCodeText(uint32_t code);

// action + ".\r\n" + "Error 0x%X" + " - " + (description, or the code's text when empty) +
// ".\r\n" + detail.
std::string ReportText(uint32_t code, std::string_view action, std::string_view description,
                       std::string_view detail);

class ReportSink {
  public:
    virtual ~ReportSink() = default;
    // An error box with its OK button; returns when it was closed.
    virtual void ShowError(Owner owner, const std::string& text, bool systemModal) = 0;
};

// Process-wide; nullptr restores the standard-error sink.
void SetReportSink(ReportSink* sink);
ReportSink& CurrentReportSink();

// Shows one report and returns the code.
uint32_t ReportError(Owner owner, uint32_t flags, uint32_t code, std::string_view action,
                     std::string_view description = {}, std::string_view detail = {});

}  // namespace daskel::monitor
