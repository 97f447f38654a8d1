// The shape of the operations that turn one input into one output of another form (B64E,
// B64D, ARCH, UNAR): the whole per-file protocol, the conversion into an unnamed file staged
// once, and the output's own name once the input is proved unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "handler/common/protocol/RuleFileTask.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

class ConvertingTask : public RuleFileTask {
  public:
    using RuleFileTask::RuleFileTask;

  protected:
    // Sets the file's output name; false passes the file over without a record.
    virtual bool NameOutput(FileJob& job) = 0;
    // Prefix and the operation's message: input, its size, output, its size.
    virtual std::string Message(const FileJob& job, const std::string& inputSize,
                                const std::string& outputSize) const = 0;
    // From job.temporary into output, a new file of the task's that is published once whole:
    // written only. 0, or the code with the record's description and detail.
    virtual uint32_t Convert(const FileJob& job, platform::OutputFile& output,
                             std::string& description, std::string& detail) = 0;

  private:
    uint32_t HandleFile(FileJob& job) final;
};

}  // namespace daskel::handler
