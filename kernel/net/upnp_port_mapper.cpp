/*
 * Finds the gateway over multicast search, reads its description for a control URL, and posts port
 * mapping calls to that URL. Public calls become steps in a queue: Enqueue starts one when idle,
 * and the step's last callback calls Next() to start the following one. Because steps run one at a
 * time, a single deadline, a single pending exchange and a single search are enough state for all
 * of them. Within a step, control passes from Discover to Soap to Exchange through continuations,
 * which may run before the call that took them returns. An empty control_url_ after Discover is
 * how failed discovery shows itself.
 */
#include "kernel/net/upnp_port_mapper.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "kernel/platform/random.h"

namespace vlk {

namespace {

// Texts for LastMessage(). The three "External NAT port in use" texts accompany the same result,
// kPortRefused, so the text alone tells a plain refusal from spent attempts or spent time.
constexpr const char* kNotBehindText = "You aren't behind a Hardware Firewall or Router";
constexpr const char* kNoRouterText = "Can not found a UPnP Router";
constexpr const char* kPortInUseText = "External NAT port in use";
constexpr const char* kTooManyRetriesText = "External NAT port in use: Too many retries";
constexpr const char* kOutOfTimeText = "External NAT port in use: Out of time";
constexpr const char* kNotOwnedText = "Port mapping not owned by this class";
constexpr const char* kDeleteFailedText = "Error getting StaticPortMappingCollection";

constexpr uint16_t kSsdpPort = 1900;
constexpr const char* kSsdpGroup = "239.255.255.250";
// Shortest wait of a deadline timer, so a deadline due by a hair never spins the loop.
constexpr double kMinTimerDelay = 0.001;

// The up interfaces' IPv4 addresses, loopback left out: the addresses a gateway could see.
std::vector<std::string> InterfaceAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    // An empty list on failure is not an error to the callers: BehindGateway() lets it pass and
    // LocalClient() falls back to an empty text.
    if (::getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, so the null test has to come before
        // the family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) == nullptr) continue;
        // Catches a loopback address assigned to an interface that does not carry the loopback
        // flag.
        if (std::string_view(text).starts_with("127.")) continue;
        addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    return addresses;
}

// Empty parts are dropped, so "a,,b," gives "a" and "b". Spaces are not trimmed and stay in the
// part.
std::vector<std::string> SplitList(std::string_view text) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        if (!part.empty()) parts.emplace_back(part);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return parts;
}

// "a.b.c.d:port" into an address; false when it does not read so.
bool ParseEndpoint(std::string_view text, sockaddr_in& out) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    // atoi gives 0 for text without leading digits, which the range check then rejects; digits
    // followed by other text, as in "1900x", still read as 1900.
    const int port = std::atoi(std::string(text.substr(colon + 1)).c_str());
    if (port <= 0 || port > 65535) return false;
    return MakeIpv4Address(text.substr(0, colon), port, out);
}

// The host of url is a dotted IPv4 address: the gateway is reached without a name lookup.
bool HasDottedHost(const std::string& url) {
    // False for a URL that does not split as well as for a host name. Only the verdict matters;
    // the parsed address is discarded.
    const auto split = SplitUpnpUrl(url);
    in_addr unused{};
    return split && ParseIpv4(split->host, unused);
}

// A description or SOAP answer that counts: a 2xx status with its whole body.
bool Succeeded(const HttpOutcome& outcome) {
    return outcome.ok && outcome.status >= 200 && outcome.status < 300;
}

// Port 5000 over UDP with the description "game" gives "Quillon (game) [UDP: 5000]". Longer
// results are cut to 511 characters, so a very long description loses the protocol and port at the
// end.
std::string MappingDescription(const PortMapping& mapping) {
    char text[512];
    std::snprintf(text, sizeof(text), "Quillon (%s) [%s: %u]", mapping.description.c_str(),
                  mapping.protocol == kUpnpUdp ? "UDP" : "TCP",
                  static_cast<unsigned>(mapping.external_port));
    return text;
}

