/*
 * Turns the settings of one CS profile into library flags and certificate searches, and brings the
 * answers into the shape the chooser lists. A caller picks the settings out of a profile, derives
 * the flags that open a context, and passes that context to the probe, the refresh and the
 * searches, which neither open nor close it. The three searches share one path: a request is
 * built, the library runs it, entries that fail the usage test are dropped, and strings are copied
 * out before the result is released. Failures go back as codes, without any message from here.
 */
#include "configuration/core/CertificateSearch.h"

#include <chrono>
#include <cstdio>

#include "configuration/core/GroupFile.h"
#include "configuration/core/SubjectFields.h"
#include "handler/config/ConfigRegistry.h"
#include "handler/config/ConfigSchema.h"
#include "handler/config/RootSettings.h"
#include "handler/engine/CrlRefresh.h"
#include "platform/Clock.h"

namespace daskel::configuration {

namespace {

constexpr uint32_t kInteractive = QCERT_INIT_INTERACTIVE;

// One search: the request's flags, purpose, text and fields; every other byte zero.
FindCertRequest Request(uint32_t flags, uint32_t purpose, const char* text, uint32_t fields) {
    // Only the pointer in text is stored, so the caller's string must outlive the library call.
    FindCertRequest request{};
    request.Flags = flags;
    request.Purpose = purpose;
    request.Subject = text;
    request.Fields = fields;
    return request;
}

// Runs one search and hands each entry that counts to take; the result is released.
template <typename Take>
uint32_t Search(CryptoLibrary& library, LibraryContextHandle context,
                const FindCertRequest& request, const CryptoSettings& settings, Take take) {
    // Starts zeroed because it is released below even when the search fails.
    FindCertResult result{};
    const uint32_t rc = library.FindCert(context, request, result);
    if (rc == 0) {
        for (uint32_t i = 0; i < result.Count; ++i) {
            const CertificateEntry& entry = result.Entries[i];
            // In signer mode each entry passes; for recipients the key usage must have at least
            // one of the encryption bits.
            if (settings.SignerMode == 1 || (entry.KeyUsage & QCERT_KU_ENCRYPTION) != 0) {
                take(entry);
            }
        }
    }
    // Runs after failure as well as success. By now take must have copied what it needs, since the
    // entries go with the result.
    library.FreeFindResult(context, result);
    return rc;
}

// A missing string becomes an empty one; building a std::string from a null pointer is undefined.
std::string Text(const char* text) {
    return text ? std::string(text) : std::string();
}

}  // namespace

// The same index i is used in each of the profile's parallel lists, so those lists must stay
// aligned. SignerMode comes from the caller, not from the profile.
CryptoSettings CryptoSettingsOf(const ProfileSettings& profile, size_t i, int32_t signerMode) {
    CryptoSettings s;
    s.CsProfile = handler::ListEntry(profile.ZCSProfile, i);
    s.AutoUseTSP = handler::ListEntry(profile.AutoUseTSP, i);
    s.NotAddCert = handler::ListEntry(profile.NotAddCert, i);
    s.NotLoadCrl = handler::ListEntry(profile.NotLoadCrl, i);
    s.NotCopyToLocal = handler::ListEntry(profile.NotCopyToLocal, i);
    s.NotUseLDAP = handler::ListEntry(profile.NotUseLDAP, i);
    s.ServerTSP = handler::ListEntry(profile.ServerTSP, i);
    s.AutoVerifyTSP = handler::ListEntry(profile.AutoVerifyTSP, i);
    s.NoTSPisError = handler::ListEntry(profile.NoTSPisError, i);
    s.UseAIA = handler::ListEntry(profile.UseAIA, i);
    s.CrlUpdatePeriod = handler::ListEntry(profile.CrlUpdatePeriod, i);
    s.SignerMode = signerMode;
    return s;
}

uint32_t InitializeFlags(const CryptoSettings& s, bool interactive) {
    // A non-zero setting adds its flag. With NotUseLDAP = 1, the other settings 0 and interactive
    // false, the result is QCERT_INIT_OWN_KEY | QCERT_INIT_NO_LDAP.
    uint32_t flags = QCERT_INIT_OWN_KEY | (interactive ? kInteractive : 0u);
    if (s.NotCopyToLocal != 0) {
        flags |= QCERT_INIT_NO_COPY_TO_LOCAL;
    }
    if (s.UseAIA != 0) {
        flags |= QCERT_INIT_USE_AIA;
    }
    if (s.NotUseLDAP != 0) {
        flags |= QCERT_INIT_NO_LDAP;
    }
    if (s.NotLoadCrl != 0) {
        // One setting governs two flags, the refresh and the fetch of revocation lists.
        flags |= QCERT_INIT_NO_CRL_REFRESH | QCERT_INIT_NO_CRL_FETCH;
    }
    return flags;
}

bool LdapAnswered(uint32_t probeResult) {
    return probeResult == 0 || probeResult == QCERT_E_NOT_FOUND;
}

uint32_t ProbeLdap(CryptoLibrary& library, LibraryContextHandle context) {
    const FindCertRequest request =
        Request(QCERT_SEARCH_LDAP_PROBE, 0, QCERT_LDAP_PROBE_TEXT, QCERT_FIELD_SUBJECT);
    FindCertResult result{};
    const uint32_t rc = library.FindCert(context, request, result);
    // The probe needs only the code, so the entries are released unread and the usage test of
    // Search is bypassed.
    library.FreeFindResult(context, result);
    return rc;
}

uint32_t RefreshCrlsIfDue(CryptoLibrary& library, LibraryContextHandle context,
                          const CryptoSettings& settings, bool& refreshed, std::string& text,
                          bool& keyFailed) {
    // Reset before the first return, so that the caller never sees values left from an earlier
    // call.
    refreshed = false;
    keyFailed = false;
    text.clear();
    // The read and the write of LastCrlUpdate name no key and rely on this one, so it stays open
    // across the library call.
    if (const uint32_t rc = handler::OpenConfigKey(handler::schema::kRootKeyPath)) {
        keyFailed = true;
        return rc;
    }
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            platform::CurrentClock().Now().time_since_epoch())
                            .count();
    std::vector<std::string> entries;
    handler::ReadRegStringArray(handler::schema::kLastCrlUpdate, entries);
    uint32_t rc = 0;
    // When nothing is due, refreshed stays false, rc stays 0 and the stored time is left alone.
    if (handler::CrlRefreshDue(entries, settings.CsProfile, now, settings.CrlUpdatePeriod)) {
        refreshed = true;
        rc = library.RefreshCrls(context, text);
        // An empty list folder is nothing to do, not a failure (the handler counts it so).
        if (rc == QCERT_E_CRL_NOTHING_DONE) {
            rc = 0;
        }
        // Every attempt counts, so a failing distribution point is tried once per period.
        handler::WriteLastCrlUpdate(settings.CsProfile, now);
    }
    handler::CloseConfigKey();
    return rc;
}

