#pragma once
// TCP connections through an HTTP CONNECT or SOCKS 4 proxy, named by a proxy URL:
// "http://user:pass@host:port" (also "urn:"), "socks4://host:port".
#include <cstdint>
#include <string>

#include "base/Socket.h"
#include "base/Text.h"  // Base64Encode, for the proxy's Basic credentials

namespace vela {

struct ProxySetting {
    enum class Kind { None, HttpConnect, Socks4 };
    Kind kind = Kind::None;
    std::string host;
    uint16_t port = 0;
    std::string user, password;
};

// An empty text or an unknown scheme means a direct connection. An HTTP proxy without a port
// uses 80, a SOCKS 4 proxy 1080. Raises for a proxy URL that names no host or a bad port.
ProxySetting ParseProxy(const std::string& proxyUrl);

// Connects to host:port, through the proxy when one is set; the whole handshake is bounded by
// the time-out. A refusal by the proxy raises "Proxy error: ..." with the proxy's answer.
TcpSocket ConnectVia(const ProxySetting& proxy, const std::string& host, uint16_t port, int timeoutMs);

// The proxy URL with its user name and password replaced by "***", for logs and error texts.
std::string MaskedProxyUrl(const std::string& proxyUrl);

}  // namespace vela
