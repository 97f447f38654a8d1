// One crypto-library context of the worker. Copies share the library context; nothing
// here releases it (the worker does, once, at its end).
#pragma once

#include <cstdint>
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
};

}  // namespace daskel::handler
