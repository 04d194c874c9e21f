#include "base/ProxyTunnel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/Exception.h"

namespace vela {
namespace {

struct ProxyCase {
    std::string text;
    ProxySetting::Kind kind;
    std::string host;
    uint16_t port;
    std::string user, password;
};

TEST(ProxyTunnel, ProxyUrlsAreParsed) {
    using K = ProxySetting::Kind;
    const ProxyCase cases[] = {
        {"", K::None, "", 0, "", ""},
        {"ftp://proxy:21", K::None, "", 0, "", ""},
        {"proxy:8080", K::None, "", 0, "", ""},
        {"http://proxy.example", K::HttpConnect, "proxy.example", 80, "", ""},
        {"HTTP://proxy:3128/", K::HttpConnect, "proxy", 3128, "", ""},
        {"urn://proxy:8000", K::HttpConnect, "proxy", 8000, "", ""},
        {"http://op%40plant:p%3Ass@proxy:3128", K::HttpConnect, "proxy", 3128, "op@plant", "p:ss"},
        {"http://user@[::1]:8080", K::HttpConnect, "::1", 8080, "user", ""},
        {"socks4://gate", K::Socks4, "gate", 1080, "", ""},
        {"Socks4://ident@10.0.0.1:9050", K::Socks4, "10.0.0.1", 9050, "ident", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ProxySetting p = ParseProxy(c.text);
        EXPECT_EQ(p.kind, c.kind);
        if (c.kind == K::None) continue;
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.user, c.user);
        EXPECT_EQ(p.password, c.password);
    }
    for (const char* bad : {"http://proxy:0", "http://proxy:99999", "http://proxy:80x", "socks4://:1080", "http://[::1"})
        EXPECT_THROW(ParseProxy(bad), Exception) << bad;
}

TEST(ProxyTunnel, Base64OfTheStandardVectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
    for (const auto& [plain, encoded] : vectors) EXPECT_EQ(Base64Encode(plain), encoded);
}

// A proxy stand-in on loopback: reads the client's handshake, answers with the given bytes, then
// echoes what follows (the tunnelled traffic).
class FakeProxy {
public:
    FakeProxy(size_t handshakeSize, std::string answer, bool echo = true) {
        thread_ = std::thread([this, handshakeSize, answer, echo] {
            try {
                TcpSocket s = listener_.Accept(5000);
                if (handshakeSize == 0) {  // HTTP: up to the blank line
                    uint8_t byte;
                    while (!received_.ends_with("\r\n\r\n")) {
                        s.ReceiveExact(std::span(&byte, 1), 5000);
                        received_ += static_cast<char>(byte);
                    }
                } else {
                    received_.resize(handshakeSize);
                    s.ReceiveExact(std::span(reinterpret_cast<uint8_t*>(received_.data()), handshakeSize), 5000);
                }
                if (answer.empty()) {  // silence until the client gives up
                    s.WaitReadable(5000);
                    return;
                }
                s.SendAll(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
                if (!echo) return;
                uint8_t data[3];
                s.ReceiveExact(data, 5000);
                s.SendAll(data);
            } catch (const Exception&) {
            }
        });
    }
    ~FakeProxy() {
        if (thread_.joinable()) thread_.join();
    }
    uint16_t Port() const { return listener_.Port(); }
    // What the client sent, once the exchange is over.
    std::string Received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    TcpListener listener_;
    std::string received_;
    std::thread thread_;
};

void ExpectEcho(TcpSocket& s) {
    const std::vector<uint8_t> data = {1, 2, 3};
    s.SendAll(data);
    std::vector<uint8_t> back(3);
    s.ReceiveExact(back, 5000);
    EXPECT_EQ(back, data);
}

TEST(ProxyTunnel, HttpConnectSendsTheTargetAndCredentials) {
    FakeProxy proxy(0, "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n");
    TcpSocket s = ConnectVia(ParseProxy("http://operator:secret@127.0.0.1:" + std::to_string(proxy.Port())),
                             "plc.example", 4840, 5000);
    ExpectEcho(s);
    EXPECT_EQ(proxy.Received(),
              "CONNECT plc.example:4840 HTTP/1.1\r\nHost: plc.example:4840\r\n"
              "Proxy-Authorization: Basic b3BlcmF0b3I6c2VjcmV0\r\n\r\n");
}

TEST(ProxyTunnel, Socks4SendsTheAddressPortAndUser) {
    FakeProxy proxy(9 + 5, std::string("\0\x5a\0\0\0\0\0\0", 8));
    TcpSocket s = ConnectVia(ParseProxy("socks4://ident@127.0.0.1:" + std::to_string(proxy.Port())), "127.0.0.1", 4840, 5000);
    ExpectEcho(s);
    EXPECT_EQ(proxy.Received(), std::string("\x04\x01\x12\xe8\x7f\x00\x00\x01ident\0", 14));
}

TEST(ProxyTunnel, RefusalsAndSilenceAreCleanErrors) {
    struct Case {
        const char* scheme;
        size_t handshake;
        std::string answer;
        std::string error;
    };
    const Case cases[] = {
        {"http", 0, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "Proxy error: HTTP/1.1 407 Proxy Authentication Required"},
        {"http", 0, "SSH-2.0-OpenSSH\r\n\r\n", "Proxy error: SSH-2.0-OpenSSH"},
        {"http", 0, "", "Proxy error: no answer to CONNECT"},
        {"socks4", 9, std::string("\0\x5b\0\0\0\0\0\0", 8), "Proxy error: SOCKS 4 request rejected (code 91)"},
        {"socks4", 9, "HTTP/1.0", "Proxy error: not a SOCKS 4 answer"},
        {"socks4", 9, "", "Proxy error: no answer from the SOCKS 4 proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        FakeProxy proxy(c.handshake, c.answer, false);
        const auto start = std::chrono::steady_clock::now();
        try {
            ConnectVia(ParseProxy(std::string(c.scheme) + "://127.0.0.1:" + std::to_string(proxy.Port())), "127.0.0.1",
                       4840, 300);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

}  // namespace
}  // namespace vela
