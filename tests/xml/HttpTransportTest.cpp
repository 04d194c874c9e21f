// The HTTP transport of the XML-DA client against the XML-DA test server (plain, HTTPS with Basic
// authentication, through tinyproxy) and against a canned loopback server for the replies the
// test server does not make. The same tests run natively (libcurl) and under Wine (WinHTTP).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/Socket.h"
#include "tests/xml/XmlDaTestServer.h"
#include "xml/HttpProcessState.h"
#include "xml/HttpTransport.h"
#include "xml/Soap.h"
#include "xml/XmlDaMessages.h"
#include "xml/XmlDom.h"

namespace vela::xml {
namespace {

using testdouble::XmlDaTestServers;

constexpr const char* kGetStatusAction = "http://opcfoundation.org/webservices/XMLDA/1.0/GetStatus";
constexpr const char* kGetStatusBody =
    R"(<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">)"
    R"(<soap:Body><GetStatus xmlns="http://opcfoundation.org/webservices/XMLDA/1.0/" LocaleID="en" )"
    R"(ClientRequestHandle="t"/></soap:Body></soap:Envelope>)";


std::unique_ptr<THTTPPost> Poster(const std::string& url, const std::string& user = {},
                                  const std::string& password = {}, const std::string& proxy = {}) {
    return CreatePoster(url, proxy, user, 10000, "", password);
}

// The error a call raised; fails the test when it raised none.
EHttpError FailureOf(THTTPPost& poster, const std::string& action = kGetStatusAction) {
    try {
        const std::string body = PostWithLog(&poster, action, poster.FTCPTimeout, kGetStatusBody);
        ADD_FAILURE() << "the call did not fail; it returned: " << body.substr(0, 200);
    } catch (const EHttpError& e) {
        return e;
    }
    return EHttpError("no error");
}

// A GetStatus call that must work; true when its reply is a SOAP envelope with a GetStatusResponse.
::testing::AssertionResult GetStatusWorks(THTTPPost& poster) {
    std::string reply;
    try {
        reply = PostWithLog(&poster, kGetStatusAction, poster.FTCPTimeout, kGetStatusBody);
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "the call failed: " << e.what();
    }
    try {
        const XmlElement root = ParseXml(reply);
        const XmlElement* body = root.Child("Body");
        if (root.localName == "Envelope" && body && body->Child("GetStatusResponse"))
            return ::testing::AssertionSuccess();
    } catch (const XmlError& e) {
        return ::testing::AssertionFailure() << "the reply is no XML: " << e.what() << "\n" << reply.substr(0, 300);
    }
    return ::testing::AssertionFailure() << "no GetStatusResponse in: " << reply.substr(0, 300);
}

// The "/echo-headers" answer: the request headers by lower-case name.
std::map<std::string, std::string> EchoedHeaders(THTTPPost& poster) {
    std::map<std::string, std::string> headers;
    std::istringstream lines(PostWithLog(&poster, kGetStatusAction, 10000, kGetStatusBody));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        headers[name] = line.substr(line.find_first_not_of(' ', colon + 1) == std::string::npos
                                        ? line.size()
                                        : line.find_first_not_of(' ', colon + 1));
    }
    return headers;
}

class WithTestServer : public ::testing::Test {
protected:
    void SetUp() override {
        url_ = XmlDaTestServers::PlainUrl();
        ASSERT_FALSE(url_.empty()) << "the XML-DA test server did not start";
    }
    std::string At(const std::string& path) const { return XmlDaTestServers::WithPath(url_, path); }
    std::string url_;
};

// ---- without a server ----------------------------------------------------------------------

TEST(HttpTransportParts, Base64FollowsTheStandardAlphabetWithPadding) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},           {"f", "Zg=="},          {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"user:", "dXNlcjo="},
        {"\xff\xfe\xfd", "//79"}};
    for (const auto& [plain, encoded] : cases) EXPECT_EQ(detail::Base64(plain), encoded) << plain;
}

