#include "tests/xml/XmlDaTestServer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/Socket.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Listening.h"

namespace vela::testdouble {
namespace {

using testing_support::ChildProcess;

constexpr const char* kUser = "operator";
constexpr const char* kPassword = "s3cret";
constexpr const char* kProxyUser = "proxyuser";
constexpr const char* kProxyPassword = "proxypass";

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

#ifndef _WIN32
using testing_support::WaitUntilListening;
#endif

// The servers this program started; stopped with the program.
struct Servers {
    std::mutex lock;
    ChildProcess plain, tls, proxy;
    bool plainTried = false, tlsTried = false, proxyTried = false;
    std::string plainUrl, tlsUrl, proxyUrl;
    std::filesystem::path folder;

    ~Servers() {
        proxy.Stop();
        tls.Stop();
        plain.Stop();
        if (!folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }

    // Starts the test server script; its port, or 0 when it did not come up.
    static int StartScript(ChildProcess& child, const std::vector<std::string>& options) {
#ifdef VELA_SOURCE_DIR
        std::vector<std::string> args{"python3", std::string(VELA_SOURCE_DIR) + "/tools/xmlda-test-server/xmlda_test_server.py",
                                      "--port", "0"};
        args.insert(args.end(), options.begin(), options.end());
        std::string line;
        int port = 0;
        if (child.Start(args) && child.WaitForLine("READY ", &line, 60)) std::sscanf(line.c_str(), "READY %d", &port);
        return port;
#else
        (void)child;
        (void)options;
        return 0;
#endif
    }

    const std::filesystem::path& Folder() {
        if (folder.empty()) {
            std::random_device random;
            folder = std::filesystem::temp_directory_path() / ("vela-xmlda-" + std::to_string(random()));
            std::filesystem::create_directories(folder);
        }
        return folder;
    }
};

Servers& Instance() {
    static Servers servers;
    return servers;
}

// The URL's host and port (http only: the helpers below speak plain HTTP).
void HostAndPort(const std::string& url, std::string& host, uint16_t& port) {
    const std::string prefix = "http://";
    if (url.compare(0, prefix.size(), prefix) != 0) throw std::runtime_error("not an http URL: '" + url + "'");
    const size_t start = prefix.size();
    const size_t end = url.find('/', start);
    const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    port = colon == std::string::npos ? 80 : static_cast<uint16_t>(std::stoi(authority.substr(colon + 1)));
}

}  // namespace

std::string XmlDaTestServers::PlainUrl() {
    if (std::string given = Environment("VELA_XMLDA_URL"); !given.empty()) return given;
    Servers& s = Instance();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.plainTried) {
        s.plainTried = true;
        if (const int port = Servers::StartScript(s.plain, {}); port > 0)
            s.plainUrl = "http://127.0.0.1:" + std::to_string(port) + "/xmlda";
    }
    return s.plainUrl;
}

std::string XmlDaTestServers::TlsUrl() {
    if (std::string given = Environment("VELA_XMLDA_TLS_URL"); !given.empty()) return given;
    Servers& s = Instance();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.tlsTried) {
        s.tlsTried = true;
        if (const int port = Servers::StartScript(s.tls, {"--https", "--user", kUser, "--password", kPassword}); port > 0)
            s.tlsUrl = "https://127.0.0.1:" + std::to_string(port) + "/xmlda";
    }
    return s.tlsUrl;
}

std::string XmlDaTestServers::User() {
    const std::string given = Environment("VELA_XMLDA_USER");
    return given.empty() && Environment("VELA_XMLDA_TLS_URL").empty() ? kUser : given;
}

std::string XmlDaTestServers::Password() {
    const std::string given = Environment("VELA_XMLDA_PASS");
    return given.empty() && Environment("VELA_XMLDA_TLS_URL").empty() ? kPassword : given;
}

std::string XmlDaTestServers::ProxyUrl() {
    if (std::string given = Environment("VELA_XMLDA_PROXY"); !given.empty()) return given;
#ifdef _WIN32
    return {};  // under Wine only the wrapper script starts helpers
#else
    Servers& s = Instance();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.proxyTried) {
        s.proxyTried = true;
        const uint16_t port = FreePort();
        const std::filesystem::path config = s.Folder() / "tinyproxy.conf";
        std::ofstream(config) << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                              << "LogLevel Warning\nBasicAuth " << kProxyUser << " " << kProxyPassword << "\n";
        if (s.proxy.Start({"tinyproxy", "-d", "-c", config.string()}, true) && WaitUntilListening(port))
            s.proxyUrl = std::string("http://") + kProxyUser + ":" + kProxyPassword + "@127.0.0.1:" + std::to_string(port);
        else
            s.proxy.Stop();
    }
    return s.proxyUrl;
#endif
}

std::string XmlDaTestServers::Control(const std::string& path) {
    const std::string url = PlainUrl();
    if (url.empty()) throw std::runtime_error("no XML-DA test server");
    std::string host;
    uint16_t port = 0;
    HostAndPort(url, host, port);
    try {
        TcpSocket socket = TcpSocket::Connect(host, port, 5000);
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n";
        socket.SendAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
        std::string answer;
        uint8_t buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (answer.size() < (1u << 20)) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no complete answer in time");
            if (!socket.WaitReadable(200)) continue;
            try {
                const size_t got = socket.ReceiveSome(buffer);
                if (got == 0) break;
                answer.append(reinterpret_cast<const char*>(buffer), got);
            } catch (const Exception&) {
                break;  // the server's close ends the answer
            }
        }
        const size_t headerEnd = answer.find("\r\n\r\n");
        if (answer.compare(0, 9, "HTTP/1.1 ") != 0 && answer.compare(0, 9, "HTTP/1.0 ") != 0)
            throw std::runtime_error("not an HTTP answer");
        if (answer.compare(9, 3, "200") != 0 || headerEnd == std::string::npos)
            throw std::runtime_error("answer '" + answer.substr(0, answer.find('\r')) + "'");
        return answer.substr(headerEnd + 4);
    } catch (const Exception& e) {
        throw std::runtime_error("GET " + path + " of the test server failed: " + e.what());
    }
}

std::string XmlDaTestServers::Stats() { return Control("/control/stats"); }

int XmlDaTestServers::Connections() {
    const std::string stats = Stats();
    const std::string key = "\"connections\"";
    size_t at = stats.find(key);
    if (at == std::string::npos) return -1;
    at = stats.find(':', at + key.size());
    if (at == std::string::npos) return -1;
    return std::atoi(stats.c_str() + at + 1);
}

std::string XmlDaTestServers::WithPath(const std::string& url, const std::string& path) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    return url.substr(0, end) + path;
}

uint16_t XmlDaTestServers::FreePort() {
    TcpListener probe;
    return probe.Port();
}

}  // namespace vela::testdouble