uint32_t FindAllLocalCertificates(CryptoLibrary& library, LibraryContextHandle context,
                                  const CryptoSettings& settings,
                                  std::vector<std::string>& subjects) {
    subjects.clear();
    // The null text names no subject. For recipients the any-usage flag is left out, and Search
    // still tests each entry's key usage.
    const FindCertRequest request = Request(settings.SignerMode == 1 ? QCERT_FIND_ANY_USAGE : 0u, 0,
                                            nullptr, QCERT_FIELDS_LIST);
    std::vector<std::string> found;
    const uint32_t rc = Search(library, context, request, settings, [&](const CertificateEntry& e) {
        found.push_back(Text(e.Subject));
    });
    // QCERT_E_NOT_FOUND is passed on here, unlike in the two searches below; subjects then stays
    // empty.
    if (rc == 0) {
        MergeSubjects(subjects, found);
    }
    return rc;
}

uint32_t FindCertificatesBySubject(CryptoLibrary& library, LibraryContextHandle context,
                                   const CryptoSettings& settings, bool useLdap,
                                   const std::string& subject, std::vector<std::string>& serials,
                                   std::vector<std::string>& identifiers) {
    serials.clear();
    identifiers.clear();
    // The profile's setting wins over the caller: useLdap true with NotUseLDAP = 1 still leaves
    // the directory flag out.
    uint32_t flags = useLdap && settings.NotUseLDAP == 0 ? QCERT_FIND_USE_LDAP : 0u;
    if (settings.SignerMode == 1) {
        flags |= QCERT_FIND_ANY_USAGE;
    }
    const FindCertRequest request = Request(flags, 4, subject.c_str(), QCERT_FIELDS_CHOICE);
    const std::string wanted = CaseKey(subject);
    const uint32_t rc = Search(library, context, request, settings, [&](const CertificateEntry& e) {
        // The whole subject must match apart from letter case, whatever the library returned.
        // Leaving here skips the serial and the identifier together.
        if (CaseKey(Text(e.Subject)) != wanted) {
            return;
        }
        serials.push_back(Text(e.SerialText));
        std::string id;
        // Bytes 0A and FF give "0A", then ":FF", so "0A:FF". The longest piece is a colon, two
        // digits and the terminating zero, which fills hex exactly.
        for (uint32_t b = 0; b < e.IdLength; ++b) {
            char hex[4];
            std::snprintf(hex, sizeof hex, b == 0 ? "%02X" : ":%02X", e.Id[b]);
            id += hex;
        }
        // Added even when empty, so that serials[i] and identifiers[i] describe the same
        // certificate.
        identifiers.push_back(id);
    });
    // Nothing found is an answer: the chooser then asks about the subject.
    return rc == QCERT_E_NOT_FOUND ? 0 : rc;
}

uint32_t FindCertificatesByFilter(CryptoLibrary& library, LibraryContextHandle context,
                                  const CryptoSettings& settings, const std::string& filter,
                                  std::vector<std::string>& subjects) {
    subjects.clear();
    // A named local, because the request keeps only its pointer until Search returns. Only a
    // filter that is exactly "*" is replaced; "cn=*" goes through unchanged.
    const std::string text = filter == "*" ? std::string(QCERT_FILTER_EVERYTHING) : filter;
    const uint32_t flags =
        QCERT_SEARCH_LDAP_FILTER | (settings.SignerMode == 1 ? QCERT_FIND_ANY_USAGE : 0u);
    const FindCertRequest request = Request(flags, 4, text.c_str(), QCERT_FIELDS_LIST);
    std::vector<std::string> found;
    const uint32_t rc = Search(library, context, request, settings, [&](const CertificateEntry& e) {
        found.push_back(Text(e.Subject));
    });
    // subjects was cleared above, so success with an empty list means that nothing matched.
    if (rc == QCERT_E_NOT_FOUND) {
        return 0;
    }
    if (rc == 0) {
        MergeSubjects(subjects, found);
    }
    return rc;
}

}  // namespace daskel::configuration