// Scales a Rand() of 0..32767 onto 2049..65533: 0 gives 2049, 16384 gives 2049 + 31743 = 33792,
// and 32767 gives 2049 + 63484 = 65533. The multiplication must come before the division, or the
// integer quotient would be 0 for that whole range.
uint16_t RandomExternalPort() {
    return static_cast<uint16_t>(2049 + static_cast<int64_t>(Rand()) * 63486 / 32768);
}

}  // namespace

UpnpEnvironment UpnpEnvironment::FromProcess() {
    UpnpEnvironment environment;
    MakeIpv4Address(kSsdpGroup, kSsdpPort, environment.ssdp_destination);
    // The multicast destination is set first, so text without a colon or with a port outside
    // 1..65535 leaves it in place.
    if (const char* ssdp = std::getenv("VELKOR_SSDP_ADDRESS"); ssdp != nullptr)
        ParseEndpoint(ssdp, environment.ssdp_destination);
    if (const char* local = std::getenv("VELKOR_LOCAL_ADDRESSES"); local != nullptr) {
        std::vector<std::string> given = SplitList(local);
        // The closure holds its own copy, because given ends with this block while the environment
        // lives on.
        environment.local_addresses = [given] { return given; };
    } else {
        environment.local_addresses = InterfaceAddresses;
    }
    environment.clock = DefaultClock();
    return environment;
}

// http_ is built from environment_ and not from the parameter, which has been moved from by then.
// This relies on environment_ being declared before http_ in the class.
UpnpPortMapper::UpnpPortMapper(EventLoop& loop, UpnpEnvironment environment)
    : loop_(loop),
      environment_(std::move(environment)),
      http_(loop, environment_.clock ? environment_.clock : DefaultClock()) {
    // The mapper reads environment_.clock directly for its deadlines, so it needs the fallback as
    // well as http_; calling an empty function would throw.
    if (!environment_.clock) environment_.clock = DefaultClock();
    const int timeout = environment_.exchange_timeout_ms;
    http_.SetTimeouts(timeout, timeout, timeout);
    http_.SetMaxBodyBytes(kMaxUpnpMessageBytes);
    http_.SetProxy(std::nullopt);
}

// alive_ is cleared first, so a finishing step whose callback destroyed the mapper sees it and
// does not call Next(). Queued steps are dropped with queued_, without running their callbacks.
UpnpPortMapper::~UpnpPortMapper() {
    *alive_ = false;
    EndSearch();
    http_.Abort();
    if (exchange_timer_ != 0) loop_.CancelTimer(exchange_timer_);
}

// Not queued: LocalClient() is read for each attempt, so an AddMapping already running uses the
// new address from its next attempt on.
void UpnpPortMapper::SetLocalAddress(std::string address) {
    local_address_override_ = std::move(address);
}

// When idle, the step runs inside this call, so a caller's done may run before AddMapping or
// DeleteMapping returns. busy_ stays set during that callback, so an operation begun from it waits
// for the Next() that follows.
void UpnpPortMapper::Enqueue(Step op) {
    queued_.push_back(std::move(op));
    if (!busy_) Next();
}

void UpnpPortMapper::Next() {
    if (queued_.empty()) {
        busy_ = false;
        return;
    }
    busy_ = true;
    // The step is moved to a local and unlinked before it runs, since it may queue more steps,
    // call Next() itself or lead to the mapper's destruction. For the same reason no member is
    // touched after op().
    Step op = std::move(queued_.front());
    queued_.pop_front();
    op();
}

bool UpnpPortMapper::BehindGateway() {
    // A list that is not empty is kept for the mapper's life; an empty one is asked for again by
    // the next operation.
    if (local_addresses_.empty() && environment_.local_addresses)
        local_addresses_ = environment_.local_addresses();
    // One public address among private ones is enough to give false, as the computer then has an
    // address of its own on the Internet.
    return std::all_of(local_addresses_.begin(), local_addresses_.end(),
                       [](const std::string& address) { return IsPrivateIpv4(address); });
}

