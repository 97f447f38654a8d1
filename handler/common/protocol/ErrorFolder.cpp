/*
 * Moves a file, or a pair that belongs together, into an error folder without replacing anything
 * there, trying random names when the wanted one is taken. Partly written outputs are deleted
 * first; then comes the move, and a log record is written when something failed or a new name was
 * needed. The return value tells only whether that record could be written, while the fate of the
 * files is told through moved or PairMove. The error paths are changed in place to the names
 * finally used.
 */
#include "handler/common/protocol/ErrorFolder.h"

#include <unistd.h>

#include <cerrno>

#include "handler/common/protocol/ConflictFreeName.h"
#include "handler/common/types/SystemCodes.h"
#include "handler/log/LogFile.h"
#include "handler/log/Messages.h"
#include "platform/Files.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

std::string Esc(const fs::path& path) {
    return platform::EscapeControls(path.string());
}

// Does not follow links, so one whose target is gone still counts as present and its name as
// taken.
bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// One record of the errors log in the error-folder form.
uint32_t ErrorFolderRecord(const LogTarget& log, uint32_t code, const fs::path& from,
                           const std::string& fromSize, const fs::path& to,
                           const std::string& toSize, const std::string& detail) {
    return WriteLog(log.folder, log.names, log.profile, code,
                    Msg(MessageId::MovingFileIntoErrorFolder), {}, detail,
                    {from.string(), fromSize, to.string(), toSize});
}

std::string RemainsDetail(const fs::path& source) {
    return FillPlaceholders(Msg(MessageId::FileRemainsInInputDirectory), {Esc(source)});
}

std::string RenamingDetail(const fs::path& original, const std::string& size1,
                           const fs::path& renamed, const std::string& size2) {
    return FillPlaceholders(Msg(MessageId::RenamingFile),
                            {Esc(original), size1, Esc(renamed), size2});
}

// Removes a partly written output before the move; a failure is told and the move goes on.
uint32_t DeleteFirst(const LogTarget& log, const fs::path& doomed, const fs::path& from,
                     const fs::path& to, const fs::path& source, const fs::path& target) {
    // Nothing to delete counts as success, so a path that is empty or already gone needs no test
    // by the caller.
    if (doomed.empty() || !Exists(doomed) || ::unlink(doomed.c_str()) == 0) {
        return 0;
    }
    // Reached only when unlink has just failed, so errno is still its own; it is read before the
    // size lookups below can change it.
    const uint32_t code = platform::WindowsCodeFromErrno(errno);
    const std::string detail =
        FillPlaceholders(Msg(MessageId::DeleteFile), {Esc(doomed), FileSizeText(doomed)});
    return ErrorFolderRecord(log, code, from, FileSizeText(source), to, FileSizeText(target),
                             detail);
}

// The two are independent: a move that failed but was logged properly is writeError 0 with moved
// false.
struct MoveOutcome {
    uint32_t writeError = 0;
    bool moved = false;
};

// The move itself with its conflict renaming and its records.
MoveOutcome MoveRenaming(const LogTarget& log, const fs::path& source, fs::path& errorPath) {
    const fs::path errorFolder = errorPath.parent_path();
    const std::string errorName = errorPath.filename().string();
    // Kept because the loop below overwrites errorPath, while the records must still name the path
    // first wanted.
    const fs::path original = errorPath;
    const fs::path from = source.parent_path() / errorName;

    uint32_t rc = platform::MoveNoReplace(source, errorPath);
    if (rc == 0) {
        return {0, true};
    }
    // Another name helps only against an occupied one; any other failure is recorded at once and
    // the source stays.
    if (rc != kErrorAlreadyExists) {
        return {ErrorFolderRecord(log, rc, from, FileSizeText(source), original,
                                  FileSizeText(errorPath), RemainsDetail(source)),
                false};
    }
    // Each try starts from errorName and not from the last candidate, so numbers do not pile up:
    // "a.txt" gives "a~3f.txt", then "a~b2.txt". Success or a different error ends the loop early.
    for (int attempt = 0; attempt < kConflictAttempts && rc == kErrorAlreadyExists; ++attempt) {
        errorPath = errorFolder / MakeConflictFreeName(errorName);
        rc = platform::MoveNoReplace(source, errorPath);
    }
    if (rc == kErrorAlreadyExists) {
        const std::string detail =
            RenamingDetail(original, FileSizeText(errorPath), errorPath, "0") +
            Msg(MessageId::AttemptsReached100) + RemainsDetail(source);
        return {ErrorFolderRecord(log, rc, from, FileSizeText(source), original,
                                  FileSizeText(errorPath), detail),
                false};
    }
    // A move under a new name is recorded too, with code 0, so that the log tells where the file
    // went.
    const bool moved = rc == 0;
    std::string detail =
        RenamingDetail(original, FileSizeText(source), errorPath, FileSizeText(errorPath));
    if (!moved) {
        detail += RemainsDetail(source);
    }
    return {ErrorFolderRecord(log, rc, from, FileSizeText(source), original,
                              FileSizeText(errorPath), detail),
            moved};
}

}  // namespace

