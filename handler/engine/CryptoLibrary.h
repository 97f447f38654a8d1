// The crypto-library calls the worker makes, behind an interface so the cycle can be run
// against a scripted library. Operations call the library themselves.
#pragma once

#include <cstdint>
#include <string>

#include "handler/common/types/CsProfileContext.h"
#include "zorp1/zorp1.h"

namespace daskel::handler {

class CryptoLibrary {
  public:
    virtual ~CryptoLibrary() = default;
    virtual uint32_t Initialize(const std::string& csProfile, uint32_t flags,
                                LibraryContextHandle& context) = 0;
    virtual uint32_t Uninitialize(LibraryContextHandle context) = 0;
    // Command 4: refresh the revocation lists; text receives what the library wrote into
    // the request's buffer.
    virtual uint32_t RefreshCrls(LibraryContextHandle context, std::string& text) = 0;
    // Command 6: QCERT_E_CRL_EXPIRED when a list the context holds has run out; text names
    // each. A library that cannot tell says nothing.
    virtual uint32_t ExpiredCrls(LibraryContextHandle, std::string& text) {
        text.clear();
        return 0;
    }
    // Command 7: the code of the first list the context holds that cannot be used; text
    // names each and why. A library that cannot tell says nothing.
    virtual uint32_t UnusableCrls(LibraryContextHandle, std::string& text) {
        text.clear();
        return 0;
    }
    virtual uint32_t FindCert(LibraryContextHandle context, const FindCertRequest& request,
                              FindCertResult& result) = 0;
    virtual uint32_t FreeFindResult(LibraryContextHandle context, FindCertResult& result) = 0;
};

// The real library.
CryptoLibrary& Zorp1CryptoLibrary();

}  // namespace daskel::handler