// Relies on BehindGateway() having filled local_addresses_ earlier in the operation; it does not
// read the interfaces itself.
std::string UpnpPortMapper::LocalClient() const {
    if (!local_address_override_.empty()) return local_address_override_;
    return local_addresses_.empty() ? std::string() : local_addresses_.front();
}

// ---- Operations ---------------------------------------------------------------------------

void UpnpPortMapper::AddMapping(PortMapping mapping, bool allow_random_port, AddDone done) {
    Enqueue([this, mapping = std::move(mapping), allow_random_port, done = std::move(done)] {
        // Set when the step starts, not when it is queued, so time spent waiting behind other
        // operations is not taken from its limit.
        operation_deadline_ = environment_.clock() + kMappingLimit;
        auto finish = [this, done](int result, const PortMapping& made) {
            // The flag is held by a local copy because done may destroy the mapper, and alive_
            // with it; the copy can still be read afterwards.
            const std::shared_ptr<bool> alive = alive_;
            if (done) done(result, made);
            if (*alive) Next();
        };
        if (!BehindGateway()) {
            last_message_ = kNotBehindText;
            finish(kNotBehindGateway, mapping);
            return;
        }
        Discover([this, mapping, allow_random_port, finish] {
            if (control_url_.empty()) {
                last_message_ = kNoRouterText;
                finish(kNoGateway, mapping);
                return;
            }
            PortMapping first = mapping;
            // External port 0 with internal port 5000 asks for 5000. The filled-in value is also
            // what gets recorded and reported.
            if (first.external_port == 0) first.external_port = first.internal_port;
            TryAdd(std::move(first), allow_random_port, 1, finish);
        });
    });
}

// Makes one attempt and, on refusal, calls itself with a new port and a higher count; attempt
// starts at 1, so at most kMaxAddAttempts requests are tried. Soap() reports just success or
// failure, so a timed-out call is handled like a refused port.
void UpnpPortMapper::TryAdd(PortMapping mapping, bool allow_random_port, int attempt,
                            AddDone done) {
    // Built anew for each attempt, because the external port appears both as an argument and
    // inside the description text.
    const auto arguments =
        AddPortMappingArguments(mapping.external_port, mapping.protocol, mapping.internal_port,
                                LocalClient(), MappingDescription(mapping));
    Soap("AddPortMapping", arguments,
         [this, mapping, allow_random_port, attempt, done](bool ok) mutable {
             if (ok) {
                 mappings_.push_back(mapping);
                 done(kMapped, mapping);
             } else if (!allow_random_port) {
                 last_message_ = kPortInUseText;
                 done(kPortRefused, mapping);
             } else if (attempt >= kMaxAddAttempts) {
                 last_message_ = kTooManyRetriesText;
                 done(kPortRefused, mapping);
             } else if (PastDeadline()) {
                 last_message_ = kOutOfTimeText;
                 done(kPortRefused, mapping);
             } else {
                 mapping.external_port = RandomExternalPort();
                 TryAdd(std::move(mapping), true, attempt + 1, std::move(done));
             }
         });
}

// The mapping is matched by external port and protocol alone; its internal port and description
// play no part.
void UpnpPortMapper::DeleteMapping(PortMapping mapping, bool forget, Done done) {
    Enqueue([this, mapping = std::move(mapping), forget, done = std::move(done)] {
        operation_deadline_ = environment_.clock() + kDeleteLimit;
        DeleteOne(mapping, forget, [this, done](int result) {
            const std::shared_ptr<bool> alive = alive_;
            if (done) done(result);
            if (*alive) Next();
        });
    });
}