uint32_t MoveToErrorFolder(const LogTarget& log, const fs::path& source, fs::path& errorPath,
                           const fs::path& deleteFirst, bool* moved) {
    if (moved) {
        *moved = false;
    }
    const fs::path from = source.parent_path() / errorPath.filename();
    // Non-zero means the record of a failed deletion could not be written; the source is then not
    // moved. A failed deletion that was logged gives 0 and the move goes on.
    if (uint32_t rc = DeleteFirst(log, deleteFirst, from, errorPath, source, errorPath)) {
        return rc;
    }
    const MoveOutcome outcome = MoveRenaming(log, source, errorPath);
    if (moved) {
        *moved = outcome.moved;
    }
    return outcome.writeError;
}

uint32_t MovePairToErrorFolder(const LogTarget& log, const fs::path& firstSource,
                               fs::path& firstErrorPath, const fs::path& firstDeleteFirst,
                               const fs::path& secondSource, fs::path& secondErrorPath,
                               const fs::path& secondDeleteFirst, PairMove* outcome) {
    PairMove local;
    PairMove& result = outcome ? *outcome : local;
    result = {};

    const fs::path from1 = firstSource.parent_path() / firstErrorPath.filename();
    if (uint32_t rc = DeleteFirst(log, firstDeleteFirst, from1, firstErrorPath, firstSource,
                                  firstErrorPath)) {
        return rc;
    }
    if (uint32_t rc = DeleteFirst(log, secondDeleteFirst, from1, firstErrorPath, firstSource,
                                  firstErrorPath)) {
        return rc;
    }
    // Taken before the move, which may change firstErrorPath; the comparison below and the
    // companion names need the first wanted name.
    const std::string firstName = firstErrorPath.filename().string();
    const MoveOutcome first = MoveRenaming(log, firstSource, firstErrorPath);
    result.firstMoved = first.moved;
    // A pair is never split: without the first in the error folder the second stays too.
    if (first.writeError != 0 || !first.moved) {
        return first.writeError;
    }
    // A missing second file has nothing left to move, so it is reported as moved.
    if (!Exists(secondSource)) {
        result.secondMoved = true;
        return 0;
    }
    const fs::path errorFolder = firstErrorPath.parent_path();
    // If "inv.zip" became "inv~7c.zip", then "inv.zip.sig" becomes "inv~7c.zip.sig", and the two
    // still share the part before the first dot.
    if (firstErrorPath.filename() != firstName) {
        // Follow the first file's new name, keeping every extension of the second.
        secondErrorPath = errorFolder / (NameBase(firstErrorPath.filename().string()) +
                                         NameRest(secondErrorPath.filename().string()));
    }
    const fs::path original = secondErrorPath;
    const std::string secondName = original.filename().string();
    const fs::path from2 = secondSource.parent_path() / secondName;

    uint32_t rc = platform::MoveNoReplace(secondSource, secondErrorPath);
    if (rc == 0) {
        result.secondMoved = true;
        return 0;
    }
    if (rc != kErrorAlreadyExists) {
        return ErrorFolderRecord(log, rc, from2, FileSizeText(secondSource), original,
                                 FileSizeText(secondErrorPath), RemainsDetail(secondSource));
    }
    // Both get one new name part: the second moves to it, the first follows.
    fs::path current = secondSource;
    for (int attempt = 0; attempt < kConflictAttempts && rc == kErrorAlreadyExists; ++attempt) {
        const std::string newName = MakeConflictFreeName(secondName);
        const fs::path candidate = errorFolder / newName;
        const fs::path companion = errorFolder / (NameBase(newName) + NameRest(firstName));
        // Both names must be free before either file is touched. The try is used up, and rc still
        // says occupied, so the loop goes on with a new number.
        if (Exists(candidate) || Exists(companion)) {
            continue;
        }
        rc = platform::MoveNoReplace(current, candidate);
        if (rc != 0) {
            continue;
        }
        // If the first file then cannot follow because its name was taken meanwhile, the next
        // round moves the second on from here, no longer from its source folder.
        current = candidate;
        secondErrorPath = candidate;
        result.secondMoved = true;
        rc = platform::MoveNoReplace(firstErrorPath, companion);
        if (rc == 0) {
            firstErrorPath = companion;
        }
    }
    if (rc == kErrorAlreadyExists && !result.secondMoved) {
        const std::string detail = RenamingDetail(original, FileSizeText(original), original, "0") +
                                   Msg(MessageId::AttemptsReached100) + RemainsDetail(secondSource);
        return ErrorFolderRecord(log, rc, from2, FileSizeText(secondSource), original,
                                 FileSizeText(original), detail);
    }
    // Covers three endings: both files renamed, the second moved but the first unable to follow,
    // and a move that failed for another reason than an occupied name. In the last, rc carries the
    // cause and the file may still be in its input folder.
    std::string detail = RenamingDetail(original, FileSizeText(secondSource), secondErrorPath,
                                        FileSizeText(secondErrorPath));
    if (!result.secondMoved) {
        detail += RemainsDetail(secondSource);
    }
    return ErrorFolderRecord(log, rc, from2, FileSizeText(secondSource), original,
                             FileSizeText(secondErrorPath), detail);
}

}  // namespace daskel::handler
