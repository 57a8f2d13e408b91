#pragma once
// UpnpPortMapper: asks the Internet gateway of the local network to forward a port to this
// computer (UPnP IGD: SSDP search, device description, SOAP on the WAN connection service), and
// deletes every mapping it made when it is done. The listening port of the context is its one
// user. It never uses a proxy.
//
//   AddMapping / DeleteMapping
//     -> behind a gateway? (every local IPv4 address private; an empty list passes) else 4
//     -> discovery, once per mapper even when it fails:
//          M-SEARCH for both targets at 0, 1, 2, 3 and 4 s; the first datagram decides
//          (2xx, a target, LOCATION); nothing within 5 s fails
//          -> GET the description -> the service's control URL
//     -> the SOAP call; AddMapping retries refused ports at random ones when allowed
//
// Exchanges (description and SOAP) go to a dotted IPv4 host only (nothing is resolved) through
// HttpClient: the response is read until its Content-Length or the device closing, bounded by
// kMaxUpnpMessageBytes and by the exchange time-outs, so a gateway that answers late or in
// several segments is still heard.
//
// Deadlines (none of them moved by bytes that trickle in): each exchange is given up
// kExchangeLimit after it began; a whole AddMapping (search, description, every attempt at a
// random port) ends by kMappingLimit after it began, a DeleteMapping by kDeleteLimit, and a
// DeleteAllMappings deletes everything within one kDeleteLimit. The search ends early when the
// operation's deadline comes first. What the deadline cuts off fails as the step would have:
// no gateway for the search or the description, a refused port or a failed delete for a SOAP
// call; AddMapping makes no further attempt once its deadline passed.
//
// Results: AddMapping 0 mapped (the mapping's external port is the one granted), 1 no gateway,
// 3 external port refused, 4 not behind a gateway; DeleteMapping 0 deleted, 1 no gateway or the
// call failed, 2 not a mapping of this mapper, 4 not behind a gateway. LastMessage() has the
// text of the last failure.
//
// Threads: the mapper lives on the event loop; every call, and every callback, is on the loop
// thread. Only one operation runs at a time; a call made while another runs waits its turn.
// Destroying the mapper drops what is queued or running without calling back: DeleteAllMappings
// is what a user runs (and waits for) before.
//
// Time: the search rounds and the discovery deadline are read from the environment's clock, as
// are the exchange time-outs; a loop timer looks at the clock and CheckTimeouts() makes it look
// at once, so a test with a ManualClock advances the clock instead of waiting.

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/net/event_loop.h"
#include "kernel/net/http_client.h"
#include "kernel/net/socket.h"
#include "kernel/net/upnp_messages.h"
#include "kernel/platform/clock_source.h"

namespace vlk {

struct PortMapping {
    uint16_t internal_port = 0;
    uint16_t external_port = 0;  // 0: the internal port
    int protocol = kUpnpTcp;
    std::string description;
};

// Where the mapper looks: the outside world, replaceable for tests.
struct UpnpEnvironment {
    // Where M-SEARCH goes: 239.255.255.250:1900.
    sockaddr_in ssdp_destination{};
    // This computer's IPv4 addresses, dotted; read whenever the mapper's list is empty.
    std::function<std::vector<std::string>()> local_addresses;
    ClockSource clock;
    // Time-outs of each step of a description fetch or SOAP call.
    int exchange_timeout_ms = 3000;

    // The real world: the multicast group, the addresses of the up interfaces other than
    // loopback (getifaddrs), the monotonic clock. For tests of a whole host, the environment
    // variables VELKOR_SSDP_ADDRESS ("a.b.c.d:port") and VELKOR_LOCAL_ADDRESSES (dotted addresses
    // separated by commas) take the place of the first two.
    static UpnpEnvironment FromProcess();
};

class UpnpPortMapper {
public:
    static constexpr int kMapped = 0;
    static constexpr int kNoGateway = 1;
    static constexpr int kNotOwned = 2;
    static constexpr int kPortRefused = 3;
    static constexpr int kNotBehindGateway = 4;

    static constexpr double kSearchInterval = 1.0;  // seconds between search rounds
    static constexpr int kSearchRounds = 5;
    static constexpr double kDiscoveryLimit = 5.0;  // seconds from the first search
    static constexpr int kMaxAddAttempts = 255;
    // Seconds. One description fetch or SOAP call: a working gateway answers within a few
    // hundred milliseconds, so 2 s leaves room for a busy one without letting a trickling one
    // hold the caller.
    static constexpr double kExchangeLimit = 2.0;
    // A whole AddMapping, random ports included: the full search window (kDiscoveryLimit) and a
    // second more, so a gateway found late still gets its description and one attempt, and one
    // that answers the search at once has nearly all of it for its attempts. The context's Init
    // waits for the mapping, so this is the most a gateway can add to a start.
    static constexpr double kMappingLimit = 6.0;
    // A DeleteMapping, or all the deletes of a DeleteAllMappings together (the exit waits).
    static constexpr double kDeleteLimit = 2.0;

