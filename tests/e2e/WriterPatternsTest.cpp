// Producers of another account write into the handler's drop folder in the ways seen in the
// field, pausing midway with the file still open, while the handler (under its own account)
// cycles over ENCR, HASH and MOVE rules. Whatever the kernel's watch merges or cannot see,
// no output may be made of half a file:
//   - with CAP_LEASE the lease proves every file, so pauses of any length lose nothing;
//   - without it the watch's count is only a hint: a file is taken on its word only after
//     2 s without a write, so a pause under 2 s loses nothing; a count left up by merged
//     closes is no longer believed after a minute (the slow case below).
// Needs root to make the two accounts and run each process as one of them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HandlerSandbox.h"
#include "OpensslPeer.h"
#include "PkiFixture.h"

namespace daskel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIdentity = "rsa-both";

// How a producer writes $F: $HEAD, a pause of $P seconds with the file still open, then
// $TAIL. "echo >&9" marks the moment the head is in the file, and the moment it is closed.
struct WriterPattern {
    const char* name;
    const char* script;
};
const WriterPattern kPatterns[] = {
    {"one-descriptor",
     R"(exec 3>"$F"; printf %s "$HEAD" >&3; echo >&9; sleep "$P"; printf %s "$TAIL" >&3;)"
     R"( exec 3>&-; echo >&9)"},
    // Two opens back to back reach the watch as one event.
    {"two-descriptors",
     R"(exec 3>"$F" 4>>"$F"; printf %s "$HEAD" >&3; exec 3>&-; echo >&9; sleep "$P";)"
     R"( printf %s "$TAIL" >&4; exec 4>&-; echo >&9)"},
    // Another process opens the new file at once, and closes it before the writer ends.
    {"second-opener",
     R"(exec 3>"$F"; cat "$F" >/dev/null; printf %s "$HEAD" >&3; echo >&9; sleep "$P";)"
     R"( printf %s "$TAIL" >&3; exec 3>&-; echo >&9)"},
    // Written elsewhere and linked in: the writer's opens are not of this folder.
    {"link-from-staging",
     R"(exec 3>"$S"; printf %s "$HEAD" >&3; ln "$S" "$F"; rm "$S"; echo >&9; sleep "$P";)"
     R"( printf %s "$TAIL" >&3; exec 3>&-; echo >&9)"},
};
// Open before the handler starts; the pause begins with the head.
constexpr const char* kOpenBeforeStart =
    R"(exec 3>"$F"; printf %s "$HEAD" >&3; echo >&9; sleep "$P"; printf %s "$TAIL" >&3;)"
    R"( exec 3>&-; echo >&9)";
// Two closes back to back reach the watch as one: its count of the finished file stays up.
constexpr const char* kTwoCloses =
    R"(exec 3>"$F"; printf %s "$HEAD" >&3; exec 4>>"$F"; printf %s "$TAIL" >&4; echo >&9;)"
    R"( exec 3>&- 4>&-; echo >&9)";

// Text the shell can carry in a variable.
std::string Text(size_t size, uint32_t seed) {
    std::string text;
    text.reserve(size);
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        text += static_cast<char>('a' + (state >> 16) % 26);
    }
    return text;
}

struct Rules {
    RuleFolders encrypt;
    RuleFolders hash;
    RuleFolders move;
    const char* Operation(const RuleFolders* rule) const {
        return rule == &encrypt ? "ENCR" : rule == &hash ? "HASH" : "MOVE";
    }
};

Rules AddRules(HandlerSandbox& box) {
    box.AddCsProfile("E2E RSA", kIdentity);
    Rules rules;
    rules.encrypt =
        box.AddRule({.operation = "ENCR",
                     .csProfile = "E2E RSA",
                     .recipients = {zorp1test::TestPki::Get().Identity(kIdentity).subject}});
    rules.hash = box.AddRule({.operation = "HASH", .csProfile = "E2E RSA"});
    rules.move = box.AddRule({.operation = "MOVE"});
    return rules;
}

// One file on its way: the writer's script for it, what it must arrive as, and, for a file
// that MOVE carries on as it is, what its output held when it was first seen.
struct Arrival {
    const RuleFolders* rule;
    std::string label;
    std::string name;
    std::string content;
    std::unique_ptr<DropWriter> writer;
    std::optional<std::string> firstSeen{};
};

