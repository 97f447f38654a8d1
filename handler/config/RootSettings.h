// The root key's values the handler reads (extensions, log settings) and the one it
// writes (`LastCrlUpdate`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "handler/log/MessageBox.h"

namespace daskel::handler {

struct ExtensionSet {
    std::string SigExt = "p7s";
    std::string DsigExt = "p7d";
    std::string EncExt = "p7e";
    std::string B64Ext = "b64";
    std::string HashExt = "hsh";
    std::string VerifyFileExt = "vrf";
    std::string ZIPArchiveExt = "zip";
    std::string GZIPArchiveExt = "gz";
    std::vector<std::string> ExtExt;

    // The GZIP extension when a rule's ZipFile is 2, else the ZIP one.
    const std::string& ArchiveExt(int32_t zipFile) const {
        return zipFile == 2 ? GZIPArchiveExt : ZIPArchiveExt;
    }
};

// Reads the extension set from the current key (the root key); read failures are
// reported by the readers and leave the defaults.
void ReadExtensionSet(ExtensionSet& out);

struct LogSettings {
    std::filesystem::path LogFolder;
    uint32_t LogSizeLimit = 0;  // units of 1000 bytes, at least 400
};

// The start-up's log steps on the current key (the root key): `Log filesize` (at least
// 400), `LogPath` or the default folder (created), and the proof that the folder can be
// written. Each failure is reported as the start-up reports it; false when the program
// must end.
bool ReadLogSettings(WindowHandle owner, LogSettings& out);

// Splits text at every separator, the last part included even when empty.
std::vector<std::string> SplitAtSeparator(std::string_view text, std::string_view separator);
// Splits text at every ";;".
std::vector<std::string> SplitDoubleSemicolon(std::string_view text);

// `LastCrlUpdate` entries: "<CS profile>;;<seconds since 1970 UTC>".
std::string LastCrlUpdateEntry(std::string_view csProfile, int64_t seconds);
// The CS profile of an entry (everything before its last ";;", so that a name holding ";;"
// or ending in ";" is found whole) and its time text; false for an entry without ";;",
// which belongs to no CS profile.
bool SplitLastCrlUpdateEntry(std::string_view entry, std::string_view& csProfile,
                             std::string_view& seconds);
// Puts the entry for csProfile in place of its last entry, or appends it.
void SetLastCrlUpdate(std::vector<std::string>& entries, std::string_view csProfile,
                      int64_t seconds);

// Rewrites `LastCrlUpdate` in the current key (the root key) with csProfile's time set,
// reading and writing in one transaction so another program's entries are not lost.
// 1, or 0 after a reported error.
int WriteLastCrlUpdate(std::string_view csProfile, int64_t seconds);

}  // namespace daskel::handler