    // result, and the mapping as made (its external port the one granted)
    using AddDone = std::function<void(int result, const PortMapping& mapping)>;
    using Done = std::function<void(int result)>;

    UpnpPortMapper(EventLoop& loop, UpnpEnvironment environment);
    ~UpnpPortMapper();
    UpnpPortMapper(const UpnpPortMapper&) = delete;
    UpnpPortMapper& operator=(const UpnpPortMapper&) = delete;

    // The address registered as the internal client; empty: the first local address.
    void SetLocalAddress(std::string address);
    void AddMapping(PortMapping mapping, bool allow_random_port, AddDone done);
    // forget: the record leaves the list of mappings once deleted.
    void DeleteMapping(PortMapping mapping, bool forget, Done done);
    // Deletes every mapping made (each once, failures ignored) and empties the list.
    void DeleteAllMappings(std::function<void()> done);
    // Re-reads the clock now (tests with a ManualClock).
    void CheckTimeouts();

    const std::string& LastMessage() const { return last_message_; }
    const std::vector<PortMapping>& Mappings() const { return mappings_; }
    const std::string& ControlUrl() const { return control_url_; }
    const std::string& SearchTarget() const { return search_target_; }
    const std::string& FriendlyName() const { return friendly_name_; }
    const std::string& ModelName() const { return model_name_; }
    bool DiscoveryTried() const { return discovery_tried_; }

private:
    using Step = std::function<void()>;
    // Runs op now, or once the operations before it ended; op calls Next() when it ends.
    void Enqueue(Step op);
    void Next();

    bool BehindGateway();
    std::string LocalClient() const;

    // Discovery, then then() (control_url_ set or not).
    void Discover(Step then);
    void SearchTick();
    void OnSearchReadable();
    void EndSearch();
    void FetchDescription(const SearchAnswer& answer);
    void EndDiscovery();

    void Soap(const std::string& action, const std::vector<SoapArgument>& arguments,
              std::function<void(bool ok)> done);
    void TryAdd(PortMapping mapping, bool allow_random_port, int attempt, AddDone done);
    // The delete of one mapping within the running operation's deadline; done(result).
    void DeleteOne(const PortMapping& mapping, bool forget, Done done);
    // Deletes made[index..] one after the other, then done().
    void DeleteFrom(std::vector<PortMapping> made, size_t index, std::function<void()> done);

    // One description fetch or SOAP call, bounded by kExchangeLimit and the operation's
    // deadline: done runs once, with a failed outcome (ETIMEDOUT) when a deadline cut it off.
    void Exchange(const std::string& url, std::string request,
                  std::function<void(const HttpOutcome&)> done);
    void EndExchange(const HttpOutcome& outcome);
    // Gives the exchange up when its deadline passed, else waits for it on a loop timer.
    void CheckExchangeDeadline();
    bool PastDeadline() const { return environment_.clock() >= operation_deadline_; }

    EventLoop& loop_;
    UpnpEnvironment environment_;
    HttpClient http_;

    std::string search_target_;
    std::string location_;
    std::string url_base_;
    std::string control_url_;
    std::string friendly_name_;
    std::string model_name_;
    std::vector<PortMapping> mappings_;
    std::string local_address_override_;
    std::vector<std::string> local_addresses_;
    std::string last_message_;
    bool discovery_tried_ = false;

    // The operation running (busy_) and those waiting; the running one ends by this time
    // (environment clock).
    bool busy_ = false;
    std::deque<Step> queued_;
    double operation_deadline_ = 0;

    // The exchange in progress: what it reports to, when it is given up, the timer for that.
    std::function<void(const HttpOutcome&)> exchange_done_;
    double exchange_deadline_ = 0;
    EventLoop::TimerId exchange_timer_ = 0;

    // Discovery in progress.
    Step after_discovery_;
    std::vector<std::string> targets_;
    Socket search_socket_;
    EventLoop::WatchId search_watch_ = 0;
    EventLoop::TimerId search_timer_ = 0;
    double search_start_ = 0;
    double search_end_ = 0;
    int rounds_sent_ = 0;

    // Cleared by the destructor: callbacks of the HttpClient and the loop check it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vlk