// Waits until every writer has closed its file, looking all the while at what MOVE carries
// on: a file moved before its writer was done shows less than the whole file when first seen.
bool FinishWriting(const Rules& rules, std::vector<Arrival>& arrivals) {
    for (bool writing = true; writing;) {
        writing = false;
        for (auto& arrival : arrivals) {
            const fs::path moved = rules.move.out / arrival.name;
            if (arrival.rule == &rules.move && !arrival.firstSeen && fs::exists(moved)) {
                arrival.firstSeen = ReadBytes(moved);
            }
            writing = writing || !arrival.writer->WaitForStep(2, 0s);
        }
        std::this_thread::sleep_for(20ms);
    }
    for (auto& arrival : arrivals) {
        if (!arrival.writer->Finish()) {
            ADD_FAILURE() << arrival.label << ": the writer failed";
            return false;
        }
    }
    return true;
}

std::unique_ptr<DropWriter> StartWriter(const std::string& script, const fs::path& file,
                                        const fs::path& staging, const std::string& head,
                                        const std::string& tail, std::chrono::seconds pause) {
    return std::make_unique<DropWriter>(
        script, std::vector<std::string>{
                    "F=" + file.string(), "S=" + (staging / file.filename()).string(),
                    "HEAD=" + head, "TAIL=" + tail, "P=" + std::to_string(pause.count())});
}

// What a rule made of a file: "whole", or how it fell short.
std::string Outcome(const HandlerSandbox& box, const Rules& rules, const Arrival& arrival) {
    const RuleFolders& rule = *arrival.rule;
    if (fs::exists(rule.in / arrival.name) || fs::exists(rule.in / (arrival.name + ".xtp"))) {
        return "still in the input folder";
    }
    if (fs::exists(rule.error / arrival.name)) {
        return "in the error folder";
    }
    if (arrival.firstSeen && *arrival.firstSeen != arrival.content) {
        return "moved unfinished: " + std::to_string(arrival.firstSeen->size()) + " of " +
               std::to_string(arrival.content.size()) + " bytes";
    }
    std::string made;
    if (&rule == &rules.encrypt) {
        made = OpensslDecrypt(rule.out / (arrival.name + ".p7e"), kIdentity, box.Root());
    } else {
        made = ReadBytes(rule.out / arrival.name);
    }
    if (made != arrival.content) {
        return "cut: " + std::to_string(made.size()) + " of " +
               std::to_string(arrival.content.size()) + " bytes";
    }
    if (&rule == &rules.hash) {
        const fs::path copy = box.Root() / arrival.name;
        WriteBytes(copy, arrival.content);
        const auto lines = Lines(ReadBytes(rule.out / (arrival.name + ".hsh")));
        if (lines.size() < 3 || lines[2] != OpensslDigest(copy, box.Root())) {
            return "hash of another content";
        }
    }
    return "whole";
}

// What each rule made of each file is the whole file, made once; nothing waits or failed but
// for records of a busy file (32).
void ExpectWhole(HandlerSandbox& box, const Rules& rules, const std::vector<Arrival>& arrivals) {
    size_t encrypted = 0;
    size_t hashed = 0;
    size_t moved = 0;
    for (const auto& arrival : arrivals) {
        EXPECT_EQ(Outcome(box, rules, arrival), "whole") << arrival.label;
        encrypted += arrival.rule == &rules.encrypt ? 1 : 0;
        hashed += arrival.rule == &rules.hash ? 2 : 0;
        moved += arrival.rule == &rules.move ? 1 : 0;
    }
    EXPECT_EQ(Names(rules.encrypt.out).size(), encrypted);
    EXPECT_EQ(Names(rules.hash.out).size(), hashed);
    EXPECT_EQ(Names(rules.move.out).size(), moved);
    for (const RuleFolders* rule : {&rules.encrypt, &rules.hash, &rules.move}) {
        EXPECT_TRUE(Names(rule->error).empty()) << rule->error;
    }
    for (const auto& failure : box.FailureRecords()) {
        EXPECT_NE(failure.find("| Error 0x20 - "), std::string::npos) << failure;
    }
}

bool AllTaken(const Rules& rules) {
    return Names(rules.encrypt.in).empty() && Names(rules.hash.in).empty() &&
           Names(rules.move.in).empty();
}

enum class Proof { Watch, Lease };
void PrintTo(Proof proof, std::ostream* out) {
    *out << (proof == Proof::Lease ? "CAP_LEASE" : "no capability");
}

