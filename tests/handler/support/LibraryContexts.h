// Crypto-library contexts of the test PKI's identities, opened once per test program.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "PkiFixture.h"
#include "zorp1/zorp1.h"

namespace daskel::handler::testing {

// One context per identity (opened with its own key, as CS profile "Ops <id>") for the
// whole program.
inline QCERT_CTX ContextOf(const std::string& id) {
    static zorp1test::ContextCache contexts;
    static const bool registry = [] {
        zorp1test::UseFreshRegistry();
        return true;
    }();
    (void)registry;
    if (auto it = contexts.byName.find(id); it != contexts.byName.end()) {
        return it->second;
    }
    const std::string profile = "Ops " + id;
    zorp1test::RegisterProfile(profile, zorp1test::TestPki::Get().Spec(profile, id));
    QCERT_CTX ctx = nullptr;
    EXPECT_EQ(QCERT_Initialize(profile.c_str(), QCERT_INIT_OWN_KEY, &ctx), 0u) << id;
    contexts.byName[id] = ctx;
    return ctx;
}

}  // namespace daskel::handler::testing
