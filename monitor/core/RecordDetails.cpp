#include "monitor/core/RecordDetails.h"

#include "handler/log/LogFormat.h"
#include "monitor/core/MonitorTexts.h"
#include "platform/Version.h"

namespace daskel::monitor {

namespace {

// Every occurrence of `from`, left to right, replaced by `to` into `out`: one pass, whatever
// the number of occurrences.
void ReplaceAll(std::string_view text, std::string_view from, std::string_view to,
                std::string& out) {
    out.clear();
    size_t done = 0;
    for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, done)) {
        out.append(text.substr(done, at - done));
        out.append(to);
        done = at + from.size();
    }
    out.append(text.substr(done));
}

// The longest start of text of at most `bytes` that does not end inside a character.
std::string_view StartOf(std::string_view text, size_t bytes) {
    if (text.size() <= bytes) {
        return text;
    }
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

// Lines of at most kDetailLineBytes: a longer one is broken after its last blank in its last
// quarter, else after the last whole character that fits.
void BreakLongLines(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size() + text.size() / kDetailLineBytes);
    while (!text.empty()) {
        // Looked for no further than a line may reach, so a long line costs its length once.
        const size_t lf = text.substr(0, kDetailLineBytes + 1).find('\n');
        if (lf != std::string_view::npos || text.size() <= kDetailLineBytes) {
            const size_t end = lf != std::string_view::npos ? lf + 1 : text.size();
            out.append(text.substr(0, end));
            text.remove_prefix(end);
            continue;
        }
        size_t end = text.substr(0, kDetailLineBytes).rfind(' ');
        if (end != std::string_view::npos && end >= kDetailLineBytes * 3 / 4) {
            ++end;  // the blank stays at the end of its line
        } else {
            end = StartOf(text, kDetailLineBytes).size();
            if (end == 0) {
                end = kDetailLineBytes;  // no character starts there: not UTF-8 at all
            }
        }
        out.append(text.substr(0, end));
        out += '\n';
        text.remove_prefix(end);
    }
}

// "20971520" as "20,971,520" (English) or "20 971 520" (Russian).
std::string GroupedDigits(size_t value) {
    const std::string digits = std::to_string(value);
    const char* separator = platform::CurrentEdition() == platform::Edition::Russian ? " " : ",";
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += separator;
        }
        out += digits[i];
    }
    return out;
}

}  // namespace

DetailText MakeDetailText(LogKind kind, std::string_view text) {
    struct Step {
        std::string_view from;
        std::string_view to;
    };
    // Each step replaces every occurrence in what the step before made.
    static constexpr Step kOperations[] = {
        {" | ", "\n"}, {") ", ")\n"}, {"), ", ")\n"}, {"). ", ")\n"}};
    static constexpr Step kErrors[] = {
        {" | ", "\n"}, {". ", ".\n"}, {"), ", ")\n"}, {"). ", ")\n"}};
    const std::string_view shown = StartOf(text, kDetailTextBytes);
    DetailText detail;
    detail.text = shown;
    std::string next;
    for (const Step& step : kind == LogKind::Operations ? kOperations : kErrors) {
        ReplaceAll(detail.text, step.from, step.to, next);
        detail.text.swap(next);
    }
    BreakLongLines(detail.text, next);
    detail.text.swap(next);
    detail.cut = shown.size() < text.size();
    return detail;
}

std::string DetailCutNotice(size_t recordBytes) {
    return Text(TextId::DetailTextCut, GroupedDigits(recordBytes));
}

std::string AboutVersionText() {
    return platform::VersionLine(
        handler::FillPlaceholders(Text(TextId::VersionFormat), {" (x64)"}));
}

}  // namespace daskel::monitor
