/*
 * Writes and reads ZIP archives through a zipio stream that stands on a file, a descriptor or a
 * memory block, and turns minizip, entry and file outcomes into kit codes. A writer goes from
 * creation through added entries to ZipWriterFinish and ZipWriterClose; its first recorded failure
 * stays in its State, blocks further entries and decides what closing returns. A reader loads the
 * directory at opening, and later calls fetch an entry's header by index before they inflate from
 * the same stream. The working calls clear the system error note first, so that an older cause is
 * not taken for theirs.
 */
#include "handler/common/codecs/ZipKit.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "handler/common/codecs/ArchiveErrors.h"
#include "handler/common/codecs/CodecOutput.h"
#include "handler/common/codecs/ZipEntryName.h"
#include "handler/common/codecs/ZipIo.h"
#include "handler/common/types/MemoryBlock.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/TextTable.h"
#include "platform/Clock.h"
#include "platform/OpenFiles.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

// Most bytes read from a source file in one step. It bounds the memory needed whatever the file's
// size, and fits the unsigned length that minizip takes.
constexpr size_t kChunk = 512 * 1024;

// Starts as kZipOk, so a thread that has made no kit call yet gets the text of success for
// kZipLastResult. Being per thread, it is not overwritten by calls on other threads.
thread_local uint32_t t_lastResult = kZipOk;

uint32_t Result(uint32_t code) {
    t_lastResult = code;
    return code;
}

using ResultText = EditionText<uint32_t>;

// Searched by exact code. No row may use the value 1, because ZipResultText takes it as the
// request for the most recent result before it searches.
constexpr std::array kResultTexts = {
    ResultText{0, "Success", "Успех"},
    ResultText{0x100, "Culdn't duplicate handle", "Не удалось скопировать указатель"},
    ResultText{0x200, "Couldn't create/open file", "Не удалось создать/открыть файл"},
    ResultText{0x300, "Failed to allocate memory", "Не удалось выделить память"},
    ResultText{0x400, "Error writing to file", "Ошибка записи в файл"},
    ResultText{0x500, "File not found in the zipfile", "Файл не найден в zip архиве"},
    ResultText{0x600, "Still more data to unzip", "Остались не разархивированные данные"},
    ResultText{0x700, "Zipfile is corrupt or not a zipfile",
               "Файл поврежден или не является zip архивом"},
    ResultText{0x800, "Error reading file", "Ошибка чтения файла"},
    ResultText{0x10000, "Caller: faulty arguments", "Caller: неверные аргументы"},
    ResultText{0x20000, "Caller: can only get memory from zipfile memory",
               "Caller: возможно получить только память из zip архива"},
    ResultText{0x30000, "Caller: not enough space allocated for memory zipfile",
               "Caller: для zip архива выделено недостаточно места"},
    ResultText{0x40000, "Caller: there was a previous error",
               "Caller: существует предыдущая ошибка"},
    ResultText{0x50000, "Caller: additions to the zip have already been ended",
               "Caller: добавления к архиву уже закончились"},
    ResultText{0x60000, "Zip-bug: the anticipated size turned out wrong",
               "Zip-bug: предполагаемый размер оказался неверным"},
    ResultText{0x70000, "Caller: the file had already been partially unzipped",
               "Caller: файл уже был частично разархивирован"},
    ResultText{0x80000, "Caller: mixing creation and opening of zip",
               "Caller: смешанное создание и открытие zip архива"},
    ResultText{0x1000000, "Zip-bug: internal initialisation not completed",
               "Zip-bug: внешняя инитиализация не завершена"},
    ResultText{0x2000000, "Zip-bug: trying to seek the unseekable",
               "Zip-bug: некорректная попытка поиска"},
    ResultText{0x4000000, "Zip-bug: tried to change mind, but not allowed",
               "Zip-bug: попытка смены поведения не была разрешена"},
    ResultText{0x5000000, "Zip-bug: an internal error during flation",
               "Zip-bug: общая ошибка стабилизации"},
};

}  // namespace

