#include "TimeStampToken.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <ctime>

#include "Certificates.h"
#include "ChainBuilder.h"
#include "Context.h"
#include "Errors.h"
#include "Gost.h"

namespace zorp1 {

namespace {

uint32_t GenTime(const TS_TST_INFO* info) {
    const ASN1_GENERALIZEDTIME* t = TS_TST_INFO_get_time(info);
    struct tm tm {};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
        return 0;
    }
    const time_t seconds = timegm(&tm);
    return seconds > 0 && seconds <= static_cast<time_t>(UINT32_MAX)
               ? static_cast<uint32_t>(seconds)
               : 0;
}

std::string Who(X509* cert) {
    return FormatDistinguishedName(X509_get_subject_name(cert)) + " (serial " + SerialText(cert) +
           ")";
}

}  // namespace

bool DigestWith(const X509_ALGOR* algorithm, const Bytes& data, Bytes& out) {
    EnsureGostLoaded();
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    const EVP_MD* md = oid != nullptr ? EVP_get_digestbyobj(oid) : nullptr;
    out.assign(EVP_MAX_MD_SIZE, 0);
    unsigned int n = 0;
    if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) {
        out.clear();
        return false;
    }
    out.resize(n);
    return true;
}

uint32_t CheckToken(Context* ctx, PKCS7* token, STACK_OF(X509) * known, const Bytes& covered,
                    uint32_t checks, const std::string& which, TokenFacts& facts) {
    facts = TokenFacts{};
    TsTstInfoPtr info(PKCS7_to_TS_TST_INFO(token));
    if (!info) {
        return ZORP1_FAIL(ctx, QCERT_E_TSP_SIGNATURE, which + ": no time-stamp token");
    }
    // A token of GOST algorithms is checked with the engine held.
    const X509_ALGOR* imprintAlgorithm =
        TS_MSG_IMPRINT_get_algo(TS_TST_INFO_get_msg_imprint(info.get()));
    bool gost = imprintAlgorithm != nullptr && IsGostAlgorithm(imprintAlgorithm->algorithm);
    STACK_OF(PKCS7_SIGNER_INFO)* tokenSigners = PKCS7_get_signer_info(token);
    for (int i = 0; !gost && i < sk_PKCS7_SIGNER_INFO_num(tokenSigners); ++i) {
        const PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(tokenSigners, i);
        gost = IsGostAlgorithm(si->digest_alg->algorithm) ||
               IsGostAlgorithm(si->digest_enc_alg->algorithm);
    }
    GostEngineLock engine;
    if (gost) {
        engine = HoldGostEngine();
    }
    facts.time = GenTime(info.get());

    // The authority's certificate: in the token (asked for with certReq), among `known`, or
    // in the CS profile's store.
    STACK_OF(X509)* signers = PKCS7_get0_signers(token, known, 0);
    if (signers != nullptr && sk_X509_num(signers) == 1) {
        facts.authority = Share(sk_X509_value(signers, 0));
    }
    sk_X509_free(signers);
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(token);
    if (!facts.authority && ctx->store && sk_PKCS7_SIGNER_INFO_num(infos) == 1) {
        const PKCS7_ISSUER_AND_SERIAL* id = sk_PKCS7_SIGNER_INFO_value(infos, 0)->issuer_and_serial;
        facts.authority = ctx->store->ByIssuerAndSerial(id->issuer, id->serial);
    }
    if (!facts.authority) {
        return ZORP1_FAIL(ctx, QCERT_E_TSP_SIGNATURE,
                          which + ": the certificate of the time-stamp authority is not known");
    }
    ERR_clear_error();
    const std::string authority = which + ", time-stamp authority " + Who(facts.authority.get());

    if ((checks & kTokenSignature) != 0) {
        // The chain first, for a code that tells an unknown authority from a forged token.
        X509StackPtr untrusted(X509_chain_up_ref(known));
        STACK_OF(X509)* carried = token->d.sign != nullptr ? token->d.sign->cert : nullptr;
        for (int i = 0; untrusted && i < sk_X509_num(carried); ++i) {
            X509* c = sk_X509_value(carried, i);
            if (sk_X509_push(untrusted.get(), c) > 0) {
                X509_up_ref(c);
            }
        }
        // The chain that holds (with issuers from the store or fetched by AIA) is what the
        // token's own signature check builds on.
        X509StackPtr built;
        ChainRequest chain;
        chain.certificate = facts.authority.get();
        chain.untrusted = untrusted.get();
        chain.at = facts.time;
        chain.purpose = X509_PURPOSE_TIMESTAMP_SIGN;
        chain.chain = &built;
        std::string reason;
        if (const uint32_t rc = VerifyCertificateChain(ctx, chain, &reason); rc != QCERT_OK) {
            const bool purpose =
                X509_check_purpose(facts.authority.get(), X509_PURPOSE_TIMESTAMP_SIGN, 0) != 1;
            return ZORP1_FAIL(
                ctx, QCERT_E_TSA_UNTRUSTED,
                authority + ": " +
                    (purpose ? std::string("no critical timeStamping key usage") : reason));
        }
        for (int i = 0; untrusted && i < sk_X509_num(built.get()); ++i) {
            X509* c = sk_X509_value(built.get(), i);
            if (sk_X509_push(untrusted.get(), c) > 0) {
                X509_up_ref(c);
            }
        }
        // Checked against the lists of the context that checks the chains, which do not
        // change during the check.
        const uint32_t signature = OnChainContext(ctx, [&](Context* on) {
            X509StorePtr store = NewChainStore(*on, facts.time);
            return store && TS_RESP_verify_signature(token, untrusted.get(), store.get(),
                                                     nullptr) == 1
                       ? QCERT_OK
                       : QCERT_E_TSP_SIGNATURE;
        });
        if (signature != QCERT_OK) {
            return ZORP1_FAIL(ctx, QCERT_E_TSP_SIGNATURE, authority);
        }
    }
    if ((checks & kTokenImprint) != 0) {
        const TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
        const ASN1_OCTET_STRING* stamped =
            TS_MSG_IMPRINT_get_msg(const_cast<TS_MSG_IMPRINT*>(imprint));
        Bytes expected;
        if (!DigestWith(TS_MSG_IMPRINT_get_algo(const_cast<TS_MSG_IMPRINT*>(imprint)), covered,
                        expected)) {
            return ZORP1_FAIL(ctx, QCERT_E_TSP_IMPRINT,
                              which + ": the imprint's hash algorithm is not supported");
        }
        if (stamped == nullptr || static_cast<size_t>(stamped->length) != expected.size() ||
            std::memcmp(stamped->data, expected.data(), expected.size()) != 0) {
            return ZORP1_FAIL(ctx, QCERT_E_TSP_IMPRINT,
                              which + ": the stamp covers other data than this signature");
        }
    }
    ERR_clear_error();
    return QCERT_OK;
}

}  // namespace zorp1
