// Revocation lists: the CS profile's CrlFolder, and its refresh from the distribution points
// that the CS profile's certificates name (QCERT_Ctrl command 4). A list is used or stored
// only when its signature is that of a CA allowed to sign lists: a trusted one, or one of the
// store's CA certificates that chains to a trusted root.
#pragma once

#include <cstdint>
#include <vector>

#include "OpenSslPtr.h"

namespace zorp1 {

struct Context;

// Reads and checks the lists of CrlFolder. Lists that pass are kept in `out`; the first
// failure's code is returned (0 when none), with one stack line per refused list.
uint32_t LoadCrlFolder(Context* ctx, std::vector<X509CrlPtr>& out);

// Downloads the list of every distribution point that the CS profile's own, trusted and
// stored certificates name, over http or https, and stores each that passes into CrlFolder
// whole, replacing the earlier download of that point (never with an older list). One
// stack line per point that failed; the first failure's code is returned (0 when none).
uint32_t DownloadCrls(Context* ctx);

}  // namespace zorp1
