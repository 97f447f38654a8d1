#include "handler/app/HandlerResources.h"

#include <QtCore/qglobal.h>

// Q_INIT_RESOURCE must be used outside any namespace.
static void RegisterHandlerQrc() {
    Q_INIT_RESOURCE(handler);
}

namespace daskel::handler::app {

void InitHandlerResources() {
    static const bool registered = (RegisterHandlerQrc(), true);
    (void)registered;
}

}  // namespace daskel::handler::app
