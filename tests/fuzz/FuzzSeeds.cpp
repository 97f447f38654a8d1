// Writes the fuzz PKI and the seed corpus into the given folder (tests/fuzz): real CMS
// messages made by the library with a fresh test PKI, whose keys go along so that the
// fuzz targets open the same identities; ZIP, gzip and Base64 data made by our own writers
// and the system's tools; `.reg` texts of every form the reader knows; rules and user groups
// files written by the configuration program's writers, in UTF-8 and in the code pages of
// files from the other platform.
//
//   fuzz_seeds <tests/fuzz folder> [group...]   (tests/fuzz/make-seeds runs it)
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "EncryptTestSupport.h"
#include "FuzzSupport.h"
#include "PkiFixture.h"
#include "TestOpenSsl.h"
#include "configuration/core/GroupFile.h"
#include "configuration/core/RuleExport.h"
#include "handler/common/codecs/Base64File.h"
#include "handler/common/codecs/GzipCodec.h"
#include "handler/common/codecs/SingleFileZip.h"
#include "handler/common/codecs/ZipKit.h"
#include "platform/Text.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using zorp1test::TestPki;

// Turns a failed step into an exception that main catches, prints and answers with exit code 1.
// Seeds written before the failure stay on disk, so a failed run can leave a corpus partly
// renewed.
void Require(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

// A file that cannot be opened reads as no bytes and raises no error, so an empty result may also
// mean a missing file. Check the step that makes the file, as EncryptStreamed does, before relying
// on what is read.
Bytes ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An existing file of the same name is cut to nothing first, so a second run replaces a seed
// instead of adding to it.
void WriteBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    Require(static_cast<bool>(out), "writing " + path.string());
}

