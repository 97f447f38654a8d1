// QCERT_TspUrlStampPkcs7File and ...Mem, QCERT_TspVerifyPkcs7File and ...Mem, and
// QCERT_TspFreeVerifyResult: RFC 3161 time stamps over signatures, carried as the unsigned
// attribute id-aa-signatureTimeStampToken of the SignerInfo they stamp.
//
// Stamping asks the time-stamp server over HTTP for a token over the signature value, checks
// the reply in full (status, nonce, imprint, the token's signature and the authority's
// chain) and only then writes the message again with the token added. Every other
// SignerInfo keeps its bytes and its place; the content streams from the input as when
// signing.
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "Certificates.h"
#include "ChainBuilder.h"
#include "Context.h"
#include "Errors.h"
#include "HttpClient.h"
#include "SignedData.h"
#include "SignedFiles.h"
#include "SignerInfoEncoding.h"
#include "TimeStampToken.h"
#include "platform/OpenFiles.h"
#include "platform/Text.h"

namespace zorp1 {

namespace {

using AlgorPtr = OpenSslPtr<X509_ALGOR, X509_ALGOR_free>;
using ImprintPtr = OpenSslPtr<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>;
using IntegerPtr = OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;

// A reply bigger than this is no time-stamp reply.
constexpr size_t kMaxReply = 1024 * 1024;
constexpr const char* kQueryType = "application/timestamp-query";
constexpr const char* kReplyType = "application/timestamp-reply";
// The media type of early drafts, which some servers still send.
constexpr const char* kOldReplyType = "application/timestamp-response";

std::string Hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

std::string Which(size_t index, size_t count) {
    return "signature " + std::to_string(index + 1) + " of " + std::to_string(count);
}

// The SignerInfo at `index` of a message, taken apart.
uint32_t SignerAt(Context* ctx, const SignedParts& parts, uint32_t index, const std::string& what,
                  SignerInfoFields& fields) {
    if (parts.signerInfos.empty()) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_SIGNATURE, what + ": SignedData without signatures");
    }
    if (index >= parts.signerInfos.size()) {
        return ZORP1_FAIL(ctx, QCERT_E_INVALID_BLOCK,
                          "signature index " + std::to_string(index) + ", but " + what + " holds " +
                              std::to_string(parts.signerInfos.size()) + " signature(s)");
    }
    std::string why;
    if (!fields.Split(parts.signerInfos[index], &why)) {
        return ZORP1_FAIL(ctx, QCERT_E_CMS_CORRUPT,
                          what + ", " + Which(index, parts.signerInfos.size()) + ": " + why);
    }
    return QCERT_OK;
}

std::string StatusName(long status) {
    static const char* const kNames[] = {"granted", "grantedWithMods",   "rejection",
                                         "waiting", "revocationWarning", "revocationNotification"};
    return status >= 0 && status < 6 ? kNames[status] : "status " + std::to_string(status);
}

// The server's own words on a refusal: its status, texts and failure bits.
std::string RefusalText(const TS_STATUS_INFO* info) {
    std::string text = StatusName(ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(info)));
    const STACK_OF(ASN1_UTF8STRING)* texts = TS_STATUS_INFO_get0_text(info);
    for (int i = 0; i < sk_ASN1_UTF8STRING_num(texts); ++i) {
        const ASN1_UTF8STRING* t = sk_ASN1_UTF8STRING_value(texts, i);
        text += ", \"" +
                daskel::platform::EscapeControls(
                    std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                                static_cast<size_t>(ASN1_STRING_length(t)))) +
                "\"";
    }
    static const struct {
        int bit;
        const char* name;
    } kFailures[] = {{0, "badAlg"},
                     {2, "badRequest"},
                     {5, "badDataFormat"},
                     {14, "timeNotAvailable"},
                     {15, "unacceptedPolicy"},
                     {16, "unacceptedExtension"},
                     {17, "addInfoNotAvailable"},
                     {25, "systemFailure"}};
    const ASN1_BIT_STRING* failure = TS_STATUS_INFO_get0_failure_info(info);
    for (const auto& f : kFailures) {
        if (failure != nullptr && ASN1_BIT_STRING_get_bit(failure, f.bit) == 1) {
            text += std::string(", ") + f.name;
        }
    }
    return text;
}

