// What the per-file protocol costs around an operation's own work: the busy probes, the
// temporary rename, the output-name test, the record and the clean-up, per file; and the
// error-folder move of a failed file whose name is already taken there.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "handler/common/protocol/ErrorFolder.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/log/LogFile.h"
#include "platform/Files.h"

namespace {

namespace fs = std::filesystem;
using namespace daskel::handler;

fs::path FreshFolder(const std::string& name) {
    const fs::path folder =
        fs::temp_directory_path() / ("daskel-bench-" + std::to_string(getpid()) + "-" + name);
    // The library may call a benchmark several times in one process, with the same id and name, so
    // what an earlier call left is cleared first.
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// Moves each file to the output folder: the least work an operation can do.
class MoveTask : public RuleFileTask {
  public:
    using RuleFileTask::RuleFileTask;

  protected:
    // Names the output, lets Prepare ready the job, then moves the file. When Prepare returns
    // false the outcome is already in job.result, and nothing is moved.
    uint32_t HandleFile(FileJob& job) override {
        job.SetOutput(Rule().PathOut, job.name, "");
        job.message = Prefix() + "Move " + Quoted(job.input);
        if (!Prepare(job)) {
            return job.result;
        }
        // The file is moved from its temporary name, not from job.input. A nonzero code means that
        // the move failed, and it goes into the failure record.
        if (uint32_t rc = daskel::platform::MoveNoReplace(job.temporary, job.output)) {
            return Fail(job, rc, {}, Prefix());
        }
        return Succeed(job, job.message);
    }
};

void BM_ProtocolPerFile(benchmark::State& state) {
    const fs::path root = FreshFolder("protocol");
    const fs::path in = root / "in", out = root / "out", err = root / "err", logs = root / "log";
    for (const auto& f : {in, out, err, logs}) {
        fs::create_directories(f);
    }
    ProfileSettings profile;
    RuleSettings rule;
    rule.PathIn = in.string();
    rule.PathOut = out.string();
    rule.PathError = err.string();
    profile.Rules.push_back(rule);
    const int count = static_cast<int>(state.range(0));
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        files.push_back("file-" + std::to_string(i) + ".xml");
    }
    for (auto _ : state) {
        // A run uses up its input files, so they are written anew for each iteration with the
        // clock stopped. The output folder is emptied too, or the names of the last run would be
        // in the way of a move that does not replace.
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        for (const auto& name : files) {
            std::ofstream(in / name) << "<invoice/>";
        }
        state.ResumeTiming();
        MoveTask task(logs, "bench", profile, 0);
        benchmark::DoNotOptimize(task.Run(files));
    }
    // Counts files, not runs: 10 iterations of 100 files are 1000 items, so the rate is files per
    // second while the time shown is for the whole batch.
    state.SetItemsProcessed(state.iterations() * count);
    fs::remove_all(root);
}
BENCHMARK(BM_ProtocolPerFile)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_ErrorFolderMoveWithConflict(benchmark::State& state) {
    const fs::path root = FreshFolder("error-folder");
    const fs::path in = root / "in", err = root / "err", logs = root / "log";
    for (const auto& f : {in, err, logs}) {
        fs::create_directories(f);
    }
    // Stays in place for the whole benchmark, so that each move finds the name a.txt taken.
    std::ofstream(err / "a.txt") << "older";
    LogFileNames names;
    const std::string profile = "bench";
    const LogTarget log{logs, names, profile};
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(in / "a.txt.xtp") << "new";
        state.ResumeTiming();
        // Set afresh for each move and read again after it: the clean-up deletes the path this
        // variable then holds. It must not be the older a.txt, or the next iteration would meet no
        // conflict.
        fs::path errorPath = err / "a.txt";
        benchmark::DoNotOptimize(MoveToErrorFolder(log, in / "a.txt.xtp", errorPath, {}));
        state.PauseTiming();
        fs::remove(errorPath);
        state.ResumeTiming();
    }
    fs::remove_all(root);
}
BENCHMARK(BM_ErrorFolderMoveWithConflict)->Unit(benchmark::kMicrosecond);

}  // namespace