// The length comes from the view. A plain literal ends at its first NUL, so seeds with a NUL
// inside are joined from a std::string that carries it.
Bytes Text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Puts the option bytes a fuzz target takes off the front before the data proper: Prefixed({0, 6},
// m) is 00 06 followed by m. Targets without options get their bytes without this call.
Bytes Prefixed(std::initializer_list<uint8_t> prefix, const Bytes& rest) {
    Bytes out(prefix);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Places seeds below the root as corpus/<target>/<name>. Old files under other names are not
// removed, so a renamed seed leaves its former file in the corpus.
class Seeds {
  public:
    explicit Seeds(fs::path root) : root_(std::move(root)) {}
    // The pair of target and name is the key: a second Put with the same pair overwrites the
    // first. The folder is made on demand, and one that exists already is no error.
    void Put(const std::string& target, const std::string& name, const Bytes& bytes) {
        const fs::path folder = root_ / "corpus" / target;
        fs::create_directories(folder);
        WriteBytes(folder / name, bytes);
    }

  private:
    fs::path root_;
};

// The profile has to be registered before QCERT_Initialize, which is given nothing but its name.
// The caller owns the context and closes it with QCERT_Uninitialize, after the last block made
// through it has been released.
QCERT_CTX Open(const std::string& id) {
    const std::string name = "seeds-" + id;
    zorp1test::RegisterProfile(name, TestPki::Get().Spec(name, id));
    QCERT_CTX ctx = nullptr;
    Require(QCERT_Initialize(name.c_str(), QCERT_INIT_OWN_KEY | QCERT_INIT_NO_CRL_REFRESH, &ctx) ==
                QCERT_OK,
            "context " + id);
    return ctx;
}

// A view, not a copy: the bytes must outlive the block, so a named variable is passed and not a
// temporary that ends before the library call. Empty bytes become a null pointer with length 0,
// which SignBlock uses for "no content" and "no existing message". The const_cast only fits the
// field's type; use these blocks as input.
MemoryBlock Block(const Bytes& bytes) {
    return MemoryBlock{static_cast<uint32_t>(bytes.size()), 0,
                       bytes.empty() ? nullptr : const_cast<uint8_t*>(bytes.data())};
}

// Copies the library's output and gives the memory back through the context, which must still be
// open. The block is zeroed afterwards so that the caller keeps no pointer to freed memory.
Bytes Take(QCERT_CTX ctx, MemoryBlock& block) {
    Bytes out(block.Data, block.Data + block.Length);
    QCERT_FreeMem(ctx, block.Data);
    block = MemoryBlock{};
    return out;
}

// Makes one message for all the named recipients together, so the two-recipient seed can be stored
// once for the RSA context and once for the GOST one with the same bytes behind the option byte.
Bytes Encrypt(QCERT_CTX ctx, const std::vector<std::string>& recipients, const Bytes& data) {
    const auto list = zorp1test::crypt::Recipients(recipients);
    const EncryptParams params = list.Params(0);
    const MemoryBlock in = Block(data);
    MemoryBlock out{};
    Require(QCERT_EncryptMem(ctx, &params, &in, &out) == QCERT_OK, "encryption");
    return Take(ctx, out);
}

// The streamed (indefinite-length) form that LENC writes.
Bytes EncryptStreamed(QCERT_CTX ctx, const std::string& recipient, const Bytes& data,
                      const fs::path& work) {
    const auto list = zorp1test::crypt::Recipients({recipient});
    const EncryptParams params = list.Params(QCERT_ENCRYPT_FILE);
    WriteBytes(work / "plain", data);
    // Removed first so that the bytes read back below can only come from this call.
    fs::remove(work / "streamed.p7e");
    // The temporary paths live until the end of the full expression, so both c_str() pointers stay
    // valid throughout the call.
    Require(QCERT_StrEncryptFile(ctx, &params, (work / "plain").c_str(),
                                 (work / "streamed.p7e").c_str()) == QCERT_OK,
            "streamed encryption");
    return ReadBytes(work / "streamed.p7e");
}

// Collects the context's error entries into one text for a failure message. It asks for entry
// after entry until the call returns non-zero, which ends the loop; the entry's number and file
// are left out of the text.
std::string StackText(QCERT_CTX ctx) {
    std::string text;
    for (;;) {
        ErrorLineText line{}, file{}, data{};
        int32_t number = 0;
        if (QCERT_GetErrorLineEx(ctx, &line, &file, &number, &data) != 0) {
            return text;
        }
        text += std::string(line.Text) + " " + data.Text + "\n";
        // The three texts belong to the caller in each round, including the file name that is not
        // used, so all of them are released before the next entry is asked for.
        QCERT_FreeMem(ctx, line.Text);
        QCERT_FreeMem(ctx, file.Text);
        QCERT_FreeMem(ctx, data.Text);
    }
}

// With an empty `existing` this makes a first signature over `content`. To co-sign, the earlier
// signed message goes in as `existing` and `content` stays empty, as CmsSeeds does for its
// co-signed seed.
Bytes SignBlock(QCERT_CTX ctx, uint32_t flags, const Bytes& content, const Bytes& existing) {
    SignParams params{};
    params.Flags = flags;
    const MemoryBlock in = Block(content);
    const MemoryBlock base = Block(existing);
    MemoryBlock out{};
    const uint32_t rc = QCERT_SignMem(ctx, &params, &in, &base, &out);
    // The message argument is built before Require runs, so the error stack is read out after a
    // successful signature as well.
    Require(rc == QCERT_OK, "signature, flags " + std::to_string(flags) + ": " + StackText(ctx));
    return Take(ctx, out);
}

// A detached signature, made through the chunked calls as DSIG makes it.
Bytes SignDetached(QCERT_CTX ctx, const Bytes& content) {
    // The order is fixed: init creates the stream, update feeds it the content (here as a single
    // chunk), final hands out the signature. The same params go to all three calls, and the empty
    // block given to init means there is no earlier signature.
    SignParams params{};
    params.Flags = QCERT_SIGN_PKCS7 | QCERT_SIGN_DETACHED | QCERT_SIGN_ADD_CERT;
    const MemoryBlock none{};
    QCERT_STREAM stream = nullptr;
    Require(QCERT_StrSignInitMem(ctx, &params, &none, &stream) == QCERT_OK,
            "detached signature: " + StackText(ctx));
    const MemoryBlock chunk = Block(content);
    Require(QCERT_StrSignUpdateMem(ctx, &params, &stream, &chunk) == QCERT_OK,
            "detached signature: " + StackText(ctx));
    MemoryBlock out{};
    Require(QCERT_StrSignFinalMem(ctx, &params, &stream, &out) == QCERT_OK,
            "detached signature: " + StackText(ctx));
    return Take(ctx, out);
}

// Lays out the PKI the fuzz targets open, taken from the same TestPki that signs and encrypts the
// seeds. Messages and keys must come from one run: the keys of another PKI would not open these
// messages.
void CopyPki(const fs::path& to) {
    const TestPki& pki = TestPki::Get();
    // The whole folder goes first, so no certificate or key of an earlier PKI mixes with the new
    // ones. This also removes crl-signers, which CrlSeeds writes below the same folder; a run with
    // both groups keeps it because main runs the CRL group later.
    fs::remove_all(to);
    for (const char* sub : {"trusted", "store", "crl", "keys"}) {
        fs::create_directories(to / sub);
    }
    const auto copy = [](const fs::path& from, const fs::path& into) {
        // Files keep their own names, so two sources with the same file name in one target folder
        // would leave just the later one.
        fs::copy_file(from, into / from.filename(), fs::copy_options::overwrite_existing);
    };
    for (const auto& entry : fs::directory_iterator(pki.TrustedFolder())) {
        copy(entry.path(), to / "trusted");
    }
    for (const auto& entry : fs::directory_iterator(pki.CrlFolder())) {
        copy(entry.path(), to / "crl");
    }
    for (const char* id : {"rsa-both", "gost-both", "rsa-sign", "gost-sign"}) {
        const auto& identity = pki.Identity(id);
        copy(identity.certificate, to / "store");
        copy(identity.certificate, to / "keys");
        // Private keys go along for the "both" identities alone. rsa-sign and gost-sign are copied
        // as certificates only; rsa-sign signs a seed below through a context opened on the
        // TestPki, not on this copy.
        if (std::string(id).find("both") != std::string::npos) {
            copy(identity.privateKey, to / "keys");
        }
    }
}

void CmsSeeds(Seeds& seeds, const fs::path& work) {
    QCERT_CTX rsa = Open("rsa-both");
    QCERT_CTX gost = Open("gost-both");
    QCERT_CTX rsaSign = Open("rsa-sign");
    const Bytes small = Text("a small file\n");
    // A detached signature does not carry its content, so whoever verifies these seeds needs
    // exactly these bytes. The constant is shared through FuzzSupport.h; changing it means making
    // the detached seeds again.
    const Bytes detached = Text(daskel::fuzz::kDetachedContent);

    // cms_decrypt: byte 0 bit 0 picks the GOST context.
    const Bytes rsaMessage = Encrypt(rsa, {"rsa-both"}, small);
    const Bytes gostMessage = Encrypt(gost, {"gost-both"}, small);
    // Stored twice below with different option bytes, so that each context has to find its own
    // recipient among two.
    const Bytes bothMessage = Encrypt(rsa, {"rsa-both", "gost-both"}, Bytes(300, 'x'));
    const Bytes streamed = EncryptStreamed(rsa, "rsa-both", Bytes(5000, 'y'), work);
    seeds.Put("cms_decrypt", "rsa.p7e", Prefixed({0}, rsaMessage));
    seeds.Put("cms_decrypt", "gost.p7e", Prefixed({1}, gostMessage));
    seeds.Put("cms_decrypt", "two-recipients-rsa.p7e", Prefixed({0}, bothMessage));
    seeds.Put("cms_decrypt", "two-recipients-gost.p7e", Prefixed({1}, bothMessage));
    seeds.Put("cms_decrypt", "streamed-rsa.p7e", Prefixed({0}, streamed));

    // cms_verify: byte 0 bits 0-1 the call, bit 2 the GOST context.
    const uint32_t attached = QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT;
    // These are full messages with content and signer certificate inside. The flags of
    // `withoutCert` leave QCERT_SIGN_ADD_CERT out, so the certificate has to be found elsewhere
    // than in the message.
    const Bytes rsaSigned = SignBlock(rsa, attached, small, {});
    const Bytes gostSigned = SignBlock(gost, attached, small, {});
    // The inner call runs first and gives the RSA-signed message; the GOST context then adds its
    // signature to that, with no content of its own because the message already holds it.
    const Bytes cosigned = SignBlock(gost, attached, {}, SignBlock(rsaSign, attached, small, {}));
    const Bytes withoutCert = SignBlock(rsa, QCERT_SIGN_PKCS7, small, {});
    const Bytes rsaDetached = SignDetached(rsa, detached);
    const Bytes gostDetached = SignDetached(gost, detached);
    // Read the option byte in binary: 4 is 100, call 0 in the GOST context; 5 is 101, call 1 in
    // the GOST context; 7 is 111, call 3 in the GOST context. With 0, 1 and 2 in the RSA context,
    // the six seeds reach all four values of the call.
    seeds.Put("cms_verify", "attached-rsa.p7s", Prefixed({0}, rsaSigned));
    seeds.Put("cms_verify", "attached-gost.p7s", Prefixed({4}, gostSigned));
    seeds.Put("cms_verify", "strip-cosigned.p7s", Prefixed({1}, cosigned));
    // Signed by the RSA identity but read in the GOST context, so the signer is not the context's
    // own identity.
    seeds.Put("cms_verify", "strip-no-cert.p7s", Prefixed({5}, withoutCert));
    seeds.Put("cms_verify", "detached-rsa.p7s", Prefixed({2}, rsaDetached));
    seeds.Put("cms_verify", "streamed-gost.p7s", Prefixed({7}, gostDetached));

    // cms_signed_info: the messages as they are.
    seeds.Put("cms_signed_info", "attached.p7s", rsaSigned);
    seeds.Put("cms_signed_info", "cosigned.p7s", cosigned);
    seeds.Put("cms_signed_info", "detached.p7s", gostDetached);
    // A well-formed CMS message that is not a signed one, for the path where the reader meets
    // another content type.
    seeds.Put("cms_signed_info", "enveloped.p7e", rsaMessage);

    // ber_structure: byte 0 the reader, byte 1 the piece size.
    seeds.Put("ber_structure", "enveloped", Prefixed({0, 6}, bothMessage));
    seeds.Put("ber_structure", "enveloped-streamed", Prefixed({0, 2}, streamed));
    seeds.Put("ber_structure", "signed", Prefixed({1, 16}, cosigned));
    seeds.Put("ber_structure", "signed-detached", Prefixed({1, 0}, rsaDetached));

    // Closed last, because Take releases the library's blocks through these contexts.
    for (QCERT_CTX ctx : {rsa, gost, rsaSign}) {
        QCERT_Uninitialize(ctx);
    }
}

// Builds an archive in a fixed buffer of 64 KiB, which the finished archive with its headers and
// directory has to fit. Raise the size before adding larger entries.
Bytes ZipInMemory(const std::vector<std::pair<std::string, Bytes>>& entries) {
    using namespace daskel::handler;
    Bytes buffer(64 * 1024);
    ZipWriterPtr writer = ZipWriterCreate(buffer.data(), buffer.size());
    Require(writer != nullptr, "ZIP writer");
    for (const auto& [name, data] : entries) {
        // An entry without data, such as a folder, passes length 0 with a pointer that may be
        // null.
        Require(ZipWriterAddEntry(*writer, name, data.data(), data.size()) == kZipOk,
                "ZIP entry " + name);
    }
    Require(ZipWriterFinish(*writer) == kZipOk, "ZIP end");
    // Finish comes before this because it completes the archive whose length is read here, and
    // Close comes after because it takes the writer away. Shrinking a vector does not move its
    // data, so the writer's pointer into the buffer stays valid until then.
    buffer.resize(ZipWriterLength(*writer));
    ZipWriterClose(std::move(writer));
    return buffer;
}

// Runs a tool through the shell with each argument in single quotes, for example 'zip' '-q'
// >/dev/null 2>&1, so paths with spaces work. An argument must hold no single quote itself. A
// missing tool gives a non-zero result like a failing one, and callers then leave that seed out.
int Run(const std::vector<std::string>& argv) {
    std::string command;
    for (const auto& a : argv) {
        command += "'" + a + "' ";
    }
    return std::system((command + ">/dev/null 2>&1").c_str());
}

// Seeds from the library's own writers are required and stop the run when they fail; those from
// the system's zip and gzip are added only if the tool succeeds, so the corpus can differ between
// machines.
void ArchiveSeeds(Seeds& seeds, const fs::path& work) {
    using namespace daskel::handler;
    const Bytes text = Text("line one\nline two\n");
    const Bytes one = ZipInMemory({{"report.txt", text}});
    // The second entry's name uses a backslash as its folder separator, unlike the "dir/" entry of
    // the next archive, so both separators are covered.
    const Bytes two = ZipInMemory({{"a.txt", text}, {"dir\\b.bin", Bytes(2000, 7)}});
    const Bytes folder = ZipInMemory({{"dir/", {}}, {"отчёт.txt", text}});
    const Bytes empty = ZipInMemory({{"empty", {}}});
    // The names decay to const char*, which gives all four pairs one type; the braced list needs
    // that.
    for (const auto& [name, bytes] : {std::pair{"one", one}, std::pair{"two", two},
                                      std::pair{"folder", folder}, std::pair{"empty", empty}}) {
        seeds.Put("zip_memory", std::string(name) + ".zip", bytes);
        seeds.Put("unzip_single", std::string(name) + ".zip", bytes);
    }
    // A stored entry and an archive that carries ZIP64 records, as other tools write them.
    WriteBytes(work / "plain.txt", text);
    // zip updates an archive that exists already, so a leftover would keep its old entries. The
    // plain file must be written before this point, as the zip, single-file ZIP and gzip steps all
    // read it.
    fs::remove(work / "stored.zip");
    fs::remove(work / "zip64.zip");
    if (Run({"zip", "-q", "-0", "-j", (work / "stored.zip").string(),
             (work / "plain.txt").string()}) == 0) {
        seeds.Put("zip_memory", "stored.zip", ReadBytes(work / "stored.zip"));
        seeds.Put("unzip_single", "stored.zip", ReadBytes(work / "stored.zip"));
    }
    // -fz forces the ZIP64 records, which a file of this size would not get otherwise; -j stores
    // the bare file name without the path of the work folder.
    if (Run({"zip", "-q", "-fz", "-j", (work / "zip64.zip").string(),
             (work / "plain.txt").string()}) == 0) {
        seeds.Put("zip_memory", "zip64.zip", ReadBytes(work / "zip64.zip"));
        seeds.Put("unzip_single", "zip64.zip", ReadBytes(work / "zip64.zip"));
    }
    std::string error;
    fs::remove(work / "single.zip");
    Require(ZipSingleFile(work / "plain.txt", work / "single.zip", "plain.txt", error) == 0,
            "single-file ZIP");
    seeds.Put("unzip_single", "single.zip", ReadBytes(work / "single.zip"));

    // gzip: byte 0 bit 0 picks the file reader.
    HeapBlock packed;
    // This is the handler's MemoryBlock, with a length and a pointer, not the library's type that
    // Block() fills, which has a further field between them.
    const daskel::handler::MemoryBlock in{static_cast<uint32_t>(text.size()),
                                          const_cast<uint8_t*>(text.data())};
    Require(GzipBuffer(in, packed, "report.txt", error) == 0, "gzip");
    const Bytes gz(packed.Data(), packed.Data() + packed.Size());
    // Gzip members placed one after another form a valid file. The text is 18 bytes long, so the
    // file reader, which takes every member, gets 36 from this seed. It is stored with option byte
    // 1 because the memory reader stops after the first member.
    Bytes twoMembers = gz;
    twoMembers.insert(twoMembers.end(), gz.begin(), gz.end());
    seeds.Put("gzip", "memory.gz", Prefixed({0}, gz));
    seeds.Put("gzip", "file.gz", Prefixed({1}, gz));
    seeds.Put("gzip", "two-members.gz", Prefixed({1}, twoMembers));
    // gzip does not overwrite an existing output file unless forced, and would then fail or ask.
    // -k keeps the plain file, which gzip removes by default.
    fs::remove(work / "plain.txt.gz");
    if (Run({"gzip", "-k", "-9", (work / "plain.txt").string()}) == 0) {
        seeds.Put("gzip", "tool.gz", Prefixed({1}, ReadBytes(work / "plain.txt.gz")));
    }

    // Base64: our encoder's form, the armoured form, CR LF line ends.
    WriteBytes(work / "binary", Bytes(200, 0xA5));
    fs::remove(work / "binary.b64");
    Require(Base64ConvertFile(work / "binary", work / "binary.b64", true) == 0, "Base64");
    const Bytes encoded = ReadBytes(work / "binary.b64");
    seeds.Put("base64_decode", "encoded.b64", encoded);
    std::string armoured = "-----BEGIN DATA-----\r\n";
    for (size_t i = 0; i < encoded.size(); ++i) {
        armoured += static_cast<char>(encoded[i]);
        if (encoded[i] == '\n') {
            // The line feed has just been appended, so size() - 1 is its position and the carriage
            // return lands in front of it: "QUJD\n" becomes "QUJD\r\n".
            armoured.insert(armoured.size() - 1, "\r");
        }
    }
    // If the encoded text ends with a line end of its own, this leaves an empty line before the
    // footer.
    armoured += "\r\n-----END DATA-----\r\n";
    seeds.Put("base64_decode", "armoured.b64", Text(armoured));
    // The encoding of the single byte "a", with two padding signs, the most that Base64 has.
    seeds.Put("base64_decode", "padded.b64", Text("YQ==\n"));
}

// Covers three encodings of the text: plain without a byte-order mark, UTF-16 little-endian with
// one, and UTF-8 with one. The UTF-16 seed ends its lines with CR LF, the others with LF.
void RegSeeds(Seeds& seeds) {
    seeds.Put("reg_file", "values.reg", Text(R"(Windows Registry Editor Version 5.00

; a comment
[HKEY_CURRENT_USER\SOFTWARE\KORRIND\zorptray\demo]
"ZCSProfile"="Demo \"quoted\" \\ path"
@="default"
"Handler timeout"=dword:00000002
"Blob"=hex:01,02,\
  03,ff
"Multi"=hex(7):61,00,00,00,00,00
"Gone"=-

[-HKEY_CURRENT_USER\SOFTWARE\Old]
[HKCU\SOFTWARE\KORRIND\zorptray\demo\rules\0]
"Operation"="ENCR"
)"));
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]"
                              "\r\n\"N\"=\"v\"\r\n")) {
        // Each character is followed by a zero byte, which is its UTF-16LE form only as long as
        // the text is plain ASCII. Other letters would need a real conversion here.
        utf16 += c;
        utf16 += '\0';
    }
    seeds.Put("reg_file", "utf16.reg", Text(utf16));
    seeds.Put("reg_file", "bom.reg",
              Text("\xEF\xBB\xBFWindows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\B]\n"
                   "\"Q\"=hex(b):01,00,00,00,00,00,00,00\n"));
}

