/*
 * Builds the text of an error report and hands it to whichever sink is current. ReportError joins
 * the steps: ReportText composes the message, asking ErrorCodeText when no description is given,
 * and CurrentReportSink picks the sink set last or, with none set, the standard-error one.
 */
#include "monitor/core/Reports.h"

#include <atomic>
#include <cstdio>
#include <iostream>

#include "handler/log/LogFormat.h"
#include "monitor/core/MonitorTexts.h"
#include "platform/Text.h"

namespace daskel::monitor {

namespace {

class StderrReportSink : public ReportSink {
  public:
    void ShowError(Owner, const std::string& text, bool) override {
        std::cerr << Text(TextId::MonitorTitle) << ": " << text << std::endl;
    }
};

StderrReportSink g_stderrSink;
std::atomic<ReportSink*> g_sink{nullptr};

}  // namespace

std::string ErrorCodeText(uint32_t code) {
    std::string text = platform::WindowsCodeDescription(code);
    if (text.empty()) {
        text = Text(TextId::ErrorDescriptionNotFound);
    }
    while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

std::string ReportText(uint32_t code, std::string_view action, std::string_view description,
                       std::string_view detail) {
    char codeText[64];
    const bool russian = platform::CurrentEdition() == platform::Edition::Russian;
    std::snprintf(codeText, sizeof codeText,
                  russian ? handler::kLogErrorCode.russian : handler::kLogErrorCode.english, code);
    std::string text(action);
    text += ".\r\n";
    text += codeText;
    text += " - ";
    // Only the code's own text has lost its final full stop; a given description goes in unchanged
    // before the stop added below.
    text += description.empty() ? ErrorCodeText(code) : std::string(description);
    text += ".\r\n";
    text += detail;
    return text;
}

// The sink is not owned: it must stay alive until it is replaced and no report is still using it.
void SetReportSink(ReportSink* sink) {
    g_sink = sink;
}

ReportSink& CurrentReportSink() {
    // Read once, so that a change by another thread cannot slip nullptr in between the test and
    // the use.
    ReportSink* sink = g_sink;
    return sink != nullptr ? *sink : g_stderrSink;
}

uint32_t ReportError(Owner owner, uint32_t flags, uint32_t code, std::string_view action,
                     std::string_view description, std::string_view detail) {
    CurrentReportSink().ShowError(owner, ReportText(code, action, description, detail),
                                  (flags & kReportSystemModal) != 0);
    return code;
}

}  // namespace daskel::monitor
