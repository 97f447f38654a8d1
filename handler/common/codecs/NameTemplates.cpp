#include "handler/common/codecs/NameTemplates.h"

#include <array>
#include <functional>

namespace daskel::handler {

namespace {

enum Value { kYear, kMonth, kDay, kHour, kMinute, kSecond, kValueCount };

using Values = std::array<std::string, kValueCount>;

Values ReadValues(const platform::Clock& clock) {
    const std::tm tm = platform::LocalTime(clock.Now());
    return {std::to_string(tm.tm_year + 1900), std::to_string(tm.tm_mon + 1),
            std::to_string(tm.tm_mday),        std::to_string(tm.tm_hour),
            std::to_string(tm.tm_min),         std::to_string(tm.tm_sec)};
}

int FolderLetter(char c) {
    switch (c) {
        case 'D':
        case 'd':
            return kDay;
        case 'M':
        case 'm':
            return kMonth;
        case 'Y':
        case 'y':
            return kYear;
        default:
            return -1;
    }
}

int ArchiveLetter(char c) {
    switch (c) {
        case 'D':
            return kDay;
        case 'M':
            return kMonth;
        case 'Y':
            return kYear;
        case 'h':
            return kHour;
        case 'm':
            return kMinute;
        case 's':
            return kSecond;
        default:
            return -1;
    }
}

// Walks the body from its end: each letter takes the last unused digit of its value, or
// '0' once they are used up. Every section starts with all digits.
std::string FillDigits(std::string body, const Values& values, int (*letter)(char)) {
    std::array<size_t, kValueCount> left{};
    for (int v = 0; v < kValueCount; ++v) {
        left[v] = values[v].size();
    }
    for (size_t i = body.size(); i-- > 0;) {
        const int v = letter(body[i]);
        if (v < 0) {
            continue;
        }
        body[i] = left[v] > 0 ? values[v][--left[v]] : '0';
    }
    return body;
}

// Replaces every terminated section by its expanded body, resuming after what was
// inserted; an unterminated section and everything after it stay as they are.
std::string ExpandSections(std::string_view text,
                           const std::function<std::string(std::string_view)>& expand) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = text.find(":|", pos);
        if (start == std::string_view::npos) {
            break;
        }
        const size_t end = text.find('|', start + 2);
        if (end == std::string_view::npos) {
            break;
        }
        out.append(text.substr(pos, start - pos));
        out += expand(text.substr(start + 2, end - start - 2));
        pos = end + 1;
    }
    if (pos < text.size()) {
        out.append(text.substr(pos));
    }
    return out;
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

std::string_view TrimSeparators(std::string_view s) {
    while (!s.empty() && IsSeparator(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsSeparator(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// A word of a command template; quoted when double quotes stood in it, which makes even an
// empty word an argument.
struct Word {
    std::string text;
    bool quoted = false;
};

// Blanks separate words, double quotes group (and are dropped).
std::vector<Word> SplitWords(std::string_view text) {
    std::vector<Word> words;
    Word word;
    bool inWord = false;
    bool quoted = false;
    for (const char c : text) {
        if (c == '"') {
            quoted = !quoted;
            word.quoted = true;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (inWord) {
                words.push_back(std::move(word));
                word = Word{};
                inWord = false;
            }
        } else {
            word.text += c;
            inWord = true;
        }
    }
    if (inWord) {
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace

void ExpandFolderDateMacros(std::string_view path, std::vector<std::string>& names,
                            const platform::Clock& clock) {
    names.clear();
    const Values values = ReadValues(clock);
    const auto expand = [&](std::string_view body) {
        return FillDigits(std::string(body), values, FolderLetter);
    };
    const std::string_view trimmed = TrimSeparators(path);
    size_t start = 0;
    while (true) {
        size_t end = start;
        while (end < trimmed.size() && !IsSeparator(trimmed[end])) {
            ++end;
        }
        names.push_back(ExpandSections(trimmed.substr(start, end - start), expand));
        if (end >= trimmed.size()) {
            break;
        }
        start = end + 1;
    }
}

void ExpandArchiveNameMacros(std::string_view nameTemplate, std::string& name,
                             const platform::Clock& clock) {
    const Values values = ReadValues(clock);
    name = ExpandSections(TrimSeparators(nameTemplate), [&](std::string_view body) {
        return FillDigits(std::string(body), values, ArchiveLetter);
    });
    if (name.empty()) {
        name = values[kYear] + "." + values[kMonth] + "." + values[kDay] + " " + values[kHour] +
               "." + values[kMinute] + "." + values[kSecond];
    }
}

void ExpandExecCommand(std::string_view commandTemplate, std::string_view inputFolder,
                       std::string_view fileName, std::string_view outputFolder,
                       std::vector<std::string>& command, bool& perFile, bool& oem,
                       const platform::Clock& clock) {
    const Values values = ReadValues(clock);
    const size_t dot = fileName.find('.');
    const bool split = dot != std::string_view::npos && dot > 0;
    const std::string_view namePart = split ? fileName.substr(0, dot) : std::string_view();
    const std::string_view extensionPart = split ? fileName.substr(dot + 1) : std::string_view();
    // The file itself, whatever its name: a name without a '.' must not make this the folder.
    std::string file(inputFolder);
    if (file.empty() || file.back() != '/') {
        file += '/';
    }
    file.append(fileName);

    struct Placeholder {
        std::string_view token;
        std::string_view value;
        bool perFile;
        bool oem;
    };
    const std::array<Placeholder, 6> placeholders = {{
        {"$IN", inputFolder, false, false},
        {"$OUT", outputFolder, false, false},
        {"$O2C", "", false, true},
        {"$N", namePart, true, false},
        {"$E", extensionPart, true, false},
        {"$F", file, true, false},
    }};
    bool valueInserted = false;
    const auto expand = [&](std::string_view body) {
        const std::string filled = FillDigits(std::string(body), values, ArchiveLetter);
        std::string out;
        for (size_t i = 0; i < filled.size();) {
            const Placeholder* hit = nullptr;
            if (filled[i] == '$') {
                for (const auto& p : placeholders) {
                    if (std::string_view(filled).substr(i, p.token.size()) == p.token) {
                        hit = &p;
                        break;
                    }
                }
            }
            if (hit == nullptr) {
                out += filled[i++];
                continue;
            }
            out.append(hit->value);
            valueInserted = valueInserted || !hit->oem;
            perFile = perFile || hit->perFile;
            oem = oem || hit->oem;
            i += hit->token.size();
        }
        return out;
    };

    // A leading '/' is part of an absolute program path; other separators at the ends
    // are trimmed as before.
    std::string_view text = commandTemplate;
    while (!text.empty() && text.front() == '\\') {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsSeparator(text.back())) {
        text.remove_suffix(1);
    }
    command.clear();
    for (const Word& word : SplitWords(text)) {
        valueInserted = false;
        std::string expanded = ExpandSections(word.text, expand);
        // A word made only of sections that left nothing (":||", ":|$O2C|") disappears with
        // them; a placeholder's empty value, like "" written in the template, stays an
        // argument, so that the others keep their places.
        if (!expanded.empty() || word.quoted || valueInserted) {
            command.push_back(std::move(expanded));
        }
    }
}

}  // namespace daskel::handler
