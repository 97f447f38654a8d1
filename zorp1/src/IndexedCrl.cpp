/*
 * Keeps a revocation list as its encoded bytes plus an array of entry offsets sorted by serial
 * number, so that a lookup need not decode the whole list. Parse has Split cut the encoding into
 * spans, decode an entry-free head with OpenSSL, index the entries and read the scope; an encoding
 * Split refuses is rewritten from BER to DER and split again. Lookups search the offsets, and
 * Assemble copies the chosen entries into a small list that OpenSSL decodes. Signatures are
 * checked over the signed bytes as they came, never over such a view. A mutex guards the
 * remembered keys and the file record.
 */
#include "IndexedCrl.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "BerReader.h"

namespace zorp1 {

namespace {

// Identifier octets are compared whole, class and constructed bit included, so a constructed
// INTEGER (0x22) does not pass for this one.
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kBoolean = 0x01;
constexpr uint8_t kUtcTime = 0x17;
constexpr uint8_t kGeneralizedTime = 0x18;
constexpr uint8_t kSequence = 0x30;
// A SEQUENCE OF written without its constructed bit, which OpenSSL reads as one.
constexpr uint8_t kPrimitiveSequence = 0x10;
constexpr uint8_t kExtensions = 0xA0;  // [0] EXPLICIT
// id-ce-certificateIssuer (2.5.29.29) and id-ce-cRLReasons (2.5.29.21), content octets.
constexpr uint8_t kCertificateIssuerOid[] = {0x55, 0x1D, 0x1D};
constexpr uint8_t kReasonOid[] = {0x55, 0x1D, 0x15};
// Keys that failed to verify a list, kept so that a wrong one is not tried at every check.
constexpr size_t kRefusedKept = 8;

// One element of a DER encoding held in memory.
struct Tlv {
    // The first identifier octet only. For a tag number above 30 the further octets count in
    // `header` but are not kept here.
    uint8_t tag = 0;
    // Offsets into the list's encoding are 32 bits wide, which is why Parse turns away anything
    // longer than UINT32_MAX.
    uint32_t start = 0;   // of the identifier octet
    uint32_t header = 0;  // identifier and length octets
    uint32_t length = 0;  // contents octets
    uint32_t Contents() const { return start + header; }
    uint32_t End() const { return start + header + length; }
};

// Where the identifier octets at `at` end (a tag number above 30 takes more than one, as in
// parameters of any form), or 0 when they do not end by `end`.
size_t IdentifierEnd(const uint8_t* bytes, size_t at, size_t end) {
    // The caller must have checked that `at` is before `end`, since the first octet is read
    // untested. With 1F 81 00 the low five bits are all ones, 81 continues and 00 ends the number
    // (128), so the result is at + 3.
    size_t pos = at + 1;
    if ((bytes[at] & 0x1F) != 0x1F) {
        return pos;
    }
    uint64_t number = 0;
    for (; pos < end; ++pos) {
        number = (number << 7) | (bytes[pos] & 0x7F);
        // The test comes after the seven new bits are added, so 16777215 is the largest number
        // that passes.
        if (number > (INT_MAX >> 7)) {
            return 0;  // more than OpenSSL takes
        }
        if ((bytes[pos] & 0x80) == 0) {
            return pos + 1;
        }
    }
    return 0;
}

// The element at `at`, which must end by `end`. Definite lengths only, as DER has them.
bool ReadTlv(const std::vector<uint8_t>& der, uint32_t at, uint32_t end, Tlv* out) {
    // The order of the tests matters: once `at` is known to be before `end`, the unsigned `end -
    // at` cannot wrap.
    if (at >= end || end > der.size() || end - at < 2) {
        return false;
    }
    out->tag = der[at];
    out->start = at;
    uint32_t pos = static_cast<uint32_t>(IdentifierEnd(der.data(), at, end));
    // At least one octet must be left after the identifier, to hold the length.
    if (pos == 0 || pos >= end) {
        return false;
    }
    const uint8_t first = der[pos++];
    uint64_t length = first;
    // Long form: the low seven bits say how many length octets follow, so 82 01 2C is 300. 80, the
    // indefinite length, gives a count of 0 and is refused, which later sends Parse to the BER
    // reading.
    if (first >= 0x80) {
        const uint32_t count = first & 0x7F;
        if (count == 0 || count > 4 || end - pos < count) {
            return false;
        }
        length = 0;
        for (uint32_t i = 0; i < count; ++i) {
            length = (length << 8) | der[pos++];
        }
    }
    // Compared with what is left instead of adding to `pos`: a length of up to 2^32 - 1 would wrap
    // a 32-bit sum.
    if (length > end - pos) {
        return false;
    }
    out->header = pos - at;
    out->length = static_cast<uint32_t>(length);
    return true;
}

// Orders by length first, then by octets. For minimally encoded positive serials this is the
// numeric order: 7F comes before 00 80. Negative ones fall elsewhere (FF sorts after 01), which
// does no harm as long as sorting and searching both use this function.
int CompareSerials(std::pair<const uint8_t*, size_t> a, std::pair<const uint8_t*, size_t> b) {
    if (a.second != b.second) {
        return a.second < b.second ? -1 : 1;
    }
    return std::memcmp(a.first, b.first, a.second);
}

// Compares contents only, so the caller checks the tag. The length test comes first and keeps
// memcmp within the element.
bool SameOid(const std::vector<uint8_t>& der, const Tlv& oid, const uint8_t* value, size_t n) {
    return oid.length == n && std::memcmp(der.data() + oid.Contents(), value, n) == 0;
}

// The content octets of an INTEGER as OpenSSL takes them: some, and none that pad.
bool MinimalInteger(const uint8_t* p, size_t n) {
    // 00 7F and FF 80 are refused because their first octet only repeats the sign; 00 80 and FF 7F
    // need theirs. Serials are compared octet by octet, so a padded one would never be found by
    // its minimal form.
    return n == 1 || (n > 1 && !(p[0] == 0x00 && p[1] < 0x80) && !(p[0] == 0xFF && p[1] >= 0x80));
}

// The content octets of an OBJECT IDENTIFIER as OpenSSL takes them.
bool ValidOid(const uint8_t* p, size_t n) {
    // A last octet with its high bit set announces another one, so the final subidentifier would
    // be unfinished.
    if (n == 0 || (p[n - 1] & 0x80) != 0) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        // 80 is wrong only where a subidentifier begins: 55 80 01 is refused, while 55 81 80 01
        // passes because 81 has already begun the number.
        if (p[i] == 0x80 && (i == 0 || (p[i - 1] & 0x80) == 0)) {
            return false;  // a subidentifier with a leading zero digit
        }
    }
    return true;
}

std::string OidText(const ASN1_OBJECT* oid) {
    // With the last argument 0, OpenSSL writes the name it knows for the identifier, or else its
    // dotted digits, cut to the size of the buffer.
    char text[80] = "?";
    OBJ_obj2txt(text, sizeof text, oid, 0);
    return text;
}

// BER as OpenSSL reads it, written again as DER: indefinite and long lengths become definite
// and shortest, strings given in pieces become one. What lies inside a primitive element (an
// extension's OCTET STRING) stays as it is: OpenSSL decodes it apart, BER or not.
class BerToDer {
  public:
    explicit BerToDer(const std::vector<uint8_t>& in) : in_(in) {}

