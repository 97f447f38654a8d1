// The crypto library's contexts of a rule whose files are handled on several threads. A
// context serves one thread at a time, so no thread shares another's error stack. Where the
// work checks no chains, or checks them with a context that fetches nothing and copies nothing
// into its store, the rule's own context serves the first thread and a context of the same CS
// profile, opened alike, each further one. Where chains are checked by a context that fetches
// lists or issuers, or copies certificates into its store, every thread has a context of its
// own whose chains the rule's context checks, one check at a time: what the checks learn
// (lists fetched, their distribution points, partner CAs) is learned once and stays the rule's
// own, for the refresh. Rules with GOST keys stay on one thread: the gost engine is not relied
// upon from several threads at once.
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
    // Contexts for up to wanted threads; how many there are. One (the rule's own) where no
    // further context can be opened or where the CS profile's own key or one of the
    // recipients' is a GOST key.
    size_t Open(size_t wanted, Chains chains, const CertificateEntry* recipients = nullptr,
                uint32_t recipientCount = 0);
    // The context of a thread.
    QCERT_CTX At(size_t worker) const { return contexts_.at(worker); }

  private:
    // Another context of the rule's CS profile (sharing its chains: reading no list), or NULL.
    QCERT_CTX OpenAnother(bool sharingChains) const;
    void CloseOthers();

    const CsProfileContext& rule_;
    QCERT_CTX own_;
    // The threads' contexts: the rule's own first, unless its chains are shared.
    std::vector<QCERT_CTX> contexts_;
};

}  // namespace daskel::handler
