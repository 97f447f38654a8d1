// The handler on every core against the handler on one: ENCR, DECR, SIGN and CHCK of some
// dozens of files (some signed with GOST keys) give the same outputs and the same records in
// the same order.
#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <map>
#include <optional>

#include "HandlerSandbox.h"
#include "OpensslPeer.h"
#include "PkiFixture.h"
#include "handler/common/protocol/RuleFileTask.h"

namespace daskel::e2e {
namespace {

using zorp1test::TestPki;

constexpr int kFiles = 36;

// What a run left: each rule's records (its own folders' paths masked) and each output
// folder's files with their contents.
struct RunResult {
    std::map<int, std::vector<std::string>> records;
    std::map<std::string, std::map<std::string, std::string>> outputs;
};

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Masked(std::string text, const std::string& root) {
    for (size_t at = text.find(root); at != std::string::npos; at = text.find(root, at)) {
        text.replace(at, root.size(), "<root>");
    }
    return text;
}

// The calling thread (and so the handler it starts) bound to its first usable core, or let
// run on all of them again.
class OneCore {
  public:
    OneCore() {
        sched_getaffinity(0, sizeof all_, &all_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &all_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OneCore() { sched_setaffinity(0, sizeof all_, &all_); }

  private:
    cpu_set_t all_;
};

RunResult RunFourOperations(bool oneCore) {
    HandlerSandbox box("e2e");
    box.AddCsProfile("E2E RSA", "rsa-both");
    const std::string recipient = TestPki::Get().Identity("rsa-encrypt").subject;
    const RuleFolders encrypt =
        box.AddRule({.operation = "ENCR", .csProfile = "E2E RSA", .recipients = {recipient}});
    const RuleFolders decrypt = box.AddRule({.operation = "DECR", .csProfile = "E2E RSA"});
    const RuleFolders sign = box.AddRule({.operation = "SIGN", .csProfile = "E2E RSA"});
    const RuleFolders check = box.AddRule({.operation = "CHCK", .csProfile = "E2E RSA"});
    const fs::path work = box.Root() / "peer";
    fs::create_directories(work);
    for (int i = 0; i < kFiles; ++i) {
        // Sizes that differ, so that the files' work takes different times.
        const std::string name = "f" + std::to_string(100 + i) + ".dat";
        const std::string content = Pattern(1000 + 9000 * static_cast<size_t>(i % 5), i);
        WriteBytes(encrypt.in / name, content);
        WriteBytes(sign.in / name, content);
        WriteBytes(work / name, content);
        OpensslEncrypt(work / name, decrypt.in / (name + ".p7e"), "rsa-both", false, work);
        // Partners who sign with GOST keys too: their signatures are checked on every core
        // with the engine taken in turn.
        OpensslSign(work / name, check.in / (name + ".p7s"), i % 4 == 3 ? "gost-both" : "rsa-both",
                    false, work);
    }
    // One file of each rule that fails: its record has its place among the others'.
    WriteBytes(decrypt.in / "f117.dat.p7e", "not an enveloped message");
    WriteBytes(check.in / "f123.dat.p7s", "not a signed message");
    fs::remove_all(work);
    {
        std::optional<OneCore> bound;
        if (oneCore) {
            bound.emplace();
        }
        box.Start();
    }
    RunResult result;
    if (!box.WaitForRecords(4 * kFiles)) {
        ADD_FAILURE() << box.OperationsLog() << box.HandlerStderr();
        return result;
    }
    EXPECT_EQ(box.Stop(), 0) << box.HandlerStderr();
    const std::string root = box.Root().string();
    for (const auto& record : box.Records()) {
        const size_t rule = record.find(" | Rule ");
        const int index = rule == std::string::npos ? 0 : std::atoi(record.c_str() + rule + 8);
        result.records[index].push_back(Masked(record, root));
    }
    for (const auto& [name, folders] : std::map<std::string, RuleFolders>{
             {"ENCR", encrypt}, {"DECR", decrypt}, {"SIGN", sign}, {"CHCK", check}}) {
        for (const auto& file : Names(folders.out)) {
            // Encryption and signing times differ from run to run, and so do the signed
            // inputs of CHCK (moved as they are): their sizes are compared.
            result.outputs[name][file] = name == "DECR"
                                             ? ReadAll(folders.out / file)
                                             : std::to_string(fs::file_size(folders.out / file));
        }
        for (const auto& file : Names(folders.error)) {
            result.outputs[name + " errors"][file] = ReadAll(folders.error / file);
        }
        EXPECT_TRUE(Names(folders.in).empty()) << name;
    }
    return result;
}

TEST(ParallelEndToEnd, EveryCoreGivesWhatOneCoreGives) {
    if (handler::RuleFileTask::UsableCores() < 2) {
        GTEST_SKIP() << "one core here: nothing to compare";
    }
    const RunResult serial = RunFourOperations(true);
    const RunResult parallel = RunFourOperations(false);
    ASSERT_EQ(serial.records.size(), 4u);
    for (const auto& [rule, records] : serial.records) {
        SCOPED_TRACE("rule " + std::to_string(rule));
        ASSERT_EQ(records.size(), static_cast<size_t>(kFiles));
        EXPECT_EQ(parallel.records.at(rule), records);
    }
    EXPECT_EQ(parallel.outputs, serial.outputs);
    EXPECT_EQ(serial.outputs.at("DECR").size(), static_cast<size_t>(kFiles - 1));
    EXPECT_EQ(serial.outputs.at("CHCK").size(), static_cast<size_t>(kFiles - 1));
}

}  // namespace
}  // namespace daskel::e2e