    // The DER of the one element that fills the input, and where the first element inside
    // it lies in the input; false when the input is no such BER.
    bool Convert(std::vector<uint8_t>* out, size_t* firstStart, size_t* firstEnd) const {
        // Two passes: Measure walks the whole input and proves that its structure holds, then Emit
        // writes it. DER puts a length before the contents, so an element has to be measured
        // before its header can be written. 30 80 02 01 05 00 00 measures 3 content octets and
        // becomes 30 03 02 01 05.
        size_t end = 0;
        uint64_t length = 0;
        Header outer;
        if (!Measure(0, in_.size(), 0, &end, &length) || end != in_.size() ||
            !ReadHeader(0, in_.size(), &outer) || !outer.constructed) {
            return false;
        }
        uint64_t ignored = 0;
        *firstStart = outer.contents;
        // The first inner element is the signed part. Its place in the input is reported because
        // the signature covers those octets and not the rewritten ones.
        if (!Measure(outer.contents, outer.Limit(in_.size()), 1, firstEnd, &ignored)) {
            return false;
        }
        out->clear();
        out->reserve(in_.size());
        return Emit(0, in_.size(), 0, *out);
    }

  private:
    // Deeper than any revocation list; OpenSSL itself stops strings at five levels.
    static constexpr int kMaxDepth = 32;
    // Counts constructed strings nested in a string. The outermost one is at 0, and a constructed
    // piece is refused once its count exceeds 5.
    static constexpr int kMaxStringDepth = 5;

    // What ReadHeader learns of one element. All members are offsets into the input, or sizes, so
    // a Header holds no bytes of its own.
    struct Header {
        uint8_t tag = 0;        // the first identifier octet
        size_t identifier = 0;  // where the identifier octets begin
        size_t identifierEnd = 0;
        bool constructed = false;
        bool indefinite = false;
        size_t contents = 0;  // offset of the contents octets
        size_t length = 0;    // definite lengths only
        // An indefinite element does not tell its end, so the enclosing limit stands until
        // Children meets the end-of-contents octets.
        size_t Limit(size_t outer) const { return indefinite ? outer : contents + length; }
    };

    // Fills `h` for the element at `at` and reports whether its header, and its contents if the
    // length is definite, fit before `limit`. On false the fields may be partly set.
    bool ReadHeader(size_t at, size_t limit, Header* h) const {
        if (at + 2 > limit) {
            return false;
        }
        h->tag = in_[at];
        h->identifier = at;
        h->identifierEnd = IdentifierEnd(in_.data(), at, limit);
        h->constructed = (in_[at] & 0x20) != 0;
        size_t pos = h->identifierEnd;
        if (pos == 0 || pos >= limit) {
            return false;
        }
        const uint8_t first = in_[pos++];
        h->indefinite = first == 0x80;
        h->length = 0;
        if (h->indefinite) {
            h->contents = pos;
            // Only a constructed element may have an indefinite length: in a primitive one nothing
            // would tell contents from end-of-contents octets.
            return h->constructed;
        }
        if (first < 0x80) {
            h->length = first;
        } else {
            size_t count = first & 0x7F;
            // A count of 7F (length octet FF) is reserved by the encoding rules.
            if (count == 0x7F || limit - pos < count) {
                return false;
            }
            for (; count > 0; --count) {
                // Tested before each shift, so the length stays below 2^56 and no bits are lost.
                // Leading zero octets, which BER allows, pass: 85 00 00 00 00 05 is 5.
                if ((h->length >> 48) != 0) {
                    return false;
                }
                h->length = (h->length << 8) | in_[pos++];
            }
        }
        h->contents = pos;
        return h->length <= limit - pos;
    }

    // Universal string types, which BER may give in pieces.
    static bool IsString(uint8_t tag) {
        // The numbers are BIT STRING, OCTET STRING, UTF8String, and 18 to 30 for the other
        // character strings and the two time types. The class bits must be zero, so a context tag
        // such as A4 does not count; the constructed bit is ignored, so 24 counts as an OCTET
        // STRING.
        const uint8_t number = tag & 0x1F;
        return (tag & 0xC0) == 0 &&
               (number == 3 || number == 4 || number == 12 || (number >= 18 && number <= 30));
    }

    // The children of a constructed element, each handed to `visit(at, limit)`, which says
    // where the child ends; false when they do not fill the element exactly.
    template <typename Visit>
    bool Children(const Header& h, size_t limit, size_t* end, Visit visit) const {
        // An indefinite element ends at its 00 00, a definite one exactly at `stop`. A child that
        // overshoots, or an indefinite element that runs out of input, ends in the refusal below.
        // The loop always advances, because a child that could be read takes at least two octets.
        size_t pos = h.contents;
        const size_t stop = h.Limit(limit);
        for (;;) {
            if (h.indefinite && pos + 2 <= stop && in_[pos] == 0 && in_[pos + 1] == 0) {
                *end = pos + 2;
                return true;
            }
            if (!h.indefinite && pos == stop) {
                *end = pos;
                return true;
            }
            size_t next = 0;
            if (pos >= stop || !visit(pos, stop, &next)) {
                return false;
            }
            pos = next;
        }
    }

    // Where the element at `at` ends, and the length of its DER contents.
    bool Measure(size_t at, size_t limit, int depth, size_t* end, uint64_t* derLength,
                 int stringDepth = 0) const {
        // Works bottom-up: a primitive element keeps its length, a constructed one sums what its
        // children will take in DER. The depth test here is what bounds the recursion, for Emit as
        // well.
        Header h;
        if (depth > kMaxDepth || !ReadHeader(at, limit, &h)) {
            return false;
        }
        if (!h.constructed) {
            *end = h.contents + h.length;
            *derLength = h.length;
            return true;
        }
        // Once inside a string given in pieces, everything below counts as a piece, whatever its
        // own tag says.
        const bool pieces = stringDepth > 0 || IsString(h.tag);
        if (pieces && stringDepth > kMaxStringDepth) {
            return false;
        }
        uint64_t total = 0;
        const bool ok = Children(h, limit, end, [&](size_t pos, size_t stop, size_t* next) {
            // End-of-contents octets close an indefinite length alone; among the pieces of a
            // string of definite length OpenSSL refuses them.
            if (pieces && !h.indefinite && pos + 2 <= stop && in_[pos] == 0 && in_[pos + 1] == 0) {
                return false;
            }
            uint64_t length = 0;
            if (!Measure(pos, stop, depth + 1, next, &length, pieces ? stringDepth + 1 : 0)) {
                return false;
            }
            Header child;
            // The result is not tested, because Measure has just read the same header within the
            // same limit.
            ReadHeader(pos, stop, &child);
            // Pieces lose their headers and add only contents: 24 80 04 02 AA BB 04 01 CC 00 00
            // sums to 2 + 1 = 3. An ordinary child adds its identifier and length octets too: one
            // with 300 content octets and a one-octet tag adds 1 + 3 + 300 = 304.
            total += pieces
                         ? length
                         : (child.identifierEnd - child.identifier) + LengthSize(length) + length;
            return true;
        });
        *derLength = total;
        return ok;
    }

