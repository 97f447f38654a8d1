// What a certificate search looks for: a subject DN to find exactly, or one of the filters
// of the certificate chooser ("SHORT=pattern", "*=*", or a pattern alone). A query gives the
// LDAP filter that asks a directory for candidates, with every value escaped, and decides
// on each candidate by the certificate's own subject, since a directory entry may describe
// its certificates wrongly.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

namespace zorp1 {

// RFC 4515: "*", "(", ")", "\", NUL and the other control characters of a value written as
// \XX, so that no value can change the structure of a filter.
std::string EscapeFilterValue(std::string_view value);

class SubjectQuery {
  public:
    // The subject DN as the library writes it; only an equal subject matches.
    static SubjectQuery ForSubject(std::string subject);
    // A filter of the search requests (QCERT_FIND_FILTER).
    static SubjectQuery ForFilter(std::string filter);
    // Every certificate.
    static SubjectQuery Everything();

    // The LDAP filter for the directory: entries with a certificate, narrowed by the query.
    std::string LdapFilter() const;
    bool Matches(X509* cert) const;
    // The request text, for messages.
    const std::string& Text() const { return text_; }

  private:
    enum class Kind { Subject, Everything, Field, EntireName };

    Kind kind_ = Kind::Everything;
    std::string text_;
    std::string field_;    // short name, for Kind::Field
    std::string pattern_;  // for Kind::Field and Kind::EntireName
};

}  // namespace zorp1
