// The crypto library's error texts and stacks.
#include "handler/log/CryptoErrorSource.h"

#if __has_include("zorp1/zorp1.h")
#include "zorp1/zorp1.h"
#define DASKEL_HAVE_ZORP1 1
#endif

namespace daskel::handler {

namespace {

#ifdef DASKEL_HAVE_ZORP1
class LibrarySource : public CryptoErrorSource {
  public:
    bool ErrorText(uint32_t code, std::string& text) override;
    bool NextErrorLine(LibraryContextHandle context, LibraryContextHandle freeContext,
                       CryptoErrorLine& line) override;
};
#else
// Built before the library is linked: no texts and no stacks.
class LibrarySource : public CryptoErrorSource {
  public:
    bool ErrorText(uint32_t, std::string&) override { return false; }
    bool NextErrorLine(LibraryContextHandle, LibraryContextHandle, CryptoErrorLine&) override {
        return false;
    }
};
#endif

}  // namespace

CryptoErrorSource& LibraryCryptoErrorSource() {
    static LibrarySource source;
    return source;
}

}  // namespace daskel::handler
