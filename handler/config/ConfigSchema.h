// Names of the configuration store's keys and values, exactly as every program uses them.
#pragma once

#include <string>
#include <string_view>

namespace daskel::handler::schema {

// Relative to HKEY_CURRENT_USER, the form that OpenConfigKey and CreateConfigKey take; the full
// form with the prefix is for messages.
inline constexpr std::string_view kRootKeyPath = "SOFTWARE\\KORRIND\\zorptray";
// Brings its own backslash, so FullKeyPath adds none.
inline constexpr std::string_view kCurrentUserPrefix = "HKEY_CURRENT_USER\\";
// A bare key name, not a path from HKEY_CURRENT_USER like kRootKeyPath.
inline constexpr std::string_view kRulesKey = "rules";
inline constexpr std::string_view kFirstRunProfile = "default";
// The crypto library's CS profiles, one key each with its name in ProfileName.
inline constexpr std::string_view kCsProfilesKeyPath = "SOFTWARE\\KORRIND\\zorp\\Profiles";
// StoreCsProfileNames takes a profile's name from this value, not from the name of the key that
// holds it; a key where it is empty is left out.
inline constexpr std::string_view kCsProfileName = "ProfileName";

// Root key values.
inline constexpr std::string_view kSigExt = "SigExt";
inline constexpr std::string_view kDsigExt = "DsigExt";
inline constexpr std::string_view kEncExt = "EncExt";
inline constexpr std::string_view kB64Ext = "B64Ext";
inline constexpr std::string_view kHashExt = "HashExt";
inline constexpr std::string_view kVerifyFileExt = "VerifyFileExt";
inline constexpr std::string_view kZIPArchiveExt = "ZIPArchiveExt";
inline constexpr std::string_view kGZIPArchiveExt = "GZIPArchiveExt";
inline constexpr std::string_view kExtExt = "ExtExt";
// Must be a full path; kErrorBadPathname is the code for a relative one.
inline constexpr std::string_view kLogPath = "LogPath";
// The space belongs to the stored name. A changed spelling here would make the readers find no
// value and silently use their defaults.
inline constexpr std::string_view kLogFilesize = "Log filesize";
inline constexpr std::string_view kLastCrlUpdate = "LastCrlUpdate";

// Profile key values.
inline constexpr std::string_view kZCSProfile = "ZCSProfile";
inline constexpr std::string_view kServerTSP = "ServerTSP";
inline constexpr std::string_view kNotUseLDAP = "NotUseLDAP";
inline constexpr std::string_view kNotAddCert = "NotAddCert";
inline constexpr std::string_view kNotCopyToLocal = "NotCopyToLocal";
inline constexpr std::string_view kAutoVerifyTSP = "AutoVerifyTSP";
inline constexpr std::string_view kNoTSPisError = "NoTSPisError";
inline constexpr std::string_view kUseAIA = "UseAIA";
inline constexpr std::string_view kAutoUseTSP = "AutoUseTSP";
inline constexpr std::string_view kNotLoadCrl = "NotLoadCrl";
inline constexpr std::string_view kCrlUpdatePeriod = "CrlUpdatePeriod";
inline constexpr std::string_view kHandlerTimeout = "Handler timeout";
inline constexpr std::string_view kVerifyFile = "Verify File";
inline constexpr std::string_view kVerifyXFile = "Verify x file";
inline constexpr std::string_view kVerifyDetFile = "Verify det file";
inline constexpr std::string_view kVerifyResignFile = "Verify resign file";
inline constexpr std::string_view kRenameConfFiles = "Rename conf files";

// Rule key values.
inline constexpr std::string_view kOperation = "Operation";
inline constexpr std::string_view kIsOn = "Is on";
inline constexpr std::string_view kResignProfile = "ResignProfile";
inline constexpr std::string_view kPathIn = "Path In";
inline constexpr std::string_view kPathOut = "Path Out";
inline constexpr std::string_view kPathOut2 = "Path Out 2";
inline constexpr std::string_view kPathError = "Path Error";
// The spelling is part of the stored format: correcting it would leave values already stored under
// this name unread.
inline constexpr std::string_view kDescryption = "Descryption";
inline constexpr std::string_view kDelExt = "DelExt";
inline constexpr std::string_view kAddExt = "AddExt";
inline constexpr std::string_view kFolders = "Folders";
inline constexpr std::string_view kCopyfolders = "Copyfolders";
inline constexpr std::string_view kArchName = "ArchName";
inline constexpr std::string_view kExecName = "ExecName";
inline constexpr std::string_view kArchCount = "ArchCount";
inline constexpr std::string_view kArchSize = "ArchSize";
inline constexpr std::string_view kArchTimeout = "ArchTimeout";
inline constexpr std::string_view kExecTimeout = "ExecTimeout";
inline constexpr std::string_view kInFormatDet = "In format det";
inline constexpr std::string_view kOutFormatDet = "Out format det";
inline constexpr std::string_view kZipFile = "ZipFile";
inline constexpr std::string_view kMaskNum = "Mask num";
inline constexpr std::string_view kMask = "Mask";
inline constexpr std::string_view kExtNum = "Ext num";
// Written with a capital N, unlike "Mask num" and "Ext num"; keep each as it stands.
inline constexpr std::string_view kSignerNum = "Signer Num";

// "M%d", "C%d", "S%d".
inline std::string MaskValueName(int i) {
    // The number gets no leading zeros: 2 gives "M2" and 10 gives "M10". In text order "M10" comes
    // before "M2", so go through the values by number and do not rely on sorted names.
    return "M" + std::to_string(i);
}
inline std::string RecipientValueName(int i) {
    // Differs from the mask and signer names by its letter alone, which lets all three series
    // share one key without clashing.
    return "C" + std::to_string(i);
}
inline std::string SignerValueName(int i) {
    // A digit follows the letter directly, so for indexes from 0 up no result can equal a fixed
    // name such as "Signer Num".
    return "S" + std::to_string(i);
}

// "HKEY_CURRENT_USER\" + path, as messages name keys.
inline std::string FullKeyPath(std::string_view path) {
    // FullKeyPath("SOFTWARE") gives "HKEY_CURRENT_USER\SOFTWARE". Do not pass the result to
    // OpenConfigKey, whose paths start below that root.
    return std::string(kCurrentUserPrefix) + std::string(path);
}
// Puts exactly one backslash between the parts and checks neither: SubKeyPath("rules", "a") gives
// "rules\a", while a parent that already ends in a backslash would get a second one and an empty
// child leaves one at the end.
inline std::string SubKeyPath(std::string_view parent, std::string_view child) {
    return std::string(parent) + "\\" + std::string(child);
}

}  // namespace daskel::handler::schema
