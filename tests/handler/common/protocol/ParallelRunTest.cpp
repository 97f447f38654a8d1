// Files handled on several threads at once: the work of each takes its own time, and still
// the names, the records and the deletions follow the files' order, a stop lets the files
// under way finish and starts none, and an output name two files under way want is settled
// as one thread would settle it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "handler/common/protocol/ExtensionNames.h"
#include "handler/common/protocol/RecordText.h"
#include "handler/common/protocol/RuleFileTask.h"
#include "handler/common/protocol/StopTest.h"
#include "platform/OutputFile.h"
#include "tests/handler/support/ProtocolFixture.h"

namespace daskel::handler {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// A copying operation whose work, between the output's creation and its publishing, sleeps
// for a time of its own per file and runs beside the other files' work.
class SlowCopyTask : public RuleFileTask {
  public:
    using RuleFileTask::RuleFileTask;
    size_t workers = 4;
    // How long each file's work takes (default: none).
    std::function<std::chrono::milliseconds(const std::string&)> workTime;
    // The work of these files fails, recorded from within it.
    std::set<std::string> failing;
    // The output's name for an input's, instead of "<name>.out".
    std::function<std::string(const std::string&)> outputName;
    // Called as each file's work begins.
    std::function<void(const std::string&)> onWork;

    std::mutex mutex;
    std::vector<std::string> started;  // files whose work began
    int inWork = 0;
    int mostInWork = 0;

  protected:
    size_t Workers(size_t wanted) override { return std::min(wanted, workers); }

    uint32_t HandleFile(FileJob& job) override {
        job.SetOutput(Rule().PathOut, outputName ? outputName(job.name) : job.name + ".out", "");
        job.message = Prefix() + "Copy '" + Quoted(job.input) + "'";
        if (!Prepare(job)) {
            return job.result;
        }
        platform::OutputFile output;
        if (!Outputs().CreateOutput(job, output)) {
            return job.result;
        }
        ConcurrentWork work(*this);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            started.push_back(job.name);
            mostInWork = std::max(mostInWork, ++inWork);
        }
        if (onWork) {
            onWork(job.name);
        }
        if (workTime) {
            std::this_thread::sleep_for(workTime(job.name));
        }
        std::ifstream source(job.temporary, std::ios::binary);
        const std::string content(std::istreambuf_iterator<char>(source), {});
        const uint32_t written = output.Write(content.data(), content.size());
        {
            const std::lock_guard<std::mutex> lock(mutex);
            --inWork;
        }
        if (failing.count(job.name) != 0) {
            return Fail(job, 31, "work failed", Prefix());  // a record within the work
        }
        work.End();
        if (written != 0) {
            return Fail(job, written, {}, Prefix());
        }
        if (!Outputs().PublishOutput(job, output)) {
            return job.result;
        }
        return Succeed(job, Prefix() + "Copied to '" + Quoted(job.output) + "'");
    }
};

class ParallelRunTest : public testing::ProtocolFixture {
  protected:
    std::unique_ptr<SlowCopyTask> NewTask() {
        return std::make_unique<SlowCopyTask>(logs, profileName, profile, 0);
    }
    std::vector<std::string> WriteFiles(int count, const std::string& pattern = "f%02d.txt") {
        std::vector<std::string> files;
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, pattern.c_str(), i);
            files.push_back(name);
            Write(in / name, name);
        }
        return files;
    }
    // Where each of the texts appears in the operations log (or in log), in order; fails the
    // test when one is missing or out of order.
    void ExpectInOrder(const std::vector<std::string>& texts) {
        ExpectInOrder(texts, OperationsLog());
    }
    static void ExpectInOrder(const std::vector<std::string>& texts, const std::string& log) {
        size_t at = 0;
        for (const auto& text : texts) {
            const size_t found = log.find(text, at);
            ASSERT_NE(found, std::string::npos) << text << "\n" << log;
            at = found + text.size();
        }
    }
};

