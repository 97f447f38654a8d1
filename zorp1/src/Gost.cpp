// Loading the gost engine and provider once per process.
#include "Gost.h"

#include <openssl/provider.h>

#include <mutex>

namespace zorp1 {
namespace {

struct GostModules {
    ENGINE* engine = nullptr;
    bool providerLoaded = false;
};

GostModules& Modules() {
    // Loaded for the life of the process; the engine stays registered as the default for
    // its algorithms, as a second load of the same engine would fail.
    static GostModules modules;
    static std::once_flag once;
    std::call_once(once, [] {
        ENGINE_load_builtin_engines();
        if (ENGINE* e = ENGINE_by_id("gost")) {
            if (ENGINE_init(e) == 1) {
                if (ENGINE_set_default(e, ENGINE_METHOD_ALL) == 1) {
                    modules.engine = e;
                } else {
                    ENGINE_finish(e);
                }
            }
            ENGINE_free(e);  // the functional reference of ENGINE_init keeps it
        }
        // Loading one provider by hand stops the automatic default one: load both.
        OSSL_PROVIDER* def = OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER* gost = OSSL_PROVIDER_load(nullptr, "gostprov");
        modules.providerLoaded = def != nullptr && gost != nullptr;
    });
    return modules;
}

}  // namespace

ENGINE* GostEngine() {
    return Modules().engine;
}

bool EnsureGostLoaded() {
    const GostModules& m = Modules();
    return m.engine != nullptr && m.providerLoaded;
}

EvpMdPtr FetchGostDigest(int bits) {
    if (!Modules().providerLoaded) {
        return nullptr;
    }
    const char* name = bits == 512 ? "md_gost12_512" : "md_gost12_256";
    // Only the gost provider offers these names; engine digests are not fetchable.
    return EvpMdPtr(EVP_MD_fetch(nullptr, name, nullptr));
}

}  // namespace zorp1