// Members are destroyed in reverse order, so zip goes before the stream it was opened on, and the
// stream before the file beneath it. Keep that order when adding fields.
struct ZipWriter::State {
    enum class Mode { File, Descriptor, Memory } mode = Mode::File;
    // Created in File mode only. In the other modes it stays unopened, though ZipWriterClose calls
    // Discard on it after an error there too.
    platform::OutputFile out;
    zipio::Stream stream;
    zipio::ZipHandle zip;
    // The first failure passed to Fail; later ones do not replace it.
    uint32_t error = kZipOk;
    uint32_t systemError = 0;    // behind error
    ArchiveRefusalNote refusal;  // why, where the failure was a refusal
    // Set before the archive is closed, so it is also true when ZipWriterFinish failed.
    bool finished = false;
    // Stays 0 until ZipWriterFinish succeeds.
    uint64_t length = 0;
};

// The stream works on the bare number of fd, so the descriptor is held here for as long as the
// reader lives. For a memory archive fd stays empty.
struct ZipReader::State {
    platform::UniqueFd fd;
    zipio::Stream stream;
    zipio::Directory directory;
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because the unique_ptr member can delete State only where that type is complete.
ZipWriter::~ZipWriter() = default;
ZipReader::ZipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipReader::~ZipReader() = default;

namespace {

using WriterState = ZipWriter::State;
using ReaderState = ZipReader::State;

// Kit code of a failed minizip write call.
uint32_t WriteFailure(const WriterState& w, int minizipResult) {
    // The stream's overflow flag outranks minizip's code: a buffer that is too small gives
    // kZipMemorySize whatever minizipResult says.
    if (w.stream.overflow) {
        return kZipMemorySize;
    }
    switch (minizipResult) {
        case ZIP_PARAMERROR:
            return kZipBadArguments;
        case Z_MEM_ERROR:
            return kZipNoMemory;
        case ZIP_ERRNO:
            return kZipWriteError;
        default:
            return kZipInternal;
    }
}

// Shared end of the three ways to create a writer. Moving the unique_ptr leaves the State at its
// heap address, so the stream handed to OpenWriter stays where it is. On failure the State is
// destroyed here and no writer exists to be closed.
ZipWriterPtr StartWriter(std::unique_ptr<WriterState> state) {
    state->zip = zipio::OpenWriter(state->stream);
    if (!state->zip) {
        Result(kZipCannotOpen);
        return nullptr;
    }
    Result(kZipOk);
    return std::make_unique<ZipWriter>(std::move(state));
}

// Checks that another entry may be added; a failure is remembered for ZipWriterClose.
uint32_t CanAdd(const WriterState& w) {
    // An earlier error is tested before finished, so a writer whose ZipWriterFinish failed answers
    // kZipPreviousError and not kZipAlreadyEnded. Callers pass either code to Result and not to
    // Fail, so a late call on a well finished archive does not spoil its closing.
    if (w.error != kZipOk) {
        return kZipPreviousError;
    }
    if (w.finished) {
        return kZipAlreadyEnded;
    }
    return kZipOk;
}

// Keeps the first failure with the system error and refusal noted at that moment, since the next
// call clears the notes. After a kZipReadError, for example, another entry is answered with
// kZipPreviousError, yet ZipWriterClose still returns kZipReadError.
uint32_t Fail(WriterState& w, uint32_t code) {
    if (w.error == kZipOk) {
        w.error = code;
        w.systemError = ArchiveSystemError();
        w.refusal = LatestArchiveRefusal();
    }
    return Result(code);
}

// The name is checked before anything of the entry is written. Callers hand a refusal to Fail, so
// one bad name ends the whole archive, not just its entry.
uint32_t BeginEntry(WriterState& w, std::string_view entryName, std::time_t mtime, uint64_t size) {
    if (!CheckStorableName(entryName)) {
        return kZipBadArguments;
    }
    const int rc =
        zipio::BeginEntry(w.zip.get(), EncodeZipEntryName(entryName, false), mtime, size);
    return rc == ZIP_OK ? kZipOk : WriteFailure(w, rc);
}

// ZIP_OK alone is not enough: the entry counts as written only when the stream has met neither an
// overflow nor an I/O error as well.
uint32_t EndEntry(WriterState& w) {
    const int rc = zipCloseFileInZip(w.zip.get());
    return rc == ZIP_OK && !w.stream.overflow && !w.stream.ioError ? kZipOk : WriteFailure(w, rc);
}

// Statuses without a case of their own count as damage to the archive. OverLimit belongs to the
// limit that ZipReaderExtractToMemory hands to ReadEntry.
uint32_t EntryFailure(zipio::EntryStatus status) {
    using S = zipio::EntryStatus;
    switch (status) {
        case S::Ok:
            return kZipOk;
        case S::ReadError:
            return kZipReadError;
        case S::SinkFailed:
            return kZipWriteError;
        case S::OverLimit:
            return kZipMoreData;
        case S::NoMemory:
            return kZipNoMemory;
        default:
            return kZipCorrupt;
    }
}

// The sign is tested before the cast, which would turn a negative index into a huge one. With
// three entries 0 to 2 are valid and 3 gives kZipNotFound; so does -1 here, as its special meaning
// exists only in ZipReaderGetEntry. A header that cannot be read gives kZipCorrupt.
uint32_t GoToEntry(ReaderState& r, int64_t index, zipio::EntryHeader& entry) {
    if (index < 0 || static_cast<uint64_t>(index) >= r.directory.Count()) {
        return kZipNotFound;
    }
    return r.directory.Entry(static_cast<uint64_t>(index), entry) ? kZipOk : kZipCorrupt;
}

// Sets result on both ways out, so the caller's variable and the thread's most recent result
// agree.
ZipReaderPtr StartReader(std::unique_ptr<ReaderState> state, uint32_t& result) {
    if (!state->directory.Open(state->stream)) {
        result = Result(kZipCorrupt);
        return nullptr;
    }
    result = Result(kZipOk);
    return std::make_unique<ZipReader>(std::move(state));
}

}  // namespace

// Does not go through Result, so asking for a text leaves the most recent result as it was and the
// question can be repeated.
std::string ZipResultText(uint32_t code, platform::Edition edition) {
    if (code == kZipLastResult) {
        code = t_lastResult;
    }
    if (const char* text = FindText(kResultTexts, code, edition)) {
        return text;
    }
    return edition == platform::Edition::Russian ? "Неизвестный возвратный zip код"
                                                 : "Unknown zip result code";
}

ZipWriterPtr ZipWriterCreate(const fs::path& path) {
    auto state = std::make_unique<WriterState>();
    state->mode = WriterState::Mode::File;
    ClearArchiveSystemError();
    if (NoteArchiveSystemError(state->out.Create(path)) != 0) {
        Result(kZipCannotOpen);
        return nullptr;
    }
    // The stream borrows the descriptor; out keeps owning it and is committed or discarded in
    // ZipWriterClose.
    state->stream = zipio::DescriptorStream(state->out.Fd());
    return StartWriter(std::move(state));
}

ZipWriterPtr ZipWriterCreateOnDescriptor(int fd) {
    ClearArchiveSystemError();
    if (fd < 0) {
        Result(kZipBadArguments);
        return nullptr;
    }
    auto state = std::make_unique<WriterState>();
    state->mode = WriterState::Mode::Descriptor;
    // Only the number is kept, so the caller must leave the descriptor open until the writer is
    // released; closing the writer neither commits nor closes it.
    state->stream = zipio::DescriptorStream(fd);
    return StartWriter(std::move(state));
}

ZipWriterPtr ZipWriterCreate(void* buffer, uint64_t capacity) {
    ClearArchiveSystemError();
    // Only the pointer is checked here. A capacity that is too small shows up later, as the
    // stream's overflow flag.
    if (buffer == nullptr) {
        Result(kZipBadArguments);
        return nullptr;
    }
    auto state = std::make_unique<WriterState>();
    state->mode = WriterState::Mode::Memory;
    state->stream = zipio::MemoryWriteStream(static_cast<uint8_t*>(buffer), capacity);
    return StartWriter(std::move(state));
}

// The name counts in bytes, not characters: a Cyrillic name of two letters adds four in UTF-8.
uint64_t ZipWriterCapacityFor(uint64_t length, std::string_view entryName) {
    return zipio::SingleEntryArchiveBound(length, entryName.size());
}

uint32_t ZipWriterAddEntry(ZipWriter& writer, std::string_view entryName, const fs::path& source) {
    WriterState& w = writer.Get();
    ClearArchiveSystemError();
    if (const uint32_t rc = CanAdd(w); rc != kZipOk) {
        return Result(rc);
    }
    platform::UniqueFd in;
    struct stat st {};
    if (NoteArchiveSystemError(platform::OpenRegularFile(source, false, in)) != 0) {
        return Fail(w, kZipCannotOpen);
    }
    // Size and date are asked of the open descriptor, not of the path, so they belong to the file
    // that is read even if the path is given to another one meanwhile.
    if (fstat(in.Get(), &st) != 0) {
        NoteArchiveErrno(errno);
        return Fail(w, kZipCannotOpen);
    }
    // Allocated before BeginEntry, so that a lack of memory is found before the entry is started.
    HeapBlock buffer;
    if (!buffer.Allocate(kChunk)) {
        return Fail(w, kZipNoMemory);
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    if (const uint32_t rc = BeginEntry(w, entryName, st.st_mtim.tv_sec, size); rc != kZipOk) {
        return Fail(w, rc);
    }
    // Stores exactly the size found by fstat: 1,300,000 bytes go in steps of 524,288, 524,288 and
    // 251,424. Bytes appended to the file meanwhile are not read, and an empty file skips the
    // loop.
    for (uint64_t left = size; left > 0;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
        size_t got = 0;
        // A read that succeeds but comes back short means the file shrank after fstat. That is a
        // failure too, because the entry was begun with the full size.
        if (NoteArchiveSystemError(platform::ReadAll(in.Get(), buffer.Data(), want, &got)) != 0 ||
            got != want) {
            return Fail(w, kZipReadError);
        }
        if (const int rc = zipWriteInFileInZip(w.zip.get(), buffer.Data(), want); rc != ZIP_OK) {
            return Fail(w, WriteFailure(w, rc));
        }
        left -= want;
    }
    if (const uint32_t rc = EndEntry(w); rc != kZipOk) {
        return Fail(w, rc);
    }
    return Result(kZipOk);
}

uint32_t ZipWriterAddEntry(ZipWriter& writer, std::string_view entryName, const void* data,
                           uint64_t length) {
    WriterState& w = writer.Get();
    ClearArchiveSystemError();
    if (const uint32_t rc = CanAdd(w); rc != kZipOk) {
        return Result(rc);
    }
    // A null pointer with length 0 is allowed and makes an empty entry.
    if (data == nullptr && length > 0) {
        return Fail(w, kZipBadArguments);
    }
    const auto now = std::chrono::system_clock::to_time_t(platform::CurrentClock().Now());
    if (const uint32_t rc = BeginEntry(w, entryName, now, length); rc != kZipOk) {
        return Fail(w, rc);
    }
    const auto* p = static_cast<const uint8_t*>(data);
    for (uint64_t left = length; left > 0;) {
        // minizip takes the length as unsigned, which would cut a 64-bit value: 5 GiB would arrive
        // as 1 GiB. Pieces of at most 1 GiB avoid that, five of them in this example.
        const auto piece = static_cast<unsigned>(std::min<uint64_t>(left, 1u << 30));
        if (const int rc = zipWriteInFileInZip(w.zip.get(), p, piece); rc != ZIP_OK) {
            return Fail(w, WriteFailure(w, rc));
        }
        p += piece;
        left -= piece;
    }
    if (const uint32_t rc = EndEntry(w); rc != kZipOk) {
        return Fail(w, rc);
    }
    return Result(kZipOk);
}

uint32_t ZipWriterFinish(ZipWriter& writer) {
    WriterState& w = writer.Get();
    ClearArchiveSystemError();
    if (const uint32_t rc = CanAdd(w); rc != kZipOk) {
        return Result(rc);
    }
    // Set before closing because the zip handle is given away in the next step. Whatever the
    // outcome, no entry can follow.
    w.finished = true;
    const int rc = zipio::CloseWriter(std::move(w.zip), w.stream);
    if (rc != ZIP_OK || w.stream.overflow || w.stream.ioError) {
        // When minizip is content but the stream is not, ZIP_ERRNO stands in so that WriteFailure
        // answers kZipWriteError instead of kZipInternal; an overflow still becomes
        // kZipMemorySize.
        return Fail(w, WriteFailure(w, rc == ZIP_OK ? ZIP_ERRNO : rc));
    }
    // A memory stream tells the archive's length as its size; for a descriptor it is the position
    // reached after the end record.
    w.length = w.mode == WriterState::Mode::Memory ? w.stream.size : w.stream.position;
    return Result(kZipOk);
}

uint64_t ZipWriterLength(const ZipWriter& writer) {
    return writer.Get().length;
}

// Takes the writer over, so it is released on every way out, failures included.
uint32_t ZipWriterClose(ZipWriterPtr writer) {
    ClearArchiveSystemError();
    if (!writer) {
        return Result(kZipBadArguments);
    }
    WriterState& w = writer->Get();
    if (w.error == kZipOk && !w.finished) {
        // The return value can be dropped: a failure has been stored in w.error by Fail and is
        // picked up below.
        ZipWriterFinish(*writer);
    }
    ClearArchiveSystemError();
    if (w.error != kZipOk) {
        // The failure of an earlier call, told again with its cause.
        NoteArchiveSystemError(w.systemError);
        NoteArchiveRefusal(w.refusal);
        w.out.Discard();
        return Result(w.error);
    }
    // The commit comes last, after the central directory is written, so an incomplete archive
    // never gets its name. The other modes have nothing to publish.
    if (w.mode == WriterState::Mode::File && NoteArchiveSystemError(w.out.Commit()) != 0) {
        w.out.Discard();
        return Result(kZipWriteError);
    }
    return Result(kZipOk);
}

ZipReaderPtr ZipReaderOpen(const fs::path& path, uint32_t& result) {
    auto state = std::make_unique<ReaderState>();
    ClearArchiveSystemError();
    // The descriptor goes straight into the state, which closes it with the reader, or at once if
    // the directory cannot be loaded.
    if (NoteArchiveSystemError(platform::OpenRegularFile(path, false, state->fd)) != 0) {
        result = Result(kZipCannotOpen);
        return nullptr;
    }
    state->stream = zipio::DescriptorStream(state->fd.Get());
    return StartReader(std::move(state), result);
}

ZipReaderPtr ZipReaderOpen(const void* data, uint64_t length, uint32_t& result) {
    ClearArchiveSystemError();
    // An empty block with a valid pointer passes this check and is left to the directory to judge.
    if (data == nullptr) {
        result = Result(kZipBadArguments);
        return nullptr;
    }
    auto state = std::make_unique<ReaderState>();
    state->stream = zipio::MemoryReadStream(static_cast<const uint8_t*>(data), length);
    return StartReader(std::move(state), result);
}

uint32_t ZipReaderSetBaseDir(ZipReader&) {
    return Result(kZipOk);
}

uint32_t ZipReaderGetEntry(ZipReader& reader, int64_t index, ZipEntryInfo& info) {
    ClearArchiveSystemError();
    ReaderState& r = reader.Get();
    if (index == -1) {
        // The count is returned in a signed field, so a larger one is refused instead of turning
        // negative.
        if (r.directory.Count() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return Result(kZipBadArguments);
        }
        info = ZipEntryInfo{};
        info.index = static_cast<int64_t>(r.directory.Count());
        return Result(kZipOk);
    }
    // info is reset only after the header has been read, so a failed call leaves the caller's
    // former contents in it.
    zipio::EntryHeader entry;
    if (const uint32_t rc = GoToEntry(r, index, entry); rc != kZipOk) {
        return Result(rc);
    }
    info = ZipEntryInfo{};
    info.index = index;
    info.name = entry.name;
    // The low byte holds the DOS attributes, the folder bit 0x10 among them.
    info.attributes = entry.info.externalAttributes & 0xFF;
    // The high byte of madeBy names the host system. Unix hosts keep the file mode in the upper 16
    // bits: 0x41ED0000 has a low byte of 0, but its mode 0x41ED is a directory, so the folder bit
    // is added below.
    const bool unixFolder = (entry.info.madeBy >> 8) == kZipHostUnix &&
                            S_ISDIR(static_cast<mode_t>(entry.info.externalAttributes >> 16));
    // A trailing separator also marks a folder, as in "docs/" or "docs\". It is looked for in the
    // name as stored, and an empty name is excluded because back() needs a character.
    if (unixFolder ||
        (!entry.rawName.empty() && (entry.rawName.back() == '/' || entry.rawName.back() == '\\'))) {
        info.attributes |= kZipFolderAttribute;
    }
    info.modified = zipio::EntryTime(entry.info);
    info.compressedSize = entry.info.compressedSize;
    info.uncompressedSize = entry.info.uncompressedSize;
    return Result(kZipOk);
}

// Uses info as scratch space: first for the count, then for entry 0. After a refusal it holds one
// of these, so it counts as an answer only when 0 is returned.
uint32_t ZipReaderGetOnlyEntry(ZipReader& reader, ZipEntryInfo& info) {
    if (const uint32_t rc = ZipReaderGetEntry(reader, -1, info)) {
        return rc;
    }
    if (info.index != 1) {
        NoteArchiveRefusal(
            {ArchiveRefusal::NotOneFile, {}, static_cast<uint64_t>(info.index), 0, {}, {}});
        return kNotOneZipEntry;
    }
    if (const uint32_t rc = ZipReaderGetEntry(reader, 0, info)) {
        return rc;
    }
    if ((info.attributes & kZipFolderAttribute) != 0) {
        NoteArchiveRefusal(ArchiveRefusal::FolderEntry, info.name);
        return kNotOneZipEntry;
    }
    return 0;
}

namespace {

// The header is fetched before the output is opened, so a wrong index makes no file. Finish comes
// last; every earlier failure returns without it.
uint32_t ExtractInto(ZipReader& reader, int64_t index, CodecOutput& output) {
    ReaderState& r = reader.Get();
    ClearArchiveSystemError();
    zipio::EntryHeader entry;
    if (const uint32_t rc = GoToEntry(r, index, entry); rc != kZipOk) {
        return Result(rc);
    }
    if (NoteArchiveSystemError(output.Open()) != 0) {
        return Result(kZipCannotOpen);
    }
    platform::OutputFile& out = output.File();
    // A failed write makes the callback return false, which ends the reading with SinkFailed and
    // so kZipWriteError, while the system error stays noted.
    const zipio::EntryStatus status = zipio::ReadEntry(
        r.stream, entry,
        [&](const uint8_t* p, size_t n) { return NoteArchiveSystemError(out.Write(p, n)) == 0; });
    if (status != zipio::EntryStatus::Ok) {
        return Result(EntryFailure(status));
    }
    // The access time is left alone and the modification time becomes the entry's, in whole
    // seconds. This must follow the last write, which would set the time anew.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {zipio::EntryTime(entry.info), 0}};
    if (futimens(out.Fd(), times) != 0) {
        NoteArchiveErrno(errno);
        return Result(kZipWriteError);
    }
    if (const uint32_t c = NoteArchiveSystemError(output.Finish()); c != 0) {
        return Result(CommitFailure(c, kZipCannotOpen, kZipWriteError));
    }
    return Result(kZipOk);
}

}  // namespace

uint32_t ZipReaderExtractToFile(ZipReader& reader, int64_t index, const fs::path& target) {
    CodecOutput output(target);
    return ExtractInto(reader, index, output);
}

uint32_t ZipReaderExtractToFile(ZipReader& reader, int64_t index, platform::OutputFile& target) {
    CodecOutput output(target);
    return ExtractInto(reader, index, output);
}

uint32_t ZipReaderExtractToMemory(ZipReader& reader, int64_t index, void* buffer, uint64_t size) {
    ClearArchiveSystemError();
    ReaderState& r = reader.Get();
    if (buffer == nullptr && size > 0) {
        return Result(kZipBadArguments);
    }
    zipio::EntryHeader entry;
    if (const uint32_t rc = GoToEntry(r, index, entry); rc != kZipOk) {
        return Result(rc);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t filled = 0;
    // The copy has no bound of its own: it relies on ReadEntry keeping to the limit passed as
    // size. After a failure the buffer may already hold part of the entry.
    const zipio::EntryStatus status = zipio::ReadEntry(
        r.stream, entry,
        [&](const uint8_t* p, size_t n) {
            std::memcpy(out + filled, p, n);
            filled += n;
            return true;
        },
        size);
    return Result(EntryFailure(status));
}

uint32_t ZipReaderClose(ZipReaderPtr reader) {
    if (!reader) {
        return Result(kZipBadArguments);
    }
    reader.reset();
    return Result(kZipOk);
}

}  // namespace daskel::handler
