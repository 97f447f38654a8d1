// GOST algorithms: keys, signatures and key transport come from the gost engine, which is
// loaded once per process; digests are fetched from the gost provider.
#pragma once

#include <openssl/engine.h>
#include <openssl/evp.h>

#include <mutex>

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

// Whether an algorithm (a digest, a signature, a cipher; by its NID) is a GOST one.
bool IsGostAlgorithm(int nid);
bool IsGostAlgorithm(const ASN1_OBJECT* algorithm);

// The gost engine's code is not relied upon from several threads at once: a call that meets
// a GOST algorithm in what it was given (a partner's signature, cipher or time stamp, a GOST
// certificate's chain) holds this while it uses it, whatever the contexts of other threads do
// meanwhile. A thread may hold it again; it comes before the lock of a context that checks
// other contexts' chains (ChainBuilder.h), never after it.
using GostEngineLock = std::unique_lock<std::recursive_mutex>;
GostEngineLock HoldGostEngine();

}  // namespace zorp1
