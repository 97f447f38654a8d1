#include "OpensslPeer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "PkiFixture.h"
#include "handler/common/codecs/ZipKit.h"

namespace daskel::e2e {

using zorp1test::TestPki;

namespace {

const zorp1test::PkiIdentity& Who(const std::string& id) {
    return TestPki::Get().Identity(id);
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

// `openssl cms` with the gost engine loaded (it reads and writes GOST keys and signatures).
int OpensslCms(std::vector<std::string> args, const fs::path& work) {
    args.insert(args.begin(), {"openssl", "cms", "-engine", "gost"});
    return RunProgram(args, work / "openssl.txt");
}

// An attached (or detached) signature of data by identity id, made by the openssl command.
void OpensslSign(const fs::path& data, const fs::path& out, const std::string& id, bool detached,
                 const fs::path& work, bool signedAttributes) {
    const auto& who = Who(id);
    std::vector<std::string> args = {"-sign",    "-binary",
                                     "-outform", "DER",
                                     "-in",      data.string(),
                                     "-out",     out.string(),
                                     "-signer",  who.certificate.string(),
                                     "-inkey",   who.privateKey.string(),
                                     "-md",      who.gost ? "md_gost12_256" : "sha256"};
    if (!detached) {
        args.push_back("-nodetach");
    }
    if (!signedAttributes) {
        args.push_back("-noattr");
    }
    ASSERT_EQ(OpensslCms(args, work), 0) << ReadBytes(work / "openssl.txt");
}

// Both test CAs in one file, for `-CAfile`.
fs::path CaFile(const fs::path& work) {
    const fs::path cas = work / "cas.pem";
    WriteBytes(cas, ReadBytes(TestPki::Get().TrustedFolder() / "rsa-ca.pem") +
                        ReadBytes(TestPki::Get().TrustedFolder() / "gost-ca.pem"));
    return cas;
}

// `openssl cms -verify` of an attached signature (or a detached one over data); the content
// it gives, or "<refused>".
std::string OpensslVerify(const fs::path& signature, const fs::path& work, const fs::path& data) {
    std::vector<std::string> args = {"-verify", "-binary",
                                     "-inform", "DER",
                                     "-in",     signature.string(),
                                     "-CAfile", CaFile(work).string(),
                                     "-out",    (work / "verified").string()};
    if (!data.empty()) {
        args.insert(args.end(), {"-content", data.string()});
    }
    fs::remove(work / "verified");
    if (OpensslCms(args, work) != 0) {
        return "<refused>";
    }
    return ReadBytes(work / "verified");
}

std::string OpensslDigest(const fs::path& file, const fs::path& work) {
    const fs::path out = work / "dgst.txt";
    EXPECT_EQ(
        RunProgram({"openssl", "dgst", "-engine", "gost", "-md_gost12_256", "-r", file.string()},
                   out),
        0)
        << ReadBytes(out);
    // Text before the digest may be the engine's own notice; the digest line ends the output.
    const std::string text = ReadBytes(out);
    const size_t space = text.rfind(" *");
    const size_t start =
        text.rfind('\n', space) == std::string::npos ? 0 : text.rfind('\n', space) + 1;
    return Upper(text.substr(start, space - start));
}

// The gost engine's own Kuznyechik CTR-ACPKM goes wrong past 4 KiB of content (it loses the
// CMS key-section size), so what the command reads or writes for GOST stays within 4 KiB:
// random bytes when stored as they are, compressible text when packed first.
std::string GostPeerContent(int zipFile, uint32_t seed) {
    if (zipFile == 0) {
        return Pattern(4000, seed);
    }
    std::string text;
    for (int line = 0; text.size() < 30000; ++line) {
        text += "line " + std::to_string(line) + " of file " + std::to_string(seed) + "\n";
    }
    return text;
}

// `openssl cms -decrypt` with identity id's key; the plaintext, or "" after a failure.
std::string OpensslDecrypt(const fs::path& encrypted, const std::string& id, const fs::path& work) {
    const auto& who = TestPki::Get().Identity(id);
    std::vector<std::string> argv = {"openssl",  "cms",
                                     "-decrypt", "-binary",
                                     "-inform",  "DER",
                                     "-in",      encrypted.string(),
                                     "-recip",   who.certificate.string(),
                                     "-inkey",   who.privateKey.string(),
                                     "-out",     (work / "openssl-plain").string()};
    if (who.gost) {
        argv.insert(argv.begin() + 2, {"-engine", "gost"});
    }
    fs::remove(work / "openssl-plain");
    const int rc = RunProgram(argv, work / "openssl.txt");
    EXPECT_EQ(rc, 0) << ReadBytes(work / "openssl.txt");
    return ReadBytes(work / "openssl-plain");
}

// `openssl cms -encrypt` for identity id (AES-256 or Kuznyechik), DER or streamed BER.
void OpensslEncrypt(const fs::path& plain, const fs::path& encrypted, const std::string& id,
                    bool stream, const fs::path& work) {
    const auto& who = TestPki::Get().Identity(id);
    std::vector<std::string> argv = {
        "openssl", "cms", "-encrypt",     "-binary", "-outform",
        "DER",     "-in", plain.string(), "-out",    encrypted.string()};
    if (who.gost) {
        argv.insert(argv.end(), {"-engine", "gost", "-kuznyechik-ctr-acpkm"});
    } else {
        argv.push_back("-aes256");
    }
    if (stream) {
        argv.push_back("-stream");
    }
    argv.push_back(who.certificate.string());
    ASSERT_EQ(RunProgram(argv, work / "openssl.txt"), 0) << ReadBytes(work / "openssl.txt");
}

// The one entry of a ZIP archive: its name and content.
std::pair<std::string, std::string> OnlyZipEntry(const fs::path& archive, const fs::path& work) {
    uint32_t rc = 0;
    handler::ZipReaderPtr reader = handler::ZipReaderOpen(archive, rc);
    EXPECT_TRUE(reader) << std::hex << rc;
    if (!reader) {
        return {};
    }
    handler::ZipEntryInfo info;
    EXPECT_EQ(handler::ZipReaderGetEntry(*reader, -1, info), 0u);
    EXPECT_EQ(info.index, 1);
    EXPECT_EQ(handler::ZipReaderGetEntry(*reader, 0, info), 0u);
    fs::remove(work / "unzipped");
    EXPECT_EQ(handler::ZipReaderExtractToFile(*reader, 0, work / "unzipped"), 0u);
    return {info.name, ReadBytes(work / "unzipped")};
}

// The content of a gzip file through the gzip command, and the name its header carries.
std::pair<std::string, std::string> Gunzipped(const fs::path& gzip, const fs::path& work) {
    const std::string bytes = ReadBytes(gzip);
    std::string name;
    if (bytes.size() > 10 && (bytes[3] & 0x08) != 0) {
        name = bytes.c_str() + 10;
    }
    EXPECT_EQ(RunProgram({"sh", "-c", "exec gzip -dc < \"$0\"", gzip.string()}, work / "gunzipped"),
              0);
    return {name, ReadBytes(work / "gunzipped")};
}

}  // namespace daskel::e2e