// A profile's log as the handler writes it: start and stop records, successes and failures
// in both editions, details and error stacks that continue over several lines, an escaped
// control character, and a last record cut before its line end. Byte 0: where the monitor
// target cuts it.
void MonitorSeeds(Seeds& seeds) {
    // The profile name and the date agree with the file names the monitor target gives this log
    // ("2026.03.01 fuzz.txt"); change them together. "\\x0A" reaches the log as the four
    // characters \x0A, the escaped form, and not as a line feed that would break the record.
    const std::string log =
        "10:00:00 01/03/2026 | Ostrel AC Daskel Initialization\n"
        "10:00:00 01/03/2026 | Profile: fuzz | Success | Ostrel AC Daskel Initialization\n"
        "10:00:01 01/03/2026 | Profile: fuzz | Success | Rule 1 ('demo'). Moving file "
        "'/in/a\\x0Ab.txt' (size: 5) into '/out/a\\x0Ab.txt' (size: 5)\n"
        "10:00:02 01/03/2026 | Profile: fuzz | Error | Rule 2. CS profile : 'Demo' | Decrypt "
        "file /in/x.p7e (size: 10) into '/out/x' (size: 0). File moved to error directory "
        "with name /err/x.p7e\n"
        "10:00:02 01/03/2026 | QCERT error 0xE0700030 - Data is no readable CMS message. Rule "
        "2. \n"
        "QCERT stek, error number 1\n"
        "Error: Data is no readable CMS message\n"
        "File: Decrypt.cpp\n"
        "Data: data block: no CMS ContentInfo at offset 0\n"
        "10:00:03 01/03/2026 | Error 0x20 - The process cannot access the file because it is "
        "being used by another process. Rule 1. Open file /in/busy (size: 3)\n"
        "10:00:04 01/03/2026 | Profile: fuzz | Успех | Правило 1. Перемещение файла '/in/я' "
        "(размер: 1) в '/out/я' (размер: 1)\n"
        "10:00:05 01/03/2026 | Moving file '/in/y' (size: 1) into error folder '/err/y' "
        "(size: 0)\n"
        "10:00:06 01/03/2026 | Profile: fuzz | Success | Ostrel AC Daskel Uninitialization\n"
        "10:00:07 01/03/2026 | Profile: fuzz | Success | Rule 3. cut before its en";
    // The target cuts at length * byte / 255: 0 leaves the first part empty, 255 leaves the second
    // empty, and 128 falls near the middle, for example at 501 of 1000 bytes.
    for (const uint8_t cut : {uint8_t{0}, uint8_t{128}, uint8_t{255}}) {
        seeds.Put("monitor_log", "log-" + std::to_string(cut), Prefixed({cut}, Text(log)));
    }
    // The text is 57 bytes, so 90 cuts it at 57 * 90 / 255 = 20, right after the time and date and
    // before the first separator. The first scan thus sees a record with nothing but its time.
    seeds.Put("monitor_log", "crlf",
              Prefixed({90}, Text("10:00:00 01/03/2026 | Profile: fuzz "
                                  "| Success | a\r\nmore\r\n")));
}

