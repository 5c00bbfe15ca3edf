#include "platform/winhttp_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

namespace kzwinhttp {

namespace {

// The port of a socket address; 0 for families other than IPv4 and IPv6.
long PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

bool SameHost(const sockaddr_storage& address, const char* ip) {
    if (address.ss_family == AF_INET) {
        in_addr parsed;
        return inet_pton(AF_INET, ip, &parsed) == 1 &&
               std::memcmp(&parsed, &reinterpret_cast<const sockaddr_in&>(address).sin_addr,
                           sizeof parsed) == 0;
    }
    if (address.ss_family == AF_INET6) {
        in6_addr parsed;
        return inet_pton(AF_INET6, ip, &parsed) == 1 &&
               std::memcmp(&parsed, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr,
                           sizeof parsed) == 0;
    }
    return false;
}

}  // namespace

void SocketTable::Watch(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &SocketTable::OnSocketOpened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, static_cast<void*>(this));
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &SocketTable::OnSocketClosed);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
}

int SocketTable::OnSocketOpened(void* self, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        auto& sockets = static_cast<SocketTable*>(self)->m_sockets;
        // A number the kernel handed out again replaces its stale entry.
        if (std::find(sockets.begin(), sockets.end(), fd) == sockets.end()) {
            try {
                sockets.push_back(fd);
            } catch (const std::bad_alloc&) {
                // Untracked: its waits restart only on complete lines.
            }
        }
    }
    return CURL_SOCKOPT_OK;
}

int SocketTable::OnSocketClosed(void* self, curl_socket_t fd) {
    auto& table = *static_cast<SocketTable*>(self);
    if (table.m_closingHook) table.m_closingHook(table.m_closingContext, fd);
    auto& sockets = table.m_sockets;
    sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
    return close(fd);
}

// Compared afresh each time (a rare path: only a wait about to expire asks),
// so an entry can never name another connection than the one it matches.
int SocketTable::Find(const char* remoteIp, long remotePort, long localPort) const {
    for (curl_socket_t fd : m_sockets) {
        sockaddr_storage local{}, remote{};
        socklen_t localLength = sizeof local, remoteLength = sizeof remote;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
        if (PortOf(local) != localPort) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) continue;
        if (PortOf(remote) == remotePort && SameHost(remote, remoteIp)) return fd;
    }
    return -1;
}

bool SocketTable::LastArrival(CURL* easy, std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::time_point* arrival) const {
    char* remoteIp = nullptr;
    long remotePort = 0, localPort = 0;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &remoteIp) != CURLE_OK || !remoteIp ||
        curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &remotePort) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &localPort) != CURLE_OK || localPort == 0)
        return false;
    const int fd = Find(remoteIp, remotePort, localPort);
    if (fd < 0) return false;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
        return false;
    *arrival = now - std::chrono::milliseconds(info.tcpi_last_data_recv);
    return true;
}

}  // namespace kzwinhttp