// Sets no deadline and does not call Next(): both belong to the caller, which lets
// DeleteAllMappings run many of these under one deadline. Discovery comes before the ownership
// check, so a delete that is the mapper's first operation also searches, within its own shorter
// limit.
void UpnpPortMapper::DeleteOne(const PortMapping& mapping, bool forget, Done done) {
    if (!BehindGateway()) {
        last_message_ = kNotBehindText;
        done(kNotBehindGateway);
        return;
    }
    Discover([this, mapping, forget, done] {
        if (control_url_.empty()) {
            last_message_ = kNoRouterText;
            done(kNoGateway);
            return;
        }
        const auto owned = [&mapping](const PortMapping& made) {
            return made.external_port == mapping.external_port && made.protocol == mapping.protocol;
        };
        if (std::find_if(mappings_.begin(), mappings_.end(), owned) == mappings_.end()) {
            last_message_ = kNotOwnedText;
            done(kNotOwned);
            return;
        }
        Soap("DeletePortMapping",
             DeletePortMappingArguments(mapping.external_port, mapping.protocol),
             [this, mapping, forget, done](bool ok) {
                 // A failed delete keeps the record even when forget is set, so a later
                 // DeleteAllMappings tries that port again.
                 if (!ok) {
                     last_message_ = kDeleteFailedText;
                     done(kNoGateway);
                     return;
                 }
                 if (forget) {
                     const auto entry = std::find_if(
                         mappings_.begin(), mappings_.end(), [&mapping](const PortMapping& m) {
                             return m.external_port == mapping.external_port &&
                                    m.protocol == mapping.protocol;
                         });
                     if (entry != mappings_.end()) mappings_.erase(entry);
                 }
                 done(kMapped);
             });
    });
}

void UpnpPortMapper::DeleteAllMappings(std::function<void()> done) {
    Enqueue([this, done = std::move(done)] {
        // Each record once, in the order made, all within one deadline; then the list is
        // emptied.
        operation_deadline_ = environment_.clock() + kDeleteLimit;
        // The list is passed by value, so the walk goes over its own copy. With no mappings, done
        // follows at once and no discovery is started.
        DeleteFrom(mappings_, 0, [this, done] {
            // Cleared before done runs, so the callback already sees an empty Mappings().
            mappings_.clear();
            const std::shared_ptr<bool> alive = alive_;
            if (done) done();
            if (*alive) Next();
        });
    });
}

// Chains the deletes by index, ignoring their results. Once the shared deadline has passed, Soap()
// fails without sending: if time runs out during the second of three, the third is stepped over
// and done still runs.
void UpnpPortMapper::DeleteFrom(std::vector<PortMapping> made, size_t index,
                                std::function<void()> done) {
    if (index >= made.size()) {
        done();
        return;
    }
    // A copy, since made itself moves into the callback below.
    const PortMapping mapping = made[index];
    DeleteOne(mapping, false, [this, made = std::move(made), index, done](int) mutable {
        DeleteFrom(std::move(made), index + 1, std::move(done));
    });
}

// ---- Discovery ----------------------------------------------------------------------------

void UpnpPortMapper::Discover(Step then) {
    // After the first try, whatever control_url_ holds, empty or not, is the answer for the
    // mapper's later operations.
    if (discovery_tried_) {
        then();
        return;
    }
    // Set before anything can fail, so a socket that cannot be opened counts as the one try too.
    discovery_tried_ = true;
    after_discovery_ = std::move(then);
    targets_ = UpnpSearchTargets();
    if (!search_socket_.Create(SOCK_DGRAM) || !search_socket_.SetBlocking(false, true)) {
        EndSearch();
        EndDiscovery();
        return;
    }
    search_watch_ =
        loop_.Watch(search_socket_.handle(), EPOLLIN, [this](uint32_t) { OnSearchReadable(); });
    search_start_ = environment_.clock();
    // With the clock at 10, an AddMapping (deadline 16) searches until 15, while a delete
    // (deadline 12) stops at 12.
    search_end_ = std::min(search_start_ + kDiscoveryLimit, operation_deadline_);
    rounds_sent_ = 0;
    SearchTick();
}

