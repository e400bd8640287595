// A DTLS server's demultiplexer and session table. Nothing here raises or
// touches Janet.
//
// One UDP socket serves every peer: datagrams are told apart by their source
// address, one DTLS session per address (host and port). A datagram from an
// unknown address only gets a stateless HelloVerifyRequest (DTLSv1_listen with
// a cookie keyed to that address), so a spoofed source makes the server hold
// nothing. A session starts once its address has returned the cookie.
//
// Bounds, so that no peer can lock others out: at most kMaxPeers sessions,
// handshakes included; at most kMaxHandshakesPerHost of them still in their
// handshake from one host (any port), further ones from that host being refused
// until one ends; a handshake must finish within kHandshakeLimit seconds. When
// the table is full, a new session makes room by ending the oldest handshake,
// or, with none, a session idle for kIdleEvict seconds; otherwise it is
// refused. Received records wait in a queue of at most kMaxQueued,
// kMaxQueuedPerPeer per peer; what does not fit is dropped, as UDP would.
#pragma once

#include "common/error.h"
#include "jsec/datagram.h"

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace talvo::jsec {

constexpr size_t kMaxPeers = 1024;
constexpr int kMaxHandshakesPerHost = 16;
constexpr size_t kMaxQueued = 256;
constexpr int kMaxQueuedPerPeer = 32;
constexpr double kHandshakeLimit = 30;
constexpr double kIdleEvict = 60;

// One peer's session.
struct Peer {
    Endpoint ep;
    SSL *ssl;
    uint64_t hello; // the hash of the hello that began the session
    bool handshook;
    int queued;
    double started, last;
};

// A record received from a peer, waiting for recv-from.
struct Message {
    sockaddr_storage addr;
    socklen_t len;
    std::string key, data;
};

struct ServerState {
    int fd = -1;                                   // the server's socket (not owned)
    SSL_CTX *ctx = nullptr;                        // its context (not owned)
    std::unordered_map<std::string, Peer *> peers; // by addr_key
    Peer *listener = nullptr;                      // answers unknown addresses, statelessly
    std::deque<Message> queue;
    std::vector<uint8_t> datagram = std::vector<uint8_t>(65536);
    std::vector<uint8_t> plain = std::vector<uint8_t>(kMaxDatagram);

    ServerState() = default;
    ServerState(const ServerState &) = delete;
    ServerState &operator=(const ServerState &) = delete;
    ~ServerState();
};

void free_peer(Peer *p);

// True when a new session from the address keyed key may start now: its host
// has fewer than kMaxHandshakesPerHost handshakes standing, and the table has
// room or a session to end for it (see make_room).
bool may_admit(const ServerState &st, const std::string &key, double now);

// Ends one session when the table is full: the oldest handshake, else the
// session idle longest once idle for kIdleEvict seconds.
void make_room(ServerState &st, double now);

// Handles one datagram from an address: fed to its session, or the cookie
// exchange of a new one.
void server_datagram(ServerState &st, const sockaddr_storage &from, socklen_t flen,
                     const uint8_t *data, size_t n, double now);

// What receiving one datagram came to.
enum class Pull : uint8_t { handled, none, failed };

// Receives one datagram from the socket, if one is there, and handles it.
Pull pull_datagram(ServerState &st, double now, talvo::ErrorText &err);

// Retransmits for handshakes whose timer ran out, ends those that took too
// long, and returns the seconds until the next timer (-1 for none).
double server_timers(ServerState &st, double now);

// The established session of addr, or nullptr.
Peer *established_peer(ServerState &st, const sockaddr_storage &addr);

// Takes the oldest waiting message; false when none waits.
bool take_message(ServerState &st, Message &out);

// Sends close_notify to every established peer.
void notify_all(ServerState &st);

} // namespace talvo::jsec
