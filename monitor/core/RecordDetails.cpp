#include "monitor/core/RecordDetails.h"

#include "handler/log/LogFormat.h"
#include "monitor/core/MonitorTexts.h"
#include "platform/Version.h"

namespace daskel::monitor {

namespace {

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

std::string DetailText(LogKind kind, std::string_view text) {
    std::string out(text);
    ReplaceAll(out, " | ", "\n");
    if (kind == LogKind::Operations) {
        ReplaceAll(out, ") ", ")\n");
    } else {
        ReplaceAll(out, ". ", ".\n");
    }
    ReplaceAll(out, "), ", ")\n");
    ReplaceAll(out, "). ", ")\n");
    return out;
}

std::string AboutVersionText() {
    return platform::VersionLine(
        handler::FillPlaceholders(Text(TextId::VersionFormat), {" (x64)"}));
}

}  // namespace daskel::monitor
