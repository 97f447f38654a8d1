// The events an inotify descriptor holds, read without waiting.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <string_view>

namespace daskel::platform {

// Hands every event queued on the (non-blocking) descriptor to handle(event, name), in order,
// until none is left; name is empty for an event of the watched folder itself.
template <typename Handle>
void ReadInotifyEvents(int descriptor, Handle&& handle) {
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = read(descriptor, buffer, sizeof buffer);
        if (n <= 0) {
            return;  // EAGAIN: all read
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            handle(*event, event->len > 0 ? std::string_view(event->name) : std::string_view());
        }
    }
}

}  // namespace daskel::platform
