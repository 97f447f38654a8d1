// The text form of the registry editor (".reg" files): reading, applying and writing.
//
//   Windows Registry Editor Version 5.00
//   ; comment
//   [HKEY_CURRENT_USER\SOFTWARE\KORRIND\zorptray]     creates the key
//   [-HKEY_CURRENT_USER\SOFTWARE\Old]                 deletes the key and all below it
//   "SigExt"="p7s"            REG_SZ, with \\ and \" escapes; @ names the default value
//   "Log filesize"=dword:00000fa0
//   "Blob"=hex:01,02,\        REG_BINARY; a trailing backslash continues the list
//     03
//   "Expand"=hex(2):...       any other type as hex(type) of its raw bytes
//   "Gone"=-                  deletes the value
//
// Files are read as UTF-8 (with or without BOM) or UTF-16LE with BOM and written as UTF-8.
// Only HKEY_CURRENT_USER exists here; other hives are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Registry.h"

namespace daskel::platform {

struct RegFileEntry {
    enum class Kind { Key, DeleteKey, SetValue, DeleteValue };
    Kind kind = Kind::Key;
    std::string key;   // below HKEY_CURRENT_USER; "" is the hive itself
    std::string name;  // value name; "" is the default value
    RegistryValue value;
    size_t line = 0;
};

struct RegFileError {
    size_t line = 0;  // 0 when no line is to blame
    std::string message;

    std::string Text() const;  // "line N: message" or the message
};

// The key path below HKEY_CURRENT_USER of "HKEY_CURRENT_USER[\...]" or "HKCU[\...]"
// (any case); false for anything else.
bool ParseRootedKeyPath(std::string_view full, std::string& relative);
std::string RootedKeyPath(std::string_view relative);

// Parses a whole file; on failure nothing is returned and the error names the line.
uint32_t ParseRegFile(std::string_view bytes, std::vector<RegFileEntry>& entries,
                      RegFileError& error);

// Applies the entries in one transaction: all of them or, on any failure, none.
// Deleting a key or value that does not exist is not a failure.
uint32_t ApplyRegFile(const std::vector<RegFileEntry>& entries, RegFileError& error);
uint32_t ImportRegFile(const std::string& path, RegFileError& error);

// The key and everything below it, in a form that imports back to the same names, types
// and bytes. kRegNotFound when the key does not exist.
uint32_t ExportRegKey(std::string_view relative, std::string& text, RegFileError& error);
// Writes the export to path: "-" is standard output; a character device or a FIFO is
// written as it is; a regular file (new or existing) is replaced whole (ReplaceWhole), and the
// export fails when its name cannot be made durable. A symbolic link or anything else is refused
// (kRegAccessDenied), never followed or replaced.
uint32_t ExportRegFile(std::string_view relative, const std::string& path, RegFileError& error);

// A short English description of a registry result, with the store's own detail if any.
std::string DescribeRegistryResult(uint32_t code);

}  // namespace daskel::platform
