#include "EnvelopedData.h"

#include <string>

namespace zorp1 {

namespace {

// id-envelopedData, 1.2.840.113549.1.7.3, with its identifier and length octets.
constexpr uint8_t kEnvelopedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                         0xF7, 0x0D, 0x01, 0x07, 0x03};
constexpr size_t kMaxOidSize = 64;
constexpr size_t kMaxAlgorithmSize = 64 * 1024;

std::string At(uint64_t offset) {
    return " at offset " + std::to_string(offset);
}

}  // namespace

bool EnvelopedDataReader::ReadHeaders() {
    BerHeader h;
    if (reader_.AtEnd()) {
        if (reader_.Fault() == BerFault::None) {
            empty_ = true;
            return reader_.Fail(BerFault::Truncated, "the data is empty");
        }
        return false;
    }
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
    if (oid != std::vector<uint8_t>(std::begin(kEnvelopedDataOid), std::end(kEnvelopedDataOid))) {
        notEnveloped_ = true;
        return reader_.Fail(BerFault::Malformed, "the message is not CMS EnvelopedData");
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
    // EnvelopedData may end with unprotected attributes, which no content cipher we accept
    // needs; they are skipped.
    BerHeader h;
    bool ended = false;
    if (!Next(h, &ended)) {
        return false;
    }
    if (!ended) {
        if (!h.Is(BerClass::Context, true, 1)) {
            return reader_.Fail(BerFault::Malformed, "unexpected element in EnvelopedData" +
                                                         At(reader_.Offset() - h.rawSize));
        }
        if (!reader_.SkipElement(h) || !Close("EnvelopedData")) {
            return false;
        }
    }
    return Close("the content") && Close("ContentInfo");
}

std::vector<uint8_t> EncodeEnvelopedData(const EnvelopedParts& parts,
                                         std::optional<uint64_t> contentLength) {
    std::vector<uint8_t> contentHeader;
    uint64_t contentSize = 0;
    if (contentLength) {
        AppendDerHeader(contentHeader, 0x80, *contentLength);
        contentSize = contentHeader.size() + *contentLength;
    }

    const uint64_t eciBody = parts.contentType.size() + parts.contentAlgorithm.size() + contentSize;
    std::vector<uint8_t> eciHeader;
    AppendDerHeader(eciHeader, 0x30, eciBody);

    const uint64_t edBody = parts.version.size() + parts.originatorInfo.size() +
                            parts.recipientInfos.size() + eciHeader.size() + eciBody;
    std::vector<uint8_t> edHeader;
    AppendDerHeader(edHeader, 0x30, edBody);

    std::vector<uint8_t> explicitHeader;
    AppendDerHeader(explicitHeader, 0xA0, edHeader.size() + edBody);

    const uint64_t ciBody =
        sizeof(kEnvelopedDataOid) + explicitHeader.size() + edHeader.size() + edBody;
    std::vector<uint8_t> out;
    AppendDerHeader(out, 0x30, ciBody);
    auto append = [&out](const std::vector<uint8_t>& v) {
        out.insert(out.end(), v.begin(), v.end());
    };
    out.insert(out.end(), std::begin(kEnvelopedDataOid), std::end(kEnvelopedDataOid));
    append(explicitHeader);
    append(edHeader);
    append(parts.version);
    append(parts.originatorInfo);
    append(parts.recipientInfos);
    append(eciHeader);
    append(parts.contentType);
    append(parts.contentAlgorithm);
    append(contentHeader);
    return out;
}

}  // namespace zorp1
