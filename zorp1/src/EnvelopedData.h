// The outer structure of a CMS EnvelopedData message, or of an AuthEnvelopedData one
// (RFC 5083), read and written without holding its encrypted content in memory:
//   ContentInfo ::= SEQUENCE { contentType, [0] EXPLICIT content }
//   EnvelopedData ::= SEQUENCE { version, [0] originatorInfo OPTIONAL, recipientInfos,
//       encryptedContentInfo SEQUENCE { contentType, contentEncryptionAlgorithm,
//       [0] IMPLICIT encryptedContent OPTIONAL }, [1] unprotectedAttrs OPTIONAL }
//   AuthEnvelopedData ::= SEQUENCE { version, [0] originatorInfo OPTIONAL, recipientInfos,
//       authEncryptedContentInfo (as above), [1] authAttrs OPTIONAL, mac OCTET STRING,
//       [2] unauthAttrs OPTIONAL }
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "BerReader.h"

namespace zorp1 {

enum class EnvelopeKind { Enveloped, AuthEnveloped };

// The text forms in which `openssl cms` writes a message unless told -outform DER.
enum class TextForm { None, Pem, Smime };
// The form that the first bytes of some data show.
TextForm TextFormOf(std::string_view head);

// The small parts of a message, each as its complete encoding (BER as found), except `mac`.
struct EnvelopedParts {
    EnvelopeKind kind = EnvelopeKind::Enveloped;
    std::vector<uint8_t> version;
    std::vector<uint8_t> originatorInfo;  // empty when absent
    std::vector<uint8_t> recipientInfos;
    std::vector<uint8_t> contentType;
    std::vector<uint8_t> contentAlgorithm;
    // What follows the content, read by Finish(); empty when absent.
    std::vector<uint8_t> unprotectedAttrs;  // EnvelopedData [1]
    std::vector<uint8_t> authAttrs;         // AuthEnvelopedData [1]
    std::vector<uint8_t> mac;               // AuthEnvelopedData: the MAC's octets
};

class EnvelopedDataReader : public BerStructureReader {
  public:
    // Limit for the recipient and originator information, far above any real message.
    static constexpr size_t kMaxInfoSize = 16 * 1024 * 1024;

    explicit EnvelopedDataReader(ByteSource& source) : BerStructureReader(source) {}

    // Reads everything up to the encrypted content. False with Reader() holding the fault;
    // NotEnveloped() tells a message of another type from a damaged one.
    bool ReadHeaders();
    const EnvelopedParts& Parts() const { return parts_; }
    bool HasContent() const { return content_.has_value(); }
    bool NotEnveloped() const { return notEnveloped_; }
    // True when the source held no byte at all.
    bool Empty() const { return empty_; }
    // With NotEnveloped(): the text form the data has instead, when it has one.
    TextForm Form() const { return form_; }

    // Encrypted content in chunks; *got is 0 once it has ended.
    bool ReadContent(uint8_t* data, size_t size, size_t* got);
    // Reads and checks what follows the content, up to the end of the message, keeping the
    // attributes and the MAC in Parts().
    bool Finish();

    BerReader& Reader() { return reader_; }

  private:
    EnvelopedParts parts_;
    std::optional<BerOctetStream> content_;
    bool notEnveloped_ = false;
    bool empty_ = false;
    TextForm form_ = TextForm::None;
};

// The DER ContentInfo made of `parts`. Without a content length it carries no encrypted
// content and ends with the unprotected attributes of EnvelopedData, or with the `mac` of
// AuthEnvelopedData (16 zero bytes while that is not known). With one (EnvelopedData only)
// it is everything that precedes that many content bytes, which follow as [0] IMPLICIT
// OCTET STRING and end the message.
std::vector<uint8_t> EncodeEnvelopedData(const EnvelopedParts& parts,
                                         std::optional<uint64_t> contentLength);

}  // namespace zorp1
