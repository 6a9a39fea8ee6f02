// A stream connection to a host that may have several addresses: a name
// often does ("localhost": ::1 and 127.0.0.1), and a peer may listen on only
// one of them, so each is tried in the resolver's order.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

namespace qelm {

struct SockAddr {
    sockaddr_storage storage{};
    socklen_t len = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Every address of host:port for a stream socket, in the resolver's order;
// empty when it does not resolve. Ask the network guard about the host first.
std::vector<SockAddr> StreamAddresses(const std::string& host, int port);

// Waits until a connecting socket is writable: 0, or the errno that ends the
// whole attempt (ETIMEDOUT at the deadline, ECANCELED on a stop).
using WaitWritable = std::function<int(int fd)>;

// A non-blocking stream socket connected to the first address that takes it,
// through the guard, or -1 with *err the last failure (0 < *err). An address
// that refuses at once or after the wait gives way to the next; a wait that
// ends the attempt ends it for all of them, as they share one deadline.
int ConnectFirst(const std::vector<SockAddr>& addrs, const char* what, const WaitWritable& wait, int* err);

} // namespace qelm