// The configuration program's files as its writers make them, then in the code page a file
// from the other platform has (byte 0 bit 0 picks the Russian edition, which reads cp1251;
// else cp1252 is read), then broken: cut, with lines ended otherwise, with a NUL inside.
Bytes InCodePage(const Bytes& utf8, daskel::platform::CodePage page) {
    const auto text = daskel::platform::FromUtf8(std::string(utf8.begin(), utf8.end()), page);
    // The conversion gives no value when a character does not exist in the page. A text added to
    // SeedRules or to the subjects below must therefore fit its edition's code page, or the run
    // stops here.
    Require(text.has_value(), "text outside its code page");
    return Text(*text);
}

// A rule of each kind of field: lists, signer lists with an empty signer and none, numbers
// at their limits, folder templates, a command line; texts in the edition's language.
std::vector<daskel::handler::RuleSettings> SeedRules(bool russian) {
    using daskel::handler::RuleSettings;
    // Fills what the rules have in common; fields not set here or below keep the defaults of
    // RuleSettings, so they are exported as well.
    const auto rule = [](const char* operation, const char* in, const char* out) {
        RuleSettings r;
        r.Operation = operation;
        r.PathIn = in;
        r.PathOut = out;
        r.PathError = "/data/error";
        r.IsOn = 1;
        return r;
    };
    RuleSettings sign = rule("SIGN", "/data/outgoing", "/data/signed");
    sign.Masks = {"*.xml", russian ? "отчёт*.*" : "Bericht-ä*.*"};
    sign.Recipients = {russian ? "CN=Сидоров,O=Банк,C=RU" : "CN=Jörg Müller,O=Bäcker,C=DE"};
    sign.ZCSProfile = russian ? "Подпись" : "Signatur";
    sign.Descryption = russian ? "Отчёты в банк, №2" : "Berichte für die Bank";
    sign.OutFormatDet = 1;
    RuleSettings check = rule("CHCK", "/data/signed", "/data/checked");
    check.ZCSProfile = "B";
    check.SignerLists = {{"Chiefs", {"CN=Chief,C=RU", ""}}, {"None", {}}, {"Staff", {"CN=A"}}};
    // The smallest 32-bit value, written as a difference because 2147483648 does not fit an int
    // and its negation would have a wider type.
    check.ArchCount = -2147483647 - 1;
    check.ArchSize = 2147483647;
    RuleSettings move = rule("MOVE", "/data/checked", "/data/archive");
    move.PathOut2 = "/data/copy";
    move.Folders = ":|YYYY|-|MM|";
    move.Copyfolders = "/data/copies";
    move.DelExt = "p7s";
    move.AddExt = "done";
    RuleSettings archive = rule("ARCH", "/data/archive", "/data/zips");
    archive.ArchCount = 100;
    archive.ArchTimeout = 60;
    archive.ArchName = russian ? "архив" : "Archiv";
    RuleSettings exec = rule("EXEC", "/data/zips", "");
    exec.ExecName = "/usr/bin/lp -d office $F";
    exec.ExecTimeout = 5;
    // The one rule that is switched off, so that both values of the flag are exported.
    exec.IsOn = 0;
    return {sign, check, move, archive, exec};
}

