#include <iconv.h>

#include <array>
#include <unordered_map>

#include "platform/Text.h"

namespace daskel::platform {

namespace {

constexpr char32_t kUndefined = 0xFFFFFFFF;

// One single-byte page as two tables, filled once from iconv byte by byte so that a
// conversion is a lookup and an undefined byte is known in advance.
struct SingleBytePage {
    std::array<char32_t, 256> toUnicode{};
    std::unordered_map<char32_t, unsigned char> fromUnicode;

    explicit SingleBytePage(const char* iconvName) {
        toUnicode.fill(kUndefined);
        iconv_t cd = iconv_open("UTF-32LE", iconvName);
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            for (unsigned b = 0; b < 0x80; ++b) {  // ASCII at least, should iconv be absent
                toUnicode[b] = b;
            }
        } else {
            for (unsigned b = 0; b < 256; ++b) {
                char in = static_cast<char>(b);
                unsigned char out[8] = {};
                char* inPtr = &in;
                size_t inLeft = 1;
                char* outPtr = reinterpret_cast<char*>(out);
                size_t outLeft = sizeof(out);
                iconv(cd, nullptr, nullptr, nullptr, nullptr);
                if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1) &&
                    sizeof(out) - outLeft == 4) {
                    toUnicode[b] = out[0] | (out[1] << 8) | (out[2] << 16) |
                                   (static_cast<char32_t>(out[3]) << 24);
                }
            }
            iconv_close(cd);
        }
        for (unsigned b = 0; b < 256; ++b) {
            if (toUnicode[b] != kUndefined) {
                fromUnicode.emplace(toUnicode[b], static_cast<unsigned char>(b));
            }
        }
    }
};

const SingleBytePage& Page(CodePage page) {
    static const SingleBytePage cp1251("CP1251");
    static const SingleBytePage cp1252("CP1252");
    static const SingleBytePage cp866("CP866");
    static const SingleBytePage cp437("CP437");
    switch (page) {
        case CodePage::Cp1251:
            return cp1251;
        case CodePage::Cp1252:
            return cp1252;
        case CodePage::Cp866:
            return cp866;
        case CodePage::Cp437:
        case CodePage::Utf8:
            break;
    }
    return cp437;
}

}  // namespace

std::optional<std::string> FromUtf8(std::string_view utf8, CodePage to) {
    if (!IsValidUtf8(utf8)) {
        return std::nullopt;
    }
    if (to == CodePage::Utf8) {
        return std::string(utf8);
    }
    const auto& page = Page(to);
    std::string out;
    out.reserve(utf8.size());
    for (char32_t cp : Utf8ToUtf32(utf8)) {
        auto it = page.fromUnicode.find(cp);
        if (it == page.fromUnicode.end()) {
            return std::nullopt;
        }
        out += static_cast<char>(it->second);
    }
    return out;
}

std::optional<std::string> ToUtf8(std::string_view bytes, CodePage from) {
    if (from == CodePage::Utf8) {
        if (!IsValidUtf8(bytes)) {
            return std::nullopt;
        }
        return std::string(bytes);
    }
    const auto& page = Page(from);
    std::u32string text;
    text.reserve(bytes.size());
    for (char ch : bytes) {
        char32_t cp = page.toUnicode[static_cast<unsigned char>(ch)];
        if (cp == kUndefined) {
            return std::nullopt;
        }
        text += cp;
    }
    return Utf32ToUtf8(text);
}

std::string DecodeCodePage(std::string_view bytes, CodePage from) {
    if (from == CodePage::Utf8) {
        return std::string(bytes);
    }
    const auto& page = Page(from);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        char32_t cp = page.toUnicode[static_cast<unsigned char>(ch)];
        if (cp == kUndefined) {
            cp = U'\uFFFD';  // a byte the page leaves undefined (cp1252 has five): no lost line
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {  // single-byte pages stay in the basic plane
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::string DecodeLegacyText(std::string_view bytes) {
    if (IsValidUtf8(bytes)) {
        return std::string(bytes);
    }
    return DecodeCodePage(
        bytes, CurrentEdition() == Edition::Russian ? CodePage::Cp1251 : CodePage::Cp1252);
}

CodePage OemCodePage() {
    return CurrentEdition() == Edition::Russian ? CodePage::Cp866 : CodePage::Cp437;
}

}  // namespace daskel::platform
