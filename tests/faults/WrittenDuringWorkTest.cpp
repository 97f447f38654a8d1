// Every operation that reads its file through the crypto library keeps the proof that nobody
// writes the file until the file is gone. The real handler is stopped just before its first
// creation in the output folder (the fault injector's "create:1:stop"): the library has opened
// the file by then, or read it already. A producer writes the file anew meanwhile, under the
// temporary name it has, a larger file of the same kind. Whether the library then fails (the
// file grew while it was read) or succeeds on what it read, the file goes back under its own
// name with code 32, never into the error folder, and is taken whole later: the outputs hold
// the new file, once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "HandlerSandbox.h"
#include "OpensslPeer.h"
#include "PkiFixture.h"

namespace daskel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRsa = "Written RSA";
constexpr const char* kGost = "Written GOST";

// The content of the file as it was first dropped, and as its producer wrote it anew.
std::string Plain(int version) {
    return Pattern(version == 1 ? 40000 : 70000, static_cast<uint32_t>(version));
}

struct WorkCase {
    const char* operation;
    // The rule's further values, and its inputs in the input folder of the given version.
    std::function<void(HandlerSandbox&, const RuleFolders&)> configure;
    std::function<void(HandlerSandbox&, const fs::path& folder, int version)> drop;
    std::vector<std::string> outputs;  // what the output folder holds at the end
    // That the outputs are made of the second version.
    std::function<void(HandlerSandbox&, const RuleFolders&)> verify;
};

void PrintTo(const WorkCase& c, std::ostream* os) {
    *os << c.operation;
}

fs::path Work(HandlerSandbox& box) {
    return box.Root();
}

// The plain file of a version at folder/name.
void DropPlain(HandlerSandbox& box, const fs::path& folder, int version, const std::string& name) {
    (void)box;
    WriteBytes(folder / name, Plain(version));
}

// The version signed by the peer, attached (a.txt.p7s) or detached beside its data.
void DropSigned(HandlerSandbox& box, const fs::path& folder, int version, bool detached) {
    const fs::path data = Work(box) / ("data" + std::to_string(version));
    WriteBytes(data, Plain(version));
    if (detached) {
        WriteBytes(folder / "a.txt", Plain(version));
    }
    OpensslSign(data, folder / (detached ? "a.txt.p7d" : "a.txt.p7s"), "rsa-sign", detached,
                Work(box));
}

// The version encrypted by the peer for the profile's identity.
void DropEncrypted(HandlerSandbox& box, const fs::path& folder, int version, bool stream) {
    const fs::path data = Work(box) / ("data" + std::to_string(version));
    WriteBytes(data, Plain(version));
    OpensslEncrypt(data, folder / "a.txt.p7e", "rsa-both", stream, Work(box));
}

void ExpectContent(const fs::path& file) {
    EXPECT_TRUE(ReadBytes(file) == Plain(2)) << file << " is not the file as written anew";
}

void ExpectDecrypts(HandlerSandbox& box, const fs::path& file) {
    EXPECT_TRUE(OpensslDecrypt(file, "rsa-both", Work(box)) == Plain(2)) << file;
}

void ExpectVerifies(HandlerSandbox& box, const fs::path& signature, const fs::path& data = {}) {
    EXPECT_TRUE(OpensslVerify(signature, Work(box), data) == Plain(2)) << signature;
}

