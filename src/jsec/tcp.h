// The sockets under TLS streams: TCP and Unix stream sockets, opened without
// blocking, and the BIO through which OpenSSL reads and writes them. Nothing
// here raises.
#pragma once

#include "common/error.h"

#include <janet.h>
#include <openssl/bio.h>

namespace talvo::jsec {

// A BIO over the socket fd (which it does not own). It sends with MSG_NOSIGNAL:
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the
// peer has gone and would end the whole program. nullptr when OpenSSL cannot
// make one.
BIO *socket_bio(int fd);

// Starts a connection to host and port (a TCP connection; with is_unix, to the
// Unix socket at path port, a leading @ naming an abstract socket). The socket
// does not block; connected tells whether it stands already, else it is still
// being made.
bool open_socket(const char *host, const char *port, bool is_unix, int *out_fd, bool *connected,
                 talvo::ErrorText &err);

// Waits for nothing: the error of a connection still being made, if any, as
// "[TLS:SOCKET] could not connect: ..."; pending is set while it is still on
// its way.
bool connect_result(int fd, bool *pending, talvo::ErrorText &err);

void set_nodelay(int fd, bool on);

} // namespace talvo::jsec
