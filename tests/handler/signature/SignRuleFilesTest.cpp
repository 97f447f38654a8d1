// SIGN, CDSG and DSIG as the worker calls them: the output names, co-signing, the records,
// and what every failure leaves behind.
#include <regex>

#include "SignatureTestSupport.h"

namespace daskel::handler::testing {
namespace {

TEST_F(SignatureOpsTest, OutputNamesAndWhatTheyHold) {
    struct Case {
        std::string code;
        std::string input;
        bool signedInput;  // already holds the signatures of rsa-sign and gost-sign
        std::vector<std::string> outputs;
        std::vector<std::string> signers;  // of the signature output, in file order
    };
    const std::string both = SubjectOf("rsa-both");
    const Case cases[] = {
        {"SIGN", "report.txt", false, {"report.txt.p7s"}, {both}},
        {"SIGN", "report.txt.P7S", false, {"report.txt.P7S.p7s"}, {both}},
        // Bears the extension but holds no signature: signed as data, its name kept.
        {"SIGN", "report.p7s", false, {"report.p7s"}, {both}},
        {"SIGN",
         "report.txt.p7s",
         true,
         {"report.txt.p7s"},
         {SubjectOf("rsa-sign"), SubjectOf("gost-sign"), both}},
        {"CDSG", "report.txt", false, {"report.txt", "report.txt.p7d"}, {both}},
        // A file that bears the detached extension is signed as data too.
        {"CDSG", "a.p7d", false, {"a.p7d", "a.p7d.p7d"}, {both}},
    };
    const std::string content = Pattern(50000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code + " " + c.input);
        Clean();
        if (c.signedInput) {
            SignedFile(In() / c.input, content, "rsa-sign", {"gost-sign"});
        } else {
            WriteBytes(In() / c.input, content);
        }
        ASSERT_EQ(Sign({c.input}, Profile(c.code, 0, "rsa-both"), c.code), 0u);

        EXPECT_EQ(Names(Out()), c.outputs) << OperationsLog() << ErrorsLog();
        EXPECT_TRUE(Names(In()).empty());
        EXPECT_TRUE(Names(Err()).empty());
        if (c.code == "SIGN") {
            EXPECT_EQ(VerifiedSigners(Out() / c.outputs[0]), c.signers);
            EXPECT_EQ(SignedContent(Out() / c.outputs[0], dir_), content);
        } else {
            EXPECT_EQ(ReadBytes(Out() / c.outputs[0]), content);
            EXPECT_EQ(VerifiedSigners(Out() / c.outputs[1], Out() / c.outputs[0]), c.signers);
        }
    }
}

// CDSG's data copy is the handler's own file, never the input under a second name: a writer's
// file open to everyone, with another name elsewhere, gives a copy of the handler's owner and
// mode with an inode of its own, which a write through that other name leaves as it was.
TEST_F(SignatureOpsTest, DetachedDataCopyIsTheHandlersOwnFile) {
    const std::string content = Pattern(50000);
    WriteBytes(In() / "report.txt", content);
    fs::create_hard_link(In() / "report.txt", dir_ / "writer-side.txt");
    ASSERT_EQ(::chmod((In() / "report.txt").c_str(), 0666), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(::chown((In() / "report.txt").c_str(), 4242, 4242), 0);
    }
    ASSERT_EQ(Sign({"report.txt"}, Profile("CDSG", 0, "rsa-both"), "CDSG"), 0u);
    ASSERT_EQ(Names(Out()), (std::vector<std::string>{"report.txt", "report.txt.p7d"}))
        << ErrorsLog();

    struct stat copy {};
    ASSERT_EQ(::stat((Out() / "report.txt").c_str(), &copy), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(copy.st_uid, geteuid());
    EXPECT_EQ(copy.st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(copy.st_nlink, 1u);
    WriteBytes(dir_ / "writer-side.txt", "written after publication");
    EXPECT_EQ(ReadBytes(Out() / "report.txt"), content);
    EXPECT_EQ(VerifiedSigners(Out() / "report.txt.p7d", Out() / "report.txt"),
              std::vector<std::string>{SubjectOf("rsa-both")});
}

TEST_F(SignatureOpsTest, SuccessRecordsInBothEditions) {
    struct Case {
        platform::Edition edition;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        {platform::Edition::English, "SIGN",
         "<time> | Profile: alpha | Success | Rule 1 ('ops'). CS profile : 'Ops gost-both' | "
         "Create signature of file %in (size: 5) into file %out (size: %size)\r\n"},
        {platform::Edition::Russian, "CDSG",
         "<time> | Профиль: alpha | Успех | Правило 1 ('ops'). Профиль справочника : 'Ops "
         "gost-both' | Создание отсоединённой ЭП файла '%in' (размер: 5) в файл '%out' (размер: "
         "%size)\r\n"},
    };
    for (const auto& c : cases) {
        Clean();
        platform::SetEdition(c.edition);
        WriteBytes(In() / "b.txt", "hello");
        ASSERT_EQ(Sign({"b.txt"}, Profile(c.code, 0, "gost-both"), c.code), 0u);
        const fs::path output = Out() / (c.code == "SIGN" ? "b.txt.p7s" : "b.txt.p7d");
        std::string expected = c.message;
        expected.replace(expected.find("%in"), 3, (In() / "b.txt").string());
        expected.replace(expected.find("%out"), 4, output.string());
        expected.replace(expected.find("%size"), 5, std::to_string(fs::file_size(output)));
        EXPECT_EQ(OperationsLog(), expected);
        EXPECT_EQ(ErrorsLog(), "");
    }
}

// An existing signature that does not verify is not signed over: the file goes to the error
// folder whole and nothing appears in the output folder.
TEST_F(SignatureOpsTest, CoSigningRefusesAFileWhoseSignaturesDoNotVerify) {
    SignedFile(In() / "bad.txt.p7s", "the content of the file", "rsa-sign");
    std::string bytes = ReadBytes(In() / "bad.txt.p7s");
    bytes[bytes.find("content of")] = 'C';  // the signed content no longer matches
    WriteBytes(In() / "bad.txt.p7s", bytes);

    ASSERT_EQ(Sign({"bad.txt.p7s"}, Profile("SIGN", 0, "rsa-both"), "SIGN"), 0u);

    EXPECT_TRUE(Names(Out()).empty());
    EXPECT_EQ(ReadBytes(Err() / "bad.txt.p7s"), bytes);
    const std::string temporary = (In() / "bad.txt.p7s.xtp").string();
    EXPECT_TRUE(std::regex_search(
        ErrorsLog(),
        std::regex("\\| QCERT error 0xE070[0-9A-F]{4} - [^\r]+\\. Rule 1 \\('ops'\\)\\. "
                   "CS profile : 'Ops rsa-both'\\. Verify signature of file " +
                   temporary + " \\(size: " + std::to_string(bytes.size()) + "\\)\r\nQCERT stek")))
        << ErrorsLog();
}

TEST_F(SignatureOpsTest, OccupiedOutputNamesWithAndWithoutConflictRenaming) {
    struct Case {
        std::string code;
        std::vector<std::string> taken;
        int rename;
        std::string pattern;  // of the new names in the output folder
    };
    const Case cases[] = {
        {"SIGN", {"a.txt.p7s"}, 0, ""},
        {"SIGN", {"a.txt.p7s"}, 1, "a~[0-9a-f]+\\.txt\\.p7s"},
        // The data copy alone takes the name: both outputs get the conflict-free one.
        {"CDSG", {"a.txt"}, 0, ""},
        {"CDSG", {"a.txt"}, 1, "a~[0-9a-f]+\\.txt(\\.p7d)?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code + " rename " + std::to_string(c.rename));
        Clean();
        WriteBytes(In() / "a.txt", "data");
        for (const auto& name : c.taken) {
            WriteBytes(Out() / name, "taken");
        }
        ASSERT_EQ(Sign({"a.txt"}, Profile(c.code, 0, "rsa-both", c.rename), c.code), 0u);
        std::vector<std::string> renamed;
        for (const auto& name : Names(Out())) {
            if (ReadBytes(Out() / name) != "taken") {
                renamed.push_back(name);
                EXPECT_TRUE(std::regex_match(name, std::regex(c.pattern))) << name;
            }
        }
        if (c.rename == 0) {
            EXPECT_TRUE(renamed.empty());
            EXPECT_EQ(Names(Err()), std::vector<std::string>{"a.txt"});
            EXPECT_NE(ErrorsLog().find("Error 0x50 - "), std::string::npos) << ErrorsLog();
            EXPECT_NE(
                ErrorsLog().find(". Rule 1 ('ops'). Create file " + (Out() / c.taken[0]).string() +
                                 (c.code == "CDSG" ? ".p7d" : "") + "\r\n"),
                std::string::npos)
                << ErrorsLog();
        } else {
            EXPECT_EQ(renamed.size(), c.code == "CDSG" ? 2u : 1u) << OperationsLog();
            if (c.code == "CDSG") {
                EXPECT_EQ(renamed[0] + ".p7d", renamed[1]);
            }
            EXPECT_TRUE(Names(Err()).empty());
        }
    }
}

// A time stamp that cannot be had leaves no signature behind, stamped or not, and no
// temporary file; the record names the server as configured, without its password.
TEST_F(SignatureOpsTest, FailedTimeStampLeavesNoOutput) {
    for (const std::string code : {"SIGN", "CDSG"}) {
        SCOPED_TRACE(code);
        Clean();
        WriteBytes(In() / "t.txt", "stamp me");
        ProfileSettings profile = Profile(code, 0, "rsa-both");
        profile.AutoUseTSP = {1};
        profile.ServerTSP = {"http://user:secret@127.0.0.1:1/tsp//"};

        ASSERT_EQ(Sign({"t.txt"}, profile, code), 0u);

        EXPECT_TRUE(Names(Out()).empty());
        EXPECT_EQ(ReadBytes(Err() / "t.txt"), "stamp me");
        EXPECT_TRUE(TemporaryFiles().empty());
        const std::string output = (Out() / (code == "SIGN" ? "t.txt.p7s" : "t.txt.p7d")).string();
        const std::string errors = ErrorsLog();
        EXPECT_NE(
            errors.find(". Rule 1 ('ops'). Setting TSP from server http://127.0.0.1:1/tsp// to "
                        "the last signature of file " +
                        (In() / "t.txt").string() + " (size: 8) result is written into file " +
                        output + " (size: 0)\r\n"),
            std::string::npos)
            << errors;
        EXPECT_EQ(errors.find("secret"), std::string::npos);
    }
}

}  // namespace
}  // namespace daskel::handler::testing