    // The length octets of a DER element of `length` contents octets.
    static uint64_t LengthSize(uint64_t length) {
        // 127 takes one octet; 128 takes two (81 80); 300 takes three (82 01 2C). This has to
        // agree with what AppendDerHeader writes, or every enclosing length would be wrong.
        uint64_t size = 1;
        for (uint64_t v = length; length >= 0x80 && v != 0; v >>= 8) {
            ++size;
        }
        return size;
    }

    // The element's identifier octets as they were, and its length in DER.
    void AppendHeader(std::vector<uint8_t>& out, const Header& h, uint8_t first,
                      uint64_t length) const {
        std::vector<uint8_t> header;
        AppendDerHeader(header, first, length);
        // AppendDerHeader is given a single identifier octet, so the further octets of a high tag
        // number are put in behind it. For an ordinary tag the inserted range is empty.
        header.insert(header.begin() + 1, in_.begin() + static_cast<ptrdiff_t>(h.identifier + 1),
                      in_.begin() + static_cast<ptrdiff_t>(h.identifierEnd));
        out.insert(out.end(), header.begin(), header.end());
    }

    // Writes the element at `at` in DER; for a `piece` only its contents go out, since the
    // enclosing string already has its header. There is no depth test here: each child passes
    // Measure at its own depth before Emit descends into it. Each level measures its contents
    // again, a cost that kMaxDepth limits.
    bool Emit(size_t at, size_t limit, int depth, std::vector<uint8_t>& out,
              bool piece = false) const {
        Header h;
        if (!ReadHeader(at, limit, &h)) {
            return false;
        }
        if (!h.constructed) {
            if (!piece) {
                AppendHeader(out, h, h.tag, h.length);
            }
            out.insert(out.end(), in_.begin() + static_cast<ptrdiff_t>(h.contents),
                       in_.begin() + static_cast<ptrdiff_t>(h.contents + h.length));
            return true;
        }
        const bool pieces = piece || IsString(h.tag);
        // The nested pieces of a string write no header of their own, so they need no measuring
        // here either.
        if (!piece) {
            size_t end = 0;
            uint64_t length = 0;
            if (!Measure(at, limit, depth, &end, &length)) {
                return false;
            }
            // A string given in pieces becomes its primitive form.
            AppendHeader(out, h, pieces ? static_cast<uint8_t>(h.tag & ~0x20) : h.tag, length);
        }
        size_t end = 0;
        return Children(h, limit, &end, [&](size_t pos, size_t stop, size_t* next) {
            uint64_t ignored = 0;
            // Measure must run first, as it also sets `next` for Children. The piece depth
            // restarts at 1 on each level; the full nesting was already checked by the Measure
            // over the whole input in Convert.
            return Measure(pos, stop, depth + 1, next, &ignored, pieces ? 1 : 0) &&
                   Emit(pos, stop, depth + 1, out, pieces);
        });
    }

    // A reference and not a copy: the encoding must outlive the converter. Parse therefore lets go
    // of the first list only after Convert has returned.
    const std::vector<uint8_t>& in_;
};

}  // namespace

