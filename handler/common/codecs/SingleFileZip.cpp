/*
 * Packs one file into a ZIP archive with one entry, and unpacks such an archive. The public
 * functions wrap their destination, a path or an output the caller already has, in a CodecOutput
 * and hand it to ZipChecked or UnzipInto, so both kinds share the same steps. Each direction
 * checks its input first, opens the output after that, moves the data in pieces and calls Finish
 * last, once all else has succeeded. The return value carries the code, while system errors and
 * refusals are noted separately.
 */
#include "handler/common/codecs/SingleFileZip.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "handler/common/codecs/ArchiveErrors.h"
#include "handler/common/codecs/CodecOutput.h"
#include "handler/common/codecs/ZipEntryName.h"
#include "handler/common/codecs/ZipIo.h"
#include "handler/common/types/MemoryBlock.h"
#include "platform/OpenFiles.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

namespace {

namespace fs = std::filesystem;
constexpr size_t kChunk = 512 * 1024;

// Several statuses fold into one code here; ReadEntry has already noted the finer reason for
// damaged or unsupported entries.
uint32_t UnzipCode(zipio::EntryStatus status) {
    using S = zipio::EntryStatus;
    switch (status) {
        case S::Ok:
            return 0;
        case S::ReadError:
        case S::SinkFailed:
            return kArcUnarchivedWriteFailed;
        case S::Truncated:
            return kArcNoEndOfData;
        case S::NoMemory:
            return kArcNoMemory;
        case S::Encrypted:
        case S::UnknownMethod:
        case S::DataError:
        case S::SizeMismatch:
        case S::CrcMismatch:
        case S::OverLimit:
            return kArcUnpackFailed;
    }
    // Reached only by a value outside the enumerators, since the switch has no default.
    return kArcUnpackFailed;
}

// Returns a code without any text, which ZipChecked adds. The source and the name are checked
// before the output is opened, so a refused file creates nothing.
uint32_t ZipInto(const fs::path& source, CodecOutput& output, std::string_view entryName) {
    HeapBlock buffer;
    if (!buffer.Allocate(kChunk)) {
        return kArcNoMemory;
    }
    platform::UniqueFd in;
    if (NoteArchiveSystemError(platform::OpenRegularFile(source, false, in)) != 0) {
        return kArcUnarchivedOpenFailed;
    }
    // Size and date come from the open descriptor, so they belong to the file being read even if
    // the path is replaced meanwhile.
    struct stat st {};
    if (fstat(in.Get(), &st) != 0) {
        NoteArchiveErrno(errno);
        return kArcUnarchivedSizeFailed;
    }
    if (st.st_size == 0) {
        return kArcUnarchivedEmpty;
    }
    // A name that a reader could take for a path is never stored: the file is not packed.
    if (!CheckStorableName(entryName)) {
        return kArcArchivedWriteFailed;
    }
    if (NoteArchiveSystemError(output.Open()) != 0) {
        return kArcArchivedCreateFailed;
    }
    // minizip keeps a pointer to this stream, so it is declared before the handle and outlives it.
    zipio::Stream stream = zipio::DescriptorStream(output.File().Fd());
    zipio::ZipHandle zip = zipio::OpenWriter(stream);
    if (!zip) {
        return kArcArchivedCreateFailed;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    if (zipio::BeginEntry(zip.get(), EncodeZipEntryName(entryName, true), st.st_mtim.tv_sec,
                          size) != ZIP_OK) {
        return kArcArchivedWriteFailed;
    }
    // Exactly the size seen by fstat is packed: 1,200,000 bytes go as 524,288, 524,288 and
    // 151,424. Bytes appended later are left out, and a file that has shrunk gives a short read
    // and fails.
    for (uint64_t left = size; left > 0;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
        size_t got = 0;
        if (NoteArchiveSystemError(platform::ReadAll(in.Get(), buffer.Data(), want, &got)) != 0 ||
            got != want) {
            return kArcUnarchivedReadFailed;
        }
        if (zipWriteInFileInZip(zip.get(), buffer.Data(), static_cast<unsigned>(want)) != ZIP_OK) {
            return kArcArchivedWriteFailed;
        }
        left -= want;
    }
    // The entry must be closed before the archive. CloseWriter can return ZIP_OK although the
    // stream failed, so ioError is tested after it.
    if (zipCloseFileInZip(zip.get()) != ZIP_OK ||
        zipio::CloseWriter(std::move(zip), stream) != ZIP_OK || stream.ioError) {
        return kArcArchivedWriteFailed;
    }
    if (const uint32_t c = NoteArchiveSystemError(output.Finish()); c != 0) {
        return CommitFailure(c, kArcArchivedCreateFailed, kArcArchivedWriteFailed);
    }
    return 0;
}

uint32_t ZipChecked(const fs::path& source, CodecOutput& output, std::string_view entryName,
                    std::string& error) {
    // Clears what an earlier call noted, so that the error text cannot draw on it.
    ClearArchiveSystemError();
    const uint32_t rc = ZipInto(source, output, entryName);
    if (rc != 0) {
        SetErrorIfEmpty(error, rc);
    }
    return rc;
}

uint32_t UnzipInto(const fs::path& zipPath, CodecOutput& output, std::string& error) {
    const auto fail = [&](uint32_t code) {
        if (code == kNotOneZipEntry) {
            error = NotOneFileText();
        } else {
            SetErrorIfEmpty(error, code);
        }
        return code;
    };
    ClearArchiveSystemError();
    platform::UniqueFd fd;
    if (NoteArchiveSystemError(platform::OpenRegularFile(zipPath, false, fd)) != 0) {
        return fail(kArcArchivedOpenFailed);
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) {
        NoteArchiveErrno(errno);
        return fail(kArcArchivedSizeFailed);
    }
    if (st.st_size == 0) {
        return fail(kArcArchivedEmpty);
    }
    zipio::Stream stream = zipio::DescriptorStream(fd.Get());
    zipio::Directory directory;
    if (!directory.Open(stream)) {
        return fail(kArcArchivedOpenFailed);
    }
    // No entries counts as an archive that cannot be opened; two or more give kNotOneZipEntry,
    // whose text replaces the caller's.
    if (directory.Count() != 1) {
        NoteArchiveRefusal({ArchiveRefusal::NotOneFile, {}, directory.Count(), 0, {}, {}});
        return fail(directory.Count() == 0 ? kArcArchivedOpenFailed : kNotOneZipEntry);
    }
    zipio::EntryHeader entry;
    if (!directory.Entry(0, entry)) {
        return fail(kArcArchivedOpenFailed);
    }
    // The stored name is tested as it stands, so either separator at its end marks a folder.
    if (entry.rawName.empty() || entry.rawName.back() == '/' || entry.rawName.back() == '\\') {
        NoteArchiveRefusal(ArchiveRefusal::FolderEntry, entry.name);
        return fail(kNotOneZipEntry);
    }
    if (NoteArchiveSystemError(output.Open()) != 0) {
        return fail(kArcUnarchivedCreateFailed);
    }
    platform::OutputFile& out = output.File();
    // Data reach the output before the checksum is known, so Finish must wait for Ok. A failed
    // write returns false and stops the reading.
    const zipio::EntryStatus status = zipio::ReadEntry(
        stream, entry,
        [&](const uint8_t* p, size_t n) { return NoteArchiveSystemError(out.Write(p, n)) == 0; });
    if (status != zipio::EntryStatus::Ok) {
        return fail(UnzipCode(status));
    }
    // The file keeps the entry's date; the archive's mode bits are never applied.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {zipio::EntryTime(entry.info), 0}};
    // Set after the last write, which would otherwise renew the modification time; the access time
    // is left alone.
    if (futimens(out.Fd(), times) != 0) {
        NoteArchiveErrno(errno);
        return fail(kArcUnarchivedWriteFailed);
    }
    if (const uint32_t c = NoteArchiveSystemError(output.Finish()); c != 0) {
        return fail(CommitFailure(c, kArcUnarchivedCreateFailed, kArcUnarchivedWriteFailed));
    }
    return 0;
}

}  // namespace

uint32_t ZipSingleFile(const fs::path& source, const fs::path& zipPath, std::string_view entryName,
                       std::string& error) {
    CodecOutput output(zipPath);
    return ZipChecked(source, output, entryName, error);
}

uint32_t ZipSingleFile(const fs::path& source, platform::OutputFile& zip,
                       std::string_view entryName, std::string& error) {
    CodecOutput output(zip);
    return ZipChecked(source, output, entryName, error);
}

uint32_t UnzipSingleFile(const fs::path& zipPath, const fs::path& outputPath, std::string& error) {
    CodecOutput output(outputPath);
    return UnzipInto(zipPath, output, error);
}

uint32_t UnzipSingleFile(const fs::path& zipPath, platform::OutputFile& output,
                         std::string& error) {
    CodecOutput given(output);
    return UnzipInto(zipPath, given, error);
}

}  // namespace daskel::handler
