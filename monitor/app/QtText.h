// The monitor's texts as Qt strings.
#pragma once

#include <QString>

#include "monitor/core/MonitorTexts.h"

namespace daskel::monitor {

inline QString QText(TextId id) {
    return QString::fromStdString(Text(id));
}

}  // namespace daskel::monitor