void ConfigurationSeeds(Seeds& seeds, const fs::path& work) {
    using namespace daskel::configuration;
    using daskel::platform::CodePage;
    // The option byte and the code page must go together: the target picks the page from that byte
    // when a text is not UTF-8, and a cp1251 file read as cp1252 would give other letters.
    for (const bool russian : {false, true}) {
        const uint8_t edition = russian ? 1 : 0;
        const CodePage page = russian ? CodePage::Cp1251 : CodePage::Cp1252;
        const std::string suffix = russian ? "-ru" : "-en";
        const fs::path rules = work / ("rules" + suffix + ".prx");
        // An earlier file is removed so that the bytes read back are those of this export alone.
        fs::remove(rules);
        Require(ExportRulesFile(rules, SeedRules(russian), nullptr), "rules file");
        const Bytes prx = ReadBytes(rules);
        seeds.Put("rules_file", "utf8" + suffix + ".prx", Prefixed({edition}, prx));
        seeds.Put("rules_file", (russian ? "cp1251" : "cp1252") + suffix + ".prx",
                  Prefixed({edition}, InCodePage(prx, page)));

        // "\\," is a comma escaped inside a name, which must not be taken for the end of that part
        // of the subject. The last subject of the English set starts with E= instead of CN=.
        const std::vector<std::string> subjects =
            russian
                ? std::vector<std::string>{"CN=Иванов Иван,O=Альфа,C=RU",
                                           "CN=Петров Пётр,OU=Отдел №1,C=RU", "CN=Bob,C=RU"}
                : std::vector<std::string>{"CN=Jörg Müller,O=Bäcker,C=DE",
                                           "CN=Bob,O=Beta\\, Ltd,C=RU", "E=bob@example.com,CN=Bob"};
        const fs::path group = work / ("group" + suffix + ".grx");
        fs::remove(group);
        Require(WriteGroupFile(group, subjects, nullptr), "user groups file");
        const Bytes grx = ReadBytes(group);
        seeds.Put("group_file", "utf8" + suffix + ".grx", Prefixed({edition}, grx));
        seeds.Put("group_file", (russian ? "cp1251" : "cp1252") + suffix + ".grx",
                  Prefixed({edition}, InCodePage(grx, page)));
    }

    // The body of one rule record: twelve lines, each ended by LF, the last two empty. Adding "\r"
    // gives the "\n\r" that closes the other records in these texts; without it the record stays
    // open.
    const std::string twelve = "ENCR\n/i\n/o\n/e\n*\n0\n1\nA\n0\n0\n\n\n";
    // The first record has eleven lines, one fewer than `twelve`, and masks that are mostly
    // separators. The last stops after four lines, with a number beyond 32 bits where `twelve` has
    // its output folder.
    seeds.Put("rules_file", "broken-fields.prx",
              Prefixed({0}, Text("MOVE\n/i\n/o\n/e\n*;;;;\n0\n1\n\n0\n0\n\n\r" + twelve + "\r" +
                                 "ENCR\n/i\n99999999999\n-1\n\r")));
    // List names that are hard to keep as keys: two that differ only in case, "..", and one with a
    // slash. There are also escaped separators, a list with no name before its signers' separator,
    // and a record that ends right after the list's name.
    seeds.Put("rules_file", "broken-lists.prx",
              Prefixed({0}, Text(twelve + "\nBoard;;CN=A;\\;BOARD;;CN=B\n0\n\r" + twelve +
                                 "\n..;\\;;;CN=A\n\r" + twelve + "\na/b\n\r")));
    // Covers CR LF line ends, an empty record, a record of one line, a NUL in front of a record,
    // and a last record without its closing "\r". The NUL is joined as a std::string because a
    // literal would end there.
    seeds.Put("rules_file", "broken-ends.prx",
              Prefixed({1}, Text("ENCR\r\n/i\r\n\n\r\n\rabc\n\r" + twelve + "\r" +
                                 std::string(1, '\0') + twelve + "\r" + twelve)));
    // Mixes a comment line, empty lines, a bare LF among CR LF ends, a repeated subject, a NUL
    // inside a line and a last line without an end. The four escaped bytes are no valid UTF-8, so
    // the whole text is read in the code page of the Russian edition that byte 0 picks.
    seeds.Put("group_file", "broken.grx",
              Prefixed({1}, Text("CN=A\r\n# comment\r\n\r\nCN=B\nCN=C\r\nCN=A\r\n\r\r\n"
                                 "CN=\xcf\xe5\xf2\xf0\r\nCN=D" +
                                 std::string(1, '\0') + "CN=E\r\nCN=Last")));
}

}  // namespace

