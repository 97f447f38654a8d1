// The dispatch of a rule with selected files to the operation its code names, and the
// resolution of recipient names to certificates for the encrypting operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "handler/common/types/CsProfileContext.h"
#include "handler/config/ProfileSettings.h"
#include "handler/config/RootSettings.h"
#include "handler/engine/CryptoLibrary.h"

namespace daskel::handler {

// Everything a row may hand to its operation.
struct DispatchCall {
    std::vector<std::string>& files;
    std::vector<CsProfileContext>& contexts;
    int ruleIndex;
    ProfileSettings& profile;  // the worker's own; rows copy it where the operation owns one
    const std::filesystem::path& logFolder;
    const std::string& profileName;
    const ExtensionSet& extensions;
    std::string archiveExt;
    // ENCR, LENC, SGEN: the recipients' certificates in recipient order.
    const CertificateEntry* certificates = nullptr;
    uint32_t certificateCount = 0;

    const RuleSettings& Rule() const { return profile.Rules[ruleIndex]; }
};

// 0 to go on; else the error of a record that could not be written (the worker ends).
using OperationFunction = std::function<uint32_t(DispatchCall&)>;

enum DispatchFlags : uint32_t {
    kNeedsContext = 0x1,        // calls the crypto library with the rule's context
    kNeedsRecipients = 0x2,     // recipients resolved first
    kStreamEncryption = 0x4,    // the recipient search's text names stream encryption
    kNeedsResignContext = 0x8,  // also the context of ResignProfile
};

struct DispatchRow {
    std::string_view code;
    uint32_t flags;
    OperationFunction run;  // empty while the operation is not built
};

class DispatchTable {
  public:
    DispatchTable();  // the 24 codes in comparison order
    // The row whose code equals code exactly (case-sensitive); nullptr for none.
    const DispatchRow* Find(std::string_view code) const;
    // Puts another operation into a code's row.
    void Replace(std::string_view code, OperationFunction run);
    const std::vector<DispatchRow>& Rows() const { return rows_; }

  private:
    std::vector<DispatchRow> rows_;
};

// True for the codes whose operations write outputs (every code but DELE and EXEC): their
// input, output and error folders must be absolute, or their files would be written into
// whatever folder the handler was started from.
bool WritesOutputs(std::string_view code);

// True when the rule's code needs a crypto context that the context list does not hold
// (no CS profile named, or none opened for it); such a rule must not be dispatched.
bool MissingContext(const DispatchTable& table, const RuleSettings& rule,
                    const std::vector<CsProfileContext>& contexts);

// Hands the rule (with at least one selected file) to its operation; cs is the rule's index
// in ZCSProfile. For ENCR, LENC and SGEN the recipients are found first; when one cannot
// be, every selected file moves into the error folder under its own name instead.
uint32_t DispatchRule(const DispatchTable& table, DispatchCall& call, CryptoLibrary& library,
                      size_t cs);

}  // namespace daskel::handler