// Records which file, and which state of it, a path leads to. stat follows symbolic links, so
// device and inode are those of the target. On failure `out` is left as it was.
bool CrlFile::Of(const std::filesystem::path& path, CrlFile* out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    out->path = path;
    out->device = st.st_dev;
    out->inode = st.st_ino;
    out->size = st.st_size;
    // Widened to 64 bits before the multiplication. The nanoseconds let two writes within one
    // second be told apart where the file system records them.
    out->modifiedNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

// Returns null only when the structure cannot be read. A list whose entries or scope are at fault
// is still returned, with its defect recorded, so having a list does not yet mean that it can be
// used.
CrlRef IndexedCrl::Parse(std::vector<uint8_t> encoding, std::string* why) {
    if (encoding.size() > UINT32_MAX) {
        *why = "the list is larger than 4 GiB";
        return nullptr;
    }
    std::shared_ptr<IndexedCrl> list(new IndexedCrl);
    list->der_ = std::move(encoding);
    if (list->Split(why)) {
        return list;
    }
    // Not DER: read as BER, the way OpenSSL reads it, and held as DER. The signature stays
    // over the signed part as it was encoded.
    std::vector<uint8_t> der;
    size_t signedStart = 0;
    size_t signedEnd = 0;
    const std::vector<uint8_t>& ber = list->der_;
    // When the conversion fails, or yields the same bytes and would fail the same way again, `why`
    // still holds the reason that the first Split gave.
    if (!BerToDer(ber).Convert(&der, &signedStart, &signedEnd) || der == ber) {
        return nullptr;
    }
    std::shared_ptr<IndexedCrl> fromBer(new IndexedCrl);
    // Copied while the first encoding still exists: `ber` refers into `list`, which is released
    // below, before the second Split, so that both encodings are not held longer than needed.
    fromBer->signedBer_.assign(ber.begin() + static_cast<ptrdiff_t>(signedStart),
                               ber.begin() + static_cast<ptrdiff_t>(signedEnd));
    fromBer->der_ = std::move(der);
    list.reset();
    if (!fromBer->Split(why)) {
        return nullptr;
    }
    // The first Split left its complaint here, although the list has now been read.
    why->clear();
    return fromBer;
}

// CertificateList ::= SEQUENCE { tbsCertList, signatureAlgorithm, signatureValue }
// TBSCertList ::= SEQUENCE { version OPTIONAL, signature, issuer, thisUpdate, nextUpdate
//     OPTIONAL, revokedCertificates OPTIONAL, crlExtensions [0] OPTIONAL }
bool IndexedCrl::Split(std::string* why) {
    const auto size = static_cast<uint32_t>(der_.size());
    auto corrupt = [why](const char* what) {
        *why = std::string("no revocation list: ") + what;
        return false;
    };
    Tlv outer, tbs, algorithm, value;
    // The outer SEQUENCE must fill the encoding: trailing octets make it unreadable.
    if (!ReadTlv(der_, 0, size, &outer) || outer.tag != kSequence || outer.End() != size) {
        return corrupt("not one DER SEQUENCE");
    }
    // Each element is read from where the one before it ended, so the three parts are adjacent,
    // and the last must close the outer SEQUENCE.
    if (!ReadTlv(der_, outer.Contents(), outer.End(), &tbs) || tbs.tag != kSequence ||
        !ReadTlv(der_, tbs.End(), outer.End(), &algorithm) || algorithm.tag != kSequence ||
        !ReadTlv(der_, algorithm.End(), outer.End(), &value) || value.tag != kBitString ||
        value.End() != outer.End()) {
        return corrupt("its outer structure");
    }
    // The spans include identifier and length octets: the signature covers the header of the
    // tbsCertList, and Assemble copies whole elements.
    tbs_ = {tbs.start, tbs.End() - tbs.start};
    outerAlgorithm_ = {algorithm.start, algorithm.End() - algorithm.start};
    signatureValue_ = {value.start, value.End() - value.start};

    uint32_t pos = tbs.Contents();
    const uint32_t end = tbs.End();
    Tlv t;
    // Reads the element at `pos` without moving on. `pos` advances only when a field is taken, so
    // an optional field that is absent leaves the same element for the next test.
    auto next = [&](Tlv* out) { return pos < end && ReadTlv(der_, pos, end, out); };
    auto span = [](const Tlv& x) { return Span{x.start, x.End() - x.start}; };
    if (!next(&t)) {
        return corrupt("an empty tbsCertList");
    }
    // Without a version, `t` already holds the signature algorithm and goes straight to the test
    // below.
    if (t.tag == kInteger) {
        version_ = span(t);
        pos = t.End();
        if (!next(&t)) {
            return corrupt("no signature algorithm");
        }
    }
    if (t.tag != kSequence) {
        return corrupt("its signature algorithm");
    }
    signature_ = span(t);
    pos = t.End();
    if (!next(&t) || (t.tag != kSequence && t.tag != kPrimitiveSequence)) {
        return corrupt("its issuer");
    }
    issuer_ = span(t);
    pos = t.End();
    if (!next(&t) || (t.tag != kUtcTime && t.tag != kGeneralizedTime)) {
        return corrupt("its thisUpdate");
    }
    thisUpdate_ = span(t);
    pos = t.End();
    Span entries;
    if (next(&t) && (t.tag == kUtcTime || t.tag == kGeneralizedTime)) {
        nextUpdate_ = span(t);
        pos = t.End();
    }
    if (next(&t) && (t.tag == kSequence || t.tag == kPrimitiveSequence)) {
        // Contents only, unlike the other spans: IndexEntries walks the entries themselves, and
        // Assemble writes a new header around those it picks.
        entries = {t.Contents(), t.length};
        pos = t.End();
    }
    if (next(&t) && t.tag == kExtensions) {
        extensions_ = span(t);
        pos = t.End();
    }
    // An unknown, repeated or misplaced field is taken by none of the tests above, so it leaves
    // `pos` short of the end and is refused here.
    if (pos != end) {
        return corrupt("unexpected fields in tbsCertList");
    }
    // The head is a view without entries: OpenSSL reads its name, times and extensions.
    const std::vector<uint8_t> head = Assemble({});
    const unsigned char* p = head.data();
    head_.reset(d2i_X509_CRL(nullptr, &p, static_cast<long>(head.size())));
    // OpenSSL keeps errors in a queue for each thread. It is emptied after each attempt, so that a
    // later caller does not find an old failure there.
    ERR_clear_error();
    // d2i moves `p` past what it decoded, so anything left over means that the head was not read
    // as a whole.
    if (!head_ || p != head.data() + head.size()) {
        head_.reset();
        return corrupt("its name, times or extensions cannot be decoded");
    }
    IndexEntries(entries);
    std::string scope;
    // A defect does not make Split fail. One found among the entries is kept and the scope is then
    // not read at all, so the scope members are not filled for such a list.
    if (defect_.empty() && !ReadScope(&scope)) {
        defect_ = scope;
    }
    return true;
}

// revokedCertificates ::= SEQUENCE OF SEQUENCE { userCertificate INTEGER, revocationDate
//     Time, crlEntryExtensions Extensions OPTIONAL }
// Every entry is checked as OpenSSL decodes it: one it cannot decode makes it refuse the
// list as a whole, and so does the library (Defect), instead of leaving the entry out.
void IndexedCrl::IndexEntries(Span entries) {
    const uint32_t end = entries.offset + entries.length;
    uint32_t pos = entries.offset;
    // The entry's number counts from 1 and is taken before the index is emptied. Clearing the
    // arrays keeps lookups from answering out of a part of the list.
    auto defect = [&](const std::string& what) {
        defect_ = "entry " + std::to_string(index_.size() + 1) + " " + what;
        index_.clear();
        critical_.clear();
        issuerChanges_.clear();
    };
    // A first walk only counts, so that the index is allocated once at its full size. It stops
    // quietly at a bad entry, which the second walk then reports.
    size_t count = 0;
    for (uint32_t at = pos; at < end; ++count) {
        Tlv entry;
        if (!ReadTlv(der_, at, end, &entry)) {
            break;
        }
        at = entry.End();
    }
    index_.reserve(count);
    while (pos < end) {
        Tlv entry, serial, date, extensions;
        if (!ReadTlv(der_, pos, end, &entry) || entry.tag != kSequence) {
            return defect("is not a SEQUENCE");
        }
        if (!ReadTlv(der_, entry.Contents(), entry.End(), &serial) || serial.tag != kInteger ||
            serial.length == 0) {
            return defect("has no serial number");
        }
        if (!MinimalInteger(der_.data() + serial.Contents(), serial.length)) {
            return defect("has a serial number that is not minimally encoded");
        }
        if (!ReadTlv(der_, serial.End(), entry.End(), &date) ||
            (date.tag != kUtcTime && date.tag != kGeneralizedTime)) {
            return defect("has no revocation date");
        }
        // Set by a critical extension other than certificateIssuer. OpenSSL marks a whole list
        // when any entry has one, so a view must carry such an entry to be judged like the full
        // list.
        bool everyView = false;
        bool changesIssuer = false;
        if (date.End() != entry.End()) {
            if (!ReadTlv(der_, date.End(), entry.End(), &extensions) ||
                (extensions.tag != kSequence && extensions.tag != kPrimitiveSequence) ||
                extensions.End() != entry.End()) {
                return defect("has fields after its extensions");
            }
            int issuers = 0;
            int reasons = 0;
            // Extensions are read back to back; `at` moves on at the foot of the loop, and ReadTlv
            // keeps each within its enclosing SEQUENCE.
            for (uint32_t at = extensions.Contents(); at < extensions.End();) {
                Tlv extension, oid, field;
                if (!ReadTlv(der_, at, extensions.End(), &extension) ||
                    extension.tag != kSequence ||
                    !ReadTlv(der_, extension.Contents(), extension.End(), &oid) ||
                    oid.tag != kOid || !ValidOid(der_.data() + oid.Contents(), oid.length) ||
                    !ReadTlv(der_, oid.End(), extension.End(), &field)) {
                    return defect("has an extension that cannot be decoded");
                }
                bool critical = false;
                // The critical flag is optional and false by default. When it is present, `field`
                // is read again and then holds the value; any nonzero octet counts as true.
                if (field.tag == kBoolean) {
                    if (field.length != 1) {
                        return defect("has an extension that cannot be decoded");
                    }
                    critical = der_[field.Contents()] != 0;
                    if (!ReadTlv(der_, field.End(), extension.End(), &field)) {
                        return defect("has an extension that cannot be decoded");
                    }
                }
                if (field.tag != kOctetString || field.End() != extension.End()) {
                    return defect("has an extension that cannot be decoded");
                }
                const unsigned char* valueAt = der_.data() + field.Contents();
                if (SameOid(der_, oid, kCertificateIssuerOid, sizeof kCertificateIssuerOid)) {
                    ++issuers;
                    changesIssuer = true;
                    // d2i advances the pointer it is given, hence the copy. The decoded names
                    // serve to refuse what OpenSSL could not read and to collect the issuers
                    // below.
                    const unsigned char* p = valueAt;
                    GENERAL_NAMES* names = d2i_GENERAL_NAMES(nullptr, &p, field.length);
                    ERR_clear_error();
                    if (names == nullptr) {
                        return defect("names a certificate issuer that cannot be decoded");
                    }
                    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
                        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
                        const auto same = [name](const auto& known) {
                            return X509_NAME_cmp(known.get(), name->d.directoryName) == 0;
                        };
                        // The type is tested first because `same` reads the directoryName member,
                        // which is valid for that type alone. Each distinct name is kept once, as
                        // a duplicate made before the decoded names are freed.
                        if (name->type == GEN_DIRNAME &&
                            std::none_of(entryIssuers_.begin(), entryIssuers_.end(), same)) {
                            entryIssuers_.emplace_back(X509_NAME_dup(name->d.directoryName));
                        }
                    }
                    GENERAL_NAMES_free(names);
                } else if (SameOid(der_, oid, kReasonOid, sizeof kReasonOid)) {
                    ++reasons;
                    const unsigned char* p = valueAt;
                    ASN1_ENUMERATED* reason = d2i_ASN1_ENUMERATED(nullptr, &p, field.length);
                    ERR_clear_error();
                    if (reason == nullptr) {
                        return defect("has a reason code that cannot be decoded");
                    }
                    ASN1_ENUMERATED_free(reason);
                    // A critical reason code counts as well, so this branch sets the flag as the
                    // one for unknown extensions does.
                    everyView = everyView || critical;
                } else {
                    everyView = everyView || critical;
                }
                at = extension.End();
            }
            if (issuers > 1 || reasons > 1) {
                return defect("has an extension twice");
            }
        }
        if (everyView) {
            // This array and issuerChanges_ are filled in list order and stay in ascending offset
            // order when index_ is sorted by serial. The binary search in ViewFor depends on that.
            critical_.push_back(entry.start);
        }
        if (changesIssuer) {
            issuerChanges_.push_back(entry.start);
        }
        index_.push_back(entry.start);
        pos = entry.End();
    }
    // Lists come sorted by serial as a rule. One that is not is sorted on a short key first
    // (the serial's length and first three bytes, beside the entry's offset), each run of
    // equal keys then on the serials whole: a million entries sort in a moment and in a
    // fifth of the list's size.
    auto less = [this](uint32_t a, uint32_t b) {
        // Equal serials are ordered by offset, that is by their place in the list, so the first
        // match Find returns is the earliest entry.
        const int c = CompareSerials(SerialAt(a), SerialAt(b));
        return c < 0 || (c == 0 && a < b);
    };
    if (!std::is_sorted(index_.begin(), index_.end(), less)) {
        std::vector<uint64_t> keyed;
        keyed.reserve(index_.size());
        for (const uint32_t at : index_) {
            const auto [bytes, length] = SerialAt(at);
            // The serial 01 02 03 04 gives the key 04010203; at offset 0x10 the sorted value is
            // 0401020300000010. A serial shorter than three octets leaves zeros: 05 gives
            // 01050000.
            uint64_t key = static_cast<uint64_t>(std::min<size_t>(length, 0xFF)) << 24;
            for (size_t i = 0; i < 3 && i < length; ++i) {
                key |= static_cast<uint64_t>(bytes[i]) << (16 - 8 * i);
            }
            keyed.push_back(key << 32 | at);
        }
        std::sort(keyed.begin(), keyed.end());
        for (size_t i = 0; i < keyed.size(); ++i) {
            // The cast drops the key and keeps the low 32 bits, the entry's offset.
            index_[i] = static_cast<uint32_t>(keyed[i]);
        }
        for (size_t run = 0; run < keyed.size();) {
            size_t end = run + 1;
            // Entries whose upper halves are equal form a run that the short key could not order.
            // Only runs of two or more are sorted again, on the full serials.
            while (end < keyed.size() && keyed[end] >> 32 == keyed[run] >> 32) {
                ++end;
            }
            if (end - run > 1) {
                std::sort(index_.begin() + static_cast<ptrdiff_t>(run),
                          index_.begin() + static_cast<ptrdiff_t>(end), less);
            }
            run = end;
        }
    }
}