// A list whose entries name their certificates' issuers (certificateIssuer), as an indirect
// list does, made by OpenSSL and signed by the RSA CA.
Bytes ListWithEntryIssuers() {
    const TestPki& pki = TestPki::Get();
    const zorp1test::Issued ca = zorp1test::LoadIdentity(pki.Identity("rsa-ca"));
    zorp1test::CrlPtr crl(X509_CRL_new());
    zorp1test::TimePtr now(X509_gmtime_adj(nullptr, 0));
    // The encoded version 1 means a v2 list, the version that may carry entry extensions such as
    // the one added below. No next update is set, as the field is optional in the encoding.
    Require(crl && X509_CRL_set_version(crl.get(), 1) == 1 &&
                X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.cert.get())) == 1 &&
                X509_CRL_set1_lastUpdate(crl.get(), now.get()) == 1,
            "list with entry issuers");
    for (const auto* who : {"rsa-revoked", "gost-both"}) {
        const zorp1test::Issued person = zorp1test::LoadIdentity(pki.Identity(who));
        X509_REVOKED* entry = X509_REVOKED_new();
        GENERAL_NAMES* names = GENERAL_NAMES_new();
        GENERAL_NAME* name = GENERAL_NAME_new();
        // Ownership moves inwards: the name takes the duplicated issuer and the stack takes the
        // name, so the one GENERAL_NAMES_free below releases all three.
        GENERAL_NAME_set0_value(name, GEN_DIRNAME,
                                X509_NAME_dup(X509_get_issuer_name(person.cert.get())));
        sk_GENERAL_NAME_push(names, name);
        // The extension is encoded into the entry and marked critical (the 1 before the flags), as
        // the standard demands for it, so `names` still has to be freed here. Handing the entry
        // over comes last in the chain: from then on the list owns it, and it must not be freed
        // separately.
        Require(
            X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(person.cert.get())) == 1 &&
                X509_REVOKED_set_revocationDate(entry, now.get()) == 1 &&
                X509_REVOKED_add1_ext_i2d(entry, NID_certificate_issuer, names, 1, 0) == 1 &&
                X509_CRL_add0_revoked(crl.get(), entry) == 1,
            "entry with an issuer");
        GENERAL_NAMES_free(names);
    }
    // Signing follows the last entry because the signature covers them all. The call returns the
    // signature's size, hence the test for more than 0 and not for 1.
    Require(X509_CRL_sign(crl.get(), ca.key.get(), EVP_sha256()) > 0, "signature of a list");
    // Given a null pointer, OpenSSL allocates the output itself, so it is released with
    // OPENSSL_free once copied.
    unsigned char* der = nullptr;
    const int n = i2d_X509_CRL(crl.get(), &der);
    Require(n > 0, "encoding of a list");
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// The list reader's seeds: lists of both kinds of key written byte by byte in the forms CAs
// use (entries in no order and with reasons, a critical entry extension, BER, deltas,
// partitions, indirect and reason-scoped lists, a padded serial, differing algorithm
// fields, a negative serial) and one OpenSSL writes with entry issuers; the CAs that signed
// them go to pki/crl-signers, whose keys the target tries on every list.
void CrlSeeds(Seeds& seeds, const fs::path& root, const fs::path& work) {
    const TestPki& pki = TestPki::Get();
    const fs::path signers = root / "pki" / "crl-signers";
    // Signers of an earlier PKI would stay as keys that verify none of the new lists, so the
    // folder starts empty.
    fs::remove_all(signers);
    fs::create_directories(signers);
    for (const char* id : {"rsa-ca", "gost-ca"}) {
        // The target reads each file here as a PEM certificate and takes its public key; the CAs'
        // private keys are not copied.
        fs::copy_file(pki.Identity(id).certificate, signers / (std::string(id) + ".pem"));
    }
    zorp1test::IdentitySpec negative;
    negative.id = "negative";
    negative.cn = "Negative Serial";
    negative.issuer = &pki.Identity("rsa-ca");
    negative.negativeSerial = true;
    // Issued for this corpus alone. The specs below keep pointers to identities, so `below` must
    // stay in scope until the loop at the end has written the lists.
    const zorp1test::PkiIdentity below = pki.IssueIdentity(negative, work);
    const zorp1test::PkiIdentity* revoked = &pki.Identity("rsa-revoked");
    const zorp1test::PkiIdentity* both = &pki.Identity("rsa-both");
    const std::string point = "http://127.0.0.1:8080/part-a.crl";
    // `name` serves as the file name in the work folder and as the seed's name, so it must be
    // unique in the list; `issuer` is the id of the CA that signs.
    struct Seed {
        const char* name;
        const char* issuer;
        zorp1test::CrlSpec spec;
    };
    std::vector<Seed> list;
    // Starts each list from a default spec with one revoked certificate, then lets `change` alter
    // it. A seed that does not touch `revoked` therefore has that entry, and an empty list must
    // clear it, as empty.crl does.
    auto add = [&](const char* name, const char* issuer, auto change) {
        zorp1test::CrlSpec spec;
        spec.revoked = {revoked};
        change(spec);
        list.push_back({name, issuer, spec});
    };
    add("rsa.crl", "rsa-ca", [](auto&) {});
    add("gost.crl", "gost-ca", [&](auto& s) { s.revoked = {&pki.Identity("gost-both")}; });
    add("empty.crl", "rsa-ca", [](auto& s) { s.revoked = {}; });
    add("filler.crl", "rsa-ca", [&](auto& s) {
        s.revoked = {revoked, both};
        s.filler = 40;
    });
    add("critical-entry.crl", "rsa-ca", [](auto& s) {
        s.filler = 3;
        s.criticalEntryExtension = true;
    });
    add("ber.crl", "rsa-ca", [&](auto& s) {
        s.revoked = {revoked, both};
        s.ber = true;
    });
    add("ber-gost.crl", "gost-ca", [&](auto& s) {
        s.revoked = {&pki.Identity("gost-both")};
        s.ber = true;
    });
    add("padded-serial.crl", "rsa-ca", [](auto& s) { s.paddedSerial = true; });
    add("other-outer-algorithm.crl", "rsa-ca", [](auto& s) { s.otherOuterAlgorithm = true; });
    // Number 6 built on number 5, which is the number freshest.crl below carries, so the two fit
    // together as a delta and its base.
    add("delta.crl", "rsa-ca", [&](auto& s) {
        s.number = 6;
        s.deltaOf = 5;
        s.released = {both};
    });
    add("freshest.crl", "rsa-ca", [&](auto& s) {
        s.number = 5;
        s.freshestUri = "http://127.0.0.1:8080/delta.crl";
    });
    add("partition.crl", "rsa-ca", [&](auto& s) { s.scopeUri = point; });
    add("some-reasons.crl", "rsa-ca", [](auto& s) { s.someReasons = true; });
    add("indirect.crl", "rsa-ca", [](auto& s) { s.indirect = true; });
    // The negative serial stands next to an ordinary one, so a lookup has to tell them apart
    // within one list.
    add("negative-serial.crl", "rsa-ca", [&](auto& s) { s.revoked = {&below, revoked}; });
    // Offsets in seconds, 86400 to the day: issued nine days ago, run out two days ago, so the
    // list was current for seven days.
    add("run-out.crl", "rsa-ca", [](auto& s) {
        s.lastUpdate = -9 * 86400;
        s.nextUpdate = -2 * 86400;
    });
    for (const Seed& seed : list) {
        const fs::path file = work / seed.name;
        pki.WriteCrl(file, pki.Identity(seed.issuer), seed.spec);
        // No option byte goes in front, because the target takes its whole input as the list.
        seeds.Put("crl_reader", seed.name, ReadBytes(file));
    }
    seeds.Put("crl_reader", "entry-issuers.crl", ListWithEntryIssuers());
}

