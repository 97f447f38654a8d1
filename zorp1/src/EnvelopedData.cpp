#include "EnvelopedData.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace zorp1 {

namespace {

// id-envelopedData, 1.2.840.113549.1.7.3, and id-ct-authEnvelopedData,
// 1.2.840.113549.1.9.16.1.23, with their identifier and length octets.
constexpr uint8_t kEnvelopedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                         0xF7, 0x0D, 0x01, 0x07, 0x03};
constexpr uint8_t kAuthEnvelopedDataOid[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                             0x0D, 0x01, 0x09, 0x10, 0x01, 0x17};
constexpr size_t kMaxOidSize = 64;
constexpr size_t kMaxAlgorithmSize = 64 * 1024;
constexpr size_t kMaxMacSize = 64;
// A MAC of a message whose MAC is not known yet (see EncodeEnvelopedData).
constexpr size_t kPlaceholderMacSize = 16;

template <size_t N>
bool Equals(const std::vector<uint8_t>& bytes, const uint8_t (&oid)[N]) {
    return bytes.size() == N && std::equal(bytes.begin(), bytes.end(), oid);
}

std::string At(uint64_t offset) {
    return " at offset " + std::to_string(offset);
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

TextForm TextFormOf(std::string_view head) {
    const size_t start = head.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) {
        return TextForm::None;
    }
    head.remove_prefix(start);
    if (head.starts_with("-----BEGIN ")) {
        return TextForm::Pem;
    }
    // A mail header ("MIME-Version: 1.0", "Content-Type: ...") over a pkcs7-mime body.
    const size_t colon = head.find(':');
    const size_t name =
        head.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-");
    if (colon == std::string_view::npos || colon == 0 || name != colon) {
        return TextForm::None;
    }
    for (size_t at = 0; at + 10 <= head.size(); ++at) {
        if (StartsWithIgnoringCase(head.substr(at), "pkcs7-mime")) {
            return TextForm::Smime;
        }
    }
    return TextForm::None;
}

bool EnvelopedDataReader::ReadHeaders() {
    BerHeader h;
    if (reader_.AtEnd()) {
        if (reader_.Fault() == BerFault::None) {
            empty_ = true;
            return reader_.Fail(BerFault::Truncated, "the data is empty");
        }
        return false;
    }
    // What `openssl cms` writes without -outform DER is told by its first bytes.
    form_ = TextFormOf(reader_.Ahead());
    if (!reader_.ReadHeader(h)) {
        return false;
    }
    if (!h.Is(BerClass::Universal, true, 16)) {
        notEnveloped_ = true;
        return reader_.Fail(BerFault::Malformed, "no CMS ContentInfo at offset 0");
    }
    Open(h);

    std::vector<uint8_t> oid;
    if (!Expect(h, BerClass::Universal, false, 6, "content type") ||
        !reader_.ReadElement(h, oid, kMaxOidSize)) {
        return false;
    }
    if (Equals(oid, kAuthEnvelopedDataOid)) {
        parts_.kind = EnvelopeKind::AuthEnveloped;
    } else if (!Equals(oid, kEnvelopedDataOid)) {
        notEnveloped_ = true;
        return reader_.Fail(BerFault::Malformed,
                            "the message is neither CMS EnvelopedData nor AuthEnvelopedData");
    }
    if (!Expect(h, BerClass::Context, true, 0, "content") || !Open(h) ||
        !Expect(h, BerClass::Universal, true, 16, "EnvelopedData") || !Open(h) ||
        !Expect(h, BerClass::Universal, false, 2, "version") ||
        !reader_.ReadElement(h, parts_.version, kMaxOidSize)) {
        return false;
    }

    bool ended = false;
    if (!Next(h, &ended)) {
        return false;
    }
    if (!ended && h.Is(BerClass::Context, true, 0)) {
        if (!reader_.ReadElement(h, parts_.originatorInfo, kMaxInfoSize) || !Next(h, &ended)) {
            return false;
        }
    }
    if (ended || !h.Is(BerClass::Universal, true, 17)) {
        return reader_.Fail(BerFault::Malformed,
                            "recipient information expected" + At(reader_.Offset()));
    }
    if (!reader_.ReadElement(h, parts_.recipientInfos, kMaxInfoSize) ||
        !Expect(h, BerClass::Universal, true, 16, "encrypted content information") || !Open(h) ||
        !Expect(h, BerClass::Universal, false, 6, "content type") ||
        !reader_.ReadElement(h, parts_.contentType, kMaxOidSize) ||
        !Expect(h, BerClass::Universal, true, 16, "content encryption algorithm") ||
        !reader_.ReadElement(h, parts_.contentAlgorithm, kMaxAlgorithmSize)) {
        return false;
    }

    if (!Next(h, &ended)) {
        return false;
    }
    if (ended) {
        // Detached content: the encrypted content information has already closed.
        return true;
    }
    if (h.tagClass != BerClass::Context || h.tag != 0) {
        return reader_.Fail(BerFault::Malformed,
                            "encrypted content expected" + At(reader_.Offset() - h.rawSize));
    }
    content_.emplace(reader_, h);
    return true;
}

bool EnvelopedDataReader::ReadContent(uint8_t* data, size_t size, size_t* got) {
    *got = 0;
    if (!content_) {
        return true;
    }
    return content_->Read(data, size, got);
}

