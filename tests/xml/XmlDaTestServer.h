#pragma once
// The XML-DA test servers of a test program (tools/xmlda-test-server/xmlda_test_server.py): a
// plain HTTP instance, an HTTPS instance with Basic authentication, and tinyproxy with Basic
// authentication in front of them.
// Where the environment names them (VELA_XMLDA_URL, VELA_XMLDA_TLS_URL, VELA_XMLDA_USER,
// VELA_XMLDA_PASS, VELA_XMLDA_PROXY: tools/with-xmlda-server.sh under Wine), those are used.
// Otherwise each is started on 127.0.0.1 the first time it is asked for, once per test program,
// and stopped when the program ends. Independent of googletest.
#include <cstdint>
#include <string>

namespace vela::testdouble {

class XmlDaTestServers {
public:
    // "http://127.0.0.1:<port>/xmlda"; empty when the server could not be started.
    static std::string PlainUrl();
    // "https://127.0.0.1:<port>/xmlda" with a self-signed certificate; it wants User()/Password().
    static std::string TlsUrl();
    static std::string User();
    static std::string Password();
    // "http://proxyuser:proxypass@127.0.0.1:<port>"; empty when no proxy is available.
    static std::string ProxyUrl();

    // The body of GET /control/stats of the plain server (JSON); raises std::runtime_error.
    static std::string Stats();
    // "connections" of Stats(): the TCP connections the plain server has accepted so far.
    static int Connections();
    // The body of a GET of the path (e.g. "/control/stats") on the plain server; raises
    // std::runtime_error when it cannot be fetched or the answer is not 200.
    static std::string Control(const std::string& path);

    // The URL with its path (and query) replaced: WithPath("http://h:1/xmlda", "/slow/10").
    static std::string WithPath(const std::string& url, const std::string& path);
    // A loopback port that was free a moment ago.
    static uint16_t FreePort();
};

}  // namespace vela::testdouble
