// What the programs tell when a set-up is wrong in ways a new deployment meets: a
// password-protected key, a temporary folder the handler cannot have, inputs in the text forms
// of `openssl cms`, output folders it may not write or that are full, CS profiles and log
// folders that are not there, a mistyped store, a mistyped argument. Each message names the
// file or folder as it now is and what to do, in both editions, and nothing an operator could
// not act on.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>

#include "HandlerSandbox.h"
#include "OpensslPeer.h"
#include "PkiFixture.h"

namespace daskel::e2e {
namespace {

using namespace std::chrono_literals;
using zorp1test::TestPki;

// identity's key, sealed with a password the way `openssl genpkey -aes256` writes it.
fs::path SealedKey(const fs::path& folder, const std::string& id) {
    // Each OpenSSL handle is held with its own free function, so the early exits and the normal
    // return release them alike.
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_file(TestPki::Get().Identity(id).privateKey.c_str(), "r"), BIO_free);
    // The three null arguments mean no key object to reuse, no password callback and no data for
    // one. The identity's own key is therefore expected to be stored without a password.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    const fs::path file = folder / (id + "-sealed.key");
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(file.c_str(), "w"), BIO_free);
    // With no key string and no callback given, OpenSSL takes the last argument as a
    // NUL-terminated password. That parameter is a plain void pointer, so the password has to sit
    // in a writable array and not in a const literal.
    char password[] = "secret";
    EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0,
                                            nullptr, password),
              1);
    // Freeing the BIO closes the file and flushes what is still buffered, so the sealed key is
    // complete on disk before its mode is set and its path handed out.
    out.reset();
    ::chmod(file.c_str(), 0600);
    return file;
}

// Runs once per edition in a fresh sandbox whose one rule signs with the sealed key. The handler
// has to end by itself with status 1, and both its standard error and its errors log must hold the
// explanation and the whole command.
TEST(StartMessagesEndToEnd, APasswordProtectedKeyEndsTheHandlerWithTheCommandThatConvertsIt) {
    const struct {
        const char* edition;
        const char* text;
    } cases[] = {
        {"en",
         "Private key is password-protected: password-protected keys are not supported, convert "
         "it with `openssl pkey`"},
        {"ru",
         "Закрытый ключ защищен паролем: такие ключи не поддерживаются, преобразуйте его "
         "командой `openssl pkey`"},
    };
    // What follows the key's path in the expected command. The path is known only once a sandbox
    // exists, so the text is joined further down. An edition added to the cases needs an entry
    // here too, as `at` throws for a missing one.
    const std::map<std::string, std::string> steps = {
        {"en",
         "-out NEW.key (asks for the password once); chmod 600 NEW.key and name it in the "
         "CS profile's PrivateKey"},
        {"ru",
         "-out NEW.key (пароль будет запрошен один раз); chmod 600 NEW.key и укажите этот "
         "файл в параметре PrivateKey профиля справочника"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edition);
        HandlerSandbox box;
        // The spec stays that of a working identity and only the key file is swapped for a sealed
        // copy of the same key. The password is then the one thing wrong with the profile.
        zorp1test::ProfileSpec spec = TestPki::Get().Spec("E2E sealed", "rsa-both");
        spec.privateKey = SealedKey(box.Root(), "rsa-both");
        box.AddCsProfile(spec);
        box.AddRule({.operation = "SIGN", .csProfile = "E2E sealed"});
        box.Start(c.edition);
        int status = 0;
        // This stops the test if the handler is still running after a minute, because the status
        // and the texts read below would then mean nothing.
        ASSERT_TRUE(box.WaitForExit(60s, &status)) << box.HandlerStderr();
        EXPECT_EQ(status, 1);
        const std::string told = box.HandlerStderr();
        const std::string logged = box.ErrorsLog();
        // The text has to be in both places, not just in one of them, so each is searched by
        // itself.
        for (const std::string& where : {told, logged}) {
            EXPECT_NE(where.find(c.text), std::string::npos) << where;
            // The expected command is one unbroken string with the path in single quotes, ready
            // for a shell. Here the quoted path ends in rsa-both-sealed.key, the name SealedKey
            // made from the identity, and the edition's steps follow after one space.
            EXPECT_NE(where.find("openssl pkey -in '" + spec.privateKey.string() + "' " +
                                 steps.at(c.edition)),
                      std::string::npos)
                << where;
            // OpenSSL's own lines ("bad decrypt", its file names) say nothing to act on.
            EXPECT_EQ(where.find("crypto/"), std::string::npos) << where;
            EXPECT_EQ(where.find("bad decrypt"), std::string::npos) << where;
        }
    }
}