TEST(HttpTransportParts, ProxyTextGivesHostPortAndCredentials) {
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"", "", 80, "", ""},
        {"proxy.example:3128", "proxy.example", 3128, "", ""},
        {"proxy.example", "proxy.example", 80, "", ""},
        {"http://proxy.example", "proxy.example", 80, "", ""},
        {"http://u:p@10.0.0.1:8080", "10.0.0.1", 8080, "u", "p"},
        {"HTTP://u@10.0.0.1:8080/", "10.0.0.1", 8080, "u", ""},
        {"http://d%5Cu:p%40ss:w@h:1", "h", 1, "d\\u", "p@ss:w"},
        {"http://[::1]:3128", "::1", 3128, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const detail::ProxySettings proxy = detail::ParseProxy(c.text);
        EXPECT_EQ(proxy.host, c.host);
        EXPECT_EQ(proxy.port, c.port);
        EXPECT_EQ(proxy.user, c.user);
        EXPECT_EQ(proxy.password, c.password);
    }
    for (const char* bad : {"socks5://h:1", "h:0", "h:65536", "h:x", "http://u:p@:80"})
        EXPECT_THROW(detail::ParseProxy(bad), EHttpError) << bad;
    // the password of a proxy that is refused stays out of the error (it reaches logs)
    for (const char* bad : {"https://alice:S3cret@proxy:8080", "http://alice:S3cret@proxy:80x", "alice:S3cret@h:0"}) {
        try {
            detail::ParseProxy(bad);
            ADD_FAILURE() << bad;
        } catch (const EHttpError& e) {
            EXPECT_EQ(std::string(e.what()).find("S3cret"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("***@"), std::string::npos) << e.what();
        }
    }
}

TEST(HttpTransportParts, UrlsAreTakenApartOrRefused) {
    struct Case {
        const char* url;
        bool secure;
        const char* host;
        uint16_t port;
        const char* path;
    };
    const Case cases[] = {
        {"http://h/xmlda", false, "h", 80, "/xmlda"},
        {"https://h/xmlda", true, "h", 443, "/xmlda"},
        {"HTTP://h:8080", false, "h", 8080, "/"},
        {"http://h:1/a/b?c=d#frag", false, "h", 1, "/a/b?c=d"},
        {"https://[fe80::1]:9/x", true, "fe80::1", 9, "/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const detail::HttpUrl url = detail::ParseHttpUrl(c.url);
        EXPECT_EQ(url.secure, c.secure);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.pathAndQuery, c.path);
    }
    for (const char* bad : {"", "ftp://h/", "h:80/x", "http:///x", "http://h:99999/", "http://u:p@h/", "http://h/a b",
                            "http://h/\r\nX: y"})
        EXPECT_THROW(detail::ParseHttpUrl(bad), EHttpError) << bad;
}

TEST(HttpTransportParts, ReasonPhraseIsTheRestOfTheStatusLine) {
    EXPECT_EQ(detail::ReasonPhrase("HTTP/1.1 404 Not Found\r\n"), "Not Found");
    EXPECT_EQ(detail::ReasonPhrase("HTTP/1.0 500 Internal Server Error"), "Internal Server Error");
    EXPECT_EQ(detail::ReasonPhrase("HTTP/1.1 401\r\n"), "");
}

