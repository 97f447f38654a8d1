// The crypto library's error texts and stacks.
#include "handler/log/CryptoErrorSource.h"
#include "zorp1/zorp1.h"

namespace daskel::handler {

namespace {

// A text the library delivered, released through the given context when done with.
class LibraryText {
  public:
    explicit LibraryText(QCERT_CTX freeContext) : freeContext_(freeContext) {}
    ~LibraryText() { QCERT_FreeMem(freeContext_, text_.Text); }
    LibraryText(const LibraryText&) = delete;
    LibraryText& operator=(const LibraryText&) = delete;
    ErrorLineText* Out() { return &text_; }
    std::string Take() const { return text_.Text ? std::string(text_.Text) : std::string(); }

  private:
    QCERT_CTX freeContext_;
    ErrorLineText text_{};
};

class LibrarySource : public CryptoErrorSource {
  public:
    bool ErrorText(uint32_t code, std::string& text) override {
        char buffer[1024] = {};
        if (QCERT_GetErrorText(code, buffer, sizeof buffer) == nullptr) {
            return false;
        }
        text = buffer;
        return true;
    }

    bool NextErrorLine(LibraryContextHandle context, LibraryContextHandle freeContext,
                       CryptoErrorLine& line) override {
        const auto release = static_cast<QCERT_CTX>(freeContext);
        LibraryText error(release);
        LibraryText file(release);
        LibraryText data(release);
        int32_t number = 0;
        if (QCERT_GetErrorLineEx(static_cast<QCERT_CTX>(context), error.Out(), file.Out(), &number,
                                 data.Out()) != 0) {
            return false;
        }
        line.text = error.Take();
        line.file = file.Take();
        line.line = number;
        line.data = data.Take();
        return true;
    }
};

}  // namespace

CryptoErrorSource& LibraryCryptoErrorSource() {
    static LibrarySource source;
    return source;
}

}  // namespace daskel::handler
