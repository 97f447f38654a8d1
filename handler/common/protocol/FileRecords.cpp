/*
 * Ends the handling of a file that failed or was found in use: it goes to the error folder or back
 * to its input name, its text is extended with where it now lies, and the record follows. Fail()
 * tries the ways in a fixed order: a stop request, a write since the proof, a pair, a single file.
 * Each way updates source before Record() is called, because notes and trailer name the file by
 * its current path. Record() first runs the callback set by WriteFirst(), and an error from it is
 * returned in place of writing the file's own record.
 */
#include "handler/common/protocol/FileRecords.h"

#include <unistd.h>

#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/StopTest.h"
#include "handler/common/protocol/TemporaryName.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/common/types/WholeFile.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

// The crypto library names the file it was given, the temporary name that a failed input no
// longer has once it is in the error folder: text with `given` named as `now`.
std::string NamedWhereItIs(std::string_view text, const fs::path& given, const fs::path& now) {
    std::string out(text);
    if (given == now) {
        return out;
    }
    const std::string from = Quoted(given);
    const std::string to = Quoted(now);
    // The search resumes behind the inserted text, so a new name that contains the old one is not
    // replaced again and the loop ends.
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
        out.replace(at, from.size(), to);
    }
    return out;
}

}  // namespace

FileRecords::FileRecords(const fs::path& logFolder, const std::string& profileName,
                         ProfileSettings& profile, std::string prefix)
    : logFolder_(logFolder),
      profileName_(profileName),
      profile_(profile),
      prefix_(std::move(prefix)) {}

uint32_t FileRecords::Record(FileJob& job, uint32_t code, std::string_view description,
                             std::string_view detail, std::string_view trailer) {
    // After a move into the error folder this is the callback's second run for the same file,
    // since Fail() calls it too, so it has to bear being repeated.
    if (earlier_) {
        if (const uint32_t rc = earlier_(job)) {
            return rc;
        }
    }
    return WriteLog(logFolder_, profile_, profileName_, code, job.message, description, detail, {},
                    trailer);
}

std::string FileRecords::ReturnToInputFolder(FileJob& job) {
    // The outputs go before the rename, so the input is not back under its own name while results
    // of this run still lie beside it.
    job.DropOutputs();
    std::string remains;
    for (FileJob* file : {&job, job.partner}) {
        if (file == nullptr) {
            continue;
        }
        // source changes only when the rename succeeded. After a failed one it keeps the temporary
        // name, and the note below then tells where the file really is.
        if (file->source == file->temporary &&
            ReturnTemporaryName(file->temporary, file->input) == 0) {
            file->source = file->input;
        }
        remains +=
            FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory), {Quoted(file->source)});
    }
    return remains;
}

uint32_t FileRecords::KeepUnnoted(FileJob& job, uint32_t code, const fs::path& journal) {
    const std::string detail =
        prefix_ + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(job.output)}) +
        FillPlaceholders(Msg(MessageId::JournalNotWritten), {Quoted(journal)});
    job.message += ReturnToInputFolder(job);
    return Record(job, code, {}, detail);
}

bool FileRecords::GiveBack(FileJob& job, uint32_t code, const FileJob& busy) {
    // The operands may be evaluated in either order: the size is read through source, which
    // follows the rename. The note goes into the detail here, whereas KeepUnnoted() and
    // KeepForNextRun() add it to the message.
    const std::string detail = OpenFileDetail(busy) + ReturnToInputFolder(job);
    job.result = Record(job, code, {}, detail);
    return false;
}

uint32_t FileRecords::RecordBusy(FileJob& job) {
    if (job.source == job.temporary) {
        GiveBack(job, kErrorSharingViolation, job);
        return job.result;
    }
    job.DropOutputs();
    job.message +=
        FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory), {Quoted(job.source)});
    return Record(job, kErrorSharingViolation, {}, OpenFileDetail(job));
}

uint32_t FileRecords::KeepForNextRun(FileJob& job, uint32_t code, std::string_view description,
                                     std::string_view detail, std::string_view trailer) {
    // This call does the renaming, so it has to precede the test of source below. Its note reaches
    // the log only if that test leads to a record.
    job.message += ReturnToInputFolder(job);
    // An ordinary stop is no failure and raises no alert; only a file left under another
    // name than its own is worth a record that says where it is.
    const bool returned = job.source == job.input &&
                          (job.partner == nullptr || job.partner->source == job.partner->input);
    return returned ? 0 : Record(job, code, description, detail, trailer);
}

bool FileRecords::FailStep(FileJob& job, uint32_t code, const std::string& detail) {
    job.result = Fail(job, code, {}, detail);
    return false;
}

