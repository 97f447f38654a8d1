#include "SignedData.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

namespace zorp1 {

namespace {

// id-signedData, 1.2.840.113549.1.7.2, with its identifier and length octets.
constexpr uint8_t kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                      0xF7, 0x0D, 0x01, 0x07, 0x02};
// The arc of the PKCS #7 / CMS content types, 1.2.840.113549.1.7.
constexpr uint8_t kCmsTypeArc[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07};
constexpr size_t kMaxOidSize = 64;
constexpr size_t kContentChunk = 1024 * 1024;

std::string At(uint64_t offset) {
    return " at offset " + std::to_string(offset);
}

std::string CmsTypeName(uint8_t last) {
    switch (last) {
        case 1:
            return "data";
        case 3:
            return "envelopedData";
        case 5:
            return "digestedData";
        case 6:
            return "encryptedData";
        default:
            return "content type 1.2.840.113549.1.7." + std::to_string(last);
    }
}

int SmallInteger(const Bytes& integer) {
    // version is a one-octet INTEGER in every message that exists.
    return integer.size() == 3 && integer[0] == 0x02 && integer[1] == 1 ? integer[2] : -1;
}

void Append(Bytes& out, const Bytes& v) {
    out.insert(out.end(), v.begin(), v.end());
}

size_t TotalSize(const std::vector<Bytes>& elements) {
    size_t n = 0;
    for (const auto& e : elements) {
        n += e.size();
    }
    return n;
}

// DER orders a SET OF by the encodings of its elements.
std::vector<Bytes> DerSorted(std::vector<Bytes> elements) {
    std::sort(elements.begin(), elements.end(), [](const Bytes& a, const Bytes& b) {
        const size_t n = std::min(a.size(), b.size());
        const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
        return c != 0 ? c < 0 : a.size() < b.size();
    });
    return elements;
}

bool Contains(const std::vector<Bytes>& set, const Bytes& element) {
    return std::find(set.begin(), set.end(), element) != set.end();
}

}  // namespace

bool SignedDataReader::ReadSet(const BerHeader& set, std::vector<Bytes>& out) {
    Open(set);
    BerHeader h;
    bool ended = false;
    while (Next(h, &ended)) {
        if (ended) {
            return true;
        }
        Bytes element;
        if (!reader_.ReadElement(h, element, kMaxPartsSize - partsSize_)) {
            return false;
        }
        partsSize_ += element.size();
        out.push_back(std::move(element));
    }
    return false;
}

bool SignedDataReader::ReadEncapsulated(const ContentCallback& content) {
    BerHeader h;
    if (!Expect(h, BerClass::Universal, true, 16, "encapsulated content information") || !Open(h) ||
        !Expect(h, BerClass::Universal, false, 6, "content type") ||
        !reader_.ReadElement(h, parts_.contentType, kMaxOidSize)) {
        return false;
    }
    bool ended = false;
    if (!Next(h, &ended)) {
        return false;
    }
    if (ended) {
        return true;  // detached
    }
    if (!h.Is(BerClass::Context, true, 0) || !Open(h)) {
        return reader_.Fail(BerFault::Malformed, "content expected" + At(reader_.Offset()));
    }
    if (!Next(h, &ended)) {
        return false;
    }
    if (ended || h.tagClass != BerClass::Universal || h.tag != 4) {
        return reader_.Fail(BerFault::Malformed,
                            "content OCTET STRING expected" + At(reader_.Offset()));
    }
    parts_.hasContent = true;
    BerOctetStream stream(reader_, h);
    Bytes chunk(kContentChunk);
    for (;;) {
        size_t got = 0;
        if (!stream.Read(chunk.data(), chunk.size(), &got)) {
            return false;
        }
        if (got == 0) {
            break;
        }
        parts_.contentLength += got;
        if (content) {
            callbackCode_ = content(chunk.data(), got);
            if (callbackCode_ != 0) {
                return false;
            }
        }
    }
    return Close("the content") && Close("the encapsulated content");
}

