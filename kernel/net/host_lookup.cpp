#include "kernel/net/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "kernel/net/event_loop.h"
#include "kernel/platform/error_text.h"
#include "kernel/platform/worker_pool.h"

namespace vlk {

namespace {

// What a lookup thread and the handle share. The thread holds it until its result is posted,
// so a handle destroyed meanwhile leaves nothing behind that the thread could touch.
struct LookupState {
    std::mutex mutex;           // guards loop and done
    EventLoop* loop = nullptr;  // null once cancelled: a late result is not even posted
    HostLookup::Done done;      // runs on the loop thread, once
    std::string name;
};

// Resolvers can hang for as long as their own time-outs allow; they do it on these threads.
WorkerPool& LookupPool() {
    static WorkerPool pool(kLookupThreads);
    return pool;
}

LookupResult Failure(int error, std::string text) {
    LookupResult result;
    result.error = error;
    result.error_text = std::move(text);
    return result;
}

// getaddrinfo reports its own codes; they are given as the nearest system code with the
// resolver's own text (EAI_SYSTEM carries the system code in errno).
LookupResult LookupFailure(int eai_code, int saved_errno) {
    if (eai_code == EAI_SYSTEM) {
        const int error = saved_errno != 0 ? saved_errno : EIO;
        return Failure(error, ErrorText(error));
    }
    int error = EINVAL;
    switch (eai_code) {
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
            error = EHOSTUNREACH;
            break;
        case EAI_AGAIN:
            error = EAGAIN;
            break;
        case EAI_FAIL:
            error = EIO;
            break;
        case EAI_MEMORY:
            error = ENOMEM;
            break;
        case EAI_FAMILY:
            error = EAFNOSUPPORT;
            break;
        case EAI_OVERFLOW:
            error = EOVERFLOW;
            break;
        default:
            break;
    }
    return Failure(error, gai_strerror(eai_code));
}

// Blocking: runs on a lookup thread.
LookupResult Resolve(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
    addrinfo* list = nullptr;
    errno = 0;
    const int code = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (code != 0) return LookupFailure(code, errno);
    LookupResult result = LookupFailure(EAI_NONAME, 0);
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
        result = LookupResult{};
        result.ok = true;
        result.ip = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
        break;
    }
    freeaddrinfo(list);
    return result;
}

// Any thread: hands result to the loop unless the lookup was cancelled. The posted job checks
// again, since Cancel may come between the post and the job.
void Deliver(const std::shared_ptr<LookupState>& shared, LookupResult result) {
    std::lock_guard<std::mutex> guard(shared->mutex);
    if (shared->loop == nullptr) return;
    shared->loop->Post([shared, result = std::move(result)] {
        HostLookup::Done done;
        {
            std::lock_guard<std::mutex> guard(shared->mutex);
            if (shared->loop == nullptr) return;
            shared->loop = nullptr;  // at most once
            done = std::move(shared->done);
        }
        if (done) done(result);
    });
}

}  // namespace

struct HostLookup::Shared : LookupState {};

HostLookup::HostLookup(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

HostLookup::~HostLookup() {
    Cancel();
}

std::unique_ptr<HostLookup> HostLookup::Start(EventLoop& loop, std::string name, Done done) {
    auto shared = std::make_shared<Shared>();
    shared->loop = &loop;
    shared->done = std::move(done);
    shared->name = std::move(name);
    std::unique_ptr<HostLookup> lookup(new HostLookup(shared));

    in_addr dotted{};
    if (inet_pton(AF_INET, shared->name.c_str(), &dotted) == 1) {
        LookupResult result;
        result.ok = true;
        result.ip = dotted.s_addr;
        Deliver(shared, std::move(result));
        return lookup;
    }
    JobHandle job = LookupPool().Submit([shared] {
        bool wanted;
        {
            std::lock_guard<std::mutex> guard(shared->mutex);
            wanted = shared->loop != nullptr;
        }
        // A lookup cancelled while it waited in the queue does not occupy the resolver.
        if (wanted) Deliver(shared, Resolve(shared->name));
    });
    if (!job.valid()) {
        Deliver(shared, Failure(EAGAIN, ErrorText(EAGAIN)));
        return lookup;
    }
    job.Detach();  // the result comes back through the loop
    return lookup;
}

void HostLookup::Cancel() {
    Done dropped;
    {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        shared_->loop = nullptr;
        dropped = std::move(shared_->done);
    }
    // What the callback captured goes here, outside the lock.
}

}  // namespace vlk
