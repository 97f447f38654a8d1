#include <array>

#include "handler/common/protocol/StopTest.h"
#include "handler/engine/CryptoLibrary.h"

namespace daskel::handler {

namespace {

inline constexpr uint32_t kCrlTextBufferSize = 1024;

QCERT_CTX Ctx(LibraryContextHandle handle) {
    return static_cast<QCERT_CTX>(handle);
}

// A stop of the profile ends a refresh between two points and aborts any running transfer of
// a context: a refresh's, or one a chain check or a time stamp needs.
int ProfileStopTest(void*) {
    return ProfileStopRequested() ? 1 : 0;
}

class Zorp1Library : public CryptoLibrary {
  public:
    uint32_t Initialize(const std::string& csProfile, uint32_t flags,
                        LibraryContextHandle& context) override {
        QCERT_CTX ctx = nullptr;
        uint32_t rc = QCERT_Initialize(csProfile.c_str(), flags, &ctx);
        if (rc == 0) {
            StopTestRequest stop{ProfileStopTest, nullptr};
            rc = QCERT_Ctrl(ctx, QCERT_CTRL_STOP_TEST, &stop);
            if (rc != 0) {
                QCERT_Uninitialize(ctx);
            }
        }
        context = rc == 0 ? ctx : nullptr;
        return rc;
    }
    uint32_t Uninitialize(LibraryContextHandle context) override {
        return QCERT_Uninitialize(Ctx(context));
    }
    uint32_t RefreshCrls(LibraryContextHandle context, std::string& text) override {
        return CrlCommand(context, QCERT_CTRL_REFRESH_CRLS, text);
    }
    uint32_t ExpiredCrls(LibraryContextHandle context, std::string& text) override {
        return CrlCommand(context, QCERT_CTRL_EXPIRED_CRLS, text);
    }
    uint32_t UnusableCrls(LibraryContextHandle context, std::string& text) override {
        return CrlCommand(context, QCERT_CTRL_UNUSABLE_CRLS, text);
    }
    uint32_t FindCert(LibraryContextHandle context, const FindCertRequest& request,
                      FindCertResult& result) override {
        return QCERT_FindCert(Ctx(context), &request, &result);
    }
    uint32_t FreeFindResult(LibraryContextHandle context, FindCertResult& result) override {
        return QCERT_FreeFindResult(Ctx(context), &result);
    }

  private:
    // A command with a CrlRefreshRequest; text receives what the library wrote.
    static uint32_t CrlCommand(LibraryContextHandle context, uint32_t command, std::string& text) {
        std::array<char, kCrlTextBufferSize> buffer{};
        CrlRefreshRequest request{};
        request.BufferSize = kCrlTextBufferSize;
        request.Buffer = buffer.data();
        request.StopRequested = ProfileStopTest;
        const uint32_t rc = QCERT_Ctrl(Ctx(context), command, &request);
        buffer.back() = '\0';
        text = buffer.data();
        return rc;
    }
};

}  // namespace

CryptoLibrary& Zorp1CryptoLibrary() {
    static Zorp1Library library;
    return library;
}

}  // namespace daskel::handler
