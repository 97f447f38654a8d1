// Outputs that belong together appear together: the real handler is killed right after each
// rename and each link of a file's way through a rule with several outputs (found by a first
// run traced by the fault injector), started again, and then every set must be whole, its
// input gone, and nothing else left: no half set, no hidden or temporary name, nothing in
// the error folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HandlerSandbox.h"
#include "OpensslPeer.h"
#include "PkiFixture.h"

namespace daskel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCs = "Sets RSA";

// What a case sets up in a fresh sandbox, and what its folders must hold after the run.
struct Arranged {
    RuleFolders rule;
    fs::path secondOut;  // MOVE's second output folder
    // Relative to the rule's output folder (or, with "2/", to the second one): the content,
    // or "*" for any content that is not empty.
    std::map<std::string, std::string> outputs;
    // Further checks of the outputs, on a whole set.
    std::function<void(HandlerSandbox&, const Arranged&)> verify;
};

struct SetCase {
    const char* what;
    std::function<Arranged(HandlerSandbox&)> arrange;
    // One output made of several inputs (an archive): no kill can come between two outputs.
    bool oneOutput = false;
};

void PrintTo(const SetCase& c, std::ostream* os) {
    *os << c.what;
}

const std::string& Data() {
    static const std::string data = Pattern(20000, 11);
    return data;
}

Arranged SignRule(HandlerSandbox& box, const std::string& operation) {
    box.AddCsProfile(kCs, "rsa-both");
    return {box.AddRule({.operation = operation, .csProfile = kCs}), {}, {}, {}};
}

// A rule of operation over a file that the openssl command signed: detached (the data a.txt
// beside its signature a.txt.p7d) or attached (a.txt.p7s).
Arranged SignedByPeer(HandlerSandbox& box, const std::string& operation, bool detached) {
    Arranged a = SignRule(box, operation);
    WriteBytes(box.Root() / "data", Data());
    if (detached) {
        WriteBytes(a.rule.in / "a.txt", Data());
    }
    OpensslSign(box.Root() / "data", a.rule.in / (detached ? "a.txt.p7d" : "a.txt.p7s"), "rsa-sign",
                detached, box.Root());
    return a;
}

