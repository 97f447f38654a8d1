// What the fuzz targets share: a private workspace for the run (its own registry store,
// temporary and cache folders), library contexts over the fuzz PKI kept in the tree, and
// scratch files for the readers that take paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "zorp1/zorp1.h"

namespace daskel::fuzz {

namespace fs = std::filesystem;

// A 0700 folder made on first use and removed at exit; DASKEL_REGISTRY, TMPDIR and the XDG
// folders of this process point into it.
const fs::path& Workspace();

// A context of the CS profile whose own certificate and key are the fuzz PKI's identity
// `id` ("rsa-both" or "gost-both"), opened once per process.
QCERT_CTX Context(std::string_view id);

// Writes bytes to a fixed file of the workspace and returns its path.
fs::path ScratchFile(std::string_view name, const uint8_t* data, size_t size);
// A path in the workspace that does not exist (removed if it did).
fs::path FreshPath(std::string_view name);

// Drops what the library left on the thread's and the context's error stacks.
void DrainErrors(QCERT_CTX ctx);

// The content the detached seed signatures were made over.
inline constexpr std::string_view kDetachedContent = "daskel fuzz detached content\n";

}  // namespace daskel::fuzz