// Unlike the sealed key, a refused temporary folder does not end the handler. The file that needed
// it goes to the error folder, the record names the refused folder, and a later stop still gives
// status 0.
TEST(StartMessagesEndToEnd, ATemporaryFolderItCannotHaveIsNamedWithWhatToSet) {
    const struct {
        const char* edition;
        const char* head;
        const char* tail;
    } cases[] = {
        {"en", "Getting temporary directory '",
         "': set XDG_CACHE_HOME to a folder this account may write, its own and closed to "
         "others"},
        {"ru", "Определение директории для временных файлов '",
         "': укажите в XDG_CACHE_HOME каталог, в который эта учётная запись может писать, её "
         "собственный и закрытый для других"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edition);
        HandlerSandbox box;
        box.AddCsProfile("E2E RSA", "rsa-both");
        // ZIP packing before encryption needs the temporary folder.
        const RuleFolders rule =
            box.AddRule({.operation = "ENCR",
                         .csProfile = "E2E RSA",
                         .zipFile = 1,
                         .recipients = {TestPki::Get().Identity("rsa-encrypt").subject}});
        // Others may write it: refused, as anyone could swap the plaintext there.
        const fs::path refused = box.Root() / "shared-cache" / "daskel" / "tmp";
        // The folder must exist before the start, so that the handler finds one with the wrong
        // mode. The mode is set in a second step because the umask cuts the mode of newly created
        // folders but does not touch chmod.
        fs::create_directories(refused);
        ::chmod(refused.c_str(), 0777);
        // The variable names the parent only, and the handler is expected to use daskel/tmp below
        // it. With <root>/shared-cache set here, the message has to name
        // <root>/shared-cache/daskel/tmp.
        box.SetStartEnvironment({"XDG_CACHE_HOME=" + (box.Root() / "shared-cache").string()});
        WriteBytes(rule.in / "data.bin", Pattern(1000, 1));
        box.Start(c.edition);
        ASSERT_TRUE(box.WaitForRecords(1)) << box.HandlerStderr();
        ASSERT_EQ(box.Stop(), 0);
        EXPECT_EQ(Names(rule.error), std::vector<std::string>{"data.bin"});
        // Head, path and tail are searched as one string, so the message must name exactly the
        // refused folder and not just the value of the variable.
        EXPECT_NE(box.ErrorsLog().find(std::string(c.head) + refused.string() + c.tail),
                  std::string::npos)
            << box.ErrorsLog();
    }
}

// What the programs of a case said, and the names (paths, the store) its texts hold.
struct Said {
    // A text that begins with "skip: " is no program output: it tells the loop of the table test
    // that this machine cannot set the case up, and why.
    std::string text;
    // The keys are written without braces, and Filled adds them: the entry "error" replaces
    // "{error}".
    std::map<std::string, std::string> names;
};