// The outputs of the rule's output folders, one census.
std::vector<std::string> Census(const Arranged& a) {
    std::vector<std::string> found = Tree(a.rule.out);
    if (!a.secondOut.empty()) {
        for (const auto& name : Tree(a.secondOut)) {
            found.push_back("2/" + name);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

fs::path OutputPath(const Arranged& a, const std::string& name) {
    return name.rfind("2/", 0) == 0 ? a.secondOut / name.substr(2) : a.rule.out / name;
}

bool Whole(const Arranged& a) {
    for (const auto& [name, content] : a.outputs) {
        if (!fs::exists(OutputPath(a, name))) {
            return false;
        }
    }
    return Names(a.rule.in).empty();
}

std::vector<fs::path> Roots(const Arranged& a) {
    std::vector<fs::path> roots = {a.rule.in, a.rule.out};
    if (!a.secondOut.empty()) {
        roots.push_back(a.secondOut);
    }
    return roots;
}

std::string Joined(const std::vector<fs::path>& roots) {
    std::string joined;
    for (const auto& root : roots) {
        joined += (joined.empty() ? "" : ":") + root.string();
    }
    return joined;
}

void UseInjector(HandlerSandbox& box, const std::vector<fs::path>& roots, const std::string& plan) {
    std::vector<std::string> environment = PreloadEnvironment(DASKEL_FAULT_INJECTOR);
    environment.insert(environment.end(),
                       {"DASKEL_FAULT_ROOTS=" + Joined(roots),
                        "DASKEL_FAULT_TRACE=" + (box.Root() / "trace.txt").string()});
    if (!plan.empty()) {
        environment.push_back("DASKEL_FAULT_PLAN=" + plan);
    }
    box.SetStartEnvironment(std::move(environment));
}

// The calls of a file's way as the injector counted them: the number (among all) of each
// rename and link, and the number of the last call.
struct Way {
    std::vector<long> publishing;
    long last = 0;
};

Way TracedWay(const fs::path& trace) {
    Way way;
    std::istringstream lines(ReadBytes(trace));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        long n = 0;
        std::string kind;
        fields >> n >> kind;
        if (kind == "rename" || kind == "link") {
            way.publishing.push_back(n);
        }
        way.last = std::max(way.last, n);
    }
    return way;
}

// Waits until the set is whole (or time runs out), then stops the handler.
void Settle(HandlerSandbox& box, const Arranged& a) {
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (!Whole(a) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
    }
    // One more pass over the rules, so that anything left to do after would have been done.
    EXPECT_TRUE(box.WaitForCycles(1)) << box.HandlerStderr();
    EXPECT_EQ(box.Stop(), 0) << box.HandlerStderr();
}

void ExpectWhole(HandlerSandbox& box, const Arranged& a, const std::string& when) {
    SCOPED_TRACE(when);
    std::vector<std::string> expected;
    for (const auto& [name, content] : a.outputs) {
        expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Census(a), expected) << box.OperationsLog() << box.ErrorsLog();
    EXPECT_TRUE(Names(a.rule.in).empty()) << box.ErrorsLog();
    EXPECT_TRUE(Names(a.rule.error).empty()) << box.ErrorsLog();
    for (const auto& [name, content] : a.outputs) {
        const std::string found = ReadBytes(OutputPath(a, name));
        if (content == "*") {
            EXPECT_FALSE(found.empty()) << name;
        } else {
            EXPECT_TRUE(found == content) << name << " differs";
        }
    }
    if (a.verify && Census(a) == expected) {
        a.verify(box, a);
    }
}

class OutputSets : public ::testing::TestWithParam<SetCase> {};

TEST_P(OutputSets, AKillAfterAnyRenameOrLinkLeavesEverySetWholeAfterTheRestart) {
    const SetCase& c = GetParam();
    Way way;
    {
        HandlerSandbox box;
        const Arranged a = c.arrange(box);
        UseInjector(box, Roots(a), {});
        box.Start();
        ASSERT_TRUE(box.WaitForRecords(1)) << box.OperationsLog() << box.HandlerStderr();
        Settle(box, a);
        ExpectWhole(box, a, "without a kill");
        way = TracedWay(box.Root() / "trace.txt");
    }
    ASSERT_GE(way.publishing.size(), 2u) << "a set of outputs needs more renames and links";
    bool between = false;  // a kill fell between two outputs of the set
    for (const long n : way.publishing) {
        if (n == way.last) {
            continue;  // nothing comes after it to be killed at
        }
        const std::string plan = "any:" + std::to_string(n + 1) + ":kill";
        HandlerSandbox box;
        const Arranged a = c.arrange(box);
        UseInjector(box, Roots(a), plan);
        box.Start();
        int status = 0;
        ASSERT_TRUE(box.WaitForExit(120s, &status)) << plan;
        ASSERT_EQ(status, -1) << "not killed at " << plan << ":\n"
                              << ReadBytes(box.Root() / "trace.txt");
        box.SetStartEnvironment({});
        const auto present = [&](const auto& output) {
            return fs::exists(OutputPath(a, output.first));
        };
        between = between || (std::any_of(a.outputs.begin(), a.outputs.end(), present) &&
                              !std::all_of(a.outputs.begin(), a.outputs.end(), present));
        box.Start();
        Settle(box, a);
        ExpectWhole(box, a, "killed after call " + std::to_string(n));
    }
    EXPECT_TRUE(between || c.oneOutput) << "no kill came between two outputs of the set";
}

std::map<std::string, std::string> Expect(
    std::initializer_list<std::pair<std::string, std::string>> l) {
    return {l.begin(), l.end()};
}

void VerifiesWithOpenssl(const fs::path& signature, const fs::path& data, const fs::path& work) {
    EXPECT_EQ(OpensslVerify(signature, work, data), Data()) << signature;
}

// A start that cannot write its journal anew does not run the profile, and takes nothing back
// twice. The handler is killed between the two outputs of a detached signature's set, then
// started with the journal's rewrite failing: before anything is taken back (nothing is), or
// after the set was completed (its input deleted). Then a consumer takes an output that is
// there, and the next start deletes nothing that is left: the set taken back whole and its
// file handled again, or the completed set left as it is.
TEST(OutputSetJournal, AStartThatCannotWriteItsJournalAnewTakesNothingBackTwice) {
    const auto arrange = [](HandlerSandbox& box) {
        Arranged a = SignRule(box, "CDSG");
        WriteBytes(a.rule.in / "a.txt", Data());
        a.outputs = Expect({{"a.txt", Data()}, {"a.txt.p7d", "*"}});
        return a;
    };
    const auto present = [](const Arranged& a) {
        std::vector<std::string> names;
        for (const auto& [name, content] : a.outputs) {
            if (fs::exists(OutputPath(a, name))) {
                names.push_back(name);
            }
        }
        return names;
    };
    Way way;
    {
        HandlerSandbox box;
        const Arranged a = arrange(box);
        UseInjector(box, Roots(a), {});
        box.Start();
        ASSERT_TRUE(box.WaitForRecords(1)) << box.OperationsLog() << box.HandlerStderr();
        Settle(box, a);
        way = TracedWay(box.Root() / "trace.txt");
    }
    for (const std::string failing : {"rename:1:EIO", "rename:2:EIO"}) {
        SCOPED_TRACE(failing);
        // Killed after one output of the set has its name and before the other has.
        std::unique_ptr<HandlerSandbox> box;
        Arranged a;
        for (const long n : way.publishing) {
            box.reset();  // a sandbox's environment goes before the next one's is made
            box = std::make_unique<HandlerSandbox>();
            a = arrange(*box);
            UseInjector(*box, Roots(a), "any:" + std::to_string(n + 1) + ":kill");
            box->Start();
            ASSERT_TRUE(box->WaitForExit(120s));
            if (present(a).size() == 1) {
                break;
            }
        }
        ASSERT_EQ(present(a).size(), 1u) << "no kill came between the two outputs";

        const fs::path state = box->Root() / "state";
        UseInjector(*box, {state}, failing);
        box->Start();
        int status = 0;
        ASSERT_TRUE(box->WaitForExit(60s, &status)) << "the profile ran";
        EXPECT_NE(status, 0);
        EXPECT_NE(box->ErrorsLog().find("cannot be written anew at start, and the profile does "
                                        "not run until it can"),
                  std::string::npos)
            << box->ErrorsLog();
        const bool completed = present(a).size() == 2;
        EXPECT_EQ(completed, failing == "rename:2:EIO");
        const std::string kept = completed ? "a.txt.p7d" : present(a).front();
        std::string signature;
        if (completed) {
            signature = ReadBytes(a.rule.out / kept);
            fs::remove(a.rule.out / "a.txt");  // a consumer takes the data copy
        } else {
            fs::remove(a.rule.out / kept);  // a consumer takes what was there
        }

        box->SetStartEnvironment({});
        const size_t starts = box->StartRecords();
        box->Start();
        ASSERT_TRUE(box->WaitForStartRecord(starts + 1));
        // A pass over the rules in which a file given back, or an output taken back, would be
        // handled.
        ASSERT_TRUE(box->WaitForCycles(1)) << box->HandlerStderr();
        ASSERT_EQ(box->Stop(), 0);
        EXPECT_TRUE(Names(a.rule.in).empty()) << box->ErrorsLog();
        EXPECT_TRUE(Names(a.rule.error).empty()) << box->ErrorsLog();
        if (completed) {
            // Completed once: what the consumer left stays.
            EXPECT_EQ(Census(a), std::vector<std::string>{"a.txt.p7d"});
            EXPECT_EQ(ReadBytes(a.rule.out / "a.txt.p7d"), signature);
        } else {
            // Never completed: taken back and handled again, whole.
            EXPECT_EQ(Census(a), (std::vector<std::string>{"a.txt", "a.txt.p7d"}));
            EXPECT_TRUE(ReadBytes(a.rule.out / "a.txt") == Data());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, OutputSets,
    ::testing::Values(
        SetCase{"DetachedSignatureAndDataCopy",
                [](HandlerSandbox& box) {
                    Arranged a = SignRule(box, "CDSG");
                    WriteBytes(a.rule.in / "a.txt", Data());
                    a.outputs = Expect({{"a.txt", Data()}, {"a.txt.p7d", "*"}});
                    a.verify = [](HandlerSandbox& box, const Arranged& a) {
                        VerifiesWithOpenssl(a.rule.out / "a.txt.p7d", a.rule.out / "a.txt",
                                            box.Root());
                    };
                    return a;
                }},
        SetCase{"AddedDetachedSignatureAndDataCopy",
                [](HandlerSandbox& box) {
                    Arranged a = SignedByPeer(box, "DSIG", true);
                    a.outputs = Expect({{"a.txt", Data()}, {"a.txt.p7d", "*"}});
                    a.verify = [](HandlerSandbox& box, const Arranged& a) {
                        VerifiesWithOpenssl(a.rule.out / "a.txt.p7d", a.rule.out / "a.txt",
                                            box.Root());
                    };
                    return a;
                }},
        SetCase{"VerifiedPairWithItsReport",
                [](HandlerSandbox& box) {
                    Arranged a = SignedByPeer(box, "DCHK", true);
                    box.SetProfileDword("Verify det file", 1);
                    const std::string signature = ReadBytes(a.rule.in / "a.txt.p7d");
                    a.outputs =
                        Expect({{"a.txt", Data()}, {"a.txt.p7d", signature}, {"a.txt.vrf", "*"}});
                    return a;
                }},
        SetCase{"VerifiedFileWithItsReport",
                [](HandlerSandbox& box) {
                    Arranged a = SignedByPeer(box, "CHCK", false);
                    box.SetProfileDword("Verify File", 1);
                    a.outputs = Expect({{"a.txt.p7s", ReadBytes(a.rule.in / "a.txt.p7s")},
                                        {"a.txt.p7s.vrf", "*"}});
                    return a;
                }},
        SetCase{"StrippedContentWithItsReport",
                [](HandlerSandbox& box) {
                    Arranged a = SignedByPeer(box, "CHKX", false);
                    box.SetProfileDword("Verify x file", 1);
                    a.outputs = Expect({{"a.txt", Data()}, {"a.txt.p7s.vrf", "*"}});
                    return a;
                }},
        SetCase{"ResignedToADetachedSignatureWithItsReport",
                [](HandlerSandbox& box) {
                    Arranged a = SignedByPeer(box, "RESG", false);
                    box.SetProfileDword("Verify resign file", 1);
                    box.SetRuleString(a.rule.index, "ResignProfile", kCs);
                    box.SetRuleDword(a.rule.index, "In format det", 0);
                    box.SetRuleDword(a.rule.index, "Out format det", 1);
                    a.outputs = Expect({{"a.txt", Data()}, {"a.txt.p7d", "*"}, {"a.txt.vrf", "*"}});
                    a.verify = [](HandlerSandbox& box, const Arranged& a) {
                        VerifiesWithOpenssl(a.rule.out / "a.txt.p7d", a.rule.out / "a.txt",
                                            box.Root());
                    };
                    return a;
                }},
        SetCase{"HashFileAndItsFile",
                [](HandlerSandbox& box) {
                    box.AddCsProfile("Sets GOST", "gost-both");
                    Arranged a{
                        box.AddRule({.operation = "HASH", .csProfile = "Sets GOST"}), {}, {}, {}};
                    WriteBytes(a.rule.in / "a.txt", Data());
                    a.outputs = Expect({{"a.txt", Data()}, {"a.txt.hsh", "*"}});
                    return a;
                }},
        SetCase{"MovedFileAndItsCopy",
                [](HandlerSandbox& box) {
                    Arranged a{box.AddRule({.operation = "MOVE"}), box.Root() / "out2", {}, {}};
                    box.MakeHandlerFolder(a.secondOut);
                    box.SetRuleString(a.rule.index, "Path Out 2", a.secondOut.string());
                    WriteBytes(a.rule.in / "a.txt", Data());
                    a.outputs = Expect({{"a.txt", Data()}, {"2/a.txt", Data()}});
                    return a;
                }},
        SetCase{"ArchiveOfPackedFiles",
                [](HandlerSandbox& box) {
                    Arranged a{box.AddRule({.operation = "PACK"}), {}, {}, {}};
                    box.SetRuleString(a.rule.index, "ArchName", "pack");
                    for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
                        WriteBytes(a.rule.in / name, std::string(name) + Data());
                    }
                    a.outputs = Expect({{"pack.zip", "*"}});
                    a.verify = [](HandlerSandbox& box, const Arranged& a) {
                        // Every file in it once, whole, as the unzip command reads it.
                        const fs::path unpacked = box.Root() / "unpacked";
                        fs::remove_all(unpacked);
                        ASSERT_EQ(RunProgram({"unzip", "-q", (a.rule.out / "pack.zip").string(),
                                              "-d", unpacked.string()}),
                                  0);
                        EXPECT_EQ(Tree(unpacked),
                                  (std::vector<std::string>{"one.txt", "three.txt", "two.txt"}));
                        for (const auto& name : Tree(unpacked)) {
                            EXPECT_TRUE(ReadBytes(unpacked / name) == name + Data()) << name;
                        }
                    };
                    return a;
                },
                true},
        SetCase{"UnpackedEntries",
                [](HandlerSandbox& box) {
                    Arranged a{box.AddRule({.operation = "UNPK"}), {}, {}, {}};
                    const fs::path staging = box.Root() / "staging";
                    fs::create_directories(staging / "sub");
                    for (const char* name : {"one.txt", "two.txt", "sub/three.txt"}) {
                        WriteBytes(staging / name, std::string(name) + Data());
                        a.outputs[name] = std::string(name) + Data();
                    }
                    EXPECT_EQ(RunProgram({"sh", "-c", "cd \"$0\" && zip -q -r \"$1\" .",
                                          staging.string(), (a.rule.in / "three.zip").string()}),
                              0);
                    return a;
                }}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace daskel::e2e
