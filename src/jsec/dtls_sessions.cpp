#include "jsec/dtls_sessions.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstring>

namespace talvo::jsec {

namespace {

void drop_peer(ServerState &st, const std::string &key) {
    auto it = st.peers.find(key);
    if (it == st.peers.end())
        return;
    free_peer(it->second);
    st.peers.erase(it);
}

// The host part of a key (the port is its last bytes).
bool same_host(const std::string &a, const std::string &b) {
    return a.size() == b.size() && a.size() >= kPortBytes &&
           a.compare(0, a.size() - kPortBytes, b, 0, b.size() - kPortBytes) == 0;
}

// The session to end for a new one in a full table, or peers.end().
std::unordered_map<std::string, Peer *>::const_iterator victim(const ServerState &st, double now) {
    auto oldest_handshake = st.peers.end();
    auto idlest = st.peers.end();
    for (auto it = st.peers.begin(); it != st.peers.end(); ++it) {
        const Peer *p = it->second;
        if (!p->handshook) {
            if (oldest_handshake == st.peers.end() ||
                p->started < oldest_handshake->second->started)
                oldest_handshake = it;
        } else if (idlest == st.peers.end() || p->last < idlest->second->last) {
            idlest = it;
        }
    }
    if (oldest_handshake != st.peers.end())
        return oldest_handshake;
    if (idlest != st.peers.end() && now - idlest->second->last >= kIdleEvict)
        return idlest;
    return st.peers.end();
}

// Reads the records the fed datagram carried into the queue.
void drain_records(ServerState &st, Peer *p, const std::string &key) {
    for (;;) {
        size_t got = 0;
        ERR_clear_error();
        int r = SSL_read_ex(p->ssl, st.plain.data(), st.plain.size(), &got);
        if (r == 1) {
            if (st.queue.size() < kMaxQueued && p->queued < kMaxQueuedPerPeer) {
                Message m;
                m.addr = p->ep.addr;
                m.len = p->ep.len;
                m.key = key;
                m.data.assign(reinterpret_cast<const char *>(st.plain.data()), got);
                st.queue.push_back(std::move(m));
                p->queued++;
            }
            continue;
        }
        int e = SSL_get_error(p->ssl, r);
        ERR_clear_error();
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            return;
        if (e == SSL_ERROR_ZERO_RETURN) {
            SSL_shutdown(p->ssl); // answers the peer's close_notify
            ERR_clear_error();
        }
        drop_peer(st, key);
        return;
    }
}

// True when the datagram starts with a ClientHello record of epoch 0.
bool is_hello(const uint8_t *d, size_t n) {
    return n > 13 && d[0] == 22 && d[3] == 0 && d[4] == 0 && d[13] == 1;
}

// A hash of a hello's handshake message, which a retransmission repeats (only the
// record header before it changes).
uint64_t hello_hash(const uint8_t *d, size_t n) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 13; i < n; i++)
        h = (h ^ d[i]) * 1099511628211ull;
    return h;
}

// Goes on with the handshake of p; false when it failed and p was dropped.
bool continue_handshake(ServerState &st, Peer *p, const std::string &key) {
    ERR_clear_error();
    int r = SSL_do_handshake(p->ssl);
    if (r == 1) {
        p->handshook = true;
        return true;
    }
    int e = SSL_get_error(p->ssl, r);
    ERR_clear_error();
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
        drop_peer(st, key);
    return false;
}

// A datagram for the standing session of key.
void feed_session(ServerState &st, Peer *p, const std::string &key, const uint8_t *data, size_t n,
                  double now) {
    p->ep.in = data;
    p->ep.in_len = n;
    p->last = now;
    if (!p->handshook && !continue_handshake(st, p, key)) {
        auto left = st.peers.find(key);
        if (left != st.peers.end())
            left->second->ep.in = nullptr;
        return;
    }
    drain_records(st, p, key);
    auto again = st.peers.find(key);
    if (again != st.peers.end())
        again->second->ep.in = nullptr;
}

// The stateless listener that answers hellos from unknown addresses.
Peer *listener_of(ServerState &st) {
    if (st.listener)
        return st.listener;
    auto *p = new Peer{};
    p->ep.fd = st.fd;
    talvo::ErrorText err;
    if (!endpoint_ssl(st.ctx, &p->ep, &p->ssl, err)) {
        free_peer(p);
        return nullptr;
    }
    SSL_set_options(p->ssl, SSL_OP_COOKIE_EXCHANGE);
    SSL_set_accept_state(p->ssl);
    st.listener = p;
    return p;
}

} // namespace

