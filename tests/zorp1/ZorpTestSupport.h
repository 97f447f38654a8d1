// Helpers shared by the library's tests: the error stack as data, and a context guard.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PkiFixture.h"
#include "zorp1/zorp1.h"

namespace zorp1test {

struct StackLine {
    std::string text;
    std::string file;
    int32_t line = 0;
    std::string data;
};

// Reads (and so empties) the error stack of a context, or of the thread for NULL.
inline std::vector<StackLine> ReadStack(QCERT_CTX ctx) {
    std::vector<StackLine> lines;
    for (;;) {
        ErrorLineText text{}, file{}, data{};
        int32_t line = -1;
        if (QCERT_GetErrorLineEx(ctx, &text, &file, &line, &data) != 0) {
            break;
        }
        lines.push_back({text.Text, file.Text, line, data.Text});
        EXPECT_EQ(text.Length, lines.back().text.size());
        QCERT_FreeMem(nullptr, text.Text);
        QCERT_FreeMem(nullptr, file.Text);
        QCERT_FreeMem(nullptr, data.Text);
    }
    return lines;
}

inline std::string StackText(const std::vector<StackLine>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l.text + " | " + l.file + ":" + std::to_string(l.line) + " | " + l.data + "\n";
    }
    return out;
}

// Closes the context at the end of the scope.
class ContextGuard {
  public:
    ContextGuard() = default;
    ~ContextGuard() {
        if (ctx_ != nullptr) {
            EXPECT_EQ(QCERT_Uninitialize(ctx_), 0u);
        }
    }
    ContextGuard(const ContextGuard&) = delete;
    ContextGuard& operator=(const ContextGuard&) = delete;
    QCERT_CTX* Out() { return &ctx_; }
    QCERT_CTX Get() const { return ctx_; }

  private:
    QCERT_CTX ctx_ = nullptr;
};

// Every test starts with an empty registry of its own.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { UseFreshRegistry(); }
    const TestPki& Pki() const { return TestPki::Get(); }
};

}  // namespace zorp1test