// Works from the clock instead of counting timer firings, so it may be called at any moment. The
// old timer is cancelled first, which keeps a call from CheckTimeouts() from leaving two running.
void UpnpPortMapper::SearchTick() {
    if (search_timer_ != 0) loop_.CancelTimer(search_timer_);
    search_timer_ = 0;
    if (!search_socket_.is_open()) return;
    const double now = environment_.clock();
    const double elapsed = now - search_start_;
    if (now >= search_end_) {
        EndSearch();
        EndDiscovery();
        return;
    }
    // A late tick catches up: with one round sent and 2.5 s elapsed, the rounds due at 1 s and 2 s
    // go out together and rounds_sent_ becomes 3.
    while (rounds_sent_ < kSearchRounds && elapsed >= rounds_sent_ * kSearchInterval) {
        for (const std::string& target : targets_) {
            const std::string request = BuildSearchRequest(target);
            // The result is not looked at; a datagram that is not sent or gets lost is made up for
            // by the following rounds.
            search_socket_.SendTo(request.data(), static_cast<int>(request.size()),
                                  environment_.ssdp_destination, 0);
        }
        ++rounds_sent_;
    }
    // After the last round there is nothing more to send, so the timer waits for the end of the
    // search.
    const double next_round =
        rounds_sent_ < kSearchRounds ? search_start_ + rounds_sent_ * kSearchInterval : search_end_;
    const double wait = std::max(std::min(next_round, search_end_) - now, 0.01);
    search_timer_ = loop_.AddTimer(wait, [this] {
        // This timer has fired, so its id is cleared before SearchTick() would cancel it.
        search_timer_ = 0;
        SearchTick();
    });
}

void UpnpPortMapper::CheckTimeouts() {
    if (search_socket_.is_open()) SearchTick();
    http_.CheckTimeouts();
    CheckExchangeDeadline();
}

void UpnpPortMapper::OnSearchReadable() {
    std::string reply(kMaxUpnpMessageBytes, '\0');
    sockaddr_in from{};
    const int n =
        search_socket_.ReceiveFrom(reply.data(), static_cast<int>(reply.size()), &from, 0);
    // An error (an ICMP report of an earlier send) is no datagram; the search goes on.
    if (n < 0) return;
    reply.resize(static_cast<size_t>(n));
    // Closing the socket before parsing makes this datagram final, even an empty or unusable one:
    // answers to the other target or to later rounds are not read.
    EndSearch();
    const auto answer = ParseSearchReply(reply, targets_);
    if (!answer) {
        EndDiscovery();
        return;
    }
    // Kept beyond discovery, because it selects the service in the description and names it in the
    // SOAP calls.
    search_target_ = answer->target;
    location_ = answer->location;
    FetchDescription(*answer);
}

// Can be called repeatedly and on a search that never got going, since ids of 0 are skipped. The
// watch is removed before the socket closes, so the loop does not keep watching a closed
// descriptor.
void UpnpPortMapper::EndSearch() {
    if (search_timer_ != 0) loop_.CancelTimer(search_timer_);
    search_timer_ = 0;
    if (search_watch_ != 0) loop_.Unwatch(search_watch_);
    search_watch_ = 0;
    search_socket_.Close();
}

void UpnpPortMapper::FetchDescription(const SearchAnswer& answer) {
    const auto location = SplitUpnpUrl(answer.location);
    if (!location || !HasDottedHost(answer.location)) {
        EndDiscovery();
        return;
    }
    Exchange(answer.location, BuildDescriptionRequest(*location),
             [this, authority = location->authority](const HttpOutcome& outcome) {
                 // A failed fetch leaves control_url_ empty. A good description lacking the
                 // service does so too, although the names are then filled in.
                 if (Succeeded(outcome)) {
                     const DeviceDescription description =
                         ParseDescription(outcome.body, authority, search_target_);
                     friendly_name_ = description.friendly_name;
                     model_name_ = description.model_name;
                     url_base_ = description.url_base;
                     control_url_ = description.control_url;
                 }
                 EndDiscovery();
             });
}

