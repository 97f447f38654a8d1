/*
 * Moves a file to its temporary name and back while keeping the current journal's marks in step
 * with the renames. A mark goes in before the rename and comes out after the name is left, so an
 * interruption between the two leaves a spare mark, not an unmarked file.
 */
#include "handler/common/protocol/TemporaryName.h"

#include "handler/common/protocol/FileJob.h"
#include "handler/common/protocol/RecoveryJournal.h"
#include "platform/Files.h"
#include "platform/OpenFiles.h"

namespace daskel::handler {

namespace fs = std::filesystem;

uint32_t TakeTemporaryName(const fs::path& input, const fs::path& temporary,
                           fs::path* journalPath) {
    RecoveryJournal* journal = CurrentJournal();
    platform::FileId id;
    // A name taken already fails the rename below; its own entry stays as it is.
    const bool noted =
        journal != nullptr && !PathTaken(temporary) && platform::IdOf(input, id) == 0;
    // With no journal or no readable file id, the rename is still tried unmarked and its code
    // decides.
    if (noted) {
        if (const uint32_t rc = journal->MarkTemporary(temporary, id)) {
            if (journalPath != nullptr) {
                *journalPath = journal->File().Path();
            }
            return rc;
        }
    }
    const uint32_t rc = platform::MoveNoReplace(input, temporary);
    if (rc != 0 && noted) {
        journal->ReleaseTemporary(temporary);
    }
    return rc;
}

uint32_t ReturnTemporaryName(const fs::path& temporary, const fs::path& input) {
    const uint32_t rc = platform::MoveNoReplace(temporary, input);
    // After a failed rename the file still has its temporary name, so the mark must stay.
    if (rc == 0) {
        TemporaryNameLeft(temporary);
    }
    return rc;
}

void TemporaryNameLeft(const fs::path& temporary) {
    if (RecoveryJournal* journal = CurrentJournal()) {
        journal->ReleaseTemporary(temporary);
    }
}

void TemporaryNamesLeft(const std::vector<fs::path>& temporaries) {
    RecoveryJournal* journal = CurrentJournal();
    if (journal != nullptr && !temporaries.empty()) {
        journal->ReleaseTemporaries(temporaries);
    }
}

bool TemporaryNameFits(const fs::path& temporary) {
    // The extension adds four bytes with its dot: a 251-byte name gives 255 and fits, 252 gives
    // 256 and does not.
    return temporary.filename().native().size() <= kNameMax;
}

}  // namespace daskel::handler