// Work that takes random times: the records, the outputs and the deletions still follow the
// files' order, a failure recorded from within the work among them, failures before the work
// (an output name taken, a file gone before its input steps) too.
TEST_F(ParallelRunTest, RecordsFollowTheFilesWhateverTheirWorkTakes) {
    if (RuleFileTask::UsableCores() < 2) {
        GTEST_SKIP() << "one core: the files are handled in order on one thread";
    }
    const std::vector<std::string> files = WriteFiles(60);
    Write(out / "f17.txt.out", "earlier");  // f17 fails before its work: its name is taken
    fs::remove(in / "f23.txt");             // f23 fails in its input steps: it is gone
    auto task = NewTask();
    std::mt19937 random(12345);
    std::map<std::string, std::chrono::milliseconds> times;
    for (const auto& name : files) {
        times[name] = std::chrono::milliseconds(random() % 25);
    }
    times["f03.txt"] = std::chrono::milliseconds(120);  // far slower than the files after it
    times["f22.txt"] = std::chrono::milliseconds(120);  // still at work when f23 fails
    task->workTime = [&](const std::string& name) { return times.at(name); };
    task->failing = {"f08.txt", "f41.txt"};
    ASSERT_EQ(task->Run(files), 0u);

    EXPECT_GT(task->mostInWork, 1) << "the work never overlapped";
    std::vector<std::string> told;
    for (const auto& name : files) {
        const bool failed =
            name == "f17.txt" || name == "f23.txt" || task->failing.count(name) != 0;
        told.push_back(failed ? "Copy '" + (in / name).string() + "'"
                              : "Copied to '" + (out / (name + ".out")).string() + "'");
        if (!failed) {
            EXPECT_EQ(Read(out / (name + ".out")), name);
        } else if (name != "f23.txt") {
            EXPECT_EQ(Read(err / name), name);
        }
    }
    ExpectInOrder(told);
    EXPECT_THAT(Names(in), IsEmpty());
    EXPECT_EQ(Read(out / "f17.txt.out"), "earlier");
}

// A stop while files are worked on: those under way finish, each recorded in its place, and
// no further file starts; the rest stay in the input folder untouched.
TEST_F(ParallelRunTest, StopFinishesTheFilesUnderWayAndStartsNone) {
    if (RuleFileTask::UsableCores() < 2) {
        GTEST_SKIP() << "one core: the files are handled in order on one thread";
    }
    const std::vector<std::string> files = WriteFiles(30);
    platform::StopSignal stop;
    SetProfileStopSignal(&stop);
    auto task = NewTask();
    task->workTime = [](const std::string& name) {
        return std::chrono::milliseconds(name == "f05.txt" ? 5 : 40);
    };
    task->onWork = [&](const std::string& name) {
        if (name == "f05.txt") {
            stop.Request();
        }
    };
    ASSERT_EQ(task->Run(files), 0u);
    SetProfileStopSignal(nullptr);

    // The files started are the first of the list (their work may begin in any order), each
    // of them done and recorded in order.
    std::vector<std::string> started = task->started;
    std::sort(started.begin(), started.end());
    ASSERT_GE(started.size(), 6u);
    ASSERT_LT(started.size(), files.size());
    std::vector<std::string> told;
    for (size_t i = 0; i < started.size(); ++i) {
        EXPECT_EQ(started[i], files[i]);
        EXPECT_EQ(Read(out / (files[i] + ".out")), files[i]);
        told.push_back("Copied to '" + (out / (files[i] + ".out")).string() + "'");
    }
    ExpectInOrder(told);
    // The others untouched, under their own names, nothing of them recorded.
    const std::vector<std::string> rest(files.begin() + static_cast<long>(started.size()),
                                        files.end());
    EXPECT_EQ(Names(in), rest);
    for (const auto& name : rest) {
        EXPECT_THAT(OperationsLog(), Not(HasSubstr(name)));
    }
    EXPECT_EQ(Names(out).size(), started.size());
}

