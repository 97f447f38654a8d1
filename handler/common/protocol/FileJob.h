// One selected file on its way through the per-file protocol, and what its steps hand
// each other: the output's name, a failed step as its record tells it, an output staged to
// appear with others.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/BusyProof.h"
#include "platform/OpenFiles.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

class OutputSet;

// Whether anything (a file, a link, a folder) has that name.
bool PathTaken(const std::filesystem::path& path);

// The output of a file: folder / (base + suffix); a conflict renames the base, and takes
// renamedSuffix instead of suffix when one is set.
struct OutputName {
    std::filesystem::path folder;
    std::string base;
    std::string suffix;
    std::optional<std::string> renamedSuffix;
    std::filesystem::path Path() const;
};

// One selected file on its way through the protocol.
struct FileJob {
    std::string name;                 // as selected, without folder
    std::filesystem::path input;      // PathIn / name
    std::filesystem::path temporary;  // input + ".xtp"
    std::filesystem::path source;     // where the file is now: input, then temporary
    std::filesystem::path errorPath;  // PathError / name, then the name it got there
    OutputName wantedName;            // as the operation asked for it
    OutputName outputName;            // wantedName until a conflict renames it
    std::filesystem::path output;     // outputName.Path()
    std::string message;              // rule prefix + the operation's message
    // The other file of a pair handled together (the data file of a detached signature):
    // it goes into the error folder with this one, second, and its temporary name is
    // removed with this one's.
    FileJob* partner = nullptr;
    bool readOnly = false;
    // That nobody else holds the input open: given by the probe, renewed at the exclusive
    // open, asked again before an output appears and before the input goes.
    platform::FreeProof proof;
    // The exclusive open's descriptor, for a task that reads the file through it.
    platform::UniqueFd exclusiveOpen;
    // Outputs that have appeared for this file; removed should the input turn out to have
    // been written meanwhile.
    std::vector<std::filesystem::path> outputs;
    // The set those outputs form, when they appear together (PublishSet), or that notes the one
    // output named at once with its inputs (PublishOutput, which owns it here).
    OutputSet* set = nullptr;
    std::shared_ptr<OutputSet> ownedSet;
    // The output held under its hidden name to be made durable and named with its batch
    // (OutputPublisher::PublishOutput), and the size it was published with.
    std::optional<platform::OutputFile> heldOutput;
    std::string outputSize;
    uint32_t result = 0;  // a failed record's write error after a step returned false
    // Done, and its success record (with its held output's name, when it has one) waits for
    // its batch (Succeed in Run).
    bool waitsForBatch = false;

    // The name the operation wants for the output; OutputNamer makes it free.
    void SetOutput(const std::filesystem::path& folder, const std::string& base,
                   const std::string& suffix,
                   std::optional<std::string> renamedSuffix = std::nullopt);
    // Removes the outputs that have appeared for the file (its set taken back) and its held
    // output.
    void DropOutputs();
};

// The file (job or its partner) written since it was proved free; NULL while the proof holds.
// A file removed by someone else has nothing left to lose.
const FileJob* WrittenSinceProof(const FileJob& job);

// A failed step as its record tells it: the code, the description (empty: the code's own
// text), the detail and the trailer (the crypto library's error stack, say).
struct StepFailure {
    uint32_t code = 0;
    std::string description;
    std::string detail;
    std::string trailer;
};

// An output staged under its hidden name (or an input that moves to its name itself), the
// name it is to have, and the detail of the file's record should it not be made durable or
// named.
struct StagedOutput {
    platform::OutputFile* file = nullptr;
    std::filesystem::path path;
    std::string detail;
    FileJob* moved = nullptr;  // the input that moves to path, on its own file system
};

}  // namespace daskel::handler
