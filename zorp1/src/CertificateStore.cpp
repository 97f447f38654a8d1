#include "CertificateStore.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>

#include "Certificates.h"
#include "Context.h"
#include "platform/Files.h"

namespace zorp1 {

void AddToStore(const Context& ctx, X509* cert) {
    if (ctx.profile.storeFolder.empty()) {
        return;
    }
    unsigned char sha1[20];
    unsigned int n = 0;
    if (X509_digest(cert, EVP_sha1(), sha1, &n) != 1) {
        ERR_clear_error();
        return;
    }
    unsigned char* pem = nullptr;
    BioPtr mem(BIO_new(BIO_s_mem()));
    if (!mem || PEM_write_bio_X509(mem.get(), cert) != 1) {
        ERR_clear_error();
        return;
    }
    const long size = BIO_get_mem_data(mem.get(), &pem);
    daskel::platform::OutputFile file;
    if (file.Create(ctx.profile.storeFolder / (HexText(sha1, n) + ".pem")) == 0 &&
        file.Write(pem, static_cast<size_t>(size)) == 0) {
        file.Commit();  // 80 when it is there already, or another process cached it first
    }
}

}  // namespace zorp1
