// Moves and copies that never replace, and the folders and names they need. Outputs that
// appear whole are in OutputFile.h, made durable and named as Publishing.h says; descriptors
// and file identities in OpenFiles.h; private temporary files in PrivateFolders.h; the busy
// probe in BusyProof.h.
// Every function returns 0 or a Windows-numbered code (see Text.h).
#pragma once

#include <filesystem>
#include <string>

namespace daskel::platform {

namespace fs = std::filesystem;

struct FreeProof;

// Whether a rename can carry the file at path into folder: both lie on one mount (or one of
// them cannot be looked at, and the rename will say what is wrong).
bool OnOneMount(const fs::path& path, const fs::path& folder);

// Rename that fails with 183 when the target exists; across file systems (regular files
// only) a copy that appears whole under the target name with the source's permissions and
// times, synced, then removal of the source. A source written while it was copied keeps
// its place and the copy is dropped (32): a writer another process still holds must not
// lose the rest of its file. With a proof (ProbeFileFree, BusyProof.h), the move keeps it: a source
// for which it no longer holds, before the rename or the removal, stays where it is (32), and one
// written in the moment of the rename goes back. After any failure the target name is free as
// before and the source is where it was.
uint32_t MoveNoReplace(const fs::path& from, const fs::path& to, const FreeProof* proof = nullptr);
// Copy of a regular file (never through a symlink) to a new name, 80 when it exists; the
// copy keeps the source's permissions and times and appears whole (see OutputFile).
uint32_t CopyNoReplace(const fs::path& from, const fs::path& to);

// Creates every missing level; 0 when the folder exists afterwards.
uint32_t MakeDirectories(const fs::path& path, unsigned mode = 0777);

// Names of unfinished outputs; file collection never takes them.
bool IsPartialOutputName(const std::string& name);

}  // namespace daskel::platform