const std::vector<WorkCase>& Cases() {
    const auto plain = [](HandlerSandbox& box, const fs::path& folder, int version) {
        DropPlain(box, folder, version, "a.txt");
    };
    const auto attached = [](HandlerSandbox& box, const fs::path& folder, int version) {
        DropSigned(box, folder, version, false);
    };
    const auto detached = [](HandlerSandbox& box, const fs::path& folder, int version) {
        DropSigned(box, folder, version, true);
    };
    const auto profileValue = [](const char* name) {
        return [name](HandlerSandbox& box, const RuleFolders&) { box.SetProfileDword(name, 1); };
    };
    const auto none = [](HandlerSandbox&, const RuleFolders&) {};
    static const std::vector<WorkCase> cases = {
        {"ENCR",
         none,
         plain,
         {"a.txt.p7e"},
         [](HandlerSandbox& box, const RuleFolders& r) {
             ExpectDecrypts(box, r.out / "a.txt.p7e");
         }},
        {"LENC",
         none,
         plain,
         {"a.txt.p7e"},
         [](HandlerSandbox& box, const RuleFolders& r) {
             ExpectDecrypts(box, r.out / "a.txt.p7e");
         }},
        {"DECR",
         none,
         [](HandlerSandbox& box, const fs::path& f, int v) { DropEncrypted(box, f, v, false); },
         {"a.txt"},
         [](HandlerSandbox&, const RuleFolders& r) { ExpectContent(r.out / "a.txt"); }},
        {"LDEC",
         none,
         [](HandlerSandbox& box, const fs::path& f, int v) { DropEncrypted(box, f, v, true); },
         {"a.txt"},
         [](HandlerSandbox&, const RuleFolders& r) { ExpectContent(r.out / "a.txt"); }},
        {"SIGN",
         none,
         plain,
         {"a.txt.p7s"},
         [](HandlerSandbox& box, const RuleFolders& r) {
             ExpectVerifies(box, r.out / "a.txt.p7s");
         }},
        {"CDSG",
         none,
         plain,
         {"a.txt", "a.txt.p7d"},
         [](HandlerSandbox& box, const RuleFolders& r) {
             ExpectContent(r.out / "a.txt");
             ExpectVerifies(box, r.out / "a.txt.p7d", r.out / "a.txt");
         }},
        {"DSIG",
         none,
         detached,
         {"a.txt", "a.txt.p7d"},
         [](HandlerSandbox& box, const RuleFolders& r) {
             ExpectContent(r.out / "a.txt");
             ExpectVerifies(box, r.out / "a.txt.p7d", r.out / "a.txt");
         }},
        {"CHCK",
         profileValue("Verify File"),
         attached,
         {"a.txt.p7s", "a.txt.p7s.vrf"},
         [](HandlerSandbox& box, const RuleFolders& r) {
             ExpectVerifies(box, r.out / "a.txt.p7s");
         }},
        {"CHKX",
         profileValue("Verify x file"),
         attached,
         {"a.txt", "a.txt.p7s.vrf"},
         [](HandlerSandbox&, const RuleFolders& r) { ExpectContent(r.out / "a.txt"); }},
        {"DCHK",
         profileValue("Verify det file"),
         detached,
         {"a.txt", "a.txt.p7d", "a.txt.vrf"},
         [](HandlerSandbox& box, const RuleFolders& r) {
             ExpectContent(r.out / "a.txt");
             ExpectVerifies(box, r.out / "a.txt.p7d", r.out / "a.txt");
         }},
        {"DELS",
         none,
         attached,
         {"a.txt"},
         [](HandlerSandbox&, const RuleFolders& r) { ExpectContent(r.out / "a.txt"); }},
        {"RESG",
         [](HandlerSandbox& box, const RuleFolders& r) {
             box.SetProfileDword("Verify resign file", 1);
             box.SetRuleString(r.index, "ResignProfile", kRsa);
             box.SetRuleDword(r.index, "Out format det", 1);
         },
         attached,
         {"a.txt", "a.txt.p7d", "a.txt.vrf"},
         [](HandlerSandbox& box, const RuleFolders& r) {
             ExpectContent(r.out / "a.txt");
             ExpectVerifies(box, r.out / "a.txt.p7d", r.out / "a.txt");
         }},
        {"SGEN",
         none,
         plain,
         {"a.txt.p7s.p7e"},
         [](HandlerSandbox& box, const RuleFolders& r) {
             WriteBytes(Work(box) / "sealed.p7s",
                        OpensslDecrypt(r.out / "a.txt.p7s.p7e", "rsa-both", Work(box)));
             ExpectVerifies(box, Work(box) / "sealed.p7s");
         }},
        {"DCCX",
         none,
         [](HandlerSandbox& box, const fs::path& folder, int version) {
             const fs::path signedFile = Work(box) / ("signed" + std::to_string(version));
             DropSigned(box, Work(box), version, false);
             fs::rename(Work(box) / "a.txt.p7s", signedFile);
             OpensslEncrypt(signedFile, folder / "a.txt.p7s.p7e", "rsa-both", false, Work(box));
         },
         {"a.txt"},
         [](HandlerSandbox&, const RuleFolders& r) { ExpectContent(r.out / "a.txt"); }},
        {"HASH",
         none,
         plain,
         {"a.txt", "a.txt.hsh"},
         [](HandlerSandbox& box, const RuleFolders& r) {
             ExpectContent(r.out / "a.txt");
             EXPECT_NE(
                 ReadBytes(r.out / "a.txt.hsh").find(OpensslDigest(r.out / "a.txt", Work(box))),
                 std::string::npos);
         }},
    };
    return cases;
}