// Two files under way want one output name: the later one's name is judged once the earlier
// is done, as on one thread. Taken by the earlier file's output: a conflict-free name, or
// 0x50 without renaming. The earlier file failed: the name is free for the later one.
TEST_F(ParallelRunTest, ANameWantedByAnEarlierFileUnderWayIsJudgedOnceItIsDone) {
    if (RuleFileTask::UsableCores() < 2) {
        GTEST_SKIP() << "one core: the files are handled in order on one thread";
    }
    struct Case {
        const char* what;
        bool renaming;
        bool earlierFails;
    };
    for (const Case& c : {Case{"renaming", true, false}, Case{"not renaming", false, false},
                          Case{"earlier fails", false, true}}) {
        SCOPED_TRACE(c.what);
        for (const auto& folder : {in, out, err, logs}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        profile.RenameConfFiles = c.renaming ? 1 : 0;
        // r0.gz and r0.txt both want "r0"; the .gz ones are slow, so the .txt ones are
        // prepared while they are worked on.
        std::vector<std::string> files;
        for (const char* ext : {".gz", ".txt"}) {
            for (int i = 0; i < 3; ++i) {
                files.push_back("r" + std::to_string(i) + ext);
                Write(in / files.back(), files.back());
            }
        }
        auto task = NewTask();
        task->workers = files.size();  // all of them under way at once
        task->outputName = [](const std::string& name) { return WithoutLastExtension(name); };
        task->workTime = [](const std::string& name) {
            return std::chrono::milliseconds(LastExtension(name) == "gz" ? 80 : 1);
        };
        if (c.earlierFails) {
            task->failing = {"r0.gz", "r1.gz", "r2.gz"};
        }
        ASSERT_EQ(task->Run(files), 0u);
        EXPECT_GT(task->mostInWork, 1) << "the work never overlapped";

        for (int i = 0; i < 3; ++i) {
            const std::string base = "r" + std::to_string(i);
            SCOPED_TRACE(base);
            if (c.earlierFails) {
                EXPECT_EQ(Read(out / base), base + ".txt");
                EXPECT_EQ(Read(err / (base + ".gz")), base + ".gz");
                continue;
            }
            EXPECT_EQ(Read(out / base), base + ".gz");
            if (!c.renaming) {
                EXPECT_EQ(Read(err / (base + ".txt")), base + ".txt");
                continue;
            }
            std::vector<std::string> renamed;
            for (const auto& name : Names(out)) {
                if (name.rfind(base + "~", 0) == 0) {
                    renamed.push_back(name);
                }
            }
            ASSERT_EQ(renamed.size(), 1u) << OperationsLog();
            EXPECT_THAT(renamed[0], MatchesRegex("r[0-9]~[0-9a-f]{1,8}"));
            EXPECT_EQ(Read(out / renamed[0]), base + ".txt");
        }
        if (!c.renaming && !c.earlierFails) {
            EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x50 - "));
        } else {
            EXPECT_THAT(ErrorsLog(), Not(HasSubstr("0x50")));
        }
        EXPECT_THAT(Names(in), IsEmpty());
    }
}

// A record that cannot be written while the next files are worked on (the log folder replaced
// by a file meanwhile) ends the operation with its error: no further file starts, and no input
// is deleted without its record, those recorded before in the files' order.
TEST_F(ParallelRunTest, ARecordThatCannotBeWrittenEndsTheOperation) {
    if (RuleFileTask::UsableCores() < 2) {
        GTEST_SKIP() << "one core: the files are handled in order on one thread";
    }
    const std::vector<std::string> files = WriteFiles(60);
    const fs::path kept = Dir() / "log.kept";
    auto task = NewTask();
    // The files after the break take long enough for the failure to be learnt well before
    // the last of them would start.
    task->workTime = [](const std::string& name) {
        return std::chrono::milliseconds(name > "f20.txt" ? 40 : 2);
    };
    task->onWork = [&](const std::string& name) {
        if (name == "f20.txt") {
            fs::rename(logs, kept);
            Write(logs, "a file where the log folder should be");
        }
    };
    EXPECT_NE(task->Run(files), 0u);

    const std::string log = Read(kept / "2024.03.05 p.txt");
    std::vector<std::string> told;
    for (const auto& name : files) {
        if (!Exists(in / name) && !Exists(in / (name + ".xtp"))) {
            told.push_back("Copied to '" + (out / (name + ".out")).string() + "'");
        }
    }
    ExpectInOrder(told, log);
    EXPECT_EQ(Read(in / files.back()), files.back()) << "the operation went on";
}

// One worker is the order of one thread: nothing overlaps.
TEST_F(ParallelRunTest, OneWorkerHandlesTheFilesOneAfterTheOther) {
    const std::vector<std::string> files = WriteFiles(8);
    auto task = NewTask();
    task->workers = 1;
    task->workTime = [](const std::string&) { return std::chrono::milliseconds(2); };
    ASSERT_EQ(task->Run(files), 0u);
    EXPECT_EQ(task->mostInWork, 1);
    EXPECT_EQ(task->started, files);
    EXPECT_EQ(Names(out).size(), files.size());
}

}  // namespace
}  // namespace daskel::handler
