// The records of a rule's files: a file's record with its message as it stands, a failed file
// moved into the error folder (with its partner) and recorded, and a file given back under its
// own name to stay in the input folder (someone wrote it, or its outputs could not be noted).
// Every record of a file waits for the records of the files before it (WriteFirst).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "handler/common/protocol/ErrorFolder.h"
#include "handler/common/protocol/FileJob.h"
#include "handler/config/ProfileSettings.h"

namespace daskel::handler {

class FileRecords {
  public:
    // profile supplies the log names; prefix starts every detail ("Rule %d. ").
    FileRecords(const std::filesystem::path& logFolder, const std::string& profileName,
                ProfileSettings& profile, std::string prefix);
    FileRecords(const FileRecords&) = delete;
    FileRecords& operator=(const FileRecords&) = delete;

    // What is written before any record of a file (given): the records of earlier files still
    // waiting. 0, or the error of their writing, which the record then returns.
    void WriteFirst(std::function<uint32_t(const FileJob&)> earlier) {
        earlier_ = std::move(earlier);
    }

    LogTarget Log() { return {logFolder_, profile_, profileName_}; }
    const std::string& Prefix() const { return prefix_; }

    // The record of the file, with the message as it stands.
    uint32_t Record(FileJob& job, uint32_t code, std::string_view description = {},
                    std::string_view detail = {}, std::string_view trailer = {});
    // Moves the file (and its partner, second) into the error folder, deleting deleteFirst
    // before, appends the note of where they are to the message and writes the failure record.
    // A file written since it was proved free is given back instead (code 32), and a failure
    // that only says the profile is stopping leaves the file in the input folder for the next
    // run.
    uint32_t Fail(FileJob& job, uint32_t code, std::string_view description,
                  std::string_view detail, std::string_view trailer = {},
                  const std::filesystem::path& deleteFirst = {});
    uint32_t Fail(FileJob& job, const StepFailure& failure,
                  const std::filesystem::path& deleteFirst = {}) {
        return Fail(job, failure.code, failure.description, failure.detail, failure.trailer,
                    deleteFirst);
    }
    // Fail() for a step: false, with the record's write result in job.result.
    bool FailStep(FileJob& job, uint32_t code, const std::string& detail);
    // A file found in use (busy: job or its partner): the outputs removed, the file and its
    // partner given back their names when they have the temporary ones, and recorded with code
    // as staying in the input folder. False, with the record's write result in job.result.
    bool GiveBack(FileJob& job, uint32_t code, const FileJob& busy);
    // A file found in use once taken, as GiveBack() with code 32; a file taken as it lies (no
    // temporary name) is recorded as staying where it is. The record's write result.
    uint32_t RecordBusy(FileJob& job);
    // Outputs that could not be noted in the journal (code, journal the journal's path): a
    // crash could neither complete nor take them back, so they go, and the file (with its
    // partner) keeps its place in the input folder under its own name, recorded with the
    // journal's path, to be handled once the journal can be written. Never the error folder:
    // nothing is wrong with the file. The record's write result.
    uint32_t KeepUnnoted(FileJob& job, uint32_t code, const std::filesystem::path& journal);

    // The details the records share: "Open file '%s' (size: %s)" of the file, and "Create
    // file '%s'" of an output path, each after the rule prefix.
    std::string OpenFileDetail(const FileJob& job) const;
    std::string CreateFileDetail(const std::filesystem::path& path) const;

  private:
    // A failure that only says the profile is stopping (a transfer the stop cut short): the
    // file says nothing wrong of itself, so its outputs go, it gets its own name back and
    // waits in the input folder for the next run rather than in the error folder, without a
    // record.
    uint32_t KeepForNextRun(FileJob& job, uint32_t code, std::string_view description,
                            std::string_view detail, std::string_view trailer);
    uint32_t FailPair(FileJob& job, uint32_t code, std::string_view description,
                      std::string_view detail, std::string_view trailer,
                      const std::filesystem::path& deleteFirst);
    // Drops the file's outputs and gives it (and its partner) its own name back; the note of
    // where each remains, for the record.
    static std::string ReturnToInputFolder(FileJob& job);

    std::filesystem::path logFolder_;
    std::string profileName_;
    ProfileSettings& profile_;
    std::string prefix_;
    std::function<uint32_t(const FileJob&)> earlier_;
};

}  // namespace daskel::handler
