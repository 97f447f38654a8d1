// The streaming readers of the EnvelopedData and SignedData outer structures, fed in small
// pieces so that every element, header and length may straddle a buffer refill. What they
// read must survive writing it again: the parts and the content read back from our own
// encoding are the parts and the content read from the input.
//
// Input: byte 0 bit 0 picks the reader (EnvelopedData, SignedData), byte 1 the size of
// the pieces the source hands out (1 to 256 bytes); the rest is the message.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BerReader.h"
#include "EnvelopedData.h"
#include "SignedData.h"

namespace {

using zorp1::Bytes;

// Hands out the bytes a few at a time, as a pipe or a slow disk would.
class PieceSource : public zorp1::ByteSource {
  public:
    PieceSource(const uint8_t* data, size_t size, size_t piece)
        : data_(data), left_(size), piece_(piece) {}
    ptrdiff_t Read(uint8_t* out, size_t size) override {
        const size_t n = std::min({size, left_, piece_});
        std::memcpy(out, data_, n);
        data_ += n;
        left_ -= n;
        return static_cast<ptrdiff_t>(n);
    }

  private:
    const uint8_t* data_;
    size_t left_;
    size_t piece_;
};

[[noreturn]] void Mismatch(const char* what) {
    std::fprintf(stderr, "round trip changed %s\n", what);
    std::abort();
}

struct Enveloped {
    bool ok = false;
    zorp1::EnvelopedParts parts;
    bool hasContent = false;
    Bytes content;
};

Enveloped ReadEnveloped(const uint8_t* data, size_t size, size_t piece) {
    Enveloped out;
    PieceSource source(data, size, piece);
    zorp1::EnvelopedDataReader reader(source);
    if (!reader.ReadHeaders()) {
        return out;
    }
    out.parts = reader.Parts();
    out.hasContent = reader.HasContent();
    uint8_t buffer[97];  // an odd size, so that reads end inside segments
    for (;;) {
        size_t got = 0;
        if (!reader.ReadContent(buffer, sizeof(buffer), &got)) {
            return out;
        }
        if (got == 0) {
            break;
        }
        out.content.insert(out.content.end(), buffer, buffer + got);
        if (out.content.size() > (1u << 24)) {
            return out;
        }
    }
    out.ok = reader.Finish();
    return out;
}

void RoundTripEnveloped(const uint8_t* data, size_t size, size_t piece) {
    const Enveloped first = ReadEnveloped(data, size, piece);
    if (!first.ok) {
        return;
    }
    Bytes encoded = zorp1::EncodeEnvelopedData(
        first.parts,
        first.hasContent ? std::optional<uint64_t>(first.content.size()) : std::nullopt);
    encoded.insert(encoded.end(), first.content.begin(), first.content.end());
    const Enveloped second = ReadEnveloped(encoded.data(), encoded.size(), 4096);
    if (!second.ok) {
        Mismatch("an EnvelopedData into one that cannot be read");
    }
    const auto& a = first.parts;
    const auto& b = second.parts;
    if (a.version != b.version || a.originatorInfo != b.originatorInfo ||
        a.recipientInfos != b.recipientInfos || a.contentType != b.contentType ||
        a.contentAlgorithm != b.contentAlgorithm) {
        Mismatch("the parts of an EnvelopedData");
    }
    if (first.hasContent != second.hasContent || first.content != second.content) {
        Mismatch("the encrypted content");
    }
}

struct Signed {
    bool ok = false;
    zorp1::SignedParts parts;
    Bytes content;
};

Signed ReadSigned(const uint8_t* data, size_t size, size_t piece) {
    Signed out;
    PieceSource source(data, size, piece);
    zorp1::SignedDataReader reader(source);
    out.ok = reader.Read([&out](const uint8_t* bytes, size_t n) -> uint32_t {
        out.content.insert(out.content.end(), bytes, bytes + n);
        return out.content.size() > (1u << 24) ? 1 : 0;
    });
    out.parts = reader.Parts();
    return out;
}

std::vector<Bytes> Sorted(std::vector<Bytes> v) {
    std::sort(v.begin(), v.end());
    return v;
}

void RoundTripSigned(const uint8_t* data, size_t size, size_t piece) {
    const Signed first = ReadSigned(data, size, piece);
    if (!first.ok) {
        return;
    }
    if (first.parts.hasContent && first.parts.contentLength != first.content.size()) {
        Mismatch("the content length it reports");
    }
    zorp1::SignedParts parts = first.parts;
    parts.contentLength = first.content.size();
    const zorp1::SignedEncoding e = zorp1::EncodeSignedData(parts);
    Bytes encoded = e.prefix;
    if (parts.hasContent) {
        encoded.insert(encoded.end(), first.content.begin(), first.content.end());
    }
    encoded.insert(encoded.end(), e.suffix.begin(), e.suffix.end());
    const Signed second = ReadSigned(encoded.data(), encoded.size(), 4096);
    if (!second.ok) {
        Mismatch("a SignedData into one that cannot be read");
    }
    const auto& a = first.parts;
    const auto& b = second.parts;
    // Digest algorithms and certificates are sets that we write sorted; signer infos keep
    // their order, which is what makes an added signature the last one.
    if (a.version != b.version || Sorted(a.digestAlgorithms) != Sorted(b.digestAlgorithms) ||
        a.contentType != b.contentType || a.hasContent != b.hasContent ||
        Sorted(a.certificates) != Sorted(b.certificates) || a.crls != b.crls ||
        a.signerInfos != b.signerInfos) {
        Mismatch("the parts of a SignedData");
    }
    if (first.content != second.content) {
        Mismatch("the signed content");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t piece = 1 + data[1];
    if ((data[0] & 1) == 0) {
        RoundTripEnveloped(data + 2, size - 2, piece);
    } else {
        RoundTripSigned(data + 2, size - 2, piece);
    }
    return 0;
}
