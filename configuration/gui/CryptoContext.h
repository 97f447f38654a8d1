// The crypto context around one certificate choice: the wait window while the library opens
// the CS profile's context, the directory probe, the revocation-list refresh when it is due;
// then the caller's chooser; the context is released when the session ends. Every library
// call runs on a worker; the questions and reports come on the GUI thread.
#pragma once

#include <functional>
#include <string>

#include "configuration/core/CertificateSearch.h"

class QWidget;

namespace daskel::configuration::gui {

class CryptoContextSession {
  public:
    explicit CryptoContextSession(CryptoLibrary& library = handler::Zorp1CryptoLibrary())
        : library_(library) {}
    ~CryptoContextSession();  // releases the context
    CryptoContextSession(const CryptoContextSession&) = delete;
    CryptoContextSession& operator=(const CryptoContextSession&) = delete;

    // Opens the context of CS profile csProfileIndex of the profile; false when it could not
    // be opened or the user declined a step (reported, nothing left open). interactive: the
    // rule editor and Add list; Edit list opens without it.
    bool Open(QWidget* owner, const ProfileSettings& profile, size_t csProfileIndex,
              int32_t signerMode, bool interactive);

    CryptoLibrary& Library() { return library_; }
    LibraryContextHandle Context() const { return context_; }
    const CryptoSettings& Settings() const { return settings_; }
    // The directory may be searched: used by the CS profile and found answering.
    bool LdapAvailable() const { return ldapAvailable_; }
    // Runs a search on a worker behind the wait window.
    void RunSearch(QWidget* owner, const std::function<void()>& work);

  private:
    void RunWaiting(QWidget* owner, const std::function<void()>& work);
    void Release();

    CryptoLibrary& library_;
    LibraryContextHandle context_ = nullptr;
    CryptoSettings settings_;
    bool ldapAvailable_ = false;
};

}  // namespace daskel::configuration::gui
