#include "handler/log/ErrorReport.h"

#include <cstdio>

#include "handler/log/CryptoErrorSource.h"
#include "handler/log/EventSource.h"
#include "handler/log/Messages.h"
#include "platform/Text.h"

namespace daskel::handler {

namespace {

ReportingProgram& Program() {
    static ReportingProgram program;
    return program;
}

void TrimTrailingStops(std::string& text) {
    while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
}

}  // namespace

std::string CodeText(uint32_t code) {
    const bool crypto = (code & kCryptoCodeBit) != 0 && code != 0xFFFFFFFF;
    const std::string format = Msg(crypto ? MessageId::QcertErrorCode : MessageId::ErrorCode);
    char text[128];
    std::snprintf(text, sizeof text, format.c_str(), code);
    return text;
}

void ErrorCodeText(uint32_t code, std::string& description, LibraryContextHandle context) {
    if (code >= 0xFFFFFFF7) {
        description = Msg(MessageId::BadParameter);
    } else if (code == 0 || (code & kCryptoCodeBit) != 0) {
        if (!CurrentCryptoErrorSource().ErrorText(code, description) || description.empty()) {
            description = Msg(MessageId::ErrorDescriptionNotFound);
        }
        TrimTrailingStops(description);
        description = platform::EscapeControls(description);
        AppendCryptoErrorLines(context, description);
    } else {
        // An errno without a Windows counterpart (31) is told by the system's own text.
        description = platform::WindowsCodeDescription(code);
        if (description.empty()) {
            description = Msg(MessageId::ErrorDescriptionNotFound);
        }
    }
    TrimTrailingStops(description);
}

std::string ErrorCodeText(uint32_t code, LibraryContextHandle context) {
    std::string description;
    ErrorCodeText(code, description, context);
    return description;
}

uint32_t ReportError(WindowHandle owner, LibraryContextHandle context, uint32_t flags,
                     uint32_t code, std::string_view actionFormat,
                     std::optional<std::string_view> description, std::string_view detail,
                     const ReportArgs& args) {
    if (!Program().eventLog) {
        flags &= ~REPORT_EVENT_LOG;
    }
    if ((flags & (REPORT_BOX | REPORT_EVENT_LOG)) == 0) {
        return code;
    }
    ReportArgs escaped;
    for (size_t i = 0; i < args.size(); ++i) {
        escaped[i] = platform::EscapeControls(args[i]);
    }
    const std::string action = FillPlaceholders(actionFormat, escaped.data(), escaped.size());
    const std::string text = description ? std::string(*description) : ErrorCodeText(code, context);
    const std::string body = action + ".\r\n" + CodeText(code) + " - " + text + "." +
                             (Program().detailOnItsOwnLine ? "\r\n" : "") + std::string(detail);
    if (flags & REPORT_EVENT_LOG) {
        WriteEventLog(body + "\r\n");
    }
    if (flags & REPORT_BOX) {
        uint32_t type = MB_ICONERROR;
        if (flags & REPORT_SYSTEM_MODAL) {
            type |= MB_SYSTEMMODAL;
        }
        ShowMessage(owner, body, type);
    }
    return code;
}

int ShowMessage(WindowHandle owner, const std::string& text, uint32_t type) {
    return CurrentMessageBoxSink().Show(owner, text, ProgramTitle(), type);
}

void SetReportingProgram(ReportingProgram program) {
    Program() = std::move(program);
}

std::string ProgramTitle() {
    return Program().title.empty() ? Msg(MessageId::ProgramTitle) : Program().title;
}

}  // namespace daskel::handler
