#include "SignerInfoEncoding.h"

namespace zorp1 {

const Bytes kTimeStampTokenOid = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                  0x0D, 0x01, 0x09, 0x10, 0x02, 0x0E};

namespace {

// The elements of one constructed element, each as encoded.
class ElementSplitter : public BerStructureReader {
  public:
    explicit ElementSplitter(MemorySource& source) : BerStructureReader(source) {}

    bool Children(uint8_t expectedTag, std::vector<Bytes>& out, std::string* why) {
        BerHeader h;
        if (!reader_.ReadHeader(h)) {
            *why = reader_.FaultText();
            return false;
        }
        if (h.raw[0] != expectedTag) {
            *why = "unexpected tag";
            return false;
        }
        Open(h);
        for (;;) {
            bool ended = false;
            if (!Next(h, &ended)) {
                *why = reader_.FaultText();
                return false;
            }
            if (ended) {
                break;
            }
            Bytes element;
            if (!reader_.ReadElement(h, element, SignedDataReader::kMaxPartsSize)) {
                *why = reader_.FaultText();
                return false;
            }
            out.push_back(std::move(element));
        }
        if (!reader_.AtEnd()) {
            *why = "bytes after the element";
            return false;
        }
        return true;
    }

    // The contents of an OCTET STRING, primitive or constructed.
    bool Octets(Bytes& out, std::string* why) {
        BerHeader h;
        if (!reader_.ReadHeader(h) || h.tagClass != BerClass::Universal || h.tag != 4) {
            *why = reader_.Fault() != BerFault::None ? reader_.FaultText() : "no OCTET STRING";
            return false;
        }
        BerOctetStream stream(reader_, h);
        uint8_t chunk[4096];
        for (;;) {
            size_t got = 0;
            if (!stream.Read(chunk, sizeof chunk, &got)) {
                *why = reader_.FaultText();
                return false;
            }
            if (got == 0) {
                return true;
            }
            out.insert(out.end(), chunk, chunk + got);
        }
    }
};

bool Children(const Bytes& element, uint8_t tag, std::vector<Bytes>& out, std::string* why) {
    MemorySource source(element.data(), element.size());
    return ElementSplitter(source).Children(tag, out, why);
}

Bytes Wrap(uint8_t tag, const std::vector<Bytes>& elements) {
    size_t size = 0;
    for (const auto& e : elements) {
        size += e.size();
    }
    Bytes out;
    AppendDerHeader(out, tag, size);
    for (const auto& e : elements) {
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// An attribute's type and its SET of values.
bool AttributeParts(const Bytes& attribute, std::vector<Bytes>* parts, std::string* why) {
    if (!Children(attribute, 0x30, *parts, why) || parts->size() != 2) {
        *why = "unsigned attribute: " + (why->empty() ? "not a type and a value set" : *why);
        return false;
    }
    return true;
}

}  // namespace

bool SignerInfoFields::Split(const Bytes& encoded, std::string* why) {
    elements_.clear();
    unsigned_ = -1;
    signatureValue_.clear();
    if (!Children(encoded, 0x30, elements_, why)) {
        *why = "SignerInfo: " + *why;
        return false;
    }
    // version, sid, digestAlgorithm, [signedAttrs], signatureAlgorithm, signature,
    // [unsignedAttrs]
    int signature = -1;
    for (size_t i = 3; i < elements_.size(); ++i) {
        if (elements_[i][0] == 0x04 || elements_[i][0] == 0x24) {
            signature = static_cast<int>(i);
            break;
        }
    }
    if (elements_.size() < 5 || elements_[2][0] != 0x30 || signature < 4) {
        *why = "SignerInfo: the elements are not those of a SignerInfo";
        return false;
    }
    const size_t rest = elements_.size() - static_cast<size_t>(signature) - 1;
    if (rest > 1 || (rest == 1 && elements_.back()[0] != 0xA1)) {
        *why = "SignerInfo: unexpected element after the signature";
        return false;
    }
    if (rest == 1) {
        unsigned_ = static_cast<int>(elements_.size()) - 1;
    }
    MemorySource source(elements_[static_cast<size_t>(signature)].data(),
                        elements_[static_cast<size_t>(signature)].size());
    if (!ElementSplitter(source).Octets(signatureValue_, why)) {
        *why = "SignerInfo signature: " + *why;
        return false;
    }
    return true;
}

bool SignerInfoFields::UnsignedValues(const Bytes& oid, std::vector<Bytes>& out,
                                      std::string* why) const {
    out.clear();
    if (unsigned_ < 0) {
        return true;
    }
    std::vector<Bytes> attributes;
    if (!Children(elements_[static_cast<size_t>(unsigned_)], 0xA1, attributes, why)) {
        *why = "unsigned attributes: " + *why;
        return false;
    }
    for (const auto& attribute : attributes) {
        std::vector<Bytes> parts;
        if (!AttributeParts(attribute, &parts, why)) {
            return false;
        }
        if (parts[0] != oid) {
            continue;
        }
        if (!Children(parts[1], 0x31, out, why)) {
            *why = "unsigned attribute values: " + *why;
            return false;
        }
    }
    return true;
}

bool SignerInfoFields::WithUnsignedAttribute(const Bytes& oid, const Bytes& value, Bytes& out,
                                             std::string* why) const {
    std::vector<Bytes> attributes;
    if (unsigned_ >= 0 &&
        !Children(elements_[static_cast<size_t>(unsigned_)], 0xA1, attributes, why)) {
        *why = "unsigned attributes: " + *why;
        return false;
    }
    attributes.push_back(Wrap(0x30, {oid, Wrap(0x31, {value})}));
    std::vector<Bytes> elements = elements_;
    const Bytes unsignedAttributes = Wrap(0xA1, attributes);
    if (unsigned_ >= 0) {
        elements[static_cast<size_t>(unsigned_)] = unsignedAttributes;
    } else {
        elements.push_back(unsignedAttributes);
    }
    out = Wrap(0x30, elements);
    return true;
}

}  // namespace zorp1