uint32_t FileRecords::Fail(FileJob& job, uint32_t code, std::string_view description,
                           std::string_view detail, std::string_view trailer,
                           const fs::path& deleteFirst) {
    // A failed move to the error folder writes its own record.
    if (earlier_) {
        // The records of earlier files have to be out before the move, which may write to the
        // errors log itself. If they cannot be written, the file is left where it is.
        if (const uint32_t rc = earlier_(job)) {
            return rc;
        }
    }
    // The code alone is not enough: the profile must really be stopping. With a file to delete
    // first, the failure takes the ordinary way below even during a stop.
    if (code == kStoppedOnRequest && deleteFirst.empty() && ProfileStopRequested()) {
        return KeepForNextRun(job, code, description, detail, trailer);
    }
    // Written after it was taken (a library that read it found it grown, say): whatever
    // failed, the file as it is now was never handled. It goes back under its name, to be
    // taken whole once its writer is done, never into the error folder.
    if (const FileJob* written = WrittenSinceProof(job)) {
        // The move that would have deleted this file is not reached on this path, so it is deleted
        // here.
        if (!deleteFirst.empty()) {
            ::unlink(deleteFirst.c_str());
        }
        // Both files of a pair go back, but the detail names the one that was written, which may
        // be the partner.
        GiveBack(job, kErrorSharingViolation, *written);
        return job.result;
    }
    if (job.partner != nullptr) {
        return FailPair(job, code, description, detail, trailer, deleteFirst);
    }
    bool moved = false;
    // The return value speaks only of writing records; whether the file changed folders is told by
    // moved.
    if (uint32_t rc = MoveToErrorFolder(Log(), job.source, job.errorPath, deleteFirst, &moved)) {
        return rc;
    }
    if (moved) {
        job.message +=
            FillPlaceholders(Msg(MessageId::MovedToErrorFolder), {Quoted(job.errorPath)});
        TemporaryNameLeft(job.temporary);
        job.source = job.errorPath;
    } else {
        // Say where the file really is rather than where it should have gone.
        job.message +=
            FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory), {Quoted(job.source)});
    }
    // After a move source is the error path, so a trailer quoting the temporary name now quotes
    // the new one. For a file still under its temporary name both paths are equal and the trailer
    // stays unchanged.
    return Record(job, code, description, detail,
                  NamedWhereItIs(trailer, job.temporary, job.source));
}

uint32_t FileRecords::FailPair(FileJob& job, uint32_t code, std::string_view description,
                               std::string_view detail, std::string_view trailer,
                               const fs::path& deleteFirst) {
    FileJob& second = *job.partner;
    PairMove outcome;
    // deleteFirst goes with the first file only. Both errorPath fields are updated in place, so
    // the notes below show the names the files finally got.
    if (uint32_t rc = MovePairToErrorFolder(Log(), job.source, job.errorPath, deleteFirst,
                                            second.source, second.errorPath, {}, &outcome)) {
        return rc;
    }
    if (outcome.firstMoved) {
        TemporaryNameLeft(job.temporary);
        job.source = job.errorPath;
    }
    if (outcome.secondMoved) {
        TemporaryNameLeft(second.temporary);
        second.source = second.errorPath;
    }
    if (outcome.firstMoved && outcome.secondMoved) {
        job.message += FillPlaceholders(Msg(MessageId::PairMovedToErrorFolder),
                                        {Quoted(job.errorPath), Quoted(second.errorPath)});
    } else if (outcome.firstMoved) {
        job.message +=
            FillPlaceholders(Msg(MessageId::MovedToErrorFolder), {Quoted(job.errorPath)}) +
            FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory), {Quoted(second.source)});
    } else {
        // The second file is not moved when the first could not be, so this note names the first
        // alone.
        job.message +=
            FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory), {Quoted(job.source)});
    }
    return Record(job, code, description, detail,
                  NamedWhereItIs(NamedWhereItIs(trailer, job.temporary, job.source),
                                 second.temporary, second.source));
}

// The name shown is the one the file was selected under, but the size is read at source, because a
// file that was taken may no longer exist under its input name.
std::string FileRecords::OpenFileDetail(const FileJob& job) const {
    return prefix_ + FillPlaceholders(Msg(MessageId::OpenFileWithSize),
                                      {Quoted(job.input), FileSizeText(job.source)});
}

std::string FileRecords::CreateFileDetail(const fs::path& path) const {
    return prefix_ + FillPlaceholders(Msg(MessageId::CreateFile), {Quoted(path)});
}

}  // namespace daskel::handler
