#include "kernel/net/wake_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vlk {

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeEvent::Set() {
    if (!fd_.IsOpen()) return;
    const uint64_t one = 1;
    // EAGAIN means the counter is at its maximum: the event is set anyway.
    [[maybe_unused]] const ssize_t written = ::write(fd_.Get(), &one, sizeof one);
}

void WakeEvent::Reset() {
    if (!fd_.IsOpen()) return;
    uint64_t count = 0;
    // One read returns the whole counter and zeroes it; EAGAIN means it was not set.
    [[maybe_unused]] const ssize_t got = ::read(fd_.Get(), &count, sizeof count);
}

bool WakeEvent::IsSet() const {
    if (!fd_.IsOpen()) return false;
    pollfd entry{fd_.Get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

}  // namespace vlk
