// One SignerInfo taken apart and put together again without touching what is signed:
//   SignerInfo ::= SEQUENCE { version, sid, digestAlgorithm, [0] IMPLICIT signedAttrs
//       OPTIONAL, signatureAlgorithm, signature OCTET STRING,
//       [1] IMPLICIT unsignedAttrs SET OF Attribute OPTIONAL }
//   Attribute ::= SEQUENCE { attrType OBJECT IDENTIFIER, attrValues SET OF ANY }
// Time stamps live in the unsigned attributes, so adding one rewrites only that element;
// every other element keeps its bytes.
#pragma once

#include <string>
#include <vector>

#include "SignedData.h"

namespace zorp1 {

// id-aa-signatureTimeStampToken, 1.2.840.113549.1.9.16.2.14, with its identifier octets.
extern const Bytes kTimeStampTokenOid;

class SignerInfoFields {
  public:
    // False, with the reason in *why, when `encoded` is no SignerInfo.
    bool Split(const Bytes& encoded, std::string* why);

    const Bytes& DigestAlgorithm() const { return elements_[2]; }
    // The contents of the signature OCTET STRING: what a signature time stamp covers.
    const Bytes& SignatureValue() const { return signatureValue_; }
    // Every value (a complete element) of the unsigned attributes of type `oid`, in order.
    bool UnsignedValues(const Bytes& oid, std::vector<Bytes>& out, std::string* why) const;
    // The SignerInfo in DER framing with one more unsigned attribute of type `oid` holding
    // `value`, after those it has.
    bool WithUnsignedAttribute(const Bytes& oid, const Bytes& value, Bytes& out,
                               std::string* why) const;

  private:
    std::vector<Bytes> elements_;  // the SEQUENCE's elements, each as encoded
    int unsigned_ = -1;            // index of [1] unsignedAttrs, -1 when absent
    Bytes signatureValue_;
};

}  // namespace zorp1