// A time-stamp request over `signatureValue` hashed with the signature's own digest.
uint32_t BuildRequest(Context* ctx, const SignerInfoFields& fields, const std::string& which,
                      TsReqPtr& request, IntegerPtr& nonce) {
    const unsigned char* p = fields.DigestAlgorithm().data();
    AlgorPtr algorithm(
        d2i_X509_ALGOR(nullptr, &p, static_cast<long>(fields.DigestAlgorithm().size())));
    Bytes imprintValue;
    if (!algorithm || !DigestWith(algorithm.get(), fields.SignatureValue(), imprintValue)) {
        return ZORP1_FAIL(ctx, QCERT_E_HASH_ALGORITHM,
                          which + ": the digest algorithm of the signature");
    }
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_MEMORY, "random nonce");
    }
    random[0] &= 0x7F;
    BignumPtr number(BN_bin2bn(random, sizeof random, nullptr));
    nonce.reset(number ? BN_to_ASN1_INTEGER(number.get(), nullptr) : nullptr);
    ImprintPtr imprint(TS_MSG_IMPRINT_new());
    request.reset(TS_REQ_new());
    if (!nonce || !imprint || !request ||
        TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1 ||
        TS_MSG_IMPRINT_set_msg(imprint.get(), imprintValue.data(),
                               static_cast<int>(imprintValue.size())) != 1 ||
        TS_REQ_set_version(request.get(), 1) != 1 ||
        TS_REQ_set_msg_imprint(request.get(), imprint.get()) != 1 ||
        TS_REQ_set_nonce(request.get(), nonce.get()) != 1 ||
        TS_REQ_set_cert_req(request.get(), 1) != 1) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_MEMORY, "time-stamp request");
    }
    return QCERT_OK;
}

bool SameImprint(const TS_MSG_IMPRINT* a, const TS_MSG_IMPRINT* b) {
    auto* x = const_cast<TS_MSG_IMPRINT*>(a);
    auto* y = const_cast<TS_MSG_IMPRINT*>(b);
    const ASN1_OBJECT* xa = nullptr;
    const ASN1_OBJECT* ya = nullptr;
    X509_ALGOR_get0(&xa, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(x));
    X509_ALGOR_get0(&ya, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(y));
    return xa != nullptr && ya != nullptr && OBJ_cmp(xa, ya) == 0 &&
           ASN1_OCTET_STRING_cmp(TS_MSG_IMPRINT_get_msg(x), TS_MSG_IMPRINT_get_msg(y)) == 0;
}

// How far a token's time may lie from the local clock while the request was under way: an
// authority whose clock is off stamps a time that says nothing (RFC 3161 2.4.2), and a
// signature checked at that time fails or holds for the wrong reasons.
constexpr long kStampWindowSeconds = 5 * 60;

std::string Span(long seconds) {
    const struct {
        long size;
        const char* unit;
    } kUnits[] = {{86400, "days"}, {3600, "hours"}, {60, "minutes"}};
    for (const auto& u : kUnits) {
        if (seconds >= 2 * u.size) {
            return std::to_string(seconds / u.size) + " " + u.unit;
        }
    }
    return std::to_string(seconds) + " seconds";
}

// Empty when the token's time lies within the window around [askedAt, answeredAt]; else
// what is wrong with it.
std::string OffTheClock(const ASN1_GENERALIZEDTIME* genTime, time_t askedAt, time_t answeredAt) {
    time_t stamped = 0;
    struct tm parts {};
    if (genTime == nullptr || ASN1_TIME_to_tm(genTime, &parts) != 1) {
        ERR_clear_error();
        return "the token carries no readable time";
    }
    stamped = timegm(&parts);
    const long ahead = static_cast<long>(stamped - answeredAt);
    const long behind = static_cast<long>(askedAt - stamped);
    if (ahead <= kStampWindowSeconds && behind <= kStampWindowSeconds) {
        return {};
    }
    return "the token's time " + TimeText(genTime) + " lies " + Span(ahead > 0 ? ahead : behind) +
           (ahead > 0 ? " ahead of" : " behind") +
           " the local clock, more than the 5 minutes allowed: the authority's clock is wrong";
}

