// Where an output gets its name. The operation says the name it wants (FileJob::SetOutput:
// folder, base, suffix); before the work starts the namer makes it free: a name taken on disk,
// or promised to an output that waits in the publisher's batch, gets a conflict-free base when
// "Rename conf files" is on (up to 100 tries), else the file fails with 80. The publisher
// then gives the name (OutputFile::CommitAs, never replacing) once the output is durable.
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

  private:
    bool Occupied(const OutputName& name, bool renamed, const CompanionPaths& companions) const;
    bool Taken(const std::filesystem::path& path) const;

    const ProfileSettings& profile_;
    FileRecords& records_;
    Promised promised_;
};

}  // namespace daskel::handler
