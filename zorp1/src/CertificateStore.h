// The CS profile's certificate store (CertificateStore): an untrusted cache of other
// people's certificates. Certificates of verified signers and of directory answers are kept
// there as <SHA-1 of the DER>.pem; every use of a stored certificate checks its chain again.
#pragma once

#include <openssl/x509.h>

namespace zorp1 {

struct Context;

// Adds a certificate to the store unless it is there already. A failure here fails nothing:
// the certificate is only not cached.
void AddToStore(const Context& ctx, X509* cert);

}  // namespace zorp1
