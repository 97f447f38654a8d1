// Result codes of the compression helpers and their texts in both editions.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "handler/common/types/SystemCodes.h"
#include "platform/Text.h"

namespace daskel::handler {

// "Archived" is the packed side (gzip or ZIP file, packed block), "unarchived" the plain side.
inline constexpr uint32_t kArcNoMemory = 0x40001;
inline constexpr uint32_t kArcPackInitFailed = 0x40018;
inline constexpr uint32_t kArcUnpackInitFailed = 0x40019;
inline constexpr uint32_t kArcArchivedCreateFailed = 0x4001A;
inline constexpr uint32_t kArcUnarchivedCreateFailed = 0x4001B;
inline constexpr uint32_t kArcArchivedSizeFailed = 0x4001C;
inline constexpr uint32_t kArcUnarchivedSizeFailed = 0x4001D;
inline constexpr uint32_t kArcArchivedEmpty = 0x4001E;
inline constexpr uint32_t kArcUnarchivedEmpty = 0x4001F;
inline constexpr uint32_t kArcArchivedOpenFailed = 0x40020;
inline constexpr uint32_t kArcUnarchivedOpenFailed = 0x40021;
inline constexpr uint32_t kArcArchivedReadFailed = 0x40022;
inline constexpr uint32_t kArcUnarchivedReadFailed = 0x40023;
inline constexpr uint32_t kArcArchivedWriteFailed = 0x40024;
inline constexpr uint32_t kArcUnarchivedWriteFailed = 0x40025;
inline constexpr uint32_t kArcPackFailed = 0x40026;
inline constexpr uint32_t kArcUnpackFailed = 0x40027;
inline constexpr uint32_t kArcNoEndOfData = 0x40028;
// The helpers also answer with the system's own kNotOneZipEntry, kNoModifyTime,
// kGzipHeaderNotSet and kGzipHeaderNotRead (SystemCodes.h).

// Text of a code of the table above ("Error description not found" for any other code).
std::string ArchiveErrorText(uint32_t code, platform::Edition edition);
inline std::string ArchiveErrorText(uint32_t code) {
    return ArchiveErrorText(code, platform::CurrentEdition());
}

// "Only zipfiles with one archived file are supported", in the edition.
std::string NotOneFileText(platform::Edition edition);
inline std::string NotOneFileText() {
    return NotOneFileText(platform::CurrentEdition());
}

// The system's error behind the latest failure of a compression helper or of a ZIP kit call
// on this thread: the Windows-numbered code of the read, write, sync or link of a file that
// failed, which the helper's own code (0x40024, 0x400, ...) does not tell; 0 when that
// failure had a cause of its own (damaged data, no memory) or the call succeeded. Every
// helper call starts by clearing it.
uint32_t ArchiveSystemError();
// For the helpers: clears it, or notes the code of a failed file call (the first one counts).
void ClearArchiveSystemError();
uint32_t NoteArchiveSystemError(uint32_t code);
uint32_t NoteArchiveErrno(int err);

// A helper's failure as its record tells it: the system's error, with the description left
// to the code's own text (or the system's text of an error without a Windows number), when a
// file call failed; else the helper's code and description unchanged.
uint32_t ArchiveFailure(uint32_t code, std::string& description);

// Why an archive (ZIP or gzip) was refused, beyond its code: what its record's detail tells.
enum class ArchiveRefusal {
    None,
    NotAnArchive,       // no end record: not a ZIP archive
    SplitArchive,       // one part of an archive split over several files
    DirectoryDamaged,   // the end records or the central directory do not hold together
    EntryCount,         // the directory holds another number of entries than stated
    LocalHeader,        // an entry's local header is damaged or tells of another entry
    NameMismatch,       // the local header names the entry otherwise (other: that name)
    SharedData,         // two records name one local entry (other: the first): a zip bomb
    Overlap,            // an entry's header and data reach into another's (other: that one)
    OverlapsDirectory,  // an entry's header and data reach into the central directory
    PastEnd,            // an entry's header and data reach past the archive's end
    NotOneFile,         // a one-file archive holds `first` entries
    FolderEntry,        // a one-file archive's entry is a folder
    UnsafeName,         // an entry name that could lead out of the output folder
    Encrypted,          // an encrypted entry
    UnknownMethod,      // a method other than stored and DEFLATE
    DataDamaged,        // compressed data that do not inflate
    DataTruncated,      // compressed data that end before their stream does
    LengthMismatch,     // data shorter or longer than stated
    ChecksumMismatch,   // data whose CRC-32 is not the stated one
    NotGzip,            // gzip: data that do not begin with a gzip header
    NotAMember,         // gzip: bytes after the last member that are no member
    MemberDamaged,      // gzip: a member that does not inflate
    MemberTruncated,    // gzip: a member that ends before its stream does
    UnstorableName,     // writing: a file name that may not be stored (IsStorableEntryName)
};

// The latest refusal on this thread, noted by the reader that made it. entry names the ZIP
// entry (empty for the archive as a whole); the numbers are those its text shows (entries
// found and stated, a method, or a gzip member's number and offset); message is zlib's;
// other is the other entry of an overlap, or the name a local header gives.
struct ArchiveRefusalNote {
    ArchiveRefusal why = ArchiveRefusal::None;
    std::string entry;
    uint64_t first = 0;
    uint64_t second = 0;
    std::string message;
    std::string other;
};
// Noted by the readers; cleared with the system error at the start of every helper call.
void NoteArchiveRefusal(ArchiveRefusalNote note);
inline void NoteArchiveRefusal(ArchiveRefusal why, std::string entry = {}) {
    NoteArchiveRefusal(ArchiveRefusalNote{why, std::move(entry), 0, 0, {}, {}});
}
const ArchiveRefusalNote& LatestArchiveRefusal();
// Why, in the edition ("entry 'a/b.txt': its checksum does not match"), with names escaped
// as records need them; empty when no refusal was noted.
std::string ArchiveRefusalText(platform::Edition edition);
inline std::string ArchiveRefusalText() {
    return ArchiveRefusalText(platform::CurrentEdition());
}
// The detail followed by ": <why>" when a refusal was noted.
std::string WithArchiveRefusal(std::string detail);
// "Archive '%s': <why>" for the archive named by quotedArchive (already escaped); the archive
// alone when no refusal was noted.
std::string ArchiveRefusalDetail(const std::string& quotedArchive);

// The helpers' rule for the caller's error string: a text set earlier survives.
inline void SetErrorIfEmpty(std::string& error, uint32_t code) {
    if (error.empty()) {
        error = ArchiveErrorText(code);
    }
}

}  // namespace daskel::handler
