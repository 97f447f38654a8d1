// Stand-ins the worker's tests control: a scripted crypto library, a window that records
// what the worker posts, and writers of a profile's configuration.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/TestSinks.h"
#include "handler/config/ConfigRegistry.h"
#include "handler/engine/CryptoLibrary.h"
#include "handler/engine/HandlerThread.h"
#include "platform/Registry.h"

namespace daskel::handler::testing {

// Contexts are numbered handles; every call is counted.
class FakeCrypto : public CryptoLibrary {
  public:
    std::map<std::string, uint32_t> initializeResults;          // by CS profile; 0 when absent
    std::vector<std::pair<std::string, uint32_t>> initialized;  // name and flags, in order
    std::vector<LibraryContextHandle> uninitialized;
    uint32_t refreshResult = 0;
    std::string refreshText;
    std::vector<LibraryContextHandle> refreshed;
    uint32_t expiredResult = 0;  // of command 6
    std::string expiredText;
    std::vector<LibraryContextHandle> askedForExpired;
    uint32_t unusableResult = 0;  // of command 7
    std::string unusableText;
    std::vector<LibraryContextHandle> askedForUnusable;
    // Certificates per subject; a subject without entry fails with findFailure.
    std::map<std::string, std::vector<std::string>> certificates;
    uint32_t findFailure = QCERT_E_NOT_FOUND;
    // These are copies of the request structure, whose Subject is still the caller's pointer.
    // requestedSubjects keeps the text itself, so read that one after the call has returned.
    std::vector<FindCertRequest> requests;
    std::vector<std::string> requestedSubjects;
    std::vector<CertificateEntry*> freed;

    // The call is recorded before the result is chosen, so failed attempts count too. The handle
    // is the position of the call, starting at 1 and therefore never null: if the second of three
    // calls fails, the successful ones return handles 1 and 3.
    uint32_t Initialize(const std::string& csProfile, uint32_t flags,
                        LibraryContextHandle& context) override {
        initialized.emplace_back(csProfile, flags);
        const auto it = initializeResults.find(csProfile);
        if (it != initializeResults.end() && it->second != 0) {
            context = nullptr;
            return it->second;
        }
        context = reinterpret_cast<LibraryContextHandle>(initialized.size());
        return 0;
    }
    uint32_t Uninitialize(LibraryContextHandle context) override {
        uninitialized.push_back(context);
        return 0;
    }
    // The scripted text is handed out whatever the result is, so a test can pair a failure code
    // with a message. The two queries below do the same with their own fields.
    uint32_t RefreshCrls(LibraryContextHandle context, std::string& text) override {
        refreshed.push_back(context);
        text = refreshText;
        return refreshResult;
    }
    uint32_t ExpiredCrls(LibraryContextHandle context, std::string& text) override {
        askedForExpired.push_back(context);
        text = expiredText;
        return expiredResult;
    }
    uint32_t UnusableCrls(LibraryContextHandle context, std::string& text) override {
        askedForUnusable.push_back(context);
        text = unusableText;
        return unusableResult;
    }
    // Looks the subject up by exact text, a null one as the empty string. An unknown subject
    // returns findFailure and leaves the result untouched, while a subject mapped to an empty list
    // succeeds with Count 0, so a test can tell the two apart.
    uint32_t FindCert(LibraryContextHandle, const FindCertRequest& request,
                      FindCertResult& result) override {
        requests.push_back(request);
        const std::string subject = request.Subject ? request.Subject : "";
        requestedSubjects.push_back(subject);
        const auto it = certificates.find(subject);
        if (it == certificates.end()) {
            return findFailure;
        }
        // Each answer gets its own array, kept until the fake is destroyed. When owned_ grows, the
        // inner vectors are moved and their buffers stay in place, so Entries pointers from
        // earlier calls remain valid.
        auto& entries = owned_.emplace_back(it->second.size());
        for (size_t i = 0; i < it->second.size(); ++i) {
            entries[i] = CertificateEntry{};
            // Subject points into the strings of the certificates map, so a test must not change
            // an entry while a result built from it is in use.
            entries[i].Subject = const_cast<char*>(it->second[i].c_str());
        }
        result.Count = static_cast<uint32_t>(entries.size());
        result.Entries = entries.data();
        return 0;
    }
    // Nothing is released here; the pointer is only noted, so a test can compare it with what
    // FindCert gave out. Resetting the result means that a second call with the same result
    // records nothing.
    uint32_t FreeFindResult(LibraryContextHandle, FindCertResult& result) override {
        if (result.Entries != nullptr) {
            freed.push_back(result.Entries);
        }
        result = FindCertResult{};
        return 0;
    }