TEST(HttpTransportParts, ChangedSettingsCloseTheClient) {
    using Change = void (*)(THTTPPost&, const std::string&);
    const std::pair<const char*, Change> changes[] = {
        {"URL", [](THTTPPost& p, const std::string& v) { p.SetURL("http://127.0.0.1:1/" + v); }},
        {"proxy", [](THTTPPost& p, const std::string& v) { p.SetProxy("127.0.0.1:3" + v); }},
        {"user", [](THTTPPost& p, const std::string& v) { p.SetUserName(v); }},
        {"password", [](THTTPPost& p, const std::string& v) { p.SetPassword(v); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        auto poster = Poster("http://127.0.0.1:1/xmlda");
        change(*poster, "1");
        poster->SetActive(true);  // builds the client; connects only with the first request
        ASSERT_TRUE(poster->Active());
        change(*poster, "1");
        EXPECT_TRUE(poster->Active()) << "the same value again keeps the client";
        change(*poster, "2");
        EXPECT_FALSE(poster->Active());
    }
}

TEST(HttpTransportParts, BadSettingsFailTheCallWithAClearError) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "no URL given"}, {"ftp://127.0.0.1/x", "only http:// and https://"}};
    for (const auto& [url, text] : cases) {
        auto poster = Poster(url);
        const EHttpError error = FailureOf(*poster);
        EXPECT_EQ(error.Status(), 0);
        EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
        EXPECT_FALSE(poster->Active());
    }
    auto poster = Poster("http://127.0.0.1:1/xmlda");
    poster->SetProxy("socks5://127.0.0.1:1080");
    EXPECT_THROW(poster->SetActive(true), EHttpError);
    EXPECT_THROW(poster->PostData("a\r\nX-Injected: 1", kGetStatusBody), EHttpError);
}

TEST(HttpTransportParts, PostWithLogNeedsAPoster) {
    try {
        PostWithLog(nullptr, kGetStatusAction, 1000, kGetStatusBody);
        FAIL() << "no error";
    } catch (const EHttpError& e) {
        EXPECT_STREQ(e.what(), "first define Http Poster");
        EXPECT_EQ(e.Status(), 0);
    }
}

// ---- against the test server -----------------------------------------------------------------

TEST_F(WithTestServer, SoapRoundTrip) {
    auto poster = Poster(url_);
    EXPECT_TRUE(GetStatusWorks(*poster));
    EXPECT_TRUE(poster->Active());
}

TEST_F(WithTestServer, SoapFaultsSentWithStatus500AreFaults) {
    TdSOAPData data;
    data.URL = At("/status/500-fault");
    try {
        RequestGetStatus(data, GetStatus{});
        ADD_FAILURE() << "no fault";
    } catch (const EdSOAPFault& e) {
        EXPECT_EQ(std::string(e.what()), "soap:Server\r\ntest fault");
    }
    // the server's own fault for a subscription it does not know
    TdSOAPData plain;
    plain.URL = url_;
    SubscriptionCancel cancel;
    cancel.ServerSubHandle = "no-such-subscription";
    try {
        RequestSubscriptionCancel(plain, cancel);
        ADD_FAILURE() << "no fault";
    } catch (const EdSOAPFault& e) {
        EXPECT_NE(std::string(e.what()).find("E_NOSUBSCRIPTION"), std::string::npos) << e.what();
    }
    // an error status without a fault stays an HTTP failure
    TdSOAPData missing;
    missing.URL = At("/status/404");
    EXPECT_THROW(RequestGetStatus(missing, GetStatus{}), EdSOAPConnect);
}

