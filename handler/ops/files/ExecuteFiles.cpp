// EXEC: the program the rule's command template names, started once for all selected files,
// or once per file when the template names the file. Never through a shell: the template is
// split into words first and a name stays within its word. The inputs are the program's
// business: the operation neither moves nor deletes them.
#include "handler/common/codecs/NameTemplates.h"
#include "handler/common/protocol/ExtensionNames.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/protocol/StopTest.h"
#include "handler/log/Messages.h"
#include "handler/ops/files/FileOperations.h"
#include "handler/ops/files/FileTexts.h"
#include "platform/Process.h"

namespace daskel::handler {

namespace fs = std::filesystem;

namespace {

// The command as one line for the records: words with blanks (or none) in double quotes.
std::string CommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& word : argv) {
        if (!line.empty()) {
            line += ' ';
        }
        const bool quote = word.empty() || word.find_first_of(" \t") != std::string::npos;
        line += quote ? "\"" + word + "\"" : word;
    }
    return platform::EscapeControls(line);
}

class ExecuteTask final : public RuleFileTask {
  public:
    using RuleFileTask::RuleFileTask;

    uint32_t Execute(const std::vector<std::string>& files) {
        std::vector<std::string> command;
        bool perFile = false;
        bool oem = false;  // the arguments go as they are: nothing is re-encoded
        ExpandExecCommand(Rule().ExecName, Rule().PathIn, "", Rule().PathOut, command, perFile,
                          oem);
        if (perFile) {
            return Run(files);
        }
        // Once for the call: the files are not looked at.
        if (ProfileStopRequested()) {
            return 0;
        }
        FileJob job;
        job.message = Message(CommandLine(command));
        if (const uint32_t rc = Start(command, SingleRunLimit())) {
            return Record(job, rc);
        }
        return Record(job, 0);
    }

  protected:
    // Files are taken as they lie.
    bool TakesTemporaryNames() const override { return false; }

    uint32_t HandleFile(FileJob& job) override {
        job.message = Message(platform::EscapeControls(Rule().ExecName));
        if (!Input().SkipTemporaryName(job) || !Input().CheckExists(job) ||
            !Input().ReadAttributes(job) || !Input().ProveExclusive(job)) {
            return job.result;
        }
        // An occupied name in the output folder fails the file unless renaming is on; the
        // program never learns of the free name.
        if (!Rule().PathOut.empty()) {
            job.SetOutput(Rule().PathOut, job.name, "");
            if (!Namer().ResolveOutputConflict(job)) {
                return job.result;
            }
        }
        std::vector<std::string> command;
        bool perFile = false;
        bool oem = false;
        ExpandExecCommand(Rule().ExecName, Rule().PathIn, job.name, Rule().PathOut, command,
                          perFile, oem);
        job.message = Message(CommandLine(command));
        if (const uint32_t rc = Start(command, std::chrono::milliseconds(-1))) {
            return Fail(job, rc, {}, {});
        }
        return Record(job, 0);
    }

  private:
    std::string Message(const std::string& command) const {
        return Prefix() +
               FillPlaceholders(Text(FileText::ExecutingFile), {command, Quoted(Rule().PathIn)});
    }

    // ExecTimeout minutes; 0 waits until the program ends.
    std::chrono::milliseconds SingleRunLimit() const {
        const int64_t minutes = Rule().ExecTimeout;
        return minutes <= 0 ? std::chrono::milliseconds(-1) : std::chrono::minutes(minutes);
    }

    // Starts the program and waits for it, the limit or a stop, whichever comes first; the
    // program is never stopped. 0 once started.
    static uint32_t Start(const std::vector<std::string>& command,
                          std::chrono::milliseconds limit) {
        pid_t pid = -1;
        if (const uint32_t rc = platform::SpawnProgram(command, pid)) {
            return rc;
        }
        platform::WaitForChild(pid, limit, ProfileStopRequested);
        return 0;
    }
};

}  // namespace

uint32_t ExecuteRuleCommand(std::vector<std::string>& files, int ruleIndex,
                            ProfileSettings& profile, fs::path logFolder, std::string profileName) {
    ExecuteTask task(logFolder, profileName, profile, ruleIndex);
    return task.Execute(files);
}

}  // namespace daskel::handler