void UpnpPortMapper::EndDiscovery() {
    // The continuation is taken out of the member before it runs, so it cannot run twice; the
    // explicit reset is needed because a moved-from std::function has no specified content.
    Step then = std::move(after_discovery_);
    after_discovery_ = nullptr;
    if (then) then();
}

// ---- SOAP ---------------------------------------------------------------------------------

void UpnpPortMapper::Soap(const std::string& action, const std::vector<SoapArgument>& arguments,
                          std::function<void(bool ok)> done) {
    const auto control = SplitUpnpUrl(control_url_);
    // The control URL comes out of the device's description and may name another host than the
    // location did, so it is checked separately.
    if (!control || !HasDottedHost(control_url_)) {
        done(false);
        return;
    }
    std::string request = BuildSoapRequest(*control, search_target_, action, arguments);
    // Nothing is sent once the operation is out of time.
    if (request.size() > kMaxUpnpMessageBytes || PastDeadline()) {
        done(false);
        return;
    }
    Exchange(control_url_, std::move(request),
             [done](const HttpOutcome& outcome) { done(Succeeded(outcome)); });
}

// ---- Bounded exchanges --------------------------------------------------------------------

void UpnpPortMapper::Exchange(const std::string& url, std::string request,
                              std::function<void(const HttpOutcome&)> done) {
    // There is one slot for the callback, so no exchange may be in progress here; running
    // operations one at a time ensures that.
    exchange_done_ = std::move(done);
    // For an operation ending at 16, an exchange begun at 15 is cut off at 16, not at 17.
    exchange_deadline_ = std::min(environment_.clock() + kExchangeLimit, operation_deadline_);
    const bool started = http_.Exchange(
        url, std::move(request), [this](const HttpOutcome& outcome) { EndExchange(outcome); });
    if (!started) {
        // Goes through the normal ending, so the caller's done runs for a request that could not
        // start as well.
        EndExchange(HttpOutcome{});
        return;
    }
    // If the exchange already ended inside http_.Exchange, exchange_done_ is empty and this sets
    // no timer.
    CheckExchangeDeadline();
}

void UpnpPortMapper::EndExchange(const HttpOutcome& outcome) {
    if (exchange_timer_ != 0) loop_.CancelTimer(exchange_timer_);
    exchange_timer_ = 0;
    // Emptied before the call because done may begin the next exchange, as a retried mapping does;
    // clearing afterwards would wipe the new callback. An empty exchange_done_ also marks that no
    // exchange is in progress.
    auto done = std::move(exchange_done_);
    exchange_done_ = nullptr;
    if (done) done(outcome);
}

void UpnpPortMapper::CheckExchangeDeadline() {
    if (!exchange_done_) return;
    if (exchange_timer_ != 0) loop_.CancelTimer(exchange_timer_);
    exchange_timer_ = 0;
    const double left = exchange_deadline_ - environment_.clock();
    // Time left means the timer fired before the environment's clock reached the deadline, or that
    // this is the first check or one from CheckTimeouts(); the timer is set for the remainder.
    if (left > 0) {
        exchange_timer_ = loop_.AddTimer(std::max(left, kMinTimerDelay), [this] {
            exchange_timer_ = 0;
            CheckExchangeDeadline();
        });
        return;
    }
    // Bytes that trickle in do not move this deadline: the exchange is given up.
    http_.Abort();
    HttpOutcome timed_out;
    timed_out.error_code = ETIMEDOUT;
    EndExchange(timed_out);
}

}  // namespace vlk
