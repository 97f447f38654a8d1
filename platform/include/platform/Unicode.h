// UTF-8 / UTF-16 conversion and locale-independent case folding.
#pragma once

#include <string>
#include <string_view>

namespace daskel::platform {

bool IsValidUtf8(std::string_view bytes);
// The character of the valid UTF-8 sequence at text[i], advancing i past it; false (i
// unchanged) when no valid sequence begins there.
bool DecodeUtf8At(std::string_view text, size_t& i, char32_t& cp);

// Invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::u32string Utf8ToUtf32(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);
std::string Utf32ToUtf8(std::u32string_view utf32);

// Simple case folding to lower case over the whole of Unicode (Latin, Greek, Cyrillic...),
// the same whatever the process locale. Registry names and masks compare through it.
char32_t FoldChar(char32_t c);
std::u32string FoldCase(std::u32string_view text);
std::string FoldCase(std::string_view utf8);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace daskel::platform
