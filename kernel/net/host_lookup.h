#pragma once
// HostLookup: one host-name lookup (getaddrinfo, first IPv4 address) that runs on a lookup
// thread and reports back on the event loop, so the loop never waits for a resolver.
//
//   auto lookup = HostLookup::Start(loop, "tracker.example", [](const LookupResult& r) {...});
//   ...                     // done runs later, on the loop thread, at most once
//   lookup.reset();         // or Cancel(): a result that comes later is dropped
//
// A dotted IPv4 text is answered without a thread (still through the loop, never inline). The
// lookup threads are a small process-wide pool (kLookupThreads), so a resolver that hangs holds
// one of them, never the loop and never a thread per lookup. A lookup that outlives its owner
// (cancelled, time-out, task released) finishes on its thread and its result is discarded: the
// callback is never called once Cancel returned or the handle was destroyed (Cancel runs on the
// loop thread).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vlk {

class EventLoop;

struct LookupResult {
    bool ok = false;
    uint32_t ip = 0;  // network order, valid when ok
    int error = 0;    // errno-style code when !ok (EAI_* mapped to a system code)
    std::string error_text;
};

inline constexpr unsigned kLookupThreads = 4;

class HostLookup {
public:
    using Done = std::function<void(const LookupResult&)>;

    // Starts resolving name; done runs on loop's thread unless cancelled first.
    static std::unique_ptr<HostLookup> Start(EventLoop& loop, std::string name, Done done);

    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // Loop thread: the result is dropped; done is never called after this returns.
    void Cancel();

private:
    struct Shared;
    explicit HostLookup(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace vlk
