#include "handler/log/CryptoErrorSource.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "handler/log/Messages.h"
#include "platform/Text.h"

namespace daskel::handler {

namespace {

std::atomic<CryptoErrorSource*> g_source{nullptr};

// The library's texts carry outside names (subjects, paths): escaped like every name in a
// record, so that none can forge a line.
CryptoErrorLine Escaped(const CryptoErrorLine& line) {
    return {platform::EscapeControls(line.text), platform::EscapeControls(line.file), line.line,
            platform::EscapeControls(line.data)};
}

std::string Format(const std::string& format, const CryptoErrorLine& raw) {
    const CryptoErrorLine line = Escaped(raw);
    const int size = std::snprintf(nullptr, 0, format.c_str(), line.text.c_str(), line.file.c_str(),
                                   line.line, line.data.c_str());
    std::vector<char> buffer(static_cast<size_t>(size) + 1);
    std::snprintf(buffer.data(), buffer.size(), format.c_str(), line.text.c_str(),
                  line.file.c_str(), line.line, line.data.c_str());
    return std::string(buffer.data(), static_cast<size_t>(size));
}

}  // namespace

CryptoErrorSource& CurrentCryptoErrorSource() {
    CryptoErrorSource* source = g_source.load();
    return source ? *source : LibraryCryptoErrorSource();
}

void SetCryptoErrorSource(CryptoErrorSource* source) {
    g_source.store(source);
}

void AppendCryptoErrorLines(LibraryContextHandle context, std::string& text) {
    if (context == nullptr) {
        return;
    }
    const std::string format = Msg(MessageId::CryptoErrorLine);
    std::string lines;
    CryptoErrorLine line;
    while (CurrentCryptoErrorSource().NextErrorLine(context, context, line)) {
        lines += Format(format, line);
        line = {};
    }
    text += "\r\n" + lines;
}

std::string FormatCryptoErrorStack(LibraryContextHandle context) {
    const std::string header = Msg(MessageId::CryptoStackHeader);
    std::string text;
    CryptoErrorLine line;
    for (int n = 1; CurrentCryptoErrorSource().NextErrorLine(context, nullptr, line); ++n) {
        char number[160];
        std::snprintf(number, sizeof number, header.c_str(), n);
        const CryptoErrorLine escaped = Escaped(line);
        text += number;
        text += "\r\nError: " + escaped.text + "\r\nFile: " + escaped.file +
                "\r\nData: " + escaped.data + "\r\n";
        line = {};
    }
    return text;
}

}  // namespace daskel::handler
