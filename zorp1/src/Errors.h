// The library's error stack. Every call that can fail opens a CallScope, which empties the
// stack of its context and of its thread; a failure pushes a line with the code's text and
// a detail, followed by what OpenSSL queued, onto both. QCERT_GetErrorLineEx reads them.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>

#include "zorp1/zorp1.h"

namespace zorp1 {

struct Context;

struct ErrorLine {
    std::string text;
    std::string file;
    int32_t line = 0;
    std::string data;
};

using ErrorStack = std::deque<ErrorLine>;

// The context's own stack (defined with the context).
ErrorStack& StackOf(Context& ctx);

// The stack that QCERT_GetErrorLineEx(NULL, ...) reads on this thread.
ErrorStack& ThreadErrorStack();

// Empties the context's (when given) and the thread's stack and OpenSSL's queue.
void ClearErrors(Context* ctx);

// Pushes one line onto the context's (when given) and the thread's stack.
void PushErrorLine(Context* ctx, ErrorLine line);

// Moves OpenSSL's queued errors onto the stacks, oldest first.
void DrainOpenSslErrors(Context* ctx);

// Records a failure: a line with the code's text and the detail, then OpenSSL's queue.
// Returns the code so that callers can write `return Fail(...)`.
uint32_t FailAt(Context* ctx, uint32_t code, std::string_view detail, const char* file, int line);

#define ZORP1_FAIL(ctx, code, detail) ::zorp1::FailAt((ctx), (code), (detail), __FILE__, __LINE__)

// The stacks as they are now; Restore() drops the lines pushed since: those of a check whose
// failure is no failure of the call.
class ErrorMark {
  public:
    explicit ErrorMark(Context* ctx);
    void Restore();

  private:
    Context* ctx_;
    size_t context_;
    size_t thread_;
};

// Clears the stacks on entry of a public call.
class CallScope {
  public:
    explicit CallScope(Context* ctx) { ClearErrors(ctx); }
};

// The text of a code in the current edition; empty when the code has none.
std::string ErrorText(uint32_t code);

// Details that say what to do about a failure, in both editions.
enum class Hint {
    ConvertSealedKey,  // %s: the key file, %s: the same for the command
    ConvertPem,        // %s: the input, %s: the command's input
    ConvertSmime,      // as ConvertPem
    OutputDenied,      // %s: the output folder
    OutputReadOnly,    // %s: the output folder
    OutputFull,        // %s: the output folder
};
// The hint in the current edition, each "%s" filled with the next argument as it is.
std::string HintText(Hint hint, std::initializer_list<std::string_view> args);

// Copies text into library memory that QCERT_FreeMem releases; NULL when out of memory.
char* DuplicateText(std::string_view text);

// Library memory for outputs: released by QCERT_FreeMem.
void* AllocateMemory(size_t size);
void FreeMemory(void* p);

}  // namespace zorp1
