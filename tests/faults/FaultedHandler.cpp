/*
 * Hands the sandbox the preload environment extended with the injector's settings, which must
 * happen before the handler starts.
 */
#include "FaultedHandler.h"

#include <vector>

namespace daskel::e2e {

void StartWithFault(HandlerSandbox& box, const fs::path& folder, const std::string& plan) {
    std::vector<std::string> environment = PreloadEnvironment(DASKEL_FAULT_INJECTOR);
    environment.insert(environment.end(),
                       {"DASKEL_FAULT_ROOTS=" + folder.string(),
                        "DASKEL_FAULT_TRACE=" + (box.Root() / "trace.txt").string()});
    // Without a plan the variable is left out rather than set empty; roots and trace are still
    // passed.
    if (!plan.empty()) {
        environment.push_back("DASKEL_FAULT_PLAN=" + plan);
    }
    box.SetStartEnvironment(std::move(environment));
    box.Start();
}

}  // namespace daskel::e2e
