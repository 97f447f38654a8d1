/*
 * Takes a data file and its detached signature as one unit: the selected file is checked, then its
 * partner looked for, and the two are renamed only when both are there.
 */
#include "handler/ops/signature/DetachedPair.h"

namespace daskel::handler {

bool DetachedPairTask::TakePair(PairJobs& jobs, VanishedSignature vanished) {
    FileJob& selected = jobs.Selected();
    FileJob& partner = jobs.Partner();
    selected.message = Input().RenameText(selected);
    if (!Input().SkipTemporaryName(selected)) {
        return false;
    }
    // Decided before CheckExists, which would record the missing file.
    if (vanished == VanishedSignature::Unrecorded && jobs.selectedSignature &&
        !PairFilePresent(selected.input)) {
        return false;
    }
    if (!Input().CheckExists(selected)) {
        return false;
    }
    if (!PairFilePresent(partner.input)) {
        return false;  // waits for its partner
    }
    partner.message = Input().RenameText(partner);
    return Input().RenamePairToTemporary(selected, partner);
}

}  // namespace daskel::handler