bool SignedDataReader::Read(const ContentCallback& content) {
    BerHeader h;
    if (reader_.AtEnd()) {
        if (reader_.Fault() == BerFault::None) {
            notSigned_ = true;
            return reader_.Fail(BerFault::Truncated, "the data is empty");
        }
        return false;
    }
    if (!reader_.ReadHeader(h)) {
        notSigned_ = reader_.Fault() != BerFault::Io;
        return false;
    }
    if (!h.Is(BerClass::Universal, true, 16)) {
        notSigned_ = true;
        return reader_.Fail(BerFault::Malformed, "no CMS ContentInfo at offset 0");
    }
    Open(h);
    Bytes oid;
    if (!Expect(h, BerClass::Universal, false, 6, "content type") ||
        !reader_.ReadElement(h, oid, kMaxOidSize)) {
        // Whatever starts like a SEQUENCE but holds no content type is not CMS at all.
        notSigned_ = reader_.Fault() != BerFault::Io;
        return false;
    }
    if (oid != Bytes(std::begin(kSignedDataOid), std::end(kSignedDataOid))) {
        notSigned_ = true;
        if (oid.size() == sizeof(kCmsTypeArc) + 1 &&
            std::equal(std::begin(kCmsTypeArc), std::end(kCmsTypeArc), oid.begin())) {
            otherType_ = CmsTypeName(oid.back());
        }
        return reader_.Fail(BerFault::Malformed, otherType_.empty()
                                                     ? "no CMS ContentInfo at offset 0"
                                                     : "the message is CMS " + otherType_);
    }
    if (!Expect(h, BerClass::Context, true, 0, "content") || !Open(h) ||
        !Expect(h, BerClass::Universal, true, 16, "SignedData") || !Open(h) ||
        !Expect(h, BerClass::Universal, false, 2, "version") ||
        !reader_.ReadElement(h, parts_.version, kMaxOidSize) ||
        !Expect(h, BerClass::Universal, true, 17, "digest algorithms") ||
        !ReadSet(h, parts_.digestAlgorithms) || !ReadEncapsulated(content)) {
        return false;
    }
    bool ended = false;
    if (!Next(h, &ended)) {
        return false;
    }
    if (!ended && h.Is(BerClass::Context, true, 0)) {
        if (!ReadSet(h, parts_.certificates) || !Next(h, &ended)) {
            return false;
        }
    }
    if (!ended && h.Is(BerClass::Context, true, 1)) {
        if (!reader_.ReadElement(h, parts_.crls, kMaxPartsSize - partsSize_) || !Next(h, &ended)) {
            return false;
        }
    }
    if (ended || !h.Is(BerClass::Universal, true, 17)) {
        return reader_.Fail(BerFault::Malformed,
                            "signer information expected" + At(reader_.Offset()));
    }
    if (!ReadSet(h, parts_.signerInfos)) {
        return false;
    }
    return Close("SignedData") && Close("the content") && Close("ContentInfo");
}

SignedEncoding EncodeSignedData(const SignedParts& parts) {
    const std::vector<Bytes> digests = DerSorted(parts.digestAlgorithms);
    const std::vector<Bytes> certificates = DerSorted(parts.certificates);

    Bytes contentHeader;  // [0] EXPLICIT and the OCTET STRING header
    if (parts.hasContent) {
        Bytes octets;
        AppendDerHeader(octets, 0x04, parts.contentLength);
        AppendDerHeader(contentHeader, 0xA0, octets.size() + parts.contentLength);
        Append(contentHeader, octets);
    }
    const uint64_t contentSize =
        contentHeader.size() + (parts.hasContent ? parts.contentLength : 0);
    Bytes eciHeader;
    AppendDerHeader(eciHeader, 0x30, parts.contentType.size() + contentSize);

    Bytes digestSet;
    AppendDerHeader(digestSet, 0x31, TotalSize(digests));
    for (const auto& d : digests) {
        Append(digestSet, d);
    }
    Bytes tail;  // certificates, crls and signer infos
    if (!certificates.empty()) {
        AppendDerHeader(tail, 0xA0, TotalSize(certificates));
        for (const auto& c : certificates) {
            Append(tail, c);
        }
    }
    Append(tail, parts.crls);
    AppendDerHeader(tail, 0x31, TotalSize(parts.signerInfos));
    for (const auto& s : parts.signerInfos) {
        Append(tail, s);
    }

    const uint64_t sdBody = parts.version.size() + digestSet.size() + eciHeader.size() +
                            parts.contentType.size() + contentSize + tail.size();
    Bytes sdHeader;
    AppendDerHeader(sdHeader, 0x30, sdBody);
    Bytes explicitHeader;
    AppendDerHeader(explicitHeader, 0xA0, sdHeader.size() + sdBody);

    SignedEncoding out;
    AppendDerHeader(out.prefix, 0x30,
                    sizeof(kSignedDataOid) + explicitHeader.size() + sdHeader.size() + sdBody);
    out.prefix.insert(out.prefix.end(), std::begin(kSignedDataOid), std::end(kSignedDataOid));
    Append(out.prefix, explicitHeader);
    Append(out.prefix, sdHeader);
    Append(out.prefix, parts.version);
    Append(out.prefix, digestSet);
    Append(out.prefix, eciHeader);
    Append(out.prefix, parts.contentType);
    Append(out.prefix, contentHeader);
    out.suffix = std::move(tail);
    return out;
}

Bytes EncodeDetached(const SignedParts& parts) {
    SignedParts detached = parts;
    detached.hasContent = false;
    detached.contentLength = 0;
    SignedEncoding e = EncodeSignedData(detached);
    Append(e.prefix, e.suffix);
    return std::move(e.prefix);
}

void AppendSigners(SignedParts& into, const SignedParts& added) {
    if (SmallInteger(added.version) > SmallInteger(into.version)) {
        into.version = added.version;
    }
    for (const auto& d : added.digestAlgorithms) {
        if (!Contains(into.digestAlgorithms, d)) {
            into.digestAlgorithms.push_back(d);
        }
    }
    for (const auto& c : added.certificates) {
        if (!Contains(into.certificates, c)) {
            into.certificates.push_back(c);
        }
    }
    for (const auto& s : added.signerInfos) {
        into.signerInfos.push_back(s);
    }
}

}  // namespace zorp1
