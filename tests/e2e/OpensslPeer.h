// The openssl command as an independent peer of the end-to-end tests: it signs, verifies,
// encrypts and decrypts with the test PKI's keys (GOST through the gost engine), and reads
// the archives the handler packs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "HandlerSandbox.h"

namespace daskel::e2e {

// `openssl cms` with the gost engine loaded; its exit status, its output in work/openssl.txt.
int OpensslCms(std::vector<std::string> args, const fs::path& work);

// An attached (or detached) signature of data by identity id, made by the openssl command.
void OpensslSign(const fs::path& data, const fs::path& out, const std::string& id, bool detached,
                 const fs::path& work, bool signedAttributes = true);

// Both test CAs in one file, for `-CAfile`.
fs::path CaFile(const fs::path& work);

// `openssl cms -verify` of an attached signature (or a detached one over data); the content
// it gives, or "<refused>".
std::string OpensslVerify(const fs::path& signature, const fs::path& work,
                          const fs::path& data = {});

// The gost engine's own Kuznyechik CTR-ACPKM goes wrong past 4 KiB of content (it loses the
// CMS key-section size), so what the command reads or writes for GOST stays within 4 KiB:
// random bytes when stored as they are, compressible text when packed first.
std::string GostPeerContent(int zipFile, uint32_t seed);

// `openssl cms -decrypt` with identity id's key; the plaintext, or "" after a failure.
std::string OpensslDecrypt(const fs::path& encrypted, const std::string& id, const fs::path& work);

// `openssl cms -encrypt` for identity id (AES-256 or Kuznyechik), DER or streamed BER.
void OpensslEncrypt(const fs::path& plain, const fs::path& encrypted, const std::string& id,
                    bool stream, const fs::path& work);

// The digest `openssl dgst -engine gost -md_gost12_256` prints, in upper case.
std::string OpensslDigest(const fs::path& file, const fs::path& work);

// The one entry of a ZIP archive: its name and content.
std::pair<std::string, std::string> OnlyZipEntry(const fs::path& archive, const fs::path& work);

// The content of a gzip file through the gzip command, and the name its header carries.
std::pair<std::string, std::string> Gunzipped(const fs::path& gzip, const fs::path& work);

}  // namespace daskel::e2e