// What the list covers, from its extensions; false with why when that cannot be told.
bool IndexedCrl::ReadScope(std::string* why) {
    X509_CRL* head = head_.get();
    // Both algorithm fields must name the same algorithm, as OpenSSL requires to verify.
    const X509_ALGOR* outer = nullptr;
    X509_CRL_get0_signature(head, nullptr, &outer);
    const AlgorithmPtr inner = InnerAlgorithm();
    // The comparison takes in the parameters as well as the identifier. The inner field is covered
    // by the signature and the outer one is not, so the outer one alone must not decide how the
    // list is verified.
    if (!inner || X509_ALGOR_cmp(inner.get(), outer) != 0) {
        *why = "its signature algorithm fields differ (" +
               (inner ? OidText(inner->algorithm) : std::string("?")) + " signed, " +
               OidText(outer->algorithm) + " outside)";
        return false;
    }
    int found = -1;
    auto extension = [&](int nid) {
        // OpenSSL sets `found` to -1 when the extension is absent, to -2 when it occurs more than
        // once, and otherwise to its critical flag. Null with anything but -1 is therefore an
        // extension that is there but unusable.
        void* value = X509_CRL_get_ext_d2i(head, nid, &found, nullptr);
        ERR_clear_error();
        return value;
    };
    auto undecodable = [&](const char* what) {
        *why = std::string("its ") + what + " extension cannot be decoded";
        return false;
    };
    scope_.reset(static_cast<ISSUING_DIST_POINT*>(extension(NID_issuing_distribution_point)));
    if (!scope_ && found != -1) {
        return undecodable("issuingDistributionPoint");
    }
    number_.reset(static_cast<ASN1_INTEGER*>(extension(NID_crl_number)));
    if (!number_ && found != -1) {
        return undecodable("cRLNumber");
    }
    baseNumber_.reset(static_cast<ASN1_INTEGER*>(extension(NID_delta_crl)));
    if (!baseNumber_ && found != -1) {
        return undecodable("deltaCRLIndicator");
    }
    // Decoded only to learn whether it can be; the result is freed at once, and KeyId decodes the
    // extension again when it is needed.
    auto* akid = static_cast<AUTHORITY_KEYID*>(extension(NID_authority_key_identifier));
    AUTHORITY_KEYID_free(akid);
    if (akid == nullptr && found != -1) {
        return undecodable("authorityKeyIdentifier");
    }
    // Only its presence is noted, so its contents are not checked here.
    freshest_ = X509_CRL_get_ext_by_NID(head, NID_freshest_crl, -1) >= 0;
    if (baseNumber_ && !number_) {
        *why = "it is a delta list without a cRLNumber";
        return false;
    }
    if (scope_) {
        const ISSUING_DIST_POINT* s = scope_.get();
        // At most one of the three restrictions may be set: onlyuser together with onlyCA makes 2
        // and is refused. An extension that restricts nothing at all is refused too.
        const int only = (s->onlyuser > 0) + (s->onlyCA > 0) + (s->onlyattr > 0);
        if (only > 1 || (only == 0 && s->indirectCRL <= 0 && s->distpoint == nullptr &&
                         s->onlysomereasons == nullptr)) {
            *why = "its issuingDistributionPoint is invalid";
            return false;
        }
        // A name relative to the issuer is compared as the full name it stands for.
        if (DIST_POINT_set_dpname(scope_->distpoint, X509_CRL_get_issuer(head)) != 1) {
            ERR_clear_error();
            return undecodable("issuingDistributionPoint");
        }
        // The index is not tested: scope_ was decoded from this very extension, so it exists. The
        // key is made of the octets as encoded, so a scope encoded in another way gives another
        // key.
        const int at = X509_CRL_get_ext_by_NID(head, NID_issuing_distribution_point, -1);
        const ASN1_OCTET_STRING* bytes = X509_EXTENSION_get_data(X509_CRL_get_ext(head, at));
        scopeKey_.assign(bytes->data, bytes->data + bytes->length);
    }
    if (baseNumber_) {
        scopeKey_.push_back('D');  // a delta stands beside its base, not in its place
    }
    return true;
}

