// A positive marker for what must not happen in the event loop: a call queued behind whatever
// could have made it happen.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QTest>
#include <memory>

namespace daskel::testing {

// Waits in the event loop until a call queued to receiver now has run: whatever was queued to it
// before has run by then too, since a thread's posted events are delivered in the order they
// were posted. False when it did not run within the limit.
inline bool WaitForQueuedBefore(QObject* receiver, int limitMs = 20000) {
    auto ran = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        receiver, [ran] { *ran = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([&] { return *ran; }, limitMs);
}

}  // namespace daskel::testing