TEST_F(WithTestServer, RequestHeaders) {
    struct Case {
        const char* agent;
        const char* user;
        const char* password;
        const char* userAgent;
        const char* authorization;  // null: none sent
    };
    const Case cases[] = {
        {"", "user", "", "Vela XML DA Client(NetHttp)", "Basic dXNlcjo="},
        {"Other Agent", "", "", "Other Agent(NetHttp)", nullptr},
        {"", "operator", "s3cret", "Vela XML DA Client(NetHttp)", "Basic b3BlcmF0b3I6czNjcmV0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userAgent);
        auto poster = Poster(At("/echo-headers"), c.user, c.password);
        poster->SetAgent(c.agent);
        const auto headers = EchoedHeaders(*poster);
        EXPECT_EQ(headers.count("soapaction") ? headers.at("soapaction") : "<none>",
                  std::string("\"") + kGetStatusAction + "\"");
        EXPECT_EQ(headers.count("content-type") ? headers.at("content-type") : "<none>", "text/xml");
        EXPECT_EQ(headers.count("accept") ? headers.at("accept") : "<none>", "*.*");
        EXPECT_EQ(headers.count("user-agent") ? headers.at("user-agent") : "<none>", c.userAgent);
        if (c.authorization)
            EXPECT_EQ(headers.count("authorization") ? headers.at("authorization") : "<none>", c.authorization);
        else
            EXPECT_EQ(headers.count("authorization"), 0u);
    }
}

TEST_F(WithTestServer, ErrorStatusesRaiseWithStatusAndText) {
    struct Case {
        const char* path;
        int status;
        const char* reason;
        const char* bodyPart;  // in EHttpError::Body() and in the logged reply
    };
    const Case cases[] = {
        {"/status/401", 401, "Unauthorized", ""},
        {"/status/404", 404, "Not Found", ""},
        {"/status/500-fault", 500, "Internal Server Error", "Fault"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto poster = Poster(At(c.path));
        const EHttpError error = FailureOf(*poster);
        EXPECT_EQ(error.Status(), c.status);
        EXPECT_EQ(std::string(error.what()), std::to_string(c.status) + ": " + c.reason + " - URL:" + At(c.path) +
                                                 " - SOAPAction: " + kGetStatusAction);
        EXPECT_NE(error.Body().find(c.bodyPart), std::string::npos) << error.Body();
        EXPECT_EQ(poster->LastResponse(), error.Body());
    }
}

TEST_F(WithTestServer, NonXmlReplyIsReturnedAsItCame) {
    auto poster = Poster(At("/garbage"));
    const std::string reply = PostWithLog(poster.get(), kGetStatusAction, 10000, kGetStatusBody);
    EXPECT_FALSE(reply.empty());
    EXPECT_THROW(ParseXml(reply), XmlError) << reply;
}

TEST_F(WithTestServer, NetworkFailuresRaiseWithStatusZeroAndTheTransportRecovers) {
    struct Case {
        const char* name;
        std::string url;
        int32_t timeoutMs;
    };
    const Case cases[] = {
        {"closed without an answer", At("/close"), 10000},
        {"time-out", At("/slow/2000"), 300},
        {"refused", "http://127.0.0.1:" + std::to_string(XmlDaTestServers::FreePort()) + "/xmlda", 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto poster = Poster(c.url);
        poster->FTCPTimeout = c.timeoutMs;
        const EHttpError error = FailureOf(*poster);
        EXPECT_EQ(error.Status(), 0);
        EXPECT_NE(std::string(error.what()).find(c.url), std::string::npos) << error.what();
        EXPECT_FALSE(poster->Active());
        poster->SetURL(url_);
        poster->FTCPTimeout = 10000;
        EXPECT_TRUE(GetStatusWorks(*poster));
    }
}

TEST_F(WithTestServer, TimedOutTransportWorksAgainOnTheSameUrl) {
    auto poster = Poster(At("/slow/1500"));
    poster->FTCPTimeout = 200;
    EXPECT_EQ(FailureOf(*poster).Status(), 0);
    poster->FTCPTimeout = 20000;
    EXPECT_TRUE(GetStatusWorks(*poster));
}

TEST_F(WithTestServer, ManyCallsShareOneConnection) {
    const int before = XmlDaTestServers::Connections();
    ASSERT_GE(before, 0) << XmlDaTestServers::Stats();
    {
        auto poster = Poster(url_);
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(GetStatusWorks(*poster)) << "call " << i;
    }
    const int after = XmlDaTestServers::Connections();
    // Each look at the statistics is a connection of its own.
    const int opened = after - before - 1;
#ifdef _WIN32
    // Wine keeps idle connections in one pool for the whole process: one an earlier test left
    // there may carry these calls.
    EXPECT_LE(opened, 1) << XmlDaTestServers::Stats();
#else
    EXPECT_EQ(opened, 1) << XmlDaTestServers::Stats();
#endif
}

TEST_F(WithTestServer, TransportsOnSeveralThreadsRunSideBySide) {
    std::atomic<int> failures{0};
    std::mutex lock;
    std::string firstFailure;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            auto poster = Poster(url_);
            for (int i = 0; i < 10; ++i) {
                const auto result = GetStatusWorks(*poster);
                if (!result) {
                    ++failures;
                    std::lock_guard<std::mutex> guard(lock);
                    if (firstFailure.empty()) firstFailure = result.message();
                }
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0) << firstFailure;
}

TEST_F(WithTestServer, LogHookSeesCallsAndFailures) {
    struct Entry {
        std::string action, request, response, error;
    };
    std::mutex lock;
    std::vector<Entry> entries;
    SetHttpLogHook([&](const std::string& action, const std::string& request, const std::string& response,
                       const std::string& error) {
        std::lock_guard<std::mutex> guard(lock);
        entries.push_back({action, request, response, error});
    });
    auto good = Poster(url_);
    EXPECT_TRUE(GetStatusWorks(*good));
    auto bad = Poster(At("/status/500-fault"));
    const EHttpError error = FailureOf(*bad);
    SetHttpLogHook({});
    EXPECT_TRUE(GetStatusWorks(*good));  // no longer logged

    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].action, kGetStatusAction);
    EXPECT_EQ(entries[0].request, kGetStatusBody);
    EXPECT_NE(entries[0].response.find("GetStatusResponse"), std::string::npos);
    EXPECT_EQ(entries[0].error, "");
    EXPECT_EQ(entries[1].action, std::string("ERROR") + kGetStatusAction);
    EXPECT_EQ(entries[1].request, kGetStatusBody);
    EXPECT_NE(entries[1].response.find("Fault"), std::string::npos) << entries[1].response;
    EXPECT_EQ(entries[1].error, error.what());
}

TEST_F(WithTestServer, SuccessfulCallsAreCounted) {
    auto poster = Poster(url_);
    const int32_t before = HttpCallCount();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(GetStatusWorks(*poster));
    EXPECT_EQ(HttpCallCount(), before + 3);
}

// ---- HTTPS with Basic authentication -------------------------------------------------------

class WithTlsServer : public ::testing::Test {
protected:
    void SetUp() override {
        url_ = XmlDaTestServers::TlsUrl();
        ASSERT_FALSE(url_.empty()) << "the HTTPS XML-DA test server did not start";
    }
    std::string url_;
};

TEST_F(WithTlsServer, SelfSignedCertificateIsAcceptedOnlyWhenAllowed) {
    // Refused on a new connection, and on one a permissive call before may have left open.
    for (const bool acceptUnsafe : {false, true, false}) {
        SCOPED_TRACE(acceptUnsafe ? "accept unsafe" : "validate");
        auto poster = Poster(url_, XmlDaTestServers::User(), XmlDaTestServers::Password());
        poster->fAcceptUnsafe = acceptUnsafe;
        if (acceptUnsafe) {
            EXPECT_TRUE(GetStatusWorks(*poster));
        } else {
            const EHttpError error = FailureOf(*poster);
            EXPECT_EQ(error.Status(), 0);
            EXPECT_NE(std::string(error.what()).find(url_), std::string::npos) << error.what();
            const std::string message = error.what();
#ifdef _WIN32
            // Wine's WinHTTP reports a refused certificate on a new connection as a secure channel
            // error (its own verification's 12045 is lost on the way).
            EXPECT_TRUE(message.find("certificate") != std::string::npos ||
                        message.find("WinHTTP error 12157") != std::string::npos)
                << message;
#else
            EXPECT_NE(message.find("certificate"), std::string::npos) << message;
#endif
        }
    }
}

TEST_F(WithTlsServer, BasicAuthentication) {
    struct Case {
        const char* name;
        std::string user, password;
        int status;  // 0: works
    };
    const Case cases[] = {
        {"right", XmlDaTestServers::User(), XmlDaTestServers::Password(), 0},
        {"wrong password", XmlDaTestServers::User(), "wrong", 401},
        {"none", "", "", 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto poster = Poster(url_, c.user, c.password);
        if (c.status == 0)
            EXPECT_TRUE(GetStatusWorks(*poster));
        else
            EXPECT_EQ(FailureOf(*poster).Status(), c.status);
    }
}

// ---- through tinyproxy -------------------------------------------------------------------------

// The test proxy's URL. Under Wine its host is spelled "localhost": Wine's WinHTTP takes a proxy
// whose host name is written as the server's for no proxy at all and sends it a relative path.
std::string TestProxy() {
    std::string proxy = XmlDaTestServers::ProxyUrl();
#ifdef _WIN32
    if (const size_t at = proxy.find("@127.0.0.1:"); at != std::string::npos) proxy.replace(at + 1, 9, "localhost");
#endif
    return proxy;
}

TEST(HttpTransportProxy, CallsGoThroughTheProxyWithItsCredentials) {
    const std::string proxy = TestProxy();
    if (proxy.empty()) GTEST_SKIP() << "no tinyproxy here";
    const std::string plain = XmlDaTestServers::PlainUrl();
    ASSERT_FALSE(plain.empty());
    auto poster = Poster(XmlDaTestServers::WithPath(plain, "/echo-headers"), "", "", proxy);
    const auto headers = EchoedHeaders(*poster);
    EXPECT_EQ(headers.count("via"), 1u) << "the request did not pass the proxy";
    EXPECT_EQ(headers.count("proxy-authorization"), 0u) << "the proxy passed its credentials on";

    poster->SetURL(plain);
    EXPECT_TRUE(GetStatusWorks(*poster));
}

TEST(HttpTransportProxy, HttpsGoesThroughATunnelOfTheProxy) {
#ifdef _WIN32
    // Wine 8's WinHTTP sends the CONNECT without proxy credentials (they follow a 407 only) and
    // starts the TLS handshake whatever the proxy answered; tinyproxy answers 401, so the
    // handshake meets that answer and fails (ERROR_WINHTTP_SECURE_CHANNEL_ERROR).
    GTEST_SKIP() << "Wine's WinHTTP cannot authenticate a CONNECT to tinyproxy";
#endif
    const std::string proxy = TestProxy();
    if (proxy.empty()) GTEST_SKIP() << "no tinyproxy here";
    const std::string tls = XmlDaTestServers::TlsUrl();
    ASSERT_FALSE(tls.empty());
    auto poster = Poster(tls, XmlDaTestServers::User(), XmlDaTestServers::Password(), proxy);
    EXPECT_TRUE(GetStatusWorks(*poster));
}

TEST(HttpTransportProxy, WrongProxyCredentialsFailTheCall) {
    const std::string proxy = TestProxy();
    if (proxy.empty()) GTEST_SKIP() << "no tinyproxy here";
    const detail::ProxySettings settings = detail::ParseProxy(proxy);
    auto poster = Poster(XmlDaTestServers::PlainUrl(), "", "",
                         "http://" + settings.user + ":wrong@" + settings.host + ":" + std::to_string(settings.port));
    // tinyproxy answers 401 and closes without reading the body: the client sees the answer or,
    // when the unread body makes the close a reset first, a network error.
    const EHttpError error = FailureOf(*poster);
    EXPECT_TRUE(error.Status() == 401 || error.Status() == 407 || error.Status() == 0) << error.what();
    EXPECT_FALSE(poster->Active());
}

// ---- replies the test server does not make -----------------------------------------------------

// Serves one connection: reads the request, sends the canned head, then `streamBytes` more bytes.
class CannedServer {
public:
    explicit CannedServer(std::string head, size_t streamBytes = 0)
        : head_(std::move(head)), streamBytes_(streamBytes), thread_([this] { Serve(); }) {}
    ~CannedServer() {
        // A send blocked on a client that stopped reading ends with the shutdown (under Wine the
        // client's close alone does not always wake it).
        stop_ = true;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (connection_) connection_->Shutdown();
        }
        thread_.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()) + "/xmlda"; }

private:
    void Serve() {
        try {
            {
                auto accepted = std::make_unique<TcpSocket>(listener_.Accept(20000));
                std::lock_guard<std::mutex> guard(lock_);
                connection_ = std::move(accepted);
            }
            TcpSocket& socket = *connection_;
            std::string request;
            uint8_t buffer[4096];
            size_t headEnd = std::string::npos;
            size_t length = 0;
            while (request.size() < (1u << 20)) {
                if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
                    std::string lower = request.substr(0, headEnd);
                    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
                    const size_t at = lower.find("content-length:");
                    length = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15));
                }
                if (headEnd != std::string::npos && request.size() >= headEnd + 4 + length) break;
                if (!socket.WaitReadable(20000)) return;
                request.append(reinterpret_cast<const char*>(buffer), socket.ReceiveSome(buffer));
            }
            socket.SendAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head_.data()), head_.size()));
            const std::vector<uint8_t> chunk(64u << 10, 'x');
            for (size_t sent = 0; sent < streamBytes_ && !stop_; sent += chunk.size()) socket.SendAll(chunk);
            socket.Shutdown();
        } catch (const Exception&) {
            // the client went away: that is what several cases want
        }
    }

    TcpListener listener_;
    std::string head_;
    size_t streamBytes_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::unique_ptr<TcpSocket> connection_;
    std::thread thread_;  // last: it uses everything above
};

