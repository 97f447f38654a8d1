// The outer structure of a CMS SignedData message, read in one pass and written again in
// our own order:
//   ContentInfo ::= SEQUENCE { contentType, [0] EXPLICIT SignedData }
//   SignedData ::= SEQUENCE { version, digestAlgorithms SET, encapContentInfo SEQUENCE {
//       eContentType, [0] EXPLICIT eContent OCTET STRING OPTIONAL },
//       [0] IMPLICIT certificates OPTIONAL, [1] IMPLICIT crls OPTIONAL, signerInfos SET }
// OpenSSL sorts a SET OF when it encodes, which would move a newly added signature away
// from the end; here every SignerInfo keeps its bytes and its place, and the content is
// streamed instead of being held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "BerReader.h"

namespace zorp1 {

using Bytes = std::vector<uint8_t>;

// The small parts of a message, each as its complete encoding (BER as found).
struct SignedParts {
    Bytes version;  // INTEGER
    std::vector<Bytes> digestAlgorithms;
    Bytes contentType;           // OBJECT IDENTIFIER of the encapsulated content
    bool hasContent = false;     // attached: eContent present
    uint64_t contentLength = 0;  // content bytes (read, or to be written)
    std::vector<Bytes> certificates;
    Bytes crls;                      // the whole [1] element, or empty
    std::vector<Bytes> signerInfos;  // in file order
};

// Receives the content in chunks as it is read; a non-zero library code stops the reading.
using ContentCallback = std::function<uint32_t(const uint8_t* data, size_t size)>;

class SignedDataReader : public BerStructureReader {
  public:
    // Limit for everything but the content, far above any real message.
    static constexpr size_t kMaxPartsSize = 64 * 1024 * 1024;

    explicit SignedDataReader(ByteSource& source) : BerStructureReader(source) {}

    // Reads the whole message, handing the content to `content` (may be empty). False with
    // Reader() holding the fault, or with CallbackCode() when the callback stopped it.
    bool Read(const ContentCallback& content);
    const SignedParts& Parts() const { return parts_; }
    SignedParts& Parts() { return parts_; }
    // The data is no SignedData: no ContentInfo at all, or a CMS message of another type.
    bool NotSigned() const { return notSigned_; }
    // The CMS content type found when NotSigned() and it was a ContentInfo ("envelopedData").
    const std::string& OtherType() const { return otherType_; }
    uint32_t CallbackCode() const { return callbackCode_; }

    BerReader& Reader() { return reader_; }

  private:
    // The elements of a SET (or [0] IMPLICIT SET) whose header was just read.
    bool ReadSet(const BerHeader& header, std::vector<Bytes>& out);
    bool ReadEncapsulated(const ContentCallback& content);

    SignedParts parts_;
    size_t partsSize_ = 0;
    bool notSigned_ = false;
    std::string otherType_;
    uint32_t callbackCode_ = 0;
};

// The DER of a message split around its content: `prefix`, then `parts.contentLength`
// content bytes when `parts.hasContent`, then `suffix`. Digest algorithms and certificates
// are written sorted, as DER wants; the signer infos in their order.
struct SignedEncoding {
    Bytes prefix;
    Bytes suffix;
};
SignedEncoding EncodeSignedData(const SignedParts& parts);

// Everything of a message without content, in one block (for OpenSSL to decode).
Bytes EncodeDetached(const SignedParts& parts);

// Adds the signer infos of `added` after those of `into`, with the digest algorithms and
// certificates that `into` lacks; the version becomes the higher of the two.
void AppendSigners(SignedParts& into, const SignedParts& added);

}  // namespace zorp1