// Decodes the algorithm field inside the signed part from its span on each call, and gives null if
// that fails. ReadScope and CheckSignature compare it with the outer field.
IndexedCrl::AlgorithmPtr IndexedCrl::InnerAlgorithm() const {
    const unsigned char* p = der_.data() + signature_.offset;
    AlgorithmPtr inner(d2i_X509_ALGOR(nullptr, &p, signature_.length));
    ERR_clear_error();
    return inner;
}

// `entryAt` must be an offset that IndexEntries accepted, which is why neither read is tested. The
// pointer leads into der_ and holds only as long as the list does. Reading the serial anew at each
// comparison spares storing it.
std::pair<const uint8_t*, size_t> IndexedCrl::SerialAt(uint32_t entryAt) const {
    Tlv entry, serial;
    ReadTlv(der_, entryAt, static_cast<uint32_t>(der_.size()), &entry);
    ReadTlv(der_, entry.Contents(), entry.End(), &serial);
    return {der_.data() + serial.Contents(), serial.length};
}

// Takes the content octets of the serial, without tag and length. Binary search finds the first
// match, and the loop collects further entries with the same serial. With no entries, or after a
// defect, the result is empty.
std::vector<uint32_t> IndexedCrl::Find(const uint8_t* serial, size_t length) const {
    const std::pair<const uint8_t*, size_t> wanted{serial, length};
    auto it = std::lower_bound(index_.begin(), index_.end(), wanted,
                               [&](uint32_t at, const std::pair<const uint8_t*, size_t>& w) {
                                   return CompareSerials(SerialAt(at), w) < 0;
                               });
    std::vector<uint32_t> found;
    for (; it != index_.end() && CompareSerials(SerialAt(*it), wanted) == 0; ++it) {
        found.push_back(*it);
    }
    return found;
}

std::vector<uint32_t> IndexedCrl::Find(const ASN1_INTEGER* serial) const {
    unsigned char* der = nullptr;
    // Encoding the number gives the octets as they stand in an entry: 128 becomes 02 02 00 80 and
    // is looked up as 00 80. For a null serial or a failed encoding the vector is empty and
    // nothing is found.
    const int n = serial != nullptr ? i2d_ASN1_INTEGER(serial, &der) : 0;
    std::vector<uint8_t> encoded(der, der + std::max(n, 0));
    OPENSSL_free(der);
    Tlv t;
    if (n <= 0 || !ReadTlv(encoded, 0, static_cast<uint32_t>(encoded.size()), &t)) {
        return {};
    }
    return Find(encoded.data() + t.Contents(), t.length);
}

