// Editions, Windows-numbered error codes and their texts, and code-page conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Unicode.h"

namespace daskel::platform {

enum class Edition { English, Russian };

// DASKEL_EDITION ("en"/"ru"), else the first of LC_ALL, LC_MESSAGES, LANG that is set and
// not empty: Russian when it begins with "ru". Read once; SetEdition overrides it (tests, and
// a program that must follow the store).
Edition CurrentEdition();
void SetEdition(Edition edition);
// Reads the environment now, without caching.
Edition DetectEdition();

// Where an errno comes from decides between some Windows codes:
//   ENOENT: 2 (File, Rename), 3 (Folder, CreateNew: a missing folder on the way);
//   EEXIST: 80 (File, CreateNew), 183 (Folder, Rename).
enum class ErrnoSite { File, Folder, CreateNew, Rename };

// ERROR_GEN_FAILURE: what every errno without a Windows counterpart becomes.
inline constexpr uint32_t kErrorGenFailure = 31;

// The errno map: ENOENT 2/3, ENOTDIR 3, EACCES/EPERM 5, ENOMEM 8, EMFILE/ENFILE 4,
// EBUSY/ETXTBSY/EAGAIN (a refused lease or lock) 32, EEXIST 80/183, EXDEV 17, EROFS 19,
// ENOSPC/EDQUOT 112, ENAMETOOLONG 206, EIO 1117, anything else 31.
uint32_t WindowsCodeFromErrno(int err, ErrnoSite site = ErrnoSite::File);
// The errno that this thread's latest WindowsCodeFromErrno call turned into 31; 0 when that
// call mapped its errno to a proper code.
int LastUnmappedErrno();

// Text of a Windows code the programs produce, in the edition; empty when unknown.
// Texts carry no trailing period or line break.
std::string WindowsErrorText(uint32_t code, Edition edition);
inline std::string WindowsErrorText(uint32_t code) {
    return WindowsErrorText(code, CurrentEdition());
}
// As WindowsErrorText, except that 31 right after an unmapped errno gives that errno's own
// description (strerror text, untranslated), so the report says what really failed.
std::string WindowsCodeDescription(uint32_t code, Edition edition);
inline std::string WindowsCodeDescription(uint32_t code) {
    return WindowsCodeDescription(code, CurrentEdition());
}

enum class CodePage { Utf8, Cp1251, Cp1252, Cp866, Cp437 };

// nullopt when a character cannot be represented (from UTF-8) or the input is invalid.
std::optional<std::string> FromUtf8(std::string_view utf8, CodePage to);
std::optional<std::string> ToUtf8(std::string_view bytes, CodePage from);

// Text from files that may come from the other platform: UTF-8 if valid, else the
// edition's Windows code page (cp1251 Russian, cp1252 English).
std::string DecodeLegacyText(std::string_view bytes);
// Bytes of a single-byte page as UTF-8, written straight out (no wider copy on the way);
// a byte the page leaves undefined becomes U+FFFD.
std::string DecodeCodePage(std::string_view bytes, CodePage from);
// The "OEM code page" of ZIP entry names: cp866 in the Russian edition, else cp437.
CodePage OemCodePage();

// C0 controls and DEL written as \xNN with upper-case hex digits (LF becomes "\x0A"), so
// that no outside name can forge a record line; so are the bytes that are not valid UTF-8
// and those of the Unicode line breaks U+0085, U+2028 and U+2029, one \xNN per byte, so that
// the result is UTF-8 and one line. Every other byte, '\\' included, stays.
std::string EscapeControls(std::string_view text);

}  // namespace daskel::platform
