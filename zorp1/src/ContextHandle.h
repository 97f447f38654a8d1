// A context as the library's callers hold it: an opaque handle.
#pragma once

#include "zorp1/zorp1.h"

namespace zorp1 {

struct Context;

// The context behind a handle; NULL for a NULL handle.
inline Context* FromHandle(QCERT_CTX ctx) {
    return reinterpret_cast<Context*>(ctx);
}
inline QCERT_CTX ToHandle(Context* ctx) {
    return reinterpret_cast<QCERT_CTX>(ctx);
}

}  // namespace zorp1
