// The error stacks and the library's memory.
#include "Errors.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstring>

#include "ContextHandle.h"

namespace zorp1 {

// Built on a thread's first call and destroyed when that thread ends, so the returned reference
// must not be passed to another thread.
ErrorStack& ThreadErrorStack() {
    thread_local ErrorStack stack;
    return stack;
}

void ClearErrors(Context* ctx) {
    ERR_clear_error();
    ThreadErrorStack().clear();
    if (ctx != nullptr) {
        StackOf(*ctx).clear();
    }
}

void PushErrorLine(Context* ctx, ErrorLine line) {
    if (ctx != nullptr) {
        StackOf(*ctx).push_back(line);
    }
    // The context's copy is made first because this move empties the line.
    ThreadErrorStack().push_back(std::move(line));
}

// Only the stack heights are stored, not the lines. That is enough while lines are just appended
// at the back between the mark and Restore().
ErrorMark::ErrorMark(Context* ctx)
    : ctx_(ctx),
      context_(ctx != nullptr ? StackOf(*ctx).size() : 0),
      thread_(ThreadErrorStack().size()) {}

void ErrorMark::Restore() {
    // Without this comparison resize() could grow the stack: marked at 2, then cleared and given 1
    // line, it would gain an empty second one.
    if (ctx_ != nullptr && StackOf(*ctx_).size() > context_) {
        StackOf(*ctx_).resize(context_);
    }
    if (ThreadErrorStack().size() > thread_) {
        ThreadErrorStack().resize(thread_);
    }
    ERR_clear_error();
}

void DrainOpenSslErrors(Context* ctx) {
    const char* file = nullptr;
    int line = 0;
    const char* data = nullptr;
    int flags = 0;
    unsigned long e;
    // Each call takes the oldest entry off the queue and 0 means it is empty. The pointers belong
    // to OpenSSL, so their texts are copied before the next round.
    while ((e = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) != 0) {
        const char* reason = ERR_reason_error_string(e);
        const char* lib = ERR_lib_error_string(e);
        std::string text = lib != nullptr ? std::string(lib) + ": " : std::string();
        text += reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(e));
        PushErrorLine(ctx, ErrorLine{std::move(text), file != nullptr ? file : "", line,
                                     (flags & ERR_TXT_STRING) && data != nullptr ? data : ""});
    }
}

// Its own line goes in before OpenSSL's, so a reader taking lines from the front meets the
// library's code first and the cause after it.
uint32_t FailAt(Context* ctx, uint32_t code, std::string_view detail, const char* file, int line) {
    std::string text = ErrorText(code);
    if (text.empty()) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%X", code);
        text = hex;
    }
    // Only the base name: the build machine's folders mean nothing to the reader.
    const char* base = std::strrchr(file, '/');
    PushErrorLine(ctx, ErrorLine{std::move(text), base != nullptr ? base + 1 : file, line,
                                 std::string(detail)});
    DrainOpenSslErrors(ctx);
    return code;
}

void* AllocateMemory(size_t size) {
    // OPENSSL_malloc returns NULL for 0 bytes; asking for 1 keeps NULL meaning out of memory.
    return OPENSSL_malloc(size == 0 ? 1 : size);
}
void FreeMemory(void* p) {
    OPENSSL_free(p);
}

char* DuplicateText(std::string_view text) {
    auto* p = static_cast<char*>(AllocateMemory(text.size() + 1));
    if (p != nullptr) {
        std::memcpy(p, text.data(), text.size());
        p[text.size()] = '\0';
    }
    return p;
}

}  // namespace zorp1

using namespace zorp1;

namespace {

// A block the caller left out counts as filled. Length leaves out the closing zero: "abc" takes 4
// bytes and reports 3.
bool FillText(ErrorLineText* out, const std::string& text) {
    if (out == nullptr) {
        return true;
    }
    out->Text = DuplicateText(text);
    out->Length = out->Text != nullptr ? static_cast<uint32_t>(text.size()) : 0;
    return out->Text != nullptr;
}

}  // namespace

// Hands out the oldest line and removes it from the stack it read; the other stack keeps its copy.
// It opens no CallScope, which would empty the stacks before they are read.
extern "C" QCERT_API uint32_t QCERT_GetErrorLineEx(QCERT_CTX ctx, ErrorLineText* errorText,
                                                   ErrorLineText* sourceFile, int32_t* lineNumber,
                                                   ErrorLineText* dataText) {
    Context* c = FromHandle(ctx);
    ErrorStack& stack = c != nullptr ? StackOf(*c) : ThreadErrorStack();
    if (stack.empty()) {
        return QCERT_E_NOT_FOUND;
    }
    // Cleared first: a failure below releases all three, and the caller's blocks may hold
    // anything before the call.
    for (ErrorLineText* t : {errorText, sourceFile, dataText}) {
        if (t != nullptr) {
            *t = ErrorLineText{};
        }
    }
    const ErrorLine& line = stack.front();
    if (!FillText(errorText, line.text) || !FillText(sourceFile, line.file) ||
        !FillText(dataText, line.data)) {
        for (ErrorLineText* t : {errorText, sourceFile, dataText}) {
            if (t != nullptr) {
                FreeMemory(t->Text);
                *t = ErrorLineText{};
            }
        }
        return QCERT_E_NO_MEMORY;
    }
    if (lineNumber != nullptr) {
        *lineNumber = line.line;
    }
    // Removed last, since `line` refers into the stack. After QCERT_E_NO_MEMORY the line is
    // therefore still there for another call.
    stack.pop_front();
    return QCERT_OK;
}

extern "C" QCERT_API uint32_t QCERT_FreeMem(QCERT_CTX, void* pointer) {
    FreeMemory(pointer);
    return QCERT_OK;
}