// Asks the server for a token over the signature of `fields` and checks the reply in full;
// `token` receives the token's encoding.
uint32_t RequestToken(Context* ctx, const HttpUrl& url, const SignerInfoFields& fields,
                      STACK_OF(X509) * known, const std::string& which, Bytes& token) {
    TsReqPtr request;
    IntegerPtr nonce;
    if (const uint32_t rc = BuildRequest(ctx, fields, which, request, nonce); rc != QCERT_OK) {
        return rc;
    }
    HttpRequest http;
    http.post = true;
    http.contentType = kQueryType;
    http.accept = kReplyType;
    http.maxResponse = kMaxReply;
    unsigned char* der = nullptr;
    const int length = i2d_TS_REQ(request.get(), &der);
    if (length <= 0) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_MEMORY, "time-stamp request");
    }
    http.body.assign(der, der + length);
    OPENSSL_free(der);

    HttpResponse answer;
    const time_t askedAt = std::time(nullptr);
    const HttpOutcome outcome = HttpExchange(url, http, ctx->Network(), answer);
    const time_t answeredAt = std::time(nullptr);
    if (!outcome.Ok()) {
        const uint32_t code = outcome.fault == HttpFault::Stopped    ? QCERT_E_STOPPED
                              : outcome.fault == HttpFault::TooLarge ? QCERT_E_TSP_HTTP
                                                                     : QCERT_E_TSP_TRANSPORT;
        return ZORP1_FAIL(ctx, code, outcome.text);
    }
    if (answer.status != 200) {
        return ZORP1_FAIL(ctx, QCERT_E_TSP_HTTP,
                          url.Shown() + ": HTTP status " + std::to_string(answer.status));
    }
    if (answer.contentType != kReplyType && answer.contentType != kOldReplyType) {
        return ZORP1_FAIL(ctx, QCERT_E_TSP_HTTP,
                          url.Shown() + ": content type '" +
                              daskel::platform::EscapeControls(answer.contentType) +
                              "' instead of " + kReplyType);
    }
    const unsigned char* p = answer.body.data();
    TsRespPtr reply(d2i_TS_RESP(nullptr, &p, static_cast<long>(answer.body.size())));
    if (!reply || p != answer.body.data() + answer.body.size()) {
        return ZORP1_FAIL(ctx, QCERT_E_TSP_HTTP,
                          url.Shown() + ": the answer is no time-stamp reply");
    }
    const TS_STATUS_INFO* status = TS_RESP_get_status_info(reply.get());
    const long granted = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(status));
    if (granted != TS_STATUS_GRANTED && granted != TS_STATUS_GRANTED_WITH_MODS) {
        return ZORP1_FAIL(ctx, QCERT_E_TSP_REFUSED, url.Shown() + ": " + RefusalText(status));
    }
    PKCS7* stamp = TS_RESP_get_token(reply.get());
    TS_TST_INFO* info = TS_RESP_get_tst_info(reply.get());
    if (stamp == nullptr || info == nullptr) {
        return ZORP1_FAIL(ctx, QCERT_E_TSP_HTTP, url.Shown() + ": granted without a token");
    }
    const ASN1_INTEGER* echoed = TS_TST_INFO_get_nonce(info);
    if (echoed == nullptr || ASN1_INTEGER_cmp(echoed, nonce.get()) != 0) {
        return ZORP1_FAIL(ctx, QCERT_E_TSP_MISMATCH,
                          url.Shown() + ": the reply carries another nonce than the request");
    }
    if (!SameImprint(TS_TST_INFO_get_msg_imprint(info), TS_REQ_get_msg_imprint(request.get()))) {
        return ZORP1_FAIL(ctx, QCERT_E_TSP_MISMATCH,
                          url.Shown() + ": the reply stamps other data than the request");
    }
    if (const std::string off = OffTheClock(TS_TST_INFO_get_time(info), askedAt, answeredAt);
        !off.empty()) {
        return ZORP1_FAIL(ctx, QCERT_E_TSP_MISMATCH, url.Shown() + ": " + off);
    }
    TokenFacts facts;
    if (const uint32_t rc = CheckToken(ctx, stamp, known, fields.SignatureValue(), kTokenSignature,
                                       url.Shown() + ", " + which, facts);
        rc != QCERT_OK) {
        return rc;
    }
    der = nullptr;
    const int tokenLength = i2d_PKCS7(stamp, &der);
    if (tokenLength <= 0) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_MEMORY, "time-stamp token");
    }
    token.assign(der, der + tokenLength);
    OPENSSL_free(der);
    return QCERT_OK;
}

