/*
 * Takes certificate subject names apart with a field table read from the edition's texts.
 * RdnFieldTable turns the text into entries, RdnShortName cuts the short name out of one, and
 * splitting, filtering, sort keys and details build on those names. An index below
 * CountVisibleRdnFields() names a visible field only while the visible entries come first. The
 * table is one vector per thread, refilled by each call, so keep no reference into it across
 * another call.
 */
#include "configuration/core/SubjectFields.h"

#include <algorithm>

#include "configuration/core/ConfigTexts.h"
#include "platform/Unicode.h"

namespace daskel::configuration {

namespace {

// The carriage return counts as blank because the table is cut at "\n" alone.
std::string Trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// The short names of every entry, hidden ones too.
std::vector<std::string> AllShortNames() {
    std::vector<std::string> names;
    for (int i = 0; i < static_cast<int>(RdnFieldTable().size()); ++i) {
        names.push_back(RdnShortName(i));
    }
    return names;
}

}  // namespace

const std::vector<std::string>& RdnFieldTable() {
    // Rebuilt on each call for the edition in force; the texts are short.
    thread_local std::vector<std::string> table;
    table.clear();
    const std::string text = Text(TextId::RdnFields);
    size_t start = 0;
    // An entry counts once its "\n" is found, so text after the last one is left out. Blank lines
    // stay as empty entries and take up an index.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        table.push_back(Trimmed(std::string_view(text).substr(start, end - start)));
    }
    return table;
}

std::string RdnShortName(int index) {
    const auto& table = RdnFieldTable();
    if (index < 0 || index >= static_cast<int>(table.size())) {
        return {};
    }
    const std::string& entry = table[static_cast<size_t>(index)];
    // In "Common name (CN)" the bracket is at 12 and the size is 16, so 16 - 12 - 2 = 2 characters
    // are taken from position 13. An entry that does not end in ")" has no short name.
    const size_t open = entry.rfind('(');
    if (entry.empty() || entry.back() != ')' || open == std::string::npos) {
        return {};
    }
    // The short names are Latin capitals already.
    return entry.substr(open + 1, entry.size() - open - 2);
}

int CountVisibleRdnFields() {
    int count = 0;
    for (const auto& entry : RdnFieldTable()) {
        count += !entry.empty() && entry.front() != '(';
    }
    return count;
}

std::vector<std::string> SplitDistinguishedName(std::string_view dn) {
    const std::vector<std::string> names = AllShortNames();
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t comma = dn.find(','); comma != std::string_view::npos;
         comma = dn.find(',', comma + 1)) {
        const std::string_view after = dn.substr(comma + 1);
        // Empty names are skipped, as every text starts with an empty one. The break keeps a comma
        // from being cut twice when one short name begins another.
        for (const auto& name : names) {
            if (!name.empty() && after.starts_with(name)) {
                parts.emplace_back(dn.substr(start, comma - start));
                start = comma + 1;
                break;
            }
        }
    }
    parts.emplace_back(dn.substr(start));
    return parts;
}

std::string CaseKey(std::string_view text) {
    return platform::FoldCase(text);
}

// Looks for the pieces between stars from left to right, each in what the one before left over.
// For "Ivan Petrov" and "iv*pet*v" the head takes "Iv", "pet" leaves "rov", and that ends in "v".
// An empty pattern matches only an empty value.
bool MatchWildcard(std::string_view value, std::string_view pattern) {
    const std::string v = CaseKey(value);
    const std::string p = CaseKey(pattern);
    std::string_view rest = v;
    size_t star = p.find('*');
    if (star == std::string::npos) {
        return v == p;
    }
    // The piece before the first "*" anchors the start.
    const std::string_view head = std::string_view(p).substr(0, star);
    if (!rest.starts_with(head)) {
        return false;
    }
    rest.remove_prefix(head.size());
    for (;;) {
        const size_t next = p.find('*', star + 1);
        const std::string_view piece = std::string_view(p).substr(
            star + 1, next == std::string::npos ? std::string::npos : next - star - 1);
        if (next == std::string::npos) {
            // The piece after the last "*" anchors the end.
            return rest.size() >= piece.size() && rest.ends_with(piece);
        }
        if (!piece.empty()) {
            // The leftmost hit is enough: it leaves the longest rest for the later pieces.
            const size_t at = rest.find(piece);
            if (at == std::string_view::npos) {
                return false;
            }
            rest.remove_prefix(at + piece.size());
        }
        star = next;
    }
}

void FilterSubjectsByField(int field, std::string_view pattern,
                           std::vector<std::string>& subjects) {
    if (field < 0 || field >= CountVisibleRdnFields()) {
        return;
    }
    const std::string prefix = CaseKey(RdnShortName(field) + "=");
    std::erase_if(subjects, [&](const std::string& subject) {
        for (const auto& component : SplitDistinguishedName(subject)) {
            const std::string part = CaseKey(component);
            if (part.starts_with(prefix) &&
                MatchWildcard(std::string_view(part).substr(prefix.size()), pattern)) {
                return false;
            }
        }
        return true;
    });
}

// Uses the range check of FilterSubjectsByField, so a whole-name search gets no field here and no
// local filtering there.
std::string LdapSearchFilter(int field, std::string_view pattern) {
    if (field >= 0 && field < CountVisibleRdnFields()) {
        return RdnShortName(field) + "=" + std::string(pattern);
    }
    return std::string(pattern);
}

std::string SubjectSortKey(const std::string& subject, int field) {
    const std::string name = RdnShortName(field);
    if (name.empty()) {
        return subject;
    }
    const std::string prefix = name + "=";
    if (subject.starts_with(prefix)) {
        return subject;
    }
    // The comma in the search text makes the hit start a component: "O=Org,CN=Ivan" by CN has it
    // at 5 and gives "CN=Ivan".
    const size_t at = subject.find("," + prefix);
    return at == std::string::npos ? std::string() : subject.substr(at + 1);
}

std::string SubjectDetails(const std::string& subject) {
    std::vector<std::string> visible;
    for (int i = 0; i < CountVisibleRdnFields(); ++i) {
        visible.push_back(CaseKey(RdnShortName(i)));
    }
    std::string text = subject;
    // In "CN=Ivanov, Ivan,O=Org" the first comma is followed by " Ivan,O", which is no field, so
    // it stays; the second gives "O" and becomes a line break if O is visible. One character
    // replaces one, so positions stay valid.
    for (size_t comma = text.find(','); comma != std::string::npos;
         comma = text.find(',', comma + 1)) {
        // The name between the comma and the first "=" at least two characters after it.
        const size_t equals = text.find('=', comma + 2);
        if (equals == std::string::npos) {
            break;
        }
        const std::string name = CaseKey(text.substr(comma + 1, equals - comma - 1));
        if (std::find(visible.begin(), visible.end(), name) != visible.end()) {
            text[comma] = '\n';
        }
    }
    return text;
}

}  // namespace daskel::configuration
