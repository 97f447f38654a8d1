#include "SubjectQuery.h"

#include <cstdio>
#include <vector>

#include "Certificates.h"
#include "platform/Masks.h"
#include "platform/Unicode.h"

namespace zorp1 {
namespace {

namespace platform = daskel::platform;

// The directory attribute of each short name; the national identifiers by their OIDs, which
// a directory knows whatever names its schema gives them.
struct FieldAttribute {
    const char* shortName;
    const char* attribute;
};
constexpr FieldAttribute kFieldAttributes[] = {
    {"CN", "cn"},
    {"SN", "sn"},
    {"GN", "givenName"},
    {"C", "c"},
    {"ST", "st"},
    {"L", "l"},
    {"STREET", "street"},
    {"O", "o"},
    {"OU", "ou"},
    {"T", "title"},
    {"OGRN", "1.2.643.100.1"},
    {"OGRNIP", "1.2.643.100.5"},
    {"SNILS", "1.2.643.100.3"},
    {"INN", "1.2.643.3.131.1.1"},
    {"DC", "dc"},
    {"EMAIL", "mail"},
};

// Entries that carry a certificate, with or without the ";binary" option.
constexpr const char* kHasCertificate = "(userCertificate=*)";

const char* AttributeOf(std::string_view shortName) {
    for (const auto& f : kFieldAttributes) {
        if (platform::EqualsIgnoreCase(shortName, f.shortName)) {
            return f.attribute;
        }
    }
    return nullptr;
}

std::vector<std::string> SplitAtStars(const std::string& pattern) {
    std::vector<std::string> pieces(1);
    for (char c : pattern) {
        if (c == '*') {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    return pieces;
}

// "(attribute=value)" for a pattern: equality without "*", presence for "*" alone, else a
// substring assertion whose pieces are escaped one by one.
std::string Assertion(const char* attribute, const std::string& pattern) {
    const std::vector<std::string> pieces = SplitAtStars(pattern);
    std::string value;
    if (pieces.size() == 1) {
        value = EscapeFilterValue(pattern);
    } else {
        // Empty middle pieces ("a**b") are no assertion of their own.
        value = EscapeFilterValue(pieces.front());
        for (size_t i = 1; i + 1 < pieces.size(); ++i) {
            if (!pieces[i].empty()) {
                value += "*" + EscapeFilterValue(pieces[i]);
            }
        }
        value += "*" + EscapeFilterValue(pieces.back());
    }
    return std::string("(") + attribute + "=" + value + ")";
}

// The value of the first CN of a subject DN as the library writes it. Values are not
// escaped there, so a component ends only where "," or "+" is followed by a short name or
// an OID and "=".
std::string CommonNameOf(const std::string& subject) {
    auto componentStarts = [&](size_t at) {
        for (const auto& name : ShortNames()) {
            if (subject.compare(at, name.size(), name) == 0 &&
                subject.compare(at + name.size(), 1, "=") == 0) {
                return true;
            }
        }
        const size_t end = subject.find('=', at);
        return end != std::string::npos && end > at &&
               subject.find_first_not_of("0123456789.", at) == end;
    };
    size_t start = 0;
    while (start < subject.size()) {
        size_t end = start;
        do {
            end = subject.find_first_of(",+", end + 1);
        } while (end != std::string::npos && !componentStarts(end + 1));
        const std::string component = subject.substr(start, end - start);
        if (component.rfind("CN=", 0) == 0) {
            return component.substr(3);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return {};
}

}  // namespace

std::string EscapeFilterValue(std::string_view value) {
    std::string out;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '*' || c == '(' || c == ')' || c == '\\' || byte < 0x20 || byte == 0x7F) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "\\%02x", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

SubjectQuery SubjectQuery::ForSubject(std::string subject) {
    SubjectQuery q;
    q.kind_ = Kind::Subject;
    q.text_ = std::move(subject);
    return q;
}

SubjectQuery SubjectQuery::ForFilter(std::string filter) {
    SubjectQuery q;
    q.text_ = std::move(filter);
    if (q.text_ == QCERT_FILTER_EVERYTHING) {
        q.kind_ = Kind::Everything;
        return q;
    }
    const size_t equals = q.text_.find('=');
    if (equals != std::string::npos && AttributeOf(q.text_.substr(0, equals)) != nullptr) {
        q.kind_ = Kind::Field;
        q.field_ = q.text_.substr(0, equals);
        q.pattern_ = q.text_.substr(equals + 1);
        return q;
    }
    q.kind_ = Kind::EntireName;
    q.pattern_ = q.text_;
    return q;
}

SubjectQuery SubjectQuery::Everything() {
    return SubjectQuery{};
}

std::string SubjectQuery::LdapFilter() const {
    switch (kind_) {
        case Kind::Everything:
            return kHasCertificate;
        case Kind::Field:
            return std::string("(&") + kHasCertificate + Assertion(AttributeOf(field_), pattern_) +
                   ")";
        case Kind::EntireName: {
            std::string any = "(|";
            for (const auto& f : kFieldAttributes) {
                any += Assertion(f.attribute, pattern_);
            }
            return std::string("(&") + kHasCertificate + any + "))";
        }
        case Kind::Subject: {
            // The directory narrows by the common name; the subject itself decides.
            const std::string cn = CommonNameOf(text_);
            if (cn.empty()) {
                return kHasCertificate;
            }
            return std::string("(&") + kHasCertificate + "(cn=" + EscapeFilterValue(cn) + "))";
        }
    }
    return kHasCertificate;
}

bool SubjectQuery::Matches(X509* cert) const {
    const X509_NAME* name = X509_get_subject_name(cert);
    switch (kind_) {
        case Kind::Everything:
            return true;
        case Kind::Subject:
            return FormatDistinguishedName(name) == text_;
        case Kind::Field:
            for (const auto& c : NameComponents(name)) {
                if (platform::EqualsIgnoreCase(c.name, field_) &&
                    platform::MatchStarPattern(pattern_, c.value)) {
                    return true;
                }
            }
            return false;
        case Kind::EntireName:
            if (platform::MatchStarPattern(pattern_, FormatDistinguishedName(name))) {
                return true;
            }
            for (const auto& c : NameComponents(name)) {
                if (platform::MatchStarPattern(pattern_, c.value)) {
                    return true;
                }
            }
            return false;
    }
    return false;
}

}  // namespace zorp1
