// The crypto library's error texts and error stacks, behind a seam so the log and report
// code runs and is tested without the library.
#pragma once

#include <cstdint>
#include <string>

#include "handler/common/types/CsProfileContext.h"

namespace daskel::handler {

// One entry of a context's error stack.
struct CryptoErrorLine {
    std::string text;
    std::string file;
    int32_t line = 0;
    std::string data;
};

class CryptoErrorSource {
  public:
    virtual ~CryptoErrorSource() = default;
    // The library's text for a code; false when it has none.
    virtual bool ErrorText(uint32_t code, std::string& text) = 0;
    // Takes the next entry of the context's stack (consuming it) and releases the library's
    // memory through freeContext; false when there are no more.
    virtual bool NextErrorLine(LibraryContextHandle context, LibraryContextHandle freeContext,
                               CryptoErrorLine& line) = 0;
};

// The process-wide source: the crypto library, unless replaced (tests).
CryptoErrorSource& CurrentCryptoErrorSource();
void SetCryptoErrorSource(CryptoErrorSource* source);  // nullptr restores the library

// The library-backed source (defined where the library is linked).
CryptoErrorSource& LibraryCryptoErrorSource();

// Appends "\r\n" and one "%s,\r\nfile: %s, line %d, data: %s.\r\n" line per stack entry;
// does nothing without a context.
void AppendCryptoErrorLines(LibraryContextHandle context, std::string& text);

// One "QCERT stek, error number %d" block per stack entry; empty without entries.
std::string FormatCryptoErrorStack(LibraryContextHandle context);

}  // namespace daskel::handler