bool EnvelopedDataReader::Finish() {
    if (content_) {
        uint8_t probe[1];
        size_t got = 0;
        if (!content_->Read(probe, sizeof(probe), &got)) {
            return false;
        }
        if (got != 0) {
            return reader_.Fail(BerFault::Malformed, "content left unread");
        }
        if (!Close("the encrypted content")) {
            return false;
        }
    }
    BerHeader h;
    bool ended = false;
    if (!Next(h, &ended)) {
        return false;
    }
    if (parts_.kind == EnvelopeKind::Enveloped) {
        // [1] unprotected attributes, kept for a content cipher that carries its MAC there.
        if (!ended) {
            if (!h.Is(BerClass::Context, true, 1)) {
                return reader_.Fail(BerFault::Malformed, "unexpected element in EnvelopedData" +
                                                             At(reader_.Offset() - h.rawSize));
            }
            if (!reader_.ReadElement(h, parts_.unprotectedAttrs, kMaxInfoSize) ||
                !Close("EnvelopedData")) {
                return false;
            }
        }
        return Close("the content") && Close("ContentInfo");
    }
    // [1] authenticated attributes, the MAC, [2] unauthenticated attributes.
    if (!ended && h.Is(BerClass::Context, true, 1)) {
        if (!reader_.ReadElement(h, parts_.authAttrs, kMaxInfoSize) || !Next(h, &ended)) {
            return false;
        }
    }
    if (ended || h.tagClass != BerClass::Universal || h.tag != 4) {
        return reader_.Fail(BerFault::Malformed,
                            "the MAC of AuthEnvelopedData expected" + At(reader_.Offset()));
    }
    BerOctetStream mac(reader_, h);
    parts_.mac.resize(kMaxMacSize + 1);
    size_t got = 0;
    for (size_t n = 1; n != 0 && got < parts_.mac.size(); got += n) {
        if (!mac.Read(parts_.mac.data() + got, parts_.mac.size() - got, &n)) {
            return false;
        }
    }
    if (got > kMaxMacSize) {
        return reader_.Fail(BerFault::TooLarge, "MAC of AuthEnvelopedData too large");
    }
    parts_.mac.resize(got);
    if (!Next(h, &ended)) {
        return false;
    }
    if (!ended) {
        if (!h.Is(BerClass::Context, true, 2)) {
            return reader_.Fail(BerFault::Malformed, "unexpected element in AuthEnvelopedData" +
                                                         At(reader_.Offset() - h.rawSize));
        }
        if (!reader_.SkipElement(h) || !Close("AuthEnvelopedData")) {
            return false;
        }
    }
    return Close("the content") && Close("ContentInfo");
}

std::vector<uint8_t> EncodeEnvelopedData(const EnvelopedParts& parts,
                                         std::optional<uint64_t> contentLength) {
    const bool authenticated = parts.kind == EnvelopeKind::AuthEnveloped;
    std::vector<uint8_t> contentHeader;
    uint64_t contentSize = 0;
    if (contentLength) {
        AppendDerHeader(contentHeader, 0x80, *contentLength);
        contentSize = contentHeader.size() + *contentLength;
    }

    const uint64_t eciBody = parts.contentType.size() + parts.contentAlgorithm.size() + contentSize;
    std::vector<uint8_t> eciHeader;
    AppendDerHeader(eciHeader, 0x30, eciBody);

    // AuthEnvelopedData cannot be without its MAC; the attributes of EnvelopedData go with a
    // message that carries no content.
    std::vector<uint8_t> trailer;
    if (!authenticated && !contentLength) {
        trailer = parts.unprotectedAttrs;
    } else if (authenticated) {
        trailer = parts.authAttrs;
        const std::vector<uint8_t> mac =
            parts.mac.empty() ? std::vector<uint8_t>(kPlaceholderMacSize, 0) : parts.mac;
        AppendDerHeader(trailer, 0x04, mac.size());
        trailer.insert(trailer.end(), mac.begin(), mac.end());
    }

    const uint64_t edBody = parts.version.size() + parts.originatorInfo.size() +
                            parts.recipientInfos.size() + eciHeader.size() + eciBody +
                            trailer.size();
    std::vector<uint8_t> edHeader;
    AppendDerHeader(edHeader, 0x30, edBody);

    std::vector<uint8_t> explicitHeader;
    AppendDerHeader(explicitHeader, 0xA0, edHeader.size() + edBody);

    const std::vector<uint8_t> oid =
        authenticated
            ? std::vector<uint8_t>(std::begin(kAuthEnvelopedDataOid),
                                   std::end(kAuthEnvelopedDataOid))
            : std::vector<uint8_t>(std::begin(kEnvelopedDataOid), std::end(kEnvelopedDataOid));
    const uint64_t ciBody = oid.size() + explicitHeader.size() + edHeader.size() + edBody;
    std::vector<uint8_t> out;
    AppendDerHeader(out, 0x30, ciBody);
    auto append = [&out](const std::vector<uint8_t>& v) {
        out.insert(out.end(), v.begin(), v.end());
    };
    append(oid);
    append(explicitHeader);
    append(edHeader);
    append(parts.version);
    append(parts.originatorInfo);
    append(parts.recipientInfos);
    append(eciHeader);
    append(parts.contentType);
    append(parts.contentAlgorithm);
    append(contentHeader);
    append(trailer);
    return out;
}

}  // namespace zorp1
