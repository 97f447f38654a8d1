/*
 * Converts text between UTF-8, UTF-16 and UTF-32 and folds case for comparisons. One decoder reads
 * all UTF-8: the strict callers stop at its invalid flag, the converting ones ignore the flag and
 * keep the U+FFFD it returns. Folding and UTF-8 to UTF-16 both pass through UTF-32, so they work
 * on whole characters.
 */
#include "platform/Unicode.h"

#include <locale.h>
#include <wctype.h>

namespace daskel::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[i]; advances i. Returns kReplacement for an invalid
// or overlong sequence, a surrogate, or a value past U+10FFFF.
char32_t DecodeOne(std::string_view text, size_t& i, bool& valid) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // Set afresh on each call, so a loop that cares must test it after every character. The caller
    // guarantees i < text.size().
    valid = true;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        // min is the smallest value that needs this length. C0 80 decodes to 0, below 0x80, and is
        // refused as overlong.
        extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        valid = false;
        return kReplacement;
    }
    size_t j = i + 1;
    for (int k = 0; k < extra; ++k, ++j) {
        if (j >= text.size() || (static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) {
            // Stops on the offending byte without consuming it, so E2 41 gives one U+FFFD and then
            // A.
            i = j;
            valid = false;
            return kReplacement;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
    }
    i = j;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        valid = false;
        return kReplacement;
    }
    return cp;
}

// Checks nothing: callers must already have replaced surrogates and values past U+10FFFF. U+00E9
// becomes C3 A9.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// C.UTF-8 carries the full Unicode case tables in glibc, whatever the user's locale is.
locale_t FoldingLocale() {
    // Created once, on first use, and kept for the life of the process. It is null if the locale
    // cannot be made; FoldChar then folds ASCII only.
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

}  // namespace

bool DecodeUtf8At(std::string_view text, size_t& i, char32_t& cp) {
    // Works on a copy, so i and cp stay untouched on failure.
    size_t next = i;
    bool valid = true;
    const char32_t decoded = DecodeOne(text, next, valid);
    if (!valid) {
        return false;
    }
    i = next;
    cp = decoded;
    return true;
}

bool IsValidUtf8(std::string_view bytes) {
    size_t i = 0;
    bool valid = true;
    while (i < bytes.size()) {
        DecodeOne(bytes, i, valid);
        if (!valid) {
            return false;
        }
    }
    return true;
}

std::u32string Utf8ToUtf32(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    size_t i = 0;
    bool valid = true;
    while (i < utf8.size()) {
        // Every call consumes at least one byte, so the loop ends and the reserved size is enough.
        out += DecodeOne(utf8, i, valid);
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (char32_t cp : Utf8ToUtf32(utf8)) {
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string Utf32ToUtf8(std::u32string_view utf32) {
    std::string out;
    out.reserve(utf32.size());
    for (char32_t cp : utf32) {
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            cp = kReplacement;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            // The reverse: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The low half is
            // then skipped.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate without its partner.
            cp = kReplacement;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

char32_t FoldChar(char32_t c) {
    if (c < 0x80) {
        return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    }
    locale_t loc = FoldingLocale();
    if (loc == static_cast<locale_t>(nullptr)) {
        return c;
    }
    // Maps one character to one character, so "ß" does not match "ss".
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

std::u32string FoldCase(std::u32string_view text) {
    std::u32string out(text);
    for (auto& c : out) {
        c = FoldChar(c);
    }
    return out;
}

std::string FoldCase(std::string_view utf8) {
    return Utf32ToUtf8(FoldCase(Utf8ToUtf32(utf8)));
}

// Nothing is normalised: a precomposed "é" and an "e" with a combining accent stay different.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return FoldCase(a) == FoldCase(b);
}

}  // namespace daskel::platform
