// A DTLS server's session table: which new session may start, and which one a
// full table ends for it. The peers here hold no SSL; only the table's
// bookkeeping is looked at.
#include "jsec/dtls_sessions.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace {

using namespace talvo::jsec;

std::string key_of(const char *ip, int port) {
    sockaddr_storage ss{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &v4->sin_addr);
    return addr_key(ss);
}

// The address 10.x.y.z of host number n.
std::string host_ip(int n) {
    return "10.0." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
}

void add(ServerState &st, const std::string &key, bool handshook, double started, double last) {
    auto *p = new Peer{};
    p->handshook = handshook;
    p->started = started;
    p->last = last;
    st.peers[key] = p;
}

constexpr double kNow = 1000;

TEST(DtlsSessions, OneHostHoldsABoundedNumberOfHandshakes) {
    ServerState st;
    for (int port = 0; port < kMaxHandshakesPerHost - 1; port++)
        add(st, key_of("127.0.0.1", 1000 + port), false, kNow, kNow);
    for (int port = 0; port < 50; port++) // established sessions do not count
        add(st, key_of("127.0.0.1", 3000 + port), true, kNow, kNow);
    EXPECT_TRUE(may_admit(st, key_of("127.0.0.1", 2000), kNow));
    add(st, key_of("127.0.0.1", 2000), false, kNow, kNow);
    EXPECT_FALSE(may_admit(st, key_of("127.0.0.1", 2001), kNow)) << "the host is at its bound";
    EXPECT_TRUE(may_admit(st, key_of("127.0.0.2", 2001), kNow)) << "another host is not";
    EXPECT_TRUE(may_admit(st, key_of("127.0.0.11", 2001), kNow)) << "nor one that shares a prefix";
}

TEST(DtlsSessions, AFullTableEndsItsOldestHandshakeFirst) {
    ServerState st;
    for (int i = 0; i < 24; i++) // established and idle for long: they could go too
        add(st, key_of(host_ip(i).c_str(), 4433), true, 0, 0);
    for (int i = 24; static_cast<size_t>(i) < kMaxPeers; i++)
        add(st, key_of(host_ip(i).c_str(), 4433), false, kNow - 1 - (i == 500 ? 20 : 0), kNow);
    ASSERT_EQ(kMaxPeers, st.peers.size());
    std::string newcomer = key_of("192.0.2.1", 5000);
    EXPECT_TRUE(may_admit(st, newcomer, kNow));
    make_room(st, kNow);
    EXPECT_EQ(kMaxPeers - 1, st.peers.size());
    EXPECT_EQ(0u, st.peers.count(key_of(host_ip(500).c_str(), 4433))) << "the oldest handshake";
    for (int i = 0; i < 24; i++)
        EXPECT_EQ(1u, st.peers.count(key_of(host_ip(i).c_str(), 4433)));
}

TEST(DtlsSessions, AFullTableOfSessionsEndsOnlyAnIdleOne) {
    ServerState st;
    for (int i = 0; static_cast<size_t>(i) < kMaxPeers; i++)
        add(st, key_of(host_ip(i).c_str(), 4433), true, 0, kNow - 1);
    std::string newcomer = key_of("192.0.2.1", 5000);
    EXPECT_FALSE(may_admit(st, newcomer, kNow)) << "no session has been idle long enough";
    make_room(st, kNow);
    EXPECT_EQ(kMaxPeers, st.peers.size());
    st.peers[key_of(host_ip(7).c_str(), 4433)]->last = kNow - kIdleEvict;
    EXPECT_TRUE(may_admit(st, newcomer, kNow));
    make_room(st, kNow);
    EXPECT_EQ(0u, st.peers.count(key_of(host_ip(7).c_str(), 4433)));
}

TEST(DtlsSessions, RoomIsMadeOnlyWhenTheTableIsFull) {
    ServerState st;
    add(st, key_of("127.0.0.1", 1), false, 0, 0);
    make_room(st, kNow);
    EXPECT_EQ(1u, st.peers.size());
}

} // namespace
