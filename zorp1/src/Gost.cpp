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

bool IsGostAlgorithm(int nid) {
    switch (nid) {
        case NID_id_GostR3411_2012_256:
        case NID_id_GostR3411_2012_512:
        case NID_id_GostR3411_94:
        case NID_id_GostR3410_2012_256:
        case NID_id_GostR3410_2012_512:
        case NID_id_GostR3410_2001:
        case NID_id_tc26_signwithdigest_gost3410_2012_256:
        case NID_id_tc26_signwithdigest_gost3410_2012_512:
        case NID_id_Gost28147_89:
        case NID_gost89_cnt:
        case NID_magma_ctr_acpkm:
        case NID_magma_ctr_acpkm_omac:
        case NID_kuznyechik_ctr_acpkm:
        case NID_kuznyechik_ctr_acpkm_omac:
            return true;
        default:
            return false;
    }
}

bool IsGostAlgorithm(const ASN1_OBJECT* algorithm) {
    return algorithm != nullptr && IsGostAlgorithm(OBJ_obj2nid(algorithm));
}

GostEngineLock HoldGostEngine() {
    static std::recursive_mutex engine;
    return GostEngineLock(engine);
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