TEST(HttpTransportReplies, OversizedRepliesAreRefusedWhileArriving) {
    const std::pair<const char*, const char*> cases[] = {
        {"declared", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 100000000\r\n\r\n"},
        {"undeclared", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& [name, head] : cases) {
        SCOPED_TRACE(name);
        CannedServer server(head, kMaxHttpReplyBytes + (8u << 20));
        auto poster = Poster(server.Url());
        poster->FTCPTimeout = 60000;
        const EHttpError error = FailureOf(*poster);
        EXPECT_STREQ(error.what(), "the reply is larger than 64 MiB");
        EXPECT_EQ(error.Status(), 0);
        EXPECT_LE(poster->LastResponse().size(), kMaxHttpReplyBytes);
    }
}

TEST(HttpTransportReplies, CannedAnswers) {
    struct Case {
        const char* name;
        const char* reply;
        int status;          // of the EHttpError, -1: no error
        const char* result;  // the body returned, or a part of the error text
    };
    const Case cases[] = {
        {"redirect not followed", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 5\r\n\r\nmoved",
         -1, "moved"},
        {"status without reason", "HTTP/1.1 503 \r\nContent-Length: 0\r\n\r\n", 503, "503: "},
        {"reason with blanks", "HTTP/1.1 502 Bad  Gateway Here\r\nContent-Length: 0\r\n\r\n", 502,
         "502: Bad  Gateway Here - URL:"},
        {"no status line", "HTTP/1.1 abc\r\n\r\n", 0, "HTTP request to"},
        {"closed in the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", 0, "HTTP request to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CannedServer server(c.reply);
        auto poster = Poster(server.Url());
        if (c.status < 0) {
            EXPECT_EQ(PostWithLog(poster.get(), kGetStatusAction, 10000, kGetStatusBody), c.result);
            continue;
        }
        const EHttpError error = FailureOf(*poster);
        EXPECT_EQ(error.Status(), c.status);
        EXPECT_NE(std::string(error.what()).find(c.result), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace vela::xml
