#pragma once
// The HTTP client under the SOAP layer: POSTs SOAP requests to one URL over one kept-alive
// connection. The exchange itself belongs to the platform's back-end (WinHTTP on Windows, libcurl
// elsewhere); everything both share (settings, headers, status handling, the call log) is here.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vela::xml {

// A failed HTTP exchange. Status(): the HTTP status for answers of 400 and above, 0 for network
// errors, time-outs, TLS failures and the like.
class EHttpError : public std::runtime_error {
public:
    EHttpError(const std::string& message, int status = 0);
    EHttpError(const std::string& message, int status, std::string body);
    int Status() const { return status_; }
    // What the server sent with an error status (a SOAP Fault comes with 500); empty otherwise.
    const std::string& Body() const;

private:
    int status_ = 0;
    std::shared_ptr<const std::string> body_;  // shared: exceptions are copied
};

inline constexpr const char* kDefaultHttpAgent = "Vela XML DA Client";
// A reply beyond this is refused while it arrives, not buffered.
inline constexpr size_t kMaxHttpReplyBytes = size_t{64} << 20;

namespace detail {

// The parts of an http(s) URL a back-end needs. Raises EHttpError for anything else.
struct HttpUrl {
    bool secure = false;
    std::string host;          // without brackets for IPv6 literals
    uint16_t port = 0;
    std::string pathAndQuery;  // "/" when the URL has none
};
HttpUrl ParseHttpUrl(const std::string& url);

// A proxy as "http://user:pass@host:port" or "host:port" (no port: 80). Empty text: none.
struct ProxySettings {
    std::string host;
    uint16_t port = 80;
    std::string user;  // percent-escapes decoded
    std::string password;
    bool Empty() const { return host.empty(); }
};
ProxySettings ParseProxy(const std::string& proxy);

std::string Base64(std::string_view bytes);
// The reason phrase of a status line ("HTTP/1.1 404 Not Found" -> "Not Found").
std::string ReasonPhrase(std::string_view statusLine);

}  // namespace detail

// One transport: POSTs SOAP requests to one URL over one long-lived connection (kept alive
// between calls; rebuilt after a failure or a change of URL, proxy, user or password).
// Used by one thread at a time; transports on different threads run in parallel.
class THTTPPost {
public:
    THTTPPost();
    virtual ~THTTPPost();
    THTTPPost(const THTTPPost&) = delete;
    THTTPPost& operator=(const THTTPPost&) = delete;

    const std::string& URL() const { return url_; }
    void SetURL(const std::string& url);
    const std::string& Proxy() const { return proxy_; }
    void SetProxy(const std::string& proxy);  // "http://user:pass@host:port" or "host:port"; no port -> 80
    const std::string& UserName() const { return user_; }
    void SetUserName(const std::string& user);
    void SetPassword(const std::string& password);
    const std::string& Agent() const { return agent_; }
    void SetAgent(const std::string& agent);  // empty restores kDefaultHttpAgent
    // A changed URL/proxy/user/password first closes the client so the next request builds a new one.
    bool Active() const { return active_; }
    void SetActive(bool active);

    bool fAcceptUnsafe = true;  // accept server certificates that fail validation
    int32_t FTCPTimeout = 0;    // ms, the time-out of the current call; <= 0: the process-wide one

    // One POST; returns the response body. Raises EHttpError.
    std::string PostData(const std::string& soapAction, std::string_view body);
    // What the last PostData received, also when it failed (the call log shows it).
    const std::string& LastResponse() const { return lastResponse_; }

protected:
    // What a back-end sends: the settings checked and taken apart, and the headers to add.
    struct Request {
        const detail::HttpUrl& url;
        std::vector<std::string> headers;  // "Name: value", without line ends
        std::string_view body;
        int32_t connectTimeoutMs;
        int32_t callTimeoutMs;  // for the whole exchange
        bool acceptUnsafe;
    };
    struct Reply {
        int status = 0;
        std::string reason;
        std::string body;  // bounded by kMaxHttpReplyBytes; kept as far as it came on a failure
    };

    // Builds the platform's client for the current settings. Raises EHttpError.
    virtual void OpenClient() = 0;
    // Releases it (and so its connection); safe to call when none is open.
    virtual void CloseClient() noexcept = 0;
    // One exchange on the open client. Network, TLS and time-out failures raise EHttpError with
    // status 0; any HTTP answer comes back in `reply`.
    virtual void Exchange(const Request& request, Reply& reply) = 0;

    const detail::HttpUrl& ParsedUrl() const { return parsedUrl_; }
    const detail::ProxySettings& ParsedProxy() const { return parsedProxy_; }
    const std::string& Password() const { return password_; }
    // The User-Agent value: the agent and "(NetHttp)".
    std::string UserAgent() const;
    // "HTTP request to <URL> failed: <reason>"
    std::string FailureText(const std::string& reason) const;

private:
    void Deactivate() noexcept;

    std::string url_, proxy_, user_, password_, agent_ = kDefaultHttpAgent;
    detail::HttpUrl parsedUrl_;
    detail::ProxySettings parsedProxy_;
    bool active_ = false;
    std::string lastResponse_;
};

// The platform's transport for the URL. posterName: every value gives the same transport.
std::unique_ptr<THTTPPost> CreatePoster(const std::string& url, const std::string& proxy, const std::string& user,
                                        int32_t timeoutMs, const std::string& posterName, const std::string& password);

// The call log hook: (SOAP action, request body, response body as far as received, error text ("" on success)).
// Called on the posting thread (several threads); set/cleared from any thread.
using HttpLogHook = std::function<void(const std::string& action, const std::string& request,
                                       const std::string& response, const std::string& error)>;
void SetHttpLogHook(HttpLogHook hook);  // empty function clears

// The path of every SOAP call: FTCPTimeout := timeoutMs; PostData; CountHttpCall(); the hook with
// (action, request, response, ""). On failure: the hook with ("ERROR" + action, request, partial response,
// message), SetActive(false) (the next call opens a new client), re-raise. poster == nullptr raises
// EHttpError("first define Http Poster").
std::string PostWithLog(THTTPPost* poster, const std::string& soapAction, int32_t timeoutMs, std::string_view request);

namespace detail {
// The back-end's transport (defined by HttpTransportCurl.cpp or HttpTransportWinHttp.cpp).
std::unique_ptr<THTTPPost> CreatePlatformPoster();
}  // namespace detail

}  // namespace vela::xml