  private:
    std::vector<std::vector<CertificateEntry>> owned_;
};

// Records the posts; HandlerStopped must come exactly once.
class RecordingWindow : public HandlerWindow {
  public:
    void PostHideDialog() override { ++hides; }
    // Each post is appended rather than overwriting the last, so a test that expects a list of one
    // element also notices a second stop.
    void PostHandlerStopped(uint32_t code, StopKind kind) override {
        std::lock_guard lock(mutex_);
        stops.emplace_back(code, kind);
    }
    WindowHandle Owner() const override { return nullptr; }
    // Returns a copy made under the lock, so the test thread can poll while the worker is still
    // posting.
    std::vector<std::pair<uint32_t, StopKind>> Stops() const {
        std::lock_guard lock(mutex_);
        return stops;
    }
    std::atomic<int> hides{0};

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<uint32_t, StopKind>> stops;
};

// One rule as the store keeps it.
struct RuleSpec {
    std::string operation;
    std::string in, out, err;
    std::string csProfile;
    std::string resignProfile;
    // By default a rule has one mask that takes every file and is switched on, so a test sets just
    // the fields it is about.
    std::vector<std::string> masks{"*"};
    std::vector<std::string> recipients;
    uint32_t isOn = 1;
    std::string description;
};

// Writes profile `name` with its rules below the root key (which stays current).
inline void WriteProfile(const std::string& name, const std::vector<RuleSpec>& rules,
                         const std::vector<std::string>& csProfiles = {},
                         uint32_t handlerTimeout = 15,
                         std::map<std::string, std::vector<std::string>> lists = {}) {
    platform::RegistryKey key;
    const std::string path = "SOFTWARE\\KORRIND\\zorptray\\" + name;
    // A failed ASSERT leaves this function but not the test that called it, so the test then runs
    // on a partly written profile. The macro also requires the function to return void.
    ASSERT_EQ(platform::RegistryKey::Create(path, key), 0u);
    ASSERT_EQ(key.SetMultiString("ZCSProfile", csProfiles), 0u);
    ASSERT_EQ(key.SetDword("Handler timeout", handlerTimeout), 0u);
    // Further multi-string values of the profile, such as NotUseLDAP, are written under their map
    // key; a list that is left out creates no value.
    for (const auto& [list, values] : lists) {
        ASSERT_EQ(key.SetMultiString(list, values), 0u);
    }
    // Rule keys count from 0, while the worker's log records count from 1: the key "Rule 0" is
    // reported as "Rule 1".
    for (size_t i = 0; i < rules.size(); ++i) {
        const RuleSpec& r = rules[i];
        platform::RegistryKey rule;
        ASSERT_EQ(platform::RegistryKey::Create(path + "\\rules\\Rule " + std::to_string(i), rule),
                  0u);
        ASSERT_EQ(rule.SetString("Operation", r.operation), 0u);
        ASSERT_EQ(rule.SetString("Path In", r.in), 0u);
        ASSERT_EQ(rule.SetString("Path Out", r.out), 0u);
        ASSERT_EQ(rule.SetString("Path Error", r.err), 0u);
        ASSERT_EQ(rule.SetString("ZCSProfile", r.csProfile), 0u);
        ASSERT_EQ(rule.SetString("ResignProfile", r.resignProfile), 0u);
        ASSERT_EQ(rule.SetString("Descryption", r.description), 0u);
        ASSERT_EQ(rule.SetDword("Is on", r.isOn), 0u);
        // A list is stored as a count and numbered values. Two recipients, for example, become Ext
        // num = 2 with C0 and C1, and none become Ext num = 0 with no C value. The count has to
        // match the values written after it.
        ASSERT_EQ(rule.SetDword("Mask num", static_cast<uint32_t>(r.masks.size())), 0u);
        for (size_t m = 0; m < r.masks.size(); ++m) {
            ASSERT_EQ(rule.SetString("M" + std::to_string(m), r.masks[m]), 0u);
        }
        ASSERT_EQ(rule.SetDword("Ext num", static_cast<uint32_t>(r.recipients.size())), 0u);
        for (size_t c = 0; c < r.recipients.size(); ++c) {
            ASSERT_EQ(rule.SetString("C" + std::to_string(c), r.recipients[c]), 0u);
        }
    }
}

// Runs the worker on its own thread, as the window does; Join() waits for its end.
class WorkerThread {
  public:
    // The thread starts inside the constructor, so whatever the body refers to must exist before
    // this object and outlive it.
    template <typename Body>
    explicit WorkerThread(Body body) : thread_(std::move(body)) {}
    // Destroying a std::thread that is still joinable terminates the program, so the join happens
    // here even when a test leaves its scope early. The body must have been told to end by then,
    // or this waits without limit.
    ~WorkerThread() { Join(); }
    // The joinable check lets a test call Join itself; the call from the destructor then does
    // nothing.
    void Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::thread thread_;
};

// Waits (without a time limit the test depends on) until a condition holds.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // The steady clock is not moved by changes of the system time, so the limit holds even if that
    // time is set during the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds returns true without
    // sleeping. It runs on the calling thread and has to read what the worker writes through
    // atomics or a lock.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace daskel::handler::testing
