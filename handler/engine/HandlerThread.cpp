#include "handler/engine/HandlerThread.h"

#include "handler/engine/CryptoLibrary.h"
#include "handler/engine/ProfileWorker.h"
#include "handler/engine/RuleDispatch.h"

namespace daskel::handler {

void HandlerThreadProc(HandlerState& state) {
    const DispatchTable dispatch;
    RunProfileWorker(state, Zorp1CryptoLibrary(), dispatch);
}

}  // namespace daskel::handler
