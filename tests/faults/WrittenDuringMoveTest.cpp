// MOVE keeps the proof that nobody writes its file until the file has left the input folder.
// The real handler is stopped before each call of a move (the calls found by a first run that
// the fault injector traced), the file is written to meanwhile, and the handler goes on.
// Whenever the write came, the output folders then hold the file once and whole: with the
// later bytes when it was still in the input folder, as it was when it had already gone.
// Never a copy without the later bytes and the file deleted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HandlerSandbox.h"

namespace daskel::e2e {
namespace {

using namespace std::chrono_literals;

// A rule of MOVE and its output folders.
struct Arranged {
    RuleFolders rule;
    std::vector<fs::path> outputs;  // Path Out, then Path Out 2 when set
};

struct MoveCase {
    const char* what;
    bool acrossFileSystems;  // Path Out on a second file system
    bool copying;            // with Path Out 2
};

void PrintTo(const MoveCase& c, std::ostream* os) {
    *os << c.what;
}

const std::string& Data() {
    static const std::string data = Pattern(40000, 5);
    return data;
}

// The rule, its file in the input folder, and the injector's environment (plan may be empty).
std::optional<Arranged> Arrange(HandlerSandbox& box, const MoveCase& c, const std::string& plan,
                                std::string* whyNot) {
    Arranged a{box.AddRule({.operation = "MOVE"}), {}};
    if (c.acrossFileSystems) {
        const auto second = box.MountSecondFileSystem("second", whyNot);
        if (!second) {
            return std::nullopt;
        }
        box.MakeHandlerFolder(*second / "out");
        box.SetRuleString(a.rule.index, "Path Out", (*second / "out").string());
        a.outputs.push_back(*second / "out");
    } else {
        a.outputs.push_back(a.rule.out);
    }
    if (c.copying) {
        const fs::path out2 = box.Root() / "out2";
        box.MakeHandlerFolder(out2);
        box.SetRuleString(a.rule.index, "Path Out 2", out2.string());
        a.outputs.push_back(out2);
    }
    WriteBytes(a.rule.in / "a.bin", Data());

    std::string roots = a.rule.in.string();
    for (const auto& folder : a.outputs) {
        roots += ":" + folder.string();
    }
    std::vector<std::string> environment = PreloadEnvironment(DASKEL_FAULT_INJECTOR);
    environment.insert(environment.end(),
                       {"DASKEL_FAULT_ROOTS=" + roots,
                        "DASKEL_FAULT_TRACE=" + (box.Root() / "trace.txt").string()});
    if (!plan.empty()) {
        environment.push_back("DASKEL_FAULT_PLAN=" + plan);
    }
    box.SetStartEnvironment(std::move(environment));
    return a;
}

// The numbers (among all calls) of the traced run's calls. Left out: writes into a copy
// (stopping before one is stopping in the middle of the copy, as before its first), and the
// input's own unlink, which comes right after the last look at the file: a producer that
// opens the file anew in that instant is beyond any proof.
std::vector<long> TracedCalls(const fs::path& trace, const fs::path& input) {
    std::vector<long> calls;
    std::istringstream lines(ReadBytes(trace));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        long n = 0;
        std::string kind;
        std::string ofKind;
        std::string function;
        std::string path;
        fields >> n >> kind >> ofKind >> function >> path;
        if (kind != "write" && !(kind == "unlink" && path == input.string())) {
            calls.push_back(n);
        }
    }
    return calls;
}

// Waits until the input folder is empty and each output folder holds a file, lets one more
// cycle pass, and stops the handler.
void Settle(HandlerSandbox& box, const Arranged& a) {
    WaitUntil(
        [&] {
            if (!Names(a.rule.in).empty()) {
                return false;
            }
            for (const auto& folder : a.outputs) {
                if (Names(folder).empty()) {
                    return false;
                }
            }
            return true;
        },
        60s);
    EXPECT_TRUE(box.WaitForCycles(1)) << box.HandlerStderr();
    EXPECT_EQ(box.Stop(), 0) << box.HandlerStderr();
}

void ExpectMovedOnce(HandlerSandbox& box, const Arranged& a, const std::string& content) {
    EXPECT_TRUE(Names(a.rule.in).empty()) << box.ErrorsLog();
    EXPECT_TRUE(Names(a.rule.error).empty()) << box.ErrorsLog();
    for (const auto& folder : a.outputs) {
        SCOPED_TRACE(folder.string());
        ASSERT_EQ(Tree(folder), std::vector<std::string>{"a.bin"}) << box.ErrorsLog();
        const std::string found = ReadBytes(folder / "a.bin");
        EXPECT_TRUE(found == content)
            << "the moved file has " << found.size() << " bytes of " << content.size()
            << "; the calls:\n"
            << ReadBytes(box.Root() / "trace.txt") << box.OperationsLog() << box.ErrorsLog();
    }
    // Told busy when the write broke the proof, and moved once.
    for (const auto& failure : box.FailureRecords()) {
        EXPECT_NE(failure.find("| Error 0x20 - "), std::string::npos) << failure;
    }
    EXPECT_EQ(box.Records().size() - box.FailureRecords().size(), 1u) << box.OperationsLog();
}

class WrittenDuringMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(WrittenDuringMove, TheFileMovesWholeOrStaysWhole) {
    const MoveCase& c = GetParam();
    std::vector<long> calls;
    {
        HandlerSandbox box;
        std::string why;
        const auto a = Arrange(box, c, {}, &why);
        if (!a) {
            GTEST_SKIP() << why;
        }
        box.Start();
        Settle(box, *a);
        ExpectMovedOnce(box, *a, Data());
        calls = TracedCalls(box.Root() / "trace.txt", a->rule.in / "a.bin");
    }
    ASSERT_GE(calls.size(), 2u);
    const std::string more = Pattern(3000, 6);
    for (const long n : calls) {
        SCOPED_TRACE("stopped before call " + std::to_string(n));
        HandlerSandbox box;
        std::string why;
        const auto a = Arrange(box, c, "any:" + std::to_string(n) + ":stop", &why);
        ASSERT_TRUE(a) << why;
        box.Start();
        ASSERT_TRUE(box.WaitUntilStopped(60s)) << ReadBytes(box.Root() / "trace.txt");
        // A producer appends to the file under its name, if it is still there.
        std::string content = Data();
        const int fd = ::open((a->rule.in / "a.bin").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
            ::close(fd);
            content += more;
        }
        box.Continue();
        Settle(box, *a);
        ExpectMovedOnce(box, *a, content);
    }
}

// On a file system that refuses RENAME_NOREPLACE (a network share) a move is a link and an
// unlink, and so is taking it back: a file written between the link and the unlink goes back to
// the input folder and is told busy, never taken as moved whole; it moves whole later.
TEST(WrittenDuringMoveWithoutNoReplace, AFileWrittenInTheMomentOfItsMoveGoesBack) {
    HandlerSandbox box;
    Arranged a{box.AddRule({.operation = "MOVE"}), {}};
    a.outputs.push_back(a.rule.out);
    WriteBytes(a.rule.in / "a.bin", Data());
    std::vector<std::string> environment = PreloadEnvironment(DASKEL_FAULT_INJECTOR);
    environment.insert(environment.end(),
                       {"DASKEL_FAULT_ROOTS=" + a.rule.in.string() + ":" + a.rule.out.string(),
                        "DASKEL_FAULT_TRACE=" + (box.Root() / "trace.txt").string(),
                        "DASKEL_FAULT_NO_NOREPLACE=1", "DASKEL_FAULT_PLAN=link:1:stop"});
    box.SetStartEnvironment(std::move(environment));
    box.Start();
    ASSERT_TRUE(box.WaitUntilStopped(60s)) << ReadBytes(box.Root() / "trace.txt");
    const std::string more = Pattern(3000, 6);
    const int fd = ::open((a.rule.in / "a.bin").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(fd);
    box.Continue();
    Settle(box, a);
    ExpectMovedOnce(box, a, Data() + more);
    EXPECT_EQ(box.FailureRecords().size(), 1u)
        << "not given back when written in the moment of its move:\n"
        << box.OperationsLog() << ReadBytes(box.Root() / "trace.txt");
}

INSTANTIATE_TEST_SUITE_P(Moves, WrittenDuringMove,
                         ::testing::Values(MoveCase{"AcrossFileSystems", true, false},
                                           MoveCase{"WithACopy", false, true},
                                           MoveCase{"AcrossFileSystemsWithACopy", true, true}),
                         [](const ::testing::TestParamInfo<MoveCase>& info) {
                             return std::string(info.param.what);
                         });

}  // namespace
}  // namespace daskel::e2e