// Builds a list from this one's own octets with just the given entries, in the order given, which
// must be offsets taken from the index. It works from the inside out because each DER header needs
// the size of what follows. The signature is copied unchanged and so does not match the new
// contents: a view is for reading, and VerifiedBy checks the full list.
std::vector<uint8_t> IndexedCrl::Assemble(const std::vector<uint32_t>& entries) const {
    auto append = [this](std::vector<uint8_t>& out, Span s) {
        out.insert(out.end(), der_.begin() + s.offset, der_.begin() + s.offset + s.length);
    };
    std::vector<uint8_t> listed;
    for (const uint32_t at : entries) {
        Tlv entry;
        ReadTlv(der_, at, static_cast<uint32_t>(der_.size()), &entry);
        append(listed, {entry.start, entry.End() - entry.start});
    }
    std::vector<uint8_t> fields;
    for (const Span& s : {version_, signature_, issuer_, thisUpdate_, nextUpdate_}) {
        append(fields, s);
    }
    // The field is optional, so with no entries it is left out and not written as an empty
    // SEQUENCE.
    if (!listed.empty()) {
        AppendDerHeader(fields, kSequence, listed.size());
        fields.insert(fields.end(), listed.begin(), listed.end());
    }
    append(fields, extensions_);
    std::vector<uint8_t> body;
    AppendDerHeader(body, kSequence, fields.size());
    body.insert(body.end(), fields.begin(), fields.end());
    append(body, outerAlgorithm_);
    append(body, signatureValue_);
    std::vector<uint8_t> out;
    AppendDerHeader(out, kSequence, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A list without nextUpdate never expires here. An `at` of 0 means the present time. X509_cmp_time
// gives -1 for a time equal to or before `when` and 0 for one it cannot read, so both count as
// expired.
bool IndexedCrl::ExpiredAt(time_t at) const {
    const ASN1_TIME* next = NextUpdate();
    if (next == nullptr) {
        return false;
    }
    time_t when = at != 0 ? at : std::time(nullptr);
    return X509_cmp_time(next, &when) <= 0;
}

bool IndexedCrl::DatedAhead(time_t now) const {
    // Allows for clocks that disagree: a thisUpdate up to kCrlClockSkew seconds after `now`, the
    // limit itself included, is not ahead.
    time_t limit = now + kCrlClockSkew;
    return X509_cmp_time(LastUpdate(), &limit) > 0;
}

namespace {

// Whether two distribution point names name the same point: full names share a name, a name
// relative to the issuer is compared as the full directory name it stands for; a missing one
// matches any.
bool SamePoint(const DIST_POINT_NAME* a, const DIST_POINT_NAME* b) {
    if (a == nullptr || b == nullptr) {
        return true;
    }
    const X509_NAME* relative = nullptr;
    const GENERAL_NAMES* full = nullptr;
    // Type 1 is a name relative to the issuer. Its dpname is filled by DIST_POINT_set_dpname,
    // which must have run on both names; while it is null there is no match.
    if (a->type == 1 && b->type == 1) {
        return a->dpname != nullptr && b->dpname != nullptr &&
               X509_NAME_cmp(a->dpname, b->dpname) == 0;
    }
    if (a->type == 1 || b->type == 1) {
        relative = a->type == 1 ? a->dpname : b->dpname;
        full = a->type == 1 ? b->name.fullname : a->name.fullname;
        for (int i = 0; relative != nullptr && i < sk_GENERAL_NAME_num(full); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(full, i);
            if (name->type == GEN_DIRNAME && X509_NAME_cmp(relative, name->d.directoryName) == 0) {
                return true;
            }
        }
        return false;
    }
    // Both carry full names, and one name in common is enough.
    for (int i = 0; i < sk_GENERAL_NAME_num(a->name.fullname); ++i) {
        for (int j = 0; j < sk_GENERAL_NAME_num(b->name.fullname); ++j) {
            if (GENERAL_NAME_cmp(sk_GENERAL_NAME_value(a->name.fullname, i),
                                 sk_GENERAL_NAME_value(b->name.fullname, j)) == 0) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// The strict form: the certificate's own issuer must have issued the list, and passing false
// leaves out indirect lists and lists limited to some reasons.
bool IndexedCrl::Covers(X509* cert) const {
    return X509_NAME_cmp(X509_get_issuer_name(cert), Issuer()) == 0 && InScope(cert, false);
}

// With `anyReasonOrIssuer`, lists for some reasons only and indirect lists are accepted as well;
// the issuer is not compared here, so the caller has to see to that.
bool IndexedCrl::InScope(X509* cert, bool anyReasonOrIssuer) const {
    const ISSUING_DIST_POINT* s = scope_.get();
    if (s == nullptr) {
        return true;
    }
    const bool ca = (X509_get_extension_flags(cert) & EXFLAG_CA) != 0;
    if (s->onlyattr > 0 || (ca && s->onlyuser > 0) || (!ca && s->onlyCA > 0) ||
        (!anyReasonOrIssuer && (s->indirectCRL > 0 || s->onlysomereasons != nullptr))) {
        return false;
    }
    if (s->distpoint == nullptr) {
        return true;
    }
    // A certificate without distribution points gives null, for which the count is -1. The loop
    // then does not run, and a list tied to a distribution point does not cover it.
    auto* points = static_cast<CRL_DIST_POINTS*>(
        X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
    bool covered = false;
    for (int i = 0; !covered && i < sk_DIST_POINT_num(points); ++i) {
        DIST_POINT* point = sk_DIST_POINT_value(points, i);
        // A point whose list another issuer keeps is this list's only when it names this
        // list's issuer, as an indirect list's points do.
        if (point->CRLissuer != nullptr && (!anyReasonOrIssuer || !Names(point->CRLissuer))) {
            continue;
        }
        // Completes a name relative to the certificate's issuer, as ReadScope did for the list's
        // own name; SamePoint would otherwise find no full name to compare.
        DIST_POINT_set_dpname(point->distpoint, X509_get_issuer_name(cert));
        covered = SamePoint(point->distpoint, s->distpoint);
    }
    CRL_DIST_POINTS_free(points);
    ERR_clear_error();
    return covered;
}

bool IndexedCrl::Names(const GENERAL_NAMES* names) const {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DIRNAME && X509_NAME_cmp(name->d.directoryName, Issuer()) == 0) {
            return true;
        }
    }
    return false;
}

std::vector<uint8_t> IndexedCrl::KeyId() const {
    auto* id = static_cast<AUTHORITY_KEYID*>(
        X509_CRL_get_ext_d2i(head_.get(), NID_authority_key_identifier, nullptr, nullptr));
    // Copied, since the decoded extension is freed below. The result is empty when the extension
    // is absent or identifies the key by issuer and serial alone.
    std::vector<uint8_t> out;
    if (id != nullptr && id->keyid != nullptr) {
        out.assign(id->keyid->data, id->keyid->data + id->keyid->length);
    }
    AUTHORITY_KEYID_free(id);
    ERR_clear_error();
    return out;
}

bool IndexedCrl::Lists(const ASN1_INTEGER* serial) const {
    // Any entry counts, whatever its reason code; ListedReason tells the reason.
    return !Find(serial).empty();
}

bool IndexedCrl::ListedReason(const ASN1_INTEGER* serial, int* reason) const {
    const std::vector<uint32_t> entries = Find(serial);
    if (entries.empty()) {
        return false;
    }
    *reason = CRL_REASON_NONE;
    // Leaves the decoding of the reason to OpenSSL by building a view of one entry. When a serial
    // is listed more than once, the earliest entry decides. If no reason can be read,
    // CRL_REASON_NONE stays.
    const std::vector<uint8_t> one = Assemble({entries.front()});
    const unsigned char* p = one.data();
    X509CrlPtr view(d2i_X509_CRL(nullptr, &p, static_cast<long>(one.size())));
    X509_REVOKED* entry =
        view ? sk_X509_REVOKED_value(X509_CRL_get_REVOKED(view.get()), 0) : nullptr;
    auto* code = entry != nullptr ? static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(
                                        entry, NID_crl_reason, nullptr, nullptr))
                                  : nullptr;
    if (code != nullptr) {
        *reason = static_cast<int>(ASN1_ENUMERATED_get(code));
    }
    ASN1_ENUMERATED_free(code);
    ERR_clear_error();
    return true;
}

// Gives OpenSSL a small list that should answer for this serial as the full one would. It may
// therefore hold entries of other serials, and it is null when it cannot be decoded.
X509CrlPtr IndexedCrl::ViewFor(const ASN1_INTEGER* serial, bool withoutEntries) const {
    std::vector<uint32_t> entries = withoutEntries ? std::vector<uint32_t>{} : Find(serial);
    // An entry takes the certificate issuer of the last entry before it that names one.
    const size_t own = entries.size();
    // With issuer changes at offsets 100 and 200 and a wanted entry at 300, the search ends past
    // 200 and the entry at 200 is added. Only the `own` entries are visited, not those added on
    // the way.
    for (size_t i = 0; i < own; ++i) {
        auto before = std::lower_bound(issuerChanges_.begin(), issuerChanges_.end(), entries[i]);
        if (before != issuerChanges_.begin()) {
            entries.push_back(*std::prev(before));
        }
    }
    // One entry with a critical extension is enough for OpenSSL to mark the view, even when no
    // entries were asked for.
    if (!critical_.empty()) {
        entries.push_back(critical_.front());
    }
    // Offset order is list order, which the inheritance of the certificate issuer needs. Two
    // entries may have brought in the same earlier one, so duplicates are removed.
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    const std::vector<uint8_t> view = Assemble(entries);
    const unsigned char* p = view.data();
    X509CrlPtr out(d2i_X509_CRL(nullptr, &p, static_cast<long>(view.size())));
    ERR_clear_error();
    return out;
}

void IndexedCrl::SetFile(const CrlFile& file) const {
    // The same lock guards the remembered keys, so this call waits while VerifiedBy is checking a
    // signature.
    std::lock_guard<std::mutex> hold(lock_);
    file_ = file;
}

bool IndexedCrl::VerifiedBy(EVP_PKEY* key) const {
    if (key == nullptr) {
        return false;
    }
    // Held during the signature check too, so threads that ask about the same key at once compute
    // it a single time and the others find the answer remembered.
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& known : verified_) {
        if (EVP_PKEY_eq(known.get(), key) == 1) {
            return true;
        }
    }
    for (const auto& known : refused_) {
        if (EVP_PKEY_eq(known.get(), key) == 1) {
            return false;
        }
    }
    ERR_clear_error();
    const bool ok = CheckSignature(key);
    auto& kept = ok ? verified_ : refused_;
    // Keys that verify are all kept, refused ones only up to kRefusedKept. A ninth wrong key still
    // gets the right answer, but it is checked again at each call.
    if (ok || refused_.size() < kRefusedKept) {
        kept.push_back(Share(key));
    }
    return ok;
}

// The signature over the tbsCertList as it stands in the encoding, without a copy of it.
bool IndexedCrl::CheckSignature(EVP_PKEY* key) const {
    const AlgorithmPtr inner = InnerAlgorithm();
    const X509_ALGOR* outer = nullptr;
    X509_CRL_get0_signature(head_.get(), nullptr, &outer);
    if (!inner || X509_ALGOR_cmp(inner.get(), outer) != 0) {
        return false;  // as X509_CRL_verify: both algorithm fields must agree
    }
    const unsigned char* p = der_.data() + signatureValue_.offset;
    OpenSslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free> value(
        d2i_ASN1_BIT_STRING(nullptr, &p, signatureValue_.length));
    if (!value || (value->flags & 0x07) != 0) {  // no unused bits
        ERR_clear_error();
        return false;
    }
    // For a list that came as BER the signature was made over the original octets, so the
    // rewritten DER would not verify.
    const unsigned char* tbs = signedBer_.empty() ? der_.data() + tbs_.offset : signedBer_.data();
    const size_t tbsLength = signedBer_.empty() ? tbs_.length : signedBer_.size();
    int digestNid = NID_undef;
    int keyNid = NID_undef;
    bool ok = false;
    // Splits a signature algorithm into digest and key type, for example sha256WithRSAEncryption
    // into SHA-256 and RSA. Algorithms that name no digest of their own take the other branch.
    if (OBJ_find_sigid_algs(OBJ_obj2nid(outer->algorithm), &digestNid, &keyNid) == 1 &&
        digestNid != NID_undef) {
        const EVP_MD* md = EVP_get_digestbynid(digestNid);
        EvpMdCtxPtr verify(EVP_MD_CTX_new());
        // The key must be of the type the algorithm names before it is used. Any failure along the
        // chain means that the list is not verified.
        ok = md != nullptr && verify && EVP_PKEY_is_a(key, OBJ_nid2sn(keyNid)) == 1 &&
             EVP_DigestVerifyInit(verify.get(), nullptr, md, nullptr, key) == 1 &&
             EVP_DigestVerify(verify.get(), value->data, static_cast<size_t>(value->length), tbs,
                              tbsLength) == 1;
    } else {
        // Algorithms with parameters of their own (RSA-PSS): OpenSSL's general path, which
        // encodes the signed part once more.
        OpenSslPtr<ASN1_TYPE, ASN1_TYPE_free> signedPart(ASN1_TYPE_new());
        ASN1_STRING* bytes = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
        // An ASN1_TYPE of this kind holds the complete element, header included, so encoding it
        // again yields the same signed octets.
        if (signedPart && bytes != nullptr &&
            ASN1_STRING_set(bytes, tbs, static_cast<int>(tbsLength)) == 1) {
            ASN1_TYPE_set(signedPart.get(), V_ASN1_SEQUENCE, bytes);
            // ASN1_TYPE_set has taken ownership. Clearing the pointer keeps the free below from
            // releasing the string twice, while on the paths that skip this block the string is
            // still released there.
            bytes = nullptr;
            ok = ASN1_item_verify(ASN1_ITEM_rptr(ASN1_ANY), outer, value.get(), signedPart.get(),
                                  key) == 1;
        }
        ASN1_STRING_free(bytes);
    }
    ERR_clear_error();
    return ok;
}

bool ReadListHead(const uint8_t* bytes, size_t size, X509NamePtr* issuer,
                  OpenSslPtr<ASN1_TIME, ASN1_TIME_free>* lastUpdate) {
    // CertificateList: SEQUENCE { tbsCertList SEQUENCE { [version] signature issuer
    // thisUpdate ...: the two outer lengths may run past what is at hand (a list cut short,
    // or only the start of a large one read).
    const unsigned char* p = bytes;
    const unsigned char* end = bytes + size;
    long length = 0;
    int tag = 0;
    int cls = 0;
    bool ok = true;
    for (int level = 0; ok && level < 2; ++level) {
        // A result of exactly 0x80 is a header that could not be read. When only the length runs
        // past the data, OpenSSL adds 0x80 to the constructed bit, giving 0xA0, and this lets it
        // pass.
        const int rc = ASN1_get_object(&p, &length, &tag, &cls, end - p);
        ok = rc != 0x80 && (rc & V_ASN1_CONSTRUCTED) != 0 && tag == V_ASN1_SEQUENCE;
    }
    // Steps over one element, which must be wholly at hand and be followed by at least one more
    // octet.
    auto skip = [&]() {
        const int rc = ASN1_get_object(&p, &length, &tag, &cls, end - p);
        if ((rc & 0x80) != 0 || (rc & 0x01) != 0) {  // an indefinite length is not skipped
            return false;
        }
        p += length;
        return p < end;
    };
    if (ok) {
        // Looks ahead on a copy of the pointer, so `p` stays put. An INTEGER is the optional
        // version and is skipped first, then the signature algorithm, which leaves `p` at the
        // issuer.
        const unsigned char* at = p;
        const int rc = ASN1_get_object(&at, &length, &tag, &cls, end - p);
        ok = (rc & 0x80) == 0 && (tag != V_ASN1_INTEGER || skip()) && skip();
    }
    if (ok) {
        // Decoding the name moves `p` on to thisUpdate, so the two calls must stay in this order.
        // If the time then fails, `issuer` is already set although the result is false.
        issuer->reset(d2i_X509_NAME(nullptr, &p, end - p));
        lastUpdate->reset(*issuer ? d2i_ASN1_TIME(nullptr, &p, end - p) : nullptr);
    }
    ERR_clear_error();
    return ok && *issuer && *lastUpdate;
}

std::vector<uint8_t> KeyIdentifier(X509* cert) {
    // The certificate's own identifier is preferred and copied, as it belongs to the certificate.
    // Without one, the SHA-1 digest of the public key bits is used, a common way to form the
    // identifier, so it can match what KeyId returns. A failed digest gives an empty result.
    if (const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(cert)) {
        return std::vector<uint8_t>(id->data, id->data + id->length);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_pubkey_digest(cert, EVP_sha1(), digest, &length) != 1) {
        ERR_clear_error();
        return {};
    }
    return std::vector<uint8_t>(digest, digest + length);
}

}  // namespace zorp1
