// GOST algorithms: keys, signatures and key transport come from the gost engine, which is
// loaded once per process; digests are fetched from the gost provider.
#pragma once

#include <openssl/engine.h>
#include <openssl/evp.h>

#include "OpenSslPtr.h"

namespace zorp1 {

// The process-wide gost engine, loaded and registered for its algorithms on first use;
// NULL when it cannot be loaded (the reason stays in OpenSSL's error queue).
ENGINE* GostEngine();

// GOST R 34.11-2012 with a 256- or 512-bit value, fetched from the gost provider
// (loaded with the default provider on first use); NULL when unavailable.
EvpMdPtr FetchGostDigest(int bits);

// Makes the GOST algorithms available for the whole process: engine and provider.
bool EnsureGostLoaded();

}  // namespace zorp1
