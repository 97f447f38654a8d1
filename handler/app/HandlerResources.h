// The handler's icons are compiled into a static library: whoever shows them makes sure
// they are registered first.
#pragma once

namespace daskel::handler::app {

void InitHandlerResources();

}  // namespace daskel::handler::app
