#include "handler/log/CryptoErrorSource.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "handler/log/Messages.h"

namespace daskel::handler {

namespace {

std::atomic<CryptoErrorSource*> g_source{nullptr};

std::string Format(const std::string& format, const CryptoErrorLine& line) {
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
        text += number;
        text += "\r\nError: " + line.text + "\r\nFile: " + line.file + "\r\nData: " + line.data +
                "\r\n";
        line = {};
    }
    return text;
}

}  // namespace daskel::handler
