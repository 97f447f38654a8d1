// Subject names of certificates as the chooser handles them: the table of name fields (shared
// by the sort field, the subject details and the directory filter), splitting a subject DN
// into its components, the "*" patterns of the directory search and the local re-check of the
// directory's answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace daskel::configuration {

// The edition's field table: 16 visible entries ("Common name (CN)" ...), then the hidden
// ones, which start with "(" and only take part in splitting DNs.
const std::vector<std::string>& RdnFieldTable();
// The short name of entry `index` ("CN"), upper-cased; empty for an index out of range.
std::string RdnShortName(int index);
int CountVisibleRdnFields();

// Components of a DN: a comma ends one only when the text after it begins with a short name
// of the table (so "Ivanov, Ivan" stays one value).
std::vector<std::string> SplitDistinguishedName(std::string_view dn);
// "*" stands for any text; letter case is ignored.
bool MatchWildcard(std::string_view value, std::string_view pattern);
// Keeps the subjects that have a component of the field whose value matches the pattern,
// letter case aside; nothing happens for an index that is no visible field.
void FilterSubjectsByField(int field, std::string_view pattern, std::vector<std::string>& subjects);
// The directory filter of a field and pattern: "SHORT=pattern", or the pattern alone for the
// whole name (field CountVisibleRdnFields()).
std::string LdapSearchFilter(int field, std::string_view pattern);

// The sort key of a subject for field `field` (-1: the whole text): from the field's
// component on, or empty when the subject has none.
std::string SubjectSortKey(const std::string& subject, int field);
// Subject details: a line break before each component that starts a visible field.
std::string SubjectDetails(const std::string& subject);

// The text with letter case folded (any letters, Cyrillic too): what "ignoring letter case"
// compares.
std::string CaseKey(std::string_view text);

}  // namespace daskel::configuration