uint32_t Stamp(Context* ctx, const TspStampRequest& request, const char* address,
               const SourceOpener& open, const std::string& what, OutputSink& sink) {
    if (ctx->minimal) {
        return ZORP1_FAIL(ctx, QCERT_E_CONTEXT_MINIMAL, "time stamps");
    }
    if (request.Flags != QCERT_TSP_STAMP_FLAGS) {
        return ZORP1_FAIL(ctx, QCERT_E_INVALID_BLOCK,
                          "TspStampRequest.Flags " + Hex32(request.Flags));
    }
    HttpUrl url;
    if (!url.Parse(address)) {
        return ZORP1_FAIL(ctx, QCERT_E_TSP_URL, url.Error());
    }
    X509StackPtr known(sk_X509_new_null());
    std::unique_ptr<ByteSource> source = open();
    SignedDataReader reader(*source);
    ContentFingerprint first;
    if (!reader.Read([&](const uint8_t* data, size_t size) {
            first.Update(data, size);
            return QCERT_OK;
        })) {
        return ReadFailure(ctx, reader, what);
    }
    SignedParts& parts = reader.Parts();
    SignerInfoFields fields;
    if (const uint32_t rc = SignerAt(ctx, parts, request.SignatureIndex, what, fields);
        rc != QCERT_OK) {
        return rc;
    }
    const std::string which = Which(request.SignatureIndex, parts.signerInfos.size());
    Bytes token;
    if (const uint32_t rc = RequestToken(ctx, url, fields, known.get(), which, token);
        rc != QCERT_OK) {
        return rc;
    }
    std::string why;
    if (!fields.WithUnsignedAttribute(kTimeStampTokenOid, token,
                                      parts.signerInfos[request.SignatureIndex], &why)) {
        return ZORP1_FAIL(ctx, QCERT_E_CMS_CORRUPT, what + ", " + which + ": " + why);
    }
    return WriteSignedMessage(ctx, parts, sink, CopyMessageContent(ctx, open, what), first.Final(),
                              what);
}

uint32_t VerifyStamp(Context* ctx, const TspVerifyRequest& request, ByteSource& source,
                     const std::string& what, TspVerifyResult& result) {
    if (ctx->minimal) {
        return ZORP1_FAIL(ctx, QCERT_E_CONTEXT_MINIMAL, "time stamps");
    }
    if (request.Flags != 0 || request.Checks == 0 ||
        (request.Checks & ~QCERT_TSP_VERIFY_CHECKS) != 0) {
        return ZORP1_FAIL(
            ctx, QCERT_E_INVALID_BLOCK,
            "TspVerifyRequest.Flags " + Hex32(request.Flags) + ", Checks " + Hex32(request.Checks));
    }
    X509StackPtr known(sk_X509_new_null());
    SignedDataReader reader(source);
    if (!reader.Read(nullptr)) {
        return ReadFailure(ctx, reader, what);
    }
    const SignedParts& parts = reader.Parts();
    SignerInfoFields fields;
    if (const uint32_t rc = SignerAt(ctx, parts, request.SignatureIndex, what, fields);
        rc != QCERT_OK) {
        return rc;
    }
    const std::string which = what + ", " + Which(request.SignatureIndex, parts.signerInfos.size());
    std::vector<Bytes> tokens;
    std::string why;
    if (!fields.UnsignedValues(kTimeStampTokenOid, tokens, &why)) {
        return ZORP1_FAIL(ctx, QCERT_E_CMS_CORRUPT, which + ": " + why);
    }
    if (tokens.empty()) {
        return ZORP1_FAIL(ctx, QCERT_E_NO_TIMESTAMP, which + " carries no time stamp");
    }
    // Every token must hold; the result describes the first.
    uint32_t first = QCERT_OK;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string tokenWhich =
            which + (tokens.size() > 1 ? ", time stamp " + std::to_string(i + 1) : "");
        const unsigned char* p = tokens[i].data();
        Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, static_cast<long>(tokens[i].size())));
        TokenFacts facts;
        const uint32_t rc = token
                                ? CheckToken(ctx, token.get(), known.get(), fields.SignatureValue(),
                                             request.Checks, tokenWhich, facts)
                                : ZORP1_FAIL(ctx, QCERT_E_TSP_SIGNATURE,
                                             tokenWhich + ": the time stamp cannot be decoded");
        if (i == 0) {
            result.Time = facts.time;
            if (facts.authority) {
                auto records = std::make_unique<CertificateRecords>();
                if (!records->Add(facts.authority.get())) {
                    return ZORP1_FAIL(ctx, QCERT_E_NO_MEMORY, "certificate record");
                }
                result.Certificate = CertificateRecords::Release(std::move(records));
            }
        }
        first = first != QCERT_OK ? first : rc;
    }
    return first;
}

}  // namespace
}  // namespace zorp1

