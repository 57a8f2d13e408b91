/*
 * Checks where an HTTP redirect may lead, given the URLs and the addresses of both ends. Each row
 * is split into host and port, then put to two independent rules: one on the ports, one on the
 * scope of each target, meaning this machine, the local network or outside. The scope comes from
 * the host text and the address together, because behind a proxy only the name is known. No
 * connection is made and no name is looked up; the rows supply the addresses.
 */
#include "kernel/net/redirect_policy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace vlk {
namespace {

// The result is in network byte order. A malformed address in a row is reported as a test failure
// but does not stop the run.
uint32_t Ip(const char* dotted) {
    in_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET, dotted, &address), 1) << dotted;
    return address.s_addr;
}

// A redirect from the first URL (whose connection went to first_ip) to the next one (whose
// connection would go to next_ip; "" when it is handed to a proxy by name).
TEST(RedirectPolicy, WhereARedirectMayLead) {
    struct Row {
        const char* first;
        const char* first_ip;
        const char* next;
        const char* next_ip;
        bool allowed;
    } rows[] = {
        // Ports: below 1024 only 80, or the server's own port.
        {"http://tracker.example:6969/a", "198.51.100.7",
         "http://tracker.example:8080/cgi-bin/admin.cgi?action=factory_reset", "198.51.100.7",
         true},
        {"http://tracker.example:6969/a", "198.51.100.7", "http://tracker.example:631/admin",
         "198.51.100.7", false},
        {"http://tracker.example:6969/a", "198.51.100.7", "http://other.example:22/", "203.0.113.9",
         false},
        {"http://tracker.example:6969/a", "198.51.100.7", "http://other.example/announce",
         "203.0.113.9", true},
        {"http://tracker.example:81/a", "198.51.100.7", "http://tracker.example:81/b",
         "198.51.100.7", true},
        {"http://tracker.example:81/a", "198.51.100.7", "http://other.example:81/b", "203.0.113.9",
         false},
        // Addresses: nothing outside reaches in.
        {"http://tracker.example:6969/a", "198.51.100.7", "http://127.0.0.1:6969/a", "127.0.0.1",
         false},
        {"http://tracker.example:6969/a", "198.51.100.7", "http://box.example:6969/a", "127.5.5.5",
         false},
        {"http://tracker.example:6969/a", "198.51.100.7", "http://0.0.0.0:6969/a", "0.0.0.0",
         false},
        {"http://tracker.example/a", "198.51.100.7", "http://192.168.1.1/cgi-bin/reset",
         "192.168.1.1", false},
        {"http://tracker.example/a", "198.51.100.7", "http://10.1.2.3/a", "10.1.2.3", false},
        {"http://tracker.example/a", "198.51.100.7", "http://172.16.0.1/a", "172.16.0.1", false},
        {"http://tracker.example/a", "198.51.100.7", "http://172.31.255.255/a", "172.31.255.255",
         false},
        {"http://tracker.example/a", "198.51.100.7", "http://172.32.0.1/a", "172.32.0.1", true},
        {"http://tracker.example/a", "198.51.100.7", "http://169.254.169.254/latest",
         "169.254.169.254", false},
        {"http://tracker.example/a", "198.51.100.7", "http://100.64.0.1/a", "100.64.0.1", false},
        {"http://tracker.example/a", "198.51.100.7", "http://localhost:6969/a", "", false},
        // From the machine anywhere; from the local network anywhere but the machine.
        {"http://127.0.0.1:6969/a", "127.0.0.1", "http://127.0.0.1:7000/b", "127.0.0.1", true},
        {"http://localhost:6969/a", "127.0.0.1", "http://192.168.1.5:6969/a", "192.168.1.5", true},
        {"http://127.0.0.1:6969/a", "127.0.0.1", "http://tracker.example/a", "198.51.100.7", true},
        {"http://192.168.1.5:6969/a", "192.168.1.5", "http://10.0.0.2:6969/a", "10.0.0.2", true},
        {"http://192.168.1.5:6969/a", "192.168.1.5", "http://127.0.0.1:6969/a", "127.0.0.1", false},
        // Known only by name (through a proxy): outside, unless it is localhost.
        {"http://tracker.example/a", "", "http://10.0.0.2:6969/a", "10.0.0.2", false},
        {"http://tracker.example/a", "", "http://other.example/a", "", true},
        {"http://localhost:6969/a", "", "http://127.0.0.1:6969/b", "127.0.0.1", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.first) + " -> " + row.next);
        const auto first = SplitHttpUrl(row.first);
        const auto next = SplitHttpUrl(row.next);
        ASSERT_TRUE(first && next);
        const uint32_t first_ip = *row.first_ip ? Ip(row.first_ip) : 0;
        const uint32_t next_ip = *row.next_ip ? Ip(row.next_ip) : 0;
        const bool allowed = RedirectPortAllowed(*first, *next) &&
                             RedirectScopeAllowed(ScopeOfTarget(first->host, first_ip),
                                                  ScopeOfTarget(next->host, next_ip));
        EXPECT_EQ(allowed, row.allowed);
    }
}

}  // namespace
}  // namespace vlk
