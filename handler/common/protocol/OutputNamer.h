// Where an output gets its name. The operation says the name it wants (FileJob::SetOutput:
// folder, base, suffix); before the work starts the namer makes it free: a name taken on disk,
// or promised to an output that waits in the publisher's batch, gets a conflict-free base when
// "Rename conf files" is on (up to 100 tries), else the file fails with 80. The publisher
// then gives the name (OutputFile::CommitAs, never replacing) once the output is durable; a
// name taken meanwhile (by another handler writing the folder, say) gets a conflict-free one
// then, made the same way from the name the operation wanted, and the message names it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "handler/common/protocol/FileJob.h"
#include "handler/common/protocol/FileRecords.h"
#include "handler/config/ProfileSettings.h"

namespace daskel::handler {

// Further outputs that go with job.output and take the same base: given the base, and
// whether it is a conflict-free one made for an occupied name.
using CompanionPaths =
    std::function<std::vector<std::filesystem::path>(const std::string& base, bool renamed)>;

class OutputNamer {
  public:
    // Whether a name is promised to an output that waits to be named.
    using Promised = std::function<bool(const std::filesystem::path&)>;

    OutputNamer(const ProfileSettings& profile, FileRecords& records, Promised promised);
    OutputNamer(const OutputNamer&) = delete;
    OutputNamer& operator=(const OutputNamer&) = delete;

    // job.output made free, and the companions' names with it (job.outputName.base takes the
    // conflict-free base that renames them all). False once the file's record is written.
    bool ResolveOutputConflict(FileJob& job, const CompanionPaths& companions = {});
    // A held output's name found taken when it was to be given: with "Rename conf files" on,
    // job.output takes a free conflict-free name, and job.message names it in place of the
    // taken one. False, with the failure's detail, when renaming is off or no name is free.
    // Touches nothing but job and the file system: it may run where the batch names outputs.
    bool RenameTaken(FileJob& job, std::string& detail) const;

  private:
    // A free conflict-free name for job's wanted one, made job.outputName and job.output;
    // false after kConflictAttempts tries, candidate being the last.
    bool FindFreeName(FileJob& job, const CompanionPaths& companions,
                      std::filesystem::path& candidate) const;
    // "Create file" of the taken name, or of the last candidate with the count reached.
    std::string ConflictDetail(const FileJob& job, const std::filesystem::path& lastTried) const;
    bool Occupied(const OutputName& name, bool renamed, const CompanionPaths& companions) const;
    bool Taken(const std::filesystem::path& path) const;

    const ProfileSettings& profile_;
    FileRecords& records_;
    Promised promised_;
};

}  // namespace daskel::handler