ServerState::~ServerState() {
    for (auto &[key, p] : peers)
        free_peer(p);
    if (listener)
        free_peer(listener);
}

void free_peer(Peer *p) {
    if (p->ssl)
        SSL_free(p->ssl);
    delete p;
}

bool may_admit(const ServerState &st, const std::string &key, double now) {
    int handshakes = 0;
    for (const auto &[k, p] : st.peers) {
        if (!p->handshook && same_host(k, key) && ++handshakes >= kMaxHandshakesPerHost)
            return false;
    }
    return st.peers.size() < kMaxPeers || victim(st, now) != st.peers.end();
}

void make_room(ServerState &st, double now) {
    if (st.peers.size() < kMaxPeers)
        return;
    auto it = victim(st, now);
    if (it == st.peers.end())
        return;
    free_peer(it->second);
    st.peers.erase(it);
}

void server_datagram(ServerState &st, const sockaddr_storage &from, socklen_t flen,
                     const uint8_t *data, size_t n, double now) {
    std::string key = addr_key(from);
    if (key.empty())
        return;
    auto it = st.peers.find(key);
    // A new hello from the address of a standing session is a client that
    // started over (say after a restart on the same port): it goes through the
    // cookie exchange, and the old session ends once the address is proven.
    // A late copy of the hello that began the session is no new start.
    bool restart = it != st.peers.end() && it->second->handshook && is_hello(data, n) &&
                   hello_hash(data, n) != it->second->hello;
    if (it != st.peers.end() && !restart) {
        feed_session(st, it->second, key, data, n, now);
        return;
    }
    Peer *p = listener_of(st);
    if (!p)
        return;
    std::memcpy(&p->ep.addr, &from, sizeof from);
    p->ep.len = flen;
    p->ep.in = data;
    p->ep.in_len = n;
    BIO_ADDR *client = BIO_ADDR_new();
    ERR_clear_error();
    int r = client ? DTLSv1_listen(p->ssl, client) : -1;
    BIO_ADDR_free(client);
    ERR_clear_error();
    p->ep.in = nullptr;
    if (r <= 0) {
        if (r < 0) {
            free_peer(p);
            st.listener = nullptr;
        }
        return;
    }
    // The cookie came back from this address, so it is no forged one: the
    // session starts, if the bounds let it.
    st.listener = nullptr;
    if (!restart && !may_admit(st, key, now)) {
        free_peer(p);
        return;
    }
    drop_peer(st, key);
    make_room(st, now);
    p->hello = hello_hash(data, n);
    p->started = p->last = now;
    st.peers[key] = p;
    continue_handshake(st, p, key);
}

Pull pull_datagram(ServerState &st, double now, talvo::ErrorText &err) {
    for (;;) {
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(st.fd, st.datagram.data(), st.datagram.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &flen);
        if (n >= 0) {
            server_datagram(st, from, flen, st.datagram.data(), static_cast<size_t>(n), now);
            return Pull::handled;
        }
        int e = errno;
        if (e == EINTR || e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH)
            continue;
        if (e == EAGAIN || e == EWOULDBLOCK)
            return Pull::none;
        err.set("[DTLS:SOCKET] could not receive: %s", std::strerror(e));
        return Pull::failed;
    }
}

double server_timers(ServerState &st, double now) {
    double next = -1;
    std::vector<std::string> dead;
    for (auto &[key, p] : st.peers) {
        if (p->handshook)
            continue;
        if (now - p->started > kHandshakeLimit || DTLSv1_handle_timeout(p->ssl) < 0) {
            dead.push_back(key);
            continue;
        }
        double left = kHandshakeLimit - (now - p->started);
        double t = dtls_timer(p->ssl);
        if (t >= 0 && t < left)
            left = t;
        if (next < 0 || left < next)
            next = left;
    }
    ERR_clear_error();
    for (const std::string &key : dead)
        drop_peer(st, key);
    return next;
}

Peer *established_peer(ServerState &st, const sockaddr_storage &addr) {
    auto it = st.peers.find(addr_key(addr));
    return it != st.peers.end() && it->second->handshook ? it->second : nullptr;
}

bool take_message(ServerState &st, Message &out) {
    if (st.queue.empty())
        return false;
    out = std::move(st.queue.front());
    st.queue.pop_front();
    auto it = st.peers.find(out.key);
    if (it != st.peers.end() && it->second->queued > 0)
        it->second->queued--;
    return true;
}

void notify_all(ServerState &st) {
    for (auto &[key, p] : st.peers) {
        if (p->handshook) {
            ERR_clear_error();
            SSL_shutdown(p->ssl);
        }
    }
    ERR_clear_error();
}

} // namespace talvo::jsec