// Writes every input of the second version over the first, under the name each has now (its
// temporary one once taken), in place: the same file, written anew.
void WriteAnew(HandlerSandbox& box, const WorkCase& c, const RuleFolders& rule) {
    const fs::path fresh = box.Root() / "fresh";
    fs::remove_all(fresh);
    fs::create_directories(fresh);
    c.drop(box, fresh, 2);
    for (const auto& name : Names(fresh)) {
        const fs::path temporary = rule.in / (name + ".xtp");
        WriteBytes(fs::exists(temporary) ? temporary : rule.in / name, ReadBytes(fresh / name));
    }
}

class WrittenDuringWork : public ::testing::TestWithParam<WorkCase> {};

TEST_P(WrittenDuringWork, TheFileIsGivenBackAndTakenWholeLater) {
    const WorkCase& c = GetParam();
    HandlerSandbox box;
    box.AddCsProfile(kRsa, "rsa-both");
    box.AddCsProfile(kGost, "gost-both");
    const std::string operation = c.operation;
    const RuleFolders rule =
        box.AddRule({.operation = operation,
                     .csProfile = operation == "HASH" ? kGost : kRsa,
                     .recipients = {zorp1test::TestPki::Get().Identity("rsa-both").subject}});
    c.configure(box, rule);
    c.drop(box, rule.in, 1);

    std::vector<std::string> environment = PreloadEnvironment(DASKEL_FAULT_INJECTOR);
    environment.insert(environment.end(),
                       {"DASKEL_FAULT_ROOTS=" + rule.out.string(),
                        "DASKEL_FAULT_TRACE=" + (box.Root() / "trace.txt").string(),
                        "DASKEL_FAULT_PLAN=create:1:stop"});
    box.SetStartEnvironment(std::move(environment));
    box.Start();
    ASSERT_TRUE(box.WaitUntilStopped(60s)) << box.ErrorsLog() << box.HandlerStderr();
    WriteAnew(box, c, rule);
    box.Continue();

    const auto done = [&] {
        if (!Names(rule.error).empty()) {
            return true;  // it will never come through: said below
        }
        for (const auto& name : c.outputs) {
            if (!fs::exists(rule.out / name)) {
                return false;
            }
        }
        return Names(rule.in).empty();
    };
    ASSERT_TRUE(WaitUntil(done, 90s)) << box.OperationsLog() << box.ErrorsLog();
    EXPECT_TRUE(box.WaitForCycles(1)) << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0) << box.HandlerStderr();

    EXPECT_TRUE(Names(rule.error).empty()) << box.ErrorsLog();
    std::vector<std::string> expected = c.outputs;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(rule.out), expected) << box.OperationsLog();
    const auto failures = box.FailureRecords();
    ASSERT_FALSE(failures.empty()) << "the file written anew was never given back:\n"
                                   << box.OperationsLog();
    for (const auto& failure : failures) {
        EXPECT_NE(failure.find("| Error 0x20 - "), std::string::npos) << failure;
        EXPECT_NE(failure.find(". File remains in Input directory with name '"), std::string::npos)
            << failure;
    }
    c.verify(box, rule);
}

INSTANTIATE_TEST_SUITE_P(LibraryReaders, WrittenDuringWork, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<WorkCase>& info) {
                             return std::string(info.param.operation);
                         });

}  // namespace
}  // namespace daskel::e2e