using namespace zorp1;

extern "C" {

QCERT_API uint32_t QCERT_TspUrlStampPkcs7File(QCERT_CTX ctx, const TspStampRequest* request,
                                              const char* url, const char* signedPath,
                                              const char* outputPath) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (c == nullptr || request == nullptr || url == nullptr || signedPath == nullptr ||
        outputPath == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    platform::UniqueFd fd;
    if (const uint32_t rc = OpenInput(c, signedPath, fd); rc != QCERT_OK) {
        return rc;
    }
    SignedFileSink sink(c);
    if (const uint32_t rc = sink.Create(outputPath); rc != QCERT_OK) {
        return rc;
    }
    const uint32_t rc = Stamp(c, *request, url, FileOpener(fd.Get()), QuotedPath(signedPath), sink);
    return rc != QCERT_OK ? rc : sink.Commit();
}

QCERT_API uint32_t QCERT_TspUrlStampPkcs7Mem(QCERT_CTX ctx, const TspStampRequest* request,
                                             const char* url, const MemoryBlock* signedData,
                                             MemoryBlock* result) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (result != nullptr) {
        *result = MemoryBlock{};
    }
    if (c == nullptr || request == nullptr || url == nullptr || !ValidBlock(signedData) ||
        result == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    BlockSink sink(c);
    const uint32_t rc = Stamp(c, *request, url, BlockOpener(*signedData), "signed block", sink);
    return rc != QCERT_OK ? rc : sink.Release(result);
}

QCERT_API uint32_t QCERT_TspVerifyPkcs7File(QCERT_CTX ctx, const TspVerifyRequest* request,
                                            const char* path, TspVerifyResult* result) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (result != nullptr) {
        *result = TspVerifyResult{};
    }
    if (c == nullptr || request == nullptr || path == nullptr || result == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    platform::UniqueFd fd;
    if (const uint32_t rc = OpenInput(c, path, fd); rc != QCERT_OK) {
        return rc;
    }
    FdSource source(fd.Get());
    return VerifyStamp(c, *request, source, QuotedPath(path), *result);
}

QCERT_API uint32_t QCERT_TspVerifyPkcs7Mem(QCERT_CTX ctx, const TspVerifyRequest* request,
                                           const MemoryBlock* signedData, TspVerifyResult* result) {
    Context* c = FromHandle(ctx);
    CallScope scope(c);
    if (result != nullptr) {
        *result = TspVerifyResult{};
    }
    if (c == nullptr || request == nullptr || !ValidBlock(signedData) || result == nullptr) {
        return QCERT_E_BAD_PARAMETER;
    }
    MemorySource source(signedData->Data, signedData->Length);
    return VerifyStamp(c, *request, source, "signed block", *result);
}

QCERT_API uint32_t QCERT_TspFreeVerifyResult(QCERT_CTX, TspVerifyResult* result) {
    if (result != nullptr) {
        CertificateRecords::Free(result->Certificate);
        *result = TspVerifyResult{};
    }
    return QCERT_OK;
}

}  // extern "C"
