// Editions, Windows-numbered error codes and their texts, and code-page conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Unicode.h"

namespace daskel::platform {

enum class Edition { English, Russian };

// DASKEL_EDITION ("en"/"ru"), else LC_ALL, LC_MESSAGES, LANG beginning with "ru".
// Read once; SetEdition overrides it (tests, and a program that must follow the store).
Edition CurrentEdition();
void SetEdition(Edition edition);

// Where an errno comes from decides between some Windows codes (ENOENT: 2 for a file,
// 3 for a folder; EEXIST: 80 for files, 183 for a name that already exists).
enum class ErrnoSite { File, Folder, CreateNew, Rename };
uint32_t WindowsCodeFromErrno(int err, ErrnoSite site = ErrnoSite::File);

// Text of a Windows code the programs produce, in the edition; empty when unknown.
// Texts carry no trailing period or line break.
std::string WindowsErrorText(uint32_t code, Edition edition);
inline std::string WindowsErrorText(uint32_t code) {
    return WindowsErrorText(code, CurrentEdition());
}

enum class CodePage { Utf8, Cp1251, Cp1252, Cp866, Cp437 };

// nullopt when a character cannot be represented (from UTF-8) or the input is invalid.
std::optional<std::string> FromUtf8(std::string_view utf8, CodePage to);
std::optional<std::string> ToUtf8(std::string_view bytes, CodePage from);

// Text from files that may come from the other platform: UTF-8 if valid, else the
// edition's Windows code page (cp1251 Russian, cp1252 English).
std::string DecodeLegacyText(std::string_view bytes);
// The "OEM code page" of ZIP entry names: cp866 in the Russian edition, else cp437.
CodePage OemCodePage();

// C0 controls and DEL written as \xNN so that no outside name can forge a record line.
std::string EscapeControls(std::string_view text);

}  // namespace daskel::platform