// Exit codes are 0 for success, 1 for a step that failed and 2 for a missing folder argument. A
// group name that matches none of the branches is ignored.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: %s <tests/fuzz folder> [cms|archives|reg|monitor|configuration|crl]...\n",
            argv[0]);
        return 2;
    }
    // Without groups, all of them; the CMS group makes a new PKI, so it is asked for only
    // when the certificates are to be renewed.
    const std::vector<std::string> groups(argv + 2, argv + argc);
    // argv + 2 is in range because of the check above; with the folder alone the range is empty,
    // and an empty list selects every group.
    const auto wanted = [&](const std::string& group) {
        return groups.empty() || std::find(groups.begin(), groups.end(), group) != groups.end();
    };
    try {
        const fs::path root = argv[1];
        // Must come before any group runs, since Open registers its profiles and then has the
        // library look them up by name.
        zorp1test::UseFreshRegistry();
        // One work folder serves all groups, so names of intermediate files must not clash between
        // them.
        const fs::path work = zorp1test::MakeTempFolder("fuzz-seeds");
        Seeds seeds(root);
        if (wanted("cms")) {
            // Copied before the messages are made, and from the same PKI, so that the keys on disk
            // fit the seeds.
            CopyPki(root / "pki");
            CmsSeeds(seeds, work);
        }
        if (wanted("archives")) {
            ArchiveSeeds(seeds, work);
        }
        if (wanted("reg")) {
            RegSeeds(seeds);
        }
        if (wanted("monitor")) {
            MonitorSeeds(seeds);
        }
        if (wanted("configuration")) {
            ConfigurationSeeds(seeds, work);
        }
        if (wanted("crl")) {
            // Has to stay behind the CMS group, whose CopyPki empties the pki folder that this
            // group adds crl-signers to.
            CrlSeeds(seeds, root, work);
        }
    } catch (const std::exception& e) {
        // Errors thrown by std::filesystem arrive here too, along with those of Require.
        std::fprintf(stderr, "fuzz_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
