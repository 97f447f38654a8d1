// The proof that no other process holds a file open, which Linux does not give by an exclusive
// open. Where this process may lease the file (it owns it, or holds CAP_LEASE), a write lease
// taken and released is the proof: the kernel refuses it while any other descriptor is open,
// through whatever name it was opened. Elsewhere (another account's file, no CAP_LEASE) the
// watch of the input folder (FolderWatch.h) is asked, and believed only where its count cannot
// have been fooled: a file it knows, that nobody holds by its count, with no write, creation or
// close after writing for 2 s and modification and change times 2 s old. A file it does not
// know (there before the watch, linked in, a count below zero or left up for a minute) takes
// the fallback: no flock held on it and times 2 s old.
// Every function returns 0 or a Windows-numbered code (see Text.h).
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/OpenFiles.h"

namespace daskel::platform {

// The proof, kept from the moment it is given until the file is deleted or carried away: the
// file as the proof found it, how far the watch of its folder had read then, and how many
// opens of others its count showed (normally none; a count the kernel's merging left off by
// one is the base that later opens are counted from).
struct FreeProof {
    FileStamp stamp;
    uint64_t mark = 0;
    int64_t others = 0;
};

// How the files of other accounts are proved free in this process.
enum class OtherAccountsProof {
    Lease,  // it holds CAP_LEASE: the lease, for every file
    Watch,  // the watch of the input folders, with the 2 s rule and the fallback
};
OtherAccountsProof ProofForOtherAccounts();

// 0 when no other process holds the file open; 32 when one does (or may, as far as can be
// told); otherwise the error that kept the file from being looked at. A file this process may
// not open is judged by the watch and its times. proof, when given, receives the proof.
uint32_t ProbeFileFree(const std::filesystem::path& path, FreeProof* proof = nullptr);
// The same for a file this process holds open as fd (its own descriptors hold nothing), after
// a rename of its own that changed the change time: only the modification time is looked at.
uint32_t ProbeOpenFileFree(const std::filesystem::path& path, int fd, FreeProof* proof = nullptr);
// 0 while the proof holds: the file is as it was (identity, size, modification and change
// times), nobody has written it, or closed it after writing, since the proof was given, and
// no open of another has been seen since; 32 otherwise, 2 when it is gone.
uint32_t ProofHolds(const std::filesystem::path& path, const FreeProof& proof);
// The fallback on an open descriptor: a lease (with tryLease), else flock and a modification
// time (and with changeTime the change time too) at least 2 s old. A descriptor of the
// caller's own on the file counts as a holder for the lease.
uint32_t ProbeDescriptorFree(int fd, bool tryLease, bool changeTime = false);

}  // namespace daskel::platform
