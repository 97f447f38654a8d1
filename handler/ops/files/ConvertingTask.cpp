/*
 * Takes one job from naming to its final record, while derived classes supply the output name, the
 * message and the conversion. Each step that fails ends the job there, so a later step can rely on
 * the earlier ones. The message is rebuilt as sizes become known, with "0" standing for an output
 * not yet written.
 */
#include "handler/ops/files/ConvertingTask.h"

#include "handler/log/LogFile.h"
#include "platform/OutputFile.h"

namespace daskel::handler {

uint32_t ConvertingTask::HandleFile(FileJob& job) {
    if (!NameOutput(job)) {
        return 0;
    }
    job.message = Message(job, FileSizeText(job.input), "0");
    if (!Prepare(job)) {
        return job.result;
    }
    job.message = Message(job, FileSizeText(job.temporary), "0");

    // Written unnamed, made durable with its batch and given its name once the input is
    // proved unchanged.
    platform::OutputFile output;
    if (!Outputs().CreateOutput(job, output)) {
        return job.result;
    }
    std::string description;
    std::string detail;
    if (const uint32_t rc = Convert(job, output, description, detail)) {
        // A half-converted output is dropped before the failure is recorded.
        output.Discard();
        return Fail(job, rc, description, detail);
    }
    if (!Outputs().PublishOutput(job, output)) {
        return job.result;
    }
    return Succeed(job, Message(job, FileSizeText(job.temporary), Outputs().OutputSizeText(job)));
}

}  // namespace daskel::handler
