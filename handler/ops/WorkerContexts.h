// The crypto library's contexts of a rule whose files are handled on several threads: the
// rule's own for the first thread and, for each further one, a context of the same CS profile
// opened alike. A context serves one thread at a time, so no thread shares another's lists,
// certificate store or error stack. Rules with GOST keys stay on one thread: the gost engine
// is not relied upon from several threads at once. So do rules whose work checks chains with a
// context that fetches lists or issuers, or copies certificates into its store: what one
// context learns from the chains it checks (lists fetched, their distribution points, partner
// CAs) is the rule's own context's, for the refresh, and a list is fetched once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "handler/common/types/CsProfileContext.h"
#include "zorp1/zorp1.h"

namespace daskel::handler {

class WorkerContexts {
  public:
    explicit WorkerContexts(const CsProfileContext& rule);
    ~WorkerContexts();
    WorkerContexts(const WorkerContexts&) = delete;
    WorkerContexts& operator=(const WorkerContexts&) = delete;

    // Whether the work checks certificate chains (a signer's, a recipient's, the own one).
    enum class Chains { Unchecked, Checked };
    // Contexts for up to wanted threads, the rule's own first; how many there are. One where
    // no further context can be opened, where the CS profile's own key or one of the
    // recipients' is a GOST key, or where chains are checked by a context that fetches or
    // copies.
    size_t Open(size_t wanted, Chains chains, const CertificateEntry* recipients = nullptr,
                uint32_t recipientCount = 0);
    // The context of a thread (0 is the rule's own).
    QCERT_CTX At(size_t worker) const { return contexts_.at(worker); }

  private:
    const CsProfileContext& rule_;
    std::vector<QCERT_CTX> contexts_;
};

}  // namespace daskel::handler