// The text with each "{name}" replaced by what the case named so.
std::string Filled(std::string text, const std::map<std::string, std::string>& names) {
    // Names are filled in the map's sorted order, and a value already put in is searched again for
    // the names that follow.
    for (const auto& [name, value] : names) {
        const std::string key = "{" + name + "}";
        // Replaces every occurrence, as with '{error}', which the PEM text holds twice. The search
        // starts from the front again after each replacement, so a value must not contain its own
        // name in braces, or the loop would not end.
        for (size_t at; (at = text.find(key)) != std::string::npos;) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

// The effective user is the one whose rights decide file access. Without a passwd entry, as can
// happen in a container, the number itself is given, for example "1000". The result is a string of
// its own because getpwuid may reuse its static entry on the next call.
std::string AccountName() {
    const struct passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : std::to_string(::geteuid());
}

// A program's standard output and error, and its exit status in *status.
std::string ProgramSays(const std::vector<std::string>& argv, const std::string& edition,
                        int* status, const fs::path& folder) {
    // The program runs through env, which drops both display variables so that no window can open
    // on the tester's desktop, and sets the edition for this one process without changing the
    // test's own environment.
    std::vector<std::string> all = {
        "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "DASKEL_EDITION=" + edition};
    // As env takes further NAME=value words before the program, a caller may put its own settings
    // first in argv. The mistyped store case passes DASKEL_REGISTRY=... this way.
    all.insert(all.end(), argv.begin(), argv.end());
    // The name is fixed, so two calls must not run at once over the same folder. The file is
    // removed after reading and leaves nothing for the next call.
    const fs::path out = folder / "says.txt";
    *status = RunProgram(all, out);
    std::string text = ReadBytes(out);
    fs::remove(out);
    return text;
}

// The handler that ends on its own at start: what it told and logged.
std::string StartThatEnds(HandlerSandbox& box, const std::string& edition) {
    // The sandbox must have all its settings before this call, since it starts the handler with
    // what is there.
    box.Start(edition);
    int status = 0;
    EXPECT_TRUE(box.WaitForExit(60s, &status)) << box.HandlerStderr();
    // The status begins as 0, so a handler that never ended fails here as well as in the wait
    // above.
    EXPECT_EQ(status, 1);
    // Both sources are joined, so a text the caller looks for may stand in either of them. A text
    // that must not appear is thereby ruled out in both.
    return box.HandlerStderr() + box.ErrorsLog();
}

// An input of a DECR rule that `openssl cms` wrote in its text form (PEM or S/MIME): the record
// names the file in the error folder and gives the command that converts it; run as given,
// its output dropped into the input folder is decrypted.
Said TextFormInput(const std::string& edition, const std::string& form) {
    // The message is first encrypted as DER, then rewritten in the asked form. After the handler
    // refuses it, the command is cut out of the record and run, and the same running handler must
    // decrypt the result.
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    const RuleFolders rule = box.AddRule({.operation = "DECR", .csProfile = "E2E RSA"});
    const std::string plain = Pattern(3000, 7);
    WriteBytes(box.Root() / "plain.bin", plain);
    // The DER file stays outside the rule's folders. In the input folder it would be decrypted at
    // once and spoil the count of records.
    const fs::path der = box.Root() / "der.p7e";
    OpensslEncrypt(box.Root() / "plain.bin", der, "rsa-both", false, box.Root());
    // -cmsout rewrites the message without decrypting it, so only the encoding differs from a good
    // input. It goes straight into the input folder, which is fine only because the handler has
    // not started yet.
    EXPECT_EQ(RunProgram({"openssl", "cms", "-cmsout", "-inform", "DER", "-in", der.string(),
                          "-outform", form, "-out", (rule.in / "x.p7e").string()}),
              0);
    box.Start(edition);
    EXPECT_TRUE(box.WaitForRecords(1)) << box.HandlerStderr();
    // Taken while only the refused file has been handled, so the first "openssl cms " found below
    // belongs to its record.
    const std::string told = box.ErrorsLog();
    // The command as the record gives it, with the output where the rule reads.
    const size_t at = told.find("openssl cms ");
    // If the command was not found, the search begins at npos and gives npos too, so one check
    // after both searches is enough.
    const size_t end = told.find("NEW.p7e", at);
    if (at == std::string::npos || end == std::string::npos) {
        // The ASSERT macros return nothing and so cannot be used in a function with a result. The
        // failure is added by hand and the text returned as it is.
        ADD_FAILURE() << told;
        return {told, {}};
    }
    // The command is kept up to, but not including, NEW.p7e, and "$0" takes its place. For `sh -c`
    // the first word after the command is $0, so the path arrives as one word whatever it
    // contains. Running it in a shell also tests the quotes the message itself gives.
    std::vector<std::string> argv = {"sh", "-c", told.substr(at, end - at) + "\"$0\"",
                                     (box.Root() / "converted.p7e").string()};
    EXPECT_EQ(RunProgram(argv), 0) << argv[2];
    // The handler is running and may read its input folder at any time. The file is written
    // elsewhere and then renamed, so it appears there complete.
    fs::rename(box.Root() / "converted.p7e", rule.in / "converted.p7e");
    // Records are counted from the start of the sandbox: the first is the refusal, the second the
    // converted file.
    EXPECT_TRUE(box.WaitForRecords(2)) << box.ErrorsLog();
    EXPECT_EQ(box.Stop(), 0);
    // The output has lost the .p7e ending and must equal the 3000 bytes that were encrypted.
    EXPECT_EQ(ReadBytes(rule.out / "converted"), plain);
    // The path given is the one in the error folder, because the message must name the file where
    // it lies after the refusal, not where it was dropped.
    return {told, {{"error", (rule.error / "x.p7e").string()}}};
}

// ENCR into an output folder that cannot take the output.
enum class Refusal { Full, ReadOnly, Denied };
Said OutputFolderRefuses(const std::string& edition, Refusal refusal) {
    // A full or read-only folder is made with a small file system of its own. A denied one needs
    // no mount but a handler that runs under another account.
    if (refusal != Refusal::Denied) {
        HandlerSandbox box;
        box.AddCsProfile("E2E RSA", "rsa-both");
        std::string why;
        const auto small = box.MountSecondFileSystem("small", &why, "64k");
        // No mount means no case, not a failure: the reason goes back as a skip.
        if (!small) {
            return {"skip: " + why, {}};
        }
        // The 64k file system holds 65536 bytes, so the filler of 60000 leaves at most 5536, far
        // too few for the encrypted form of a 100000-byte input. For the other refusal the mount
        // is switched to read-only in place, and a remount needs neither source nor type.
        if (refusal == Refusal::Full) {
            WriteBytes(*small / "filler", Pattern(60000, 2));
        } else if (::mount(nullptr, small->c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) !=
                   0) {
            return {"skip: cannot make the file system read-only", {}};
        }
        const RuleFolders rule =
            box.AddRule({.operation = "ENCR",
                         .csProfile = "E2E RSA",
                         .recipients = {TestPki::Get().Identity("rsa-encrypt").subject}});
        // This replaces the output folder AddRule gave the rule and must come before the start.
        // The input and error folders stay on the normal file system, so the refused file still
        // has somewhere to go.
        box.SetRuleString(rule.index, "Path Out", small->string());
        WriteBytes(rule.in / "x.bin", Pattern(100000, 1));
        box.Start(edition);
        EXPECT_TRUE(box.WaitForRecords(1)) << box.HandlerStderr();
        EXPECT_EQ(box.Stop(), 0);
        return {box.ErrorsLog(), {{"out", small->string()}}};
    }
    if (const auto why = WhyNoServiceAccounts()) {
        return {"skip: " + *why, {}};
    }
    // Mode bits do not hold root back, so the refusal can only be seen with a handler that runs
    // under a service account.
    HandlerSandbox box("e2e", RunAs::ServiceAccount);
    box.AddCsProfile("E2E RSA", "rsa-both");
    const RuleFolders rule =
        box.AddRule({.operation = "ENCR",
                     .csProfile = "E2E RSA",
                     .recipients = {TestPki::Get().Identity("rsa-encrypt").subject}});
    // Root's folder, which the handler's account may read but not write.
    const fs::path out = box.Root() / "roots-out";
    // The test process creates the folder and so owns it. Mode 0755 then lets the handler's
    // account list and enter it but not create a file there.
    fs::create_directories(out);
    ::chmod(out.c_str(), 0755);
    box.SetRuleString(rule.index, "Path Out", out.string());
    box.GrantLeaseCapability(true);
    WriteAsWriter(rule.in / "x.bin", Pattern(1000, 1), 0644);
    box.Start(edition);
    // Here the arrival of the refused file in the error folder is the sign that the rule has run.
    // The log is read only after the stop.
    EXPECT_TRUE(WaitUntil([&] { return !Names(rule.error).empty(); }, 120s)) << box.ErrorsLog();
    EXPECT_EQ(box.Stop(), 0);
    return {box.ErrorsLog(), {{"out", out.string()}}};
}

// Each row makes its own sandbox, provokes one fault and returns what was said. The loop at the
// end runs it in both editions, fills the real paths into the expected texts and searches for
// them. A new case needs only a new row.
TEST(StartMessagesEndToEnd, EachMessageNamesTheFileAsItIsAndWhatToDoInBothEditions) {
    struct Case {
        const char* name;
        std::function<Said(const std::string& edition)> run;
        // Each text must be found in one piece, but they may stand anywhere and in any order.
        // Names in braces are those the case returns.
        std::vector<const char*> english;
        std::vector<const char*> russian;
        // No row sets this field, so the default holds for all of them: none of what is said may
        // contain either of these pieces. They are searched as they stand, without filling in
        // names.
        std::vector<const char*> never{".xtp", ".daskel-part"};
    } cases[] = {
        {"PEM input of DECR",
         [](const std::string& edition) { return TextFormInput(edition, "PEM"); },
         {"Data is no valid CMS message",
          "'{error}' is PEM text, not DER: convert it with openssl cms -cmsout -inform PEM -in "
          "'{error}' -outform DER -out NEW.p7e"},
         {"Данные не являются сообщением CMS",
          "'{error}' - текст PEM, а не DER: преобразуйте его командой openssl cms -cmsout "
          "-inform PEM -in '{error}' -outform DER -out NEW.p7e"}},
        {"S/MIME input of DECR",
         [](const std::string& edition) { return TextFormInput(edition, "SMIME"); },
         {"'{error}' is S/MIME text, not DER: convert it with openssl cms -cmsout -inform SMIME "
          "-in '{error}' -outform DER -out NEW.p7e"},
         {"'{error}' - текст S/MIME, а не DER: преобразуйте его командой openssl cms -cmsout "
          "-inform SMIME -in '{error}' -outform DER -out NEW.p7e"}},
        {"a full output folder",
         [](const std::string& edition) { return OutputFolderRefuses(edition, Refusal::Full); },
         {"'{out}': write: There is not enough space on the disk (112): the file system of the "
          "output folder '{out}' is full: free space on it"},
         {"файловая система выходного каталога '{out}' заполнена: освободите на ней место"}},
        {"an output folder on a read-only file system (outside a unit's ReadWritePaths=)",
         [](const std::string& edition) { return OutputFolderRefuses(edition, Refusal::ReadOnly); },
         {"the output folder '{out}' is read-only here: on a writable file system, the handler's "
          "service unit must name it in ReadWritePaths= (a drop-in, as the README shows)"},
         {"выходной каталог '{out}' здесь доступен только для чтения: если файловая система "
          "доступна для записи, служба обработчика должна указать его в ReadWritePaths="}},
        {"an output folder the account may not write",
         [](const std::string& edition) { return OutputFolderRefuses(edition, Refusal::Denied); },
         {"'{out}': create: Access is denied (5): this account may not write in the output "
          "folder '{out}': give it write access there"},
         {"эта учётная запись не может писать в выходной каталог '{out}': дайте ей право записи "
          "в него"}},
        {"a CS profile missing at start",
         [](const std::string& edition) {
             // The store holds one good profile and the rule asks for another, so the message has
             // something to list as the choice the operator has.
             HandlerSandbox box;
             box.AddCsProfile("E2E RSA", "rsa-both");
             box.AddRule({.operation = "SIGN", .csProfile = "Nope"});
             return Said{StartThatEnds(box, edition),
                         {{"store", (box.Root() / "config" / "registry.db").string()}}};
         },
         {"CS profile : 'Nope' | Cryptocontext initialization. The configuration store {store} "
          "holds no CS profile 'Nope'; its CS profiles: 'E2E RSA'. Import the CS profile with "
          "daskel-reg import FILE.reg, or name one of these in the rule (daskel-configuration)"},
         {"Профиль справочника : 'Nope' | Инициализация криптопрофиля. В хранилище настроек "
          "{store} нет профиля справочника 'Nope'; профили справочника в нём: 'E2E RSA'. "
          "Импортируйте профиль командой daskel-reg import ФАЙЛ.reg или укажите в правиле один "
          "из имеющихся (daskel-configuration)"}},
        {"a profile listing a CS profile the store does not hold",
         [](const std::string& edition) {
             HandlerSandbox box;
             box.AddCsProfile("E2E RSA", "rsa-both");
             // 'Gone' is listed but never added to the store, while the rule uses the profile that
             // is there. The stray entry must be reported without holding up the rule.
             box.SetProfileStrings("ZCSProfile", {"E2E RSA", "Gone"});
             const RuleFolders rule =
                 box.AddRule({.operation = "ENCR",
                              .csProfile = "E2E RSA",
                              .recipients = {TestPki::Get().Identity("rsa-encrypt").subject}});
             WriteBytes(rule.in / "x.bin", Pattern(1000, 1));
             box.Start(edition);
             // Told, and the rules run all the same.
             EXPECT_TRUE(box.WaitForRecords(1)) << box.HandlerStderr();
             EXPECT_EQ(box.Stop(), 0);
             // The encrypted output shows that the rule did its work despite the error record.
             EXPECT_EQ(Names(rule.out), std::vector<std::string>{"x.bin.p7e"});
             return Said{box.ErrorsLog(),
                         {{"store", (box.Root() / "config" / "registry.db").string()}}};
         },
         {"QCERT error 0xE0700003 - CS profile not found. CS profile : 'Gone' | Listed in the "
          "profile's CS profiles, but the configuration store {store} holds no such CS profile "
          "(its CS profiles: 'E2E RSA'): import it with daskel-reg import FILE.reg, or take it "
          "out of the profile's list (daskel-configuration)"},
         {"Профиль справочника : 'Gone' | Указан в списке профилей справочника профиля, но в "
          "хранилище настроек {store} такого профиля справочника нет (профили справочника в нём: "
          "'E2E RSA'): импортируйте его командой daskel-reg import ФАЙЛ.reg или уберите из "
          "списка профиля (daskel-configuration)"}},
        {"a log folder that is not there",
         [](const std::string& edition) {
             HandlerSandbox box;
             // The folder is named but never created. The message must also give the account,
             // which is expected to be the one this test runs under.
             box.SetRootString("LogPath", (box.Root() / "nolog").string());
             return Said{StartThatEnds(box, edition),
                         {{"logs", (box.Root() / "nolog").string()}, {"account", AccountName()}}};
         },
         {"Write to log path {logs}.",
          "Create file {logs}. The log folder must exist and the "
          "account {account} must be allowed to write there"},
         {"Запись в журнал в директории {logs}.",
          "Создание файла {logs}. Каталог журналов должен существовать, и учётная запись "
          "{account} должна иметь право писать в него"}},
        {"a relative LogPath",
         [](const std::string& edition) {
             HandlerSandbox box;
             // The value has no path that changes from run to run, so the expected texts need no
             // names.
             box.SetRootString("LogPath", "logs");
             return Said{StartThatEnds(box, edition), {}};
         },
         {"Write to log path logs.", "Error 0xA1",
          "LogPath 'logs' is no absolute path, and the logs would go below whatever folder the "
          "handler starts in: set LogPath to a folder beginning with /"},
         {"Запись в журнал в директории logs.",
          "LogPath 'logs' - не абсолютный путь, и журналы попали бы в каталог, из которого "
          "запущен обработчик: задайте в LogPath каталог, начинающийся с /"}},
        {"daskel-reg with a mistyped DASKEL_REGISTRY",
         [](const std::string& edition) {
             // No handler is started in this case; the sandbox only lends its folder.
             HandlerSandbox box;
             // Not even the parent folder exists, so the import below has to create both the
             // folder and the store.
             const fs::path typo = box.Root() / "typo" / "registry.db";
             const std::string env = "DASKEL_REGISTRY=" + typo.string();
             int status = -1;
             // A query only reads: with no store it must fail with status 1 and leave nothing
             // behind, which the check of the path confirms.
             std::string said =
                 ProgramSays({env, DASKEL_REG_EXE, "query", "HKCU\\SOFTWARE\\KORRIND\\zorptray"},
                             edition, &status, box.Root());
             EXPECT_EQ(status, 1);
             EXPECT_FALSE(fs::exists(typo));
             // A minimal file that can be imported: the header, one key and one empty value, with
             // CRLF line ends. Only the creation of the store matters here, not what is set.
             WriteBytes(box.Root() / "x.reg",
                        "Windows Registry Editor Version 5.00\r\n\r\n"
                        "[HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray]\r\n\"LogPath\"=\"\"\r\n");
             // The same wrong path with a command that writes: it succeeds and creates the store,
             // so the notice is the operator's only hint of a typing error. Both outputs are
             // joined, as the expected texts come from both.
             said += ProgramSays({env, DASKEL_REG_EXE, "import", (box.Root() / "x.reg").string()},
                                 edition, &status, box.Root());
             EXPECT_EQ(status, 0);
             EXPECT_TRUE(fs::exists(typo));
             return Said{said, {{"typo", typo.string()}}};
         },
         {"daskel-reg: there is no configuration store {typo}: nothing was changed. If the store "
          "is elsewhere, set DASKEL_REGISTRY to its file",
          "daskel-reg: there was no configuration store {typo}, so it was created. If you meant "
          "another store, delete this one and set DASKEL_REGISTRY to the file of yours"},
         {"daskel-reg: хранилища настроек {typo} нет: ничего не изменено.",
          "daskel-reg: хранилища настроек {typo} не было, поэтому оно создано."}},
        {"mistyped arguments",
         [](const std::string& edition) {
             HandlerSandbox box;
             std::string said;
             // The first entry spells out its type so that the type of the whole list can be
             // deduced; the others can then be plain braces.
             for (const std::vector<std::string>& argv :
                  {std::vector<std::string>{DASKEL_HANDLER_EXE, "--verbose"},
                   {DASKEL_REG_EXE, "frobnicate"},
                   {DASKEL_MONITOR_EXE, "--frobnicate"}}) {
                 // Set anew for each program, so a status left by the one before cannot pass the
                 // check.
                 int status = -1;
                 said += ProgramSays(argv, edition, &status, box.Root());
                 // A wrong argument ends with 2, apart from the 1 that daskel-reg gives for a
                 // missing store.
                 EXPECT_EQ(status, 2) << argv[0];
             }
             return Said{said, {}};
         },
         {"daskel-handler: unknown argument '--verbose'", "daskel-reg: unknown command frobnicate",
          "daskel-monitor: unknown option --frobnicate"},
         {"daskel-handler: неизвестный аргумент '--verbose'",
          "daskel-reg: неизвестная команда frobnicate\nПодробнее: 'daskel-reg --help'.",
          "daskel-monitor: неизвестный параметр --frobnicate\nПодробнее: 'daskel-monitor "
          "--help'."}},
    };
    for (const auto& c : cases) {
        for (const std::string edition : {"en", "ru"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + edition);
            const Said said = c.run(edition);
            // GTEST_SKIP would leave the whole test and lose the cases that follow, so a case that
            // cannot be set up is printed and passed over.
            if (said.text.starts_with("skip: ")) {
                std::cout << c.name << ": " << said.text << "\n";
                continue;
            }
            // Anything but "en" takes the Russian texts, so a third edition would need a choice of
            // its own here.
            for (const char* expected : edition == "en" ? c.english : c.russian) {
                EXPECT_NE(said.text.find(Filled(expected, said.names)), std::string::npos)
                    << Filled(expected, said.names) << "\nin:\n"
                    << said.text;
            }
            for (const char* gone : c.never) {
                EXPECT_EQ(said.text.find(gone), std::string::npos) << said.text;
            }
        }
    }
}

}  // namespace
}  // namespace daskel::e2e
