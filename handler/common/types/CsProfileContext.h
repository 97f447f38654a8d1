// One crypto-library context of the worker. Copies share the library context; nothing
// here releases it (the worker does, once, at its end).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace daskel::handler {

// The library's context handle as the handler carries it.
using LibraryContextHandle = void*;

struct CsProfileContext {
    CsProfileContext() = default;
    explicit CsProfileContext(std::string name) : CsProfileName(std::move(name)) {}

    std::string CsProfileName;
    int32_t IsInitialized = 0;
    LibraryContextHandle LibraryContext = nullptr;
    // The flags the context was opened with (QCERT_INIT_*).
    uint32_t Flags = 0;
    // A further context of the same CS profile, opened alike (with moreFlags added: QCERT_INIT_*),
    // for a further thread (a context serves one thread at a time), and its release; empty
    // where none is to be had.
    std::function<uint32_t(uint32_t moreFlags, LibraryContextHandle&)> OpenAnother;
    std::function<void(LibraryContextHandle)> CloseAnother;
};

}  // namespace daskel::handler
