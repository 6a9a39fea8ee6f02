// Network confinement (see netguard.h).
#include "platform/netguard.h"

#include "platform/logsink.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qelm {

namespace {

const char* What(const char* what)
{
    return what && *what ? what : "send";
}

void Refuse(const char* what, const std::string& target)
{
    PLATFORM_LOG(kLogError, "refused %s to %s (loopback only)", What(what), target.c_str());
}

bool LoopbackV4(const in_addr& a)
{
    return (ntohl(a.s_addr) >> 24) == 127;
}

bool LoopbackV6(const in6_addr& a)
{
    if (IN6_IS_ADDR_LOOPBACK(&a))
        return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        in_addr v4;
        std::memcpy(&v4, a.s6_addr + 12, 4);
        return LoopbackV4(v4);
    }
    return false;
}

std::string Describe(const sockaddr* addr, socklen_t len)
{
    char text[INET6_ADDRSTRLEN] = "?";
    // The length is checked before the copy so that a short address is not read past its end; the
    // copy into a local also avoids relying on the caller's alignment.
    if (addr && addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in;
        std::memcpy(&in, addr, sizeof in);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
    }
    if (addr && addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6;
        std::memcpy(&in6, addr, sizeof in6);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    if (!addr)
        return "(no address)";
    return "address family " + std::to_string(addr->sa_family);
}

// Whether the text is an IP literal; *allowed tells whether it is loopback.
bool ParseLiteral(std::string_view text, bool* allowed)
{
    // Strips URL-style brackets, so "[::1]" is parsed as "::1".
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // INET6_ADDRSTRLEN counts the terminator, so text of that length or more is no plain literal.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return false;
    std::string s(text);
    in_addr v4;
    // inet_pton takes only the full four-part dotted form. "127.1" is therefore no literal: the
    // function returns false, *allowed stays untouched, and NetAllowedHost goes on to treat it as
    // a name.
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        *allowed = LoopbackV4(v4);
        return true;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        *allowed = LoopbackV6(v6);
        return true;
    }
    return false;
}

bool SameHostName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Folds ASCII letters only, whatever the locale: 'L' (76) becomes 'l' (108). Other bytes must
    // match exactly.
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

bool LoopbackOnly()
{
    const char* v = std::getenv("QELM2_LOOPBACK_ONLY");
    return v && *v && std::strcmp(v, "0") != 0;
}

bool NetAllowed(const sockaddr* addr, socklen_t len, const char* what)
{
    if (!LoopbackOnly())
        return true;
    const bool ok = LoopbackAddress(addr, len);
    if (!ok)
        Refuse(what, Describe(addr, len));
    return ok;
}

bool LoopbackAddress(const sockaddr* addr, socklen_t len)
{
    bool ok = false;
    // The family field may be read only when len covers it. A null, short or unknown address
    // leaves ok false, so doubt ends in refusal.
    if (addr && len >= static_cast<socklen_t>(sizeof(sa_family_t))) {
        if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
            sockaddr_in in;
            std::memcpy(&in, addr, sizeof in);
            ok = LoopbackV4(in.sin_addr);
        } else if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
            sockaddr_in6 in6;
            std::memcpy(&in6, addr, sizeof in6);
            ok = LoopbackV6(in6.sin6_addr);
        } else if (addr->sa_family == AF_UNIX) {
            ok = true; // a local socket, no network
        }
    }
    return ok;
}

bool NetAllowedIp(const char* ip, const char* what)
{
    if (!LoopbackOnly())
        return true;
    bool allowed = false;
    // The null test must come first, and allowed means something only when ParseLiteral returned
    // true.
    if (!ip || !ParseLiteral(ip, &allowed)) {
        Refuse(what, ip ? std::string(ip) + " (not an address)" : std::string("(no address)"));
        return false;
    }
    if (!allowed)
        Refuse(what, ip);
    return allowed;
}

bool NetAllowedHost(const char* host, const char* what)
{
    if (!LoopbackOnly())
        return true;
    if (!host || !*host) {
        Refuse(what, "(no host)");
        return false;
    }
    bool allowed = false;
    if (ParseLiteral(host, &allowed)) {
        if (!allowed)
            Refuse(what, host);
        return allowed;
    }
    std::string_view name(host);
    // A fully qualified name may end in the root dot, so "LOCALHOST." still matches. Only one dot
    // is dropped, and the log lines keep the host as it was given.
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (!SameHostName(name, "localhost")) {
        Refuse(what, host);
        return false;
    }
    // Both address families are asked for, since a caller may connect to either; naming one socket
    // type avoids repeated entries for the same address.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo("localhost", nullptr, &hints, &list) != 0 || !list) {
        Refuse(what, std::string(host) + " (does not resolve)");
        return false;
    }
    allowed = true;
    // One refused address refuses the whole name, because the caller could pick that one. The loop
    // stops there, and NetAllowed has already logged it, so no second line is needed.
    for (addrinfo* ai = list; ai && allowed; ai = ai->ai_next)
        allowed = NetAllowed(ai->ai_addr, ai->ai_addrlen, what);
    freeaddrinfo(list);
    return allowed;
}

bool NetAllowedUrl(const std::string& url, const char* what)
{
    if (!LoopbackOnly())
        return true;
    std::string_view rest(url);
    std::size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    // Authority ends where the path, query or fragment starts; the user part
    // ends at its last '@' (passwords may hold '@').
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            Refuse(what, url + " (bad host)");
            return false;
        }
        // An IPv6 host is full of colons, so it ends at its bracket and not at the first ':'. The
        // brackets stay on, as ParseLiteral removes them.
        host = authority.substr(0, close + 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) {
        Refuse(what, url + " (no host)");
        return false;
    }
    // A string_view has no terminator of its own, so the host is copied before it is passed as a C
    // string.
    return NetAllowedHost(std::string(host).c_str(), what);
}

int GuardedConnect(int fd, const sockaddr* addr, socklen_t len, const char* what)
{
    if (!NetAllowed(addr, len, what)) {
        // Set after NetAllowed returns, since logging the refusal could change errno.
        errno = EACCES;
        return -1;
    }
    return ::connect(fd, addr, len);
}

ssize_t GuardedSendTo(int fd, const void* buf, size_t n, int flags, const sockaddr* addr, socklen_t len,
                      const char* what)
{
    if (addr) {
        if (!NetAllowed(addr, len, what)) {
            errno = EACCES;
            return -1;
        }
    } else if (LoopbackOnly()) {
        // A connected socket: check where it is connected to.
        sockaddr_storage peer{};
        // getpeername reads this as the room available and overwrites it with the peer's real
        // length, which the address check then relies on.
        socklen_t peerLen = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 &&
            !NetAllowed(reinterpret_cast<const sockaddr*>(&peer), peerLen, what)) {
            errno = EACCES;
            return -1;
        }
    }
    return ::sendto(fd, buf, n, flags, addr, len);
}

} // namespace qelm
