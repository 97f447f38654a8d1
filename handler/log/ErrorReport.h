// Error codes to texts, and failure reports in a message box, the event log, or both.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "handler/common/types/CsProfileContext.h"
#include "handler/log/MessageBox.h"

namespace daskel::handler {

// Report flags.
inline constexpr uint32_t REPORT_BOX = 0x1;
inline constexpr uint32_t REPORT_EVENT_LOG = 0x2;
inline constexpr uint32_t REPORT_SYSTEM_MODAL = 0x1000;

// Codes with this bit are the crypto library's and the system's own.
inline constexpr uint32_t kCryptoCodeBit = 0x20000000;

// "QCERT error 0x%X" for codes with the crypto bit other than 0xFFFFFFFF, else "Error 0x%X".
std::string CodeText(uint32_t code);

// The description of a code: "Bad parameter" from 0xFFFFFFF7 up; the crypto library's text
// for 0 and codes with the crypto bit (extended by the context's error stack when a context
// is given); the system's text for the rest; "Error description not found" when there is
// none. Trailing '.', '\n' and '\r' are removed.
void ErrorCodeText(uint32_t code, std::string& description, LibraryContextHandle context = nullptr);
std::string ErrorCodeText(uint32_t code, LibraryContextHandle context = nullptr);

using ReportArgs = std::array<std::string, 4>;

// Reports a failed action: action (actionFormat filled with args, which are names and are
// escaped), the code text, the description (looked up unless given) and the detail; to the
// event log with REPORT_EVENT_LOG (written first), in a box with REPORT_BOX. Returns code.
uint32_t ReportError(WindowHandle owner, LibraryContextHandle context, uint32_t flags,
                     uint32_t code, std::string_view actionFormat,
                     std::optional<std::string_view> description = std::nullopt,
                     std::string_view detail = {}, const ReportArgs& args = {});

// A box captioned with the program's title; returns the answer.
int ShowMessage(WindowHandle owner, const std::string& text, uint32_t type);

// The program whose reports these are: its title captions every box, and only a program that
// keeps an event log (the handler) writes reports there; the others show them in boxes only,
// whatever flags their callers pass.
struct ReportingProgram {
    std::string title;  // empty: the handler's own title
    bool eventLog = true;
    // The handler puts the caller's detail on a line of its own after the description; the
    // configuration program's boxes end with the description's period, the detail right after.
    bool detailOnItsOwnLine = true;
};
// Set once at start, before any other thread runs.
void SetReportingProgram(ReportingProgram program);
std::string ProgramTitle();

}  // namespace daskel::handler