class WriterPatterns : public ::testing::TestWithParam<Proof> {
  protected:
    void SetUp() override {
        if (const auto why = WhyNoServiceAccounts()) {
            GTEST_SKIP() << *why;
        }
    }
};

// Every pattern through every operation, and a writer that held its file open before the
// handler started. With the lease the writers pause 3 s (4 s for the one already writing at
// the start, part of which the start takes), without it 1 s.
TEST_P(WriterPatterns, NoOutputIsMadeOfHalfAFile) {
    const bool lease = GetParam() == Proof::Lease;
    const auto pause = lease ? 3s : 1s;
    HandlerSandbox box("e2e", RunAs::ServiceAccount);
    box.GrantLeaseCapability(lease);
    const Rules rules = AddRules(box);
    const fs::path staging = box.Root() / "staging";
    box.MakeDropFolder(staging);

    std::vector<Arrival> arrivals;
    uint32_t seed = 1;
    const auto arrive = [&](const RuleFolders* rule, const std::string& label, const char* script,
                            std::chrono::seconds wait) {
        const std::string head = Text(8000, seed++);
        const std::string tail = Text(40000, seed++);
        const std::string name = label + ".txt";
        arrivals.push_back({rule, std::string(rules.Operation(rule)) + " " + label, name,
                            head + tail,
                            StartWriter(script, rule->in / name, staging, head, tail, wait)});
        ASSERT_TRUE(arrivals.back().writer->WaitForStep(1)) << label;
    };
    for (const RuleFolders* rule : {&rules.encrypt, &rules.hash, &rules.move}) {
        arrive(rule, "open-before-start", kOpenBeforeStart, lease ? pause + 1s : pause);
    }
    box.Start();
    ASSERT_TRUE(box.WaitForStartRecord(1)) << box.HandlerStderr();
    for (const RuleFolders* rule : {&rules.encrypt, &rules.hash, &rules.move}) {
        for (const auto& pattern : kPatterns) {
            arrive(rule, pattern.name, pattern.script, pause);
        }
        if (lease) {
            arrive(rule, "two-closes", kTwoCloses, 0s);
        }
    }
    ASSERT_TRUE(FinishWriting(rules, arrivals));
    EXPECT_TRUE(WaitUntil([&] { return AllTaken(rules); }, 60s));
    ASSERT_EQ(box.Stop(), 0);
    ExpectWhole(box, rules, arrivals);
    // The start record told how these files would be proved free.
    EXPECT_NE(box.OperationsLog().find(lease ? "Files of other accounts are proved free by a lease"
                                             : "Files of other accounts are proved free by the "
                                               "watch of the input folders"),
              std::string::npos)
        << box.OperationsLog();
}

INSTANTIATE_TEST_SUITE_P(Proofs, WriterPatterns, ::testing::Values(Proof::Watch, Proof::Lease),
                         [](const auto& info) {
                             return std::string(info.param == Proof::Lease ? "Lease" : "Watch");
                         });

// Without the lease, a finished file whose two closes the watch saw as one is believed busy
// for a minute at most: then its times and locks decide, and it is taken whole.
TEST(WriterPatternsSlow, AFileWhoseClosesMergedIsTakenWithinAMinute) {
    if (const auto why = WhyNoServiceAccounts()) {
        GTEST_SKIP() << *why;
    }
    HandlerSandbox box("e2e", RunAs::ServiceAccount);
    const Rules rules = AddRules(box);
    box.Start();
    ASSERT_TRUE(box.WaitForStartRecord(1)) << box.HandlerStderr();
    std::vector<Arrival> arrivals;
    uint32_t seed = 100;
    // A few files each: whether the two closes merge depends on when the watch reads.
    for (const RuleFolders* rule : {&rules.encrypt, &rules.hash, &rules.move}) {
        for (int i = 0; i < 4; ++i) {
            const std::string head = Text(8000, seed++);
            const std::string tail = Text(40000, seed++);
            const std::string name = "closed" + std::to_string(i) + ".txt";
            arrivals.push_back(
                {rule, rules.Operation(rule) + std::string(" ") + name, name, head + tail,
                 StartWriter(kTwoCloses, rule->in / name, box.Root(), head, tail, 0s)});
        }
    }
    ASSERT_TRUE(FinishWriting(rules, arrivals));
    EXPECT_TRUE(WaitUntil([&] { return AllTaken(rules); }, 90s));
    ASSERT_EQ(box.Stop(), 0);
    ExpectWhole(box, rules, arrivals);
}

}  // namespace
}  // namespace daskel::e2e
