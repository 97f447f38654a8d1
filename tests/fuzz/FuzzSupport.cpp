/*
 * Gives the fuzz targets one folder per process, library contexts and scratch paths inside that
 * folder. The first call that needs the folder builds it, points the registry, XDG and temporary
 * variables into it and copies the PKI; later calls reuse it. Opening a context first writes a
 * registry profile, then initializes the library by that profile's name. Failures that reach Die
 * abort the process, so callers get no error code from them.
 */
#include "FuzzSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/Registry.h"

namespace daskel::fuzz {

namespace {

void Die(const std::string& what) {
    std::fprintf(stderr, "fuzz support: %s\n", what.c_str());
    std::abort();
}

fs::path PkiSource() {
    // An empty variable counts as unset, so both cases fall back to the source tree path fixed at
    // build time.
    if (const char* dir = std::getenv("DASKEL_FUZZ_PKI"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    return fs::path(DASKEL_SOURCE_DIR) / "tests" / "fuzz" / "pki";
}

struct WorkspaceFolder {
    fs::path root;
    WorkspaceFolder() {
        // A memory file system where there is one: the readers sync what they write, and
        // a disk would make every run wait for it.
        const char* base = std::getenv("TMPDIR");
        // Only an absolute TMPDIR is taken; a relative one gives /tmp, and a writable /dev/shm
        // then wins over either.
        std::string folder = base != nullptr && *base == '/' ? base : "/tmp";
        if (::access("/dev/shm", W_OK) == 0) {
            folder = "/dev/shm";
        }
        std::string pattern = folder + "/daskel-fuzz-XXXXXX";
        // mkdtemp replaces the six X characters in place, so after the call pattern holds the name
        // of the folder it made.
        if (::mkdtemp(pattern.data()) == nullptr) {
            Die("no workspace folder");
        }
        root = pattern;
        for (const char* sub : {"config", "cache", "state", "run", "tmp", "scratch"}) {
            fs::create_directories(root / sub);
            ::chmod((root / sub).c_str(), 0700);
        }
        ::setenv("DASKEL_REGISTRY", (root / "config" / "registry.db").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
        ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
        // Keys are refused when others may read them, and git keeps no modes: copy the PKI.
        std::error_code ec;
        fs::copy(PkiSource(), root / "pki", fs::copy_options::recursive, ec);
        if (ec) {
            Die("cannot copy the fuzz PKI from " + PkiSource().string() + ": " + ec.message());
        }
        for (const auto& entry : fs::directory_iterator(root / "pki" / "keys")) {
            ::chmod(entry.path().c_str(), entry.path().extension() == ".key" ? 0600 : 0644);
        }
    }
    ~WorkspaceFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void RegisterProfile(const std::string& name, std::string_view id) {
    const fs::path pki = Workspace() / "pki";
    platform::RegistryKey key;
    const std::string path = "SOFTWARE\\KORRIND\\zorp\\Profiles\\" + name;
    if (platform::RegistryKey::Create(path, key) != 0) {
        Die("registry key " + path);
    }
    // For id "rsa-both" the stem ends in pki/keys/rsa-both, and the two files are that plus ".pem"
    // and ".key".
    const std::string stem = (pki / "keys" / std::string(id)).string();
    key.SetString("ProfileName", name);
    key.SetString("Certificate", stem + ".pem");
    key.SetString("PrivateKey", stem + ".key");
    key.SetString("TrustedCertificates", (pki / "trusted").string());
    key.SetString("CertificateStore", (pki / "store").string());
    key.SetString("CrlFolder", (pki / "crl").string());
}

}  // namespace

const fs::path& Workspace() {
    // A local static is built once even when threads race here, and its constructor has set the
    // environment before any caller gets the path.
    static WorkspaceFolder folder;
    return folder.root;
}

QCERT_CTX Context(std::string_view id) {
    // Never destroyed: the library and OpenSSL tear down at exit in an order of their own,
    // and contexts that stay reachable are no leak.
    static auto& contexts = *new std::map<std::string, QCERT_CTX, std::less<>>;
    static std::mutex lock;
    // Held through initialization as well as the lookup, so two threads asking for the same id
    // cannot both open it.
    std::lock_guard guard(lock);
    if (auto it = contexts.find(id); it != contexts.end()) {
        return it->second;
    }
    const std::string name = "fuzz-" + std::string(id);
    RegisterProfile(name, id);
    QCERT_CTX ctx = nullptr;
    const uint32_t rc = QCERT_Initialize(
        name.c_str(), QCERT_INIT_OWN_KEY | QCERT_INIT_NO_CRL_REFRESH | QCERT_INIT_NO_LDAP, &ctx);
    if (rc != QCERT_OK) {
        Die("context " + name + ": code " + std::to_string(rc));
    }
    contexts.emplace(std::string(id), ctx);
    return ctx;
}

fs::path ScratchFile(std::string_view name, const uint8_t* data, size_t size) {
    const fs::path path = Workspace() / "scratch" / std::string(name);
    // Truncation means a second call with the same name replaces the bytes behind the path
    // returned earlier.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    // Tested after close because buffered bytes may only reach the file, and fail, at that point.
    if (!out) {
        Die("cannot write " + path.string());
    }
    return path;
}

fs::path FreshPath(std::string_view name) {
    const fs::path path = Workspace() / "scratch" / std::string(name);
    std::error_code ec;
    // Removes a folder with its contents as well as a file; a path that is already absent is no
    // error.
    fs::remove_all(path, ec);
    return path;
}

void DrainErrors(QCERT_CTX ctx) {
    // The null pass follows the context's own, and each ends at the first nonzero return.
    for (QCERT_CTX source : {ctx, static_cast<QCERT_CTX>(nullptr)}) {
        for (;;) {
            ErrorLineText text{}, file{}, data{};
            int32_t line = 0;
            if (QCERT_GetErrorLineEx(source, &text, &file, &line, &data) != 0) {
                break;
            }
            QCERT_FreeMem(nullptr, text.Text);
            QCERT_FreeMem(nullptr, file.Text);
            QCERT_FreeMem(nullptr, data.Text);
        }
    }
}

}  // namespace daskel::fuzz
