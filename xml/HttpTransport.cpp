/*
 * Posts SOAP requests over HTTP through THTTPPost and reports failures as EHttpError. Each setter
 * compares the new value and, on a change, deactivates the client, so the next PostData or
 * SetActive(true) parses the URL and proxy again and reopens through OpenClient. PostData builds
 * the headers, hands the request to Exchange and turns a status of 400 or above into an EHttpError
 * that carries the response body. PostWithLog wraps PostData with a process-wide log hook that is
 * held under a mutex and called outside it. The detail helpers parse URLs and proxy strings,
 * encode Base64 and take the reason phrase from a status line.
 */
#include "xml/HttpTransport.h"

#include <charconv>
#include <cstdio>
#include <mutex>
#include <utility>

#include "base/ProxyTunnel.h"
#include "xml/HttpProcessState.h"

namespace vela::xml {

// Carries only a status; Body() then returns an empty string.
EHttpError::EHttpError(const std::string& message, int status) : std::runtime_error(message), status_(status) {}

// The body sits in a shared pointer to const, so copies of the exception share one body instead of
// copying it.
EHttpError::EHttpError(const std::string& message, int status, std::string body)
    : std::runtime_error(message), status_(status), body_(std::make_shared<const std::string>(std::move(body))) {}

// The static empty string keeps the returned reference valid when no body was given.
const std::string& EHttpError::Body() const {
    static const std::string none;
    return body_ ? *body_ : none;
}

namespace detail {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A valid escape such as "%41" becomes "A"; a truncated or non-hex escape such as "%4" or "%zz" is
// kept literally.
std::string PercentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Bytes with the high bit set count as unsigned, so non-ASCII text is not flagged.
bool HasControlCharacters(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

// "host", "host:port", "[v6]" or "[v6]:port" into host and port; `what` names the text in errors.
void SplitHostPort(std::string_view authority, uint16_t defaultPort, const std::string& what, std::string& host,
                   uint16_t& port) {
    std::string_view portText;
    // Bracketed form: the host is the text between the brackets, and only ":port" may follow the
    // closing bracket.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) throw EHttpError(what + ": unclosed '[' in the host");
        host = std::string(authority.substr(1, close - 1));
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') throw EHttpError(what + ": unexpected text after the host");
            portText = rest.substr(1);
        }
    } else {
        // Unbracketed form splits at the last colon; with no colon, substr keeps the whole text as
        // host.
        const size_t colon = authority.rfind(':');
        host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    }
    if (host.empty()) throw EHttpError(what + ": no host");
    if (HasControlCharacters(host) || host.find_first_of(" /\\@") != std::string::npos)
        throw EHttpError(what + ": the host is not valid");
    // An empty port text, as in "host:", keeps the default port.
    port = defaultPort;
    if (!portText.empty()) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        // The port must be all digits and within 1..65535, so "8080x" and "0" are rejected.
        if (error != std::errc() || end != portText.data() + portText.size() || value == 0 || value > 65535)
            throw EHttpError(what + ": the port is not valid");
        port = static_cast<uint16_t>(value);
    }
}

}  // namespace

HttpUrl ParseHttpUrl(const std::string& url) {
    const std::string what = "URL '" + MaskedProxyUrl(url) + "'";
    HttpUrl out;
    std::string_view rest(url);
    if (StartsWithNoCase(rest, "https://")) {
        out.secure = true;
        rest.remove_prefix(8);
    } else if (StartsWithNoCase(rest, "http://")) {
        rest.remove_prefix(7);
    } else {
        throw EHttpError(url.empty() ? std::string("no URL given") : what + ": only http:// and https:// are supported");
    }
    if (HasControlCharacters(url) || url.find(' ') != std::string::npos)
        throw EHttpError(what + ": blanks and control characters are not allowed");
    const size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    // Credentials in the URL are refused; they travel only through the user name and password
    // settings.
    if (authority.find('@') != std::string_view::npos)
        throw EHttpError(what + ": put the credentials into the user name and password, not the URL");
    SplitHostPort(authority, out.secure ? 443 : 80, what, out.host, out.port);
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    path = path.substr(0, path.find('#'));
    out.pathAndQuery = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    return out;
}

ProxySettings ParseProxy(const std::string& proxy) {
    ProxySettings out;
    std::string_view rest(proxy);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    if (rest.empty()) return out;
    const std::string what = "proxy '" + MaskedProxyUrl(proxy) + "'";
    if (HasControlCharacters(rest)) throw EHttpError(what + ": control characters are not allowed");
    if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
        if (!StartsWithNoCase(rest, "http://")) throw EHttpError(what + ": only http:// proxies are supported");
        rest.remove_prefix(7);
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Credentials end at the last '@' and split at the first ':', each percent-decoded. Example:
    // "u%40x:p@px:3128" gives user "u@x", password "p", host px and port 3128.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = authority.substr(0, at);
        const size_t colon = credentials.find(':');
        out.user = PercentDecoded(credentials.substr(0, colon));
        if (colon != std::string_view::npos) out.password = PercentDecoded(credentials.substr(colon + 1));
        authority.remove_prefix(at + 1);
    }
    SplitHostPort(authority, 80, what, out.host, out.port);
    return out;
}

// Standard Base64 with '=' padding; example: "ab" gives "YWI=".
std::string Base64(std::string_view bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
        out += kDigits[v >> 18 & 63];
        out += kDigits[v >> 12 & 63];
        out += kDigits[v >> 6 & 63];
        out += kDigits[v & 63];
    }
    if (const size_t left = bytes.size() - i; left > 0) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (left == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += kDigits[v >> 18 & 63];
        out += kDigits[v >> 12 & 63];
        out += left == 2 ? kDigits[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// Example: "HTTP/1.1 404 Not Found\r\n" gives "Not Found", while "HTTP/1.1 200" with no reason
// gives "".
std::string ReasonPhrase(std::string_view statusLine) {
    while (!statusLine.empty() && (statusLine.back() == '\r' || statusLine.back() == '\n' || statusLine.back() == ' '))
        statusLine.remove_suffix(1);
    // version, blank, code, blank, reason (which may hold blanks or be missing)
    size_t blank = statusLine.find(' ');
    if (blank == std::string_view::npos) return {};
    blank = statusLine.find(' ', blank + 1);
    if (blank == std::string_view::npos) return {};
    return std::string(statusLine.substr(blank + 1));
}

}  // namespace detail

THTTPPost::THTTPPost() = default;
THTTPPost::~THTTPPost() = default;

// Every setter uses this on a change, so the next post reconnects with the new settings.
void THTTPPost::Deactivate() noexcept {
    CloseClient();
    active_ = false;
}

void THTTPPost::SetURL(const std::string& url) {
    // Setting the current value keeps the open client.
    if (url == url_) return;
    Deactivate();
    url_ = url;
}

void THTTPPost::SetProxy(const std::string& proxy) {
    if (proxy == proxy_) return;
    Deactivate();
    proxy_ = proxy;
}

void THTTPPost::SetUserName(const std::string& user) {
    if (user == user_) return;
    Deactivate();
    user_ = user;
}

void THTTPPost::SetPassword(const std::string& password) {
    if (password == password_) return;
    Deactivate();
    password_ = password;
}

void THTTPPost::SetAgent(const std::string& agent) {
    // An empty agent means the default agent, and the comparison is done after that substitution.
    const std::string wanted = agent.empty() ? std::string(kDefaultHttpAgent) : agent;
    if (wanted == agent_) return;
    Deactivate();  // the agent is part of the platform's session
    agent_ = wanted;
}

void THTTPPost::SetActive(bool active) {
    if (!active) {
        Deactivate();
        return;
    }
    // Already active does nothing; a settings change has already cleared active_.
    if (active_) return;
    // Both parses run before OpenClient, so a bad URL or proxy throws with no client opened and
    // active_ still false.
    parsedUrl_ = detail::ParseHttpUrl(url_);
    parsedProxy_ = detail::ParseProxy(proxy_);
    try {
        OpenClient();
    } catch (...) {
        // A failed open is closed again, and active_ is set only after a successful open.
        CloseClient();
        throw;
    }
    active_ = true;
}

std::string THTTPPost::UserAgent() const { return agent_ + "(NetHttp)"; }

std::string THTTPPost::FailureText(const std::string& reason) const {
    return "HTTP request to " + MaskedProxyUrl(url_) + " failed: " + reason;
}

std::string THTTPPost::PostData(const std::string& soapAction, std::string_view body) {
    // The last response is cleared first, so after a failure it holds only this call's body.
    lastResponse_.clear();
    std::string action = soapAction;
    // One pair of surrounding quotes is stripped; the action is then quoted again in the header,
    // so inner quotes and control characters are refused.
    if (action.size() >= 2 && action.front() == '"' && action.back() == '"') action = action.substr(1, action.size() - 2);
    if (detail::HasControlCharacters(action) || action.find('"') != std::string::npos)
        throw EHttpError("the SOAP action '" + action + "' holds characters a header cannot carry");
    // Opens on demand, which also re-parses settings changed since the last post.
    if (!active_) SetActive(true);

    const int32_t configured = EffectiveHttpTimeoutMs();
    // The first timeout is always the configured one; FTCPTimeout replaces only the second, and
    // only when positive.
    Request request{parsedUrl_, {}, body, configured, FTCPTimeout > 0 ? FTCPTimeout : configured, fAcceptUnsafe};
    request.headers.push_back("Accept: *.*");
    request.headers.push_back("Content-Type: text/xml");
    request.headers.push_back("SOAPAction: \"" + action + "\"");
    // Sent with the first request: servers that take Basic credentials need no 401 round first.
    if (!user_.empty()) request.headers.push_back("Authorization: Basic " + detail::Base64(user_ + ":" + password_));

    Reply reply;
    try {
        Exchange(request, reply);
    } catch (...) {
        // Whatever body arrived is kept for LastResponse, and the client is dropped so the next
        // post starts a fresh connection.
        lastResponse_ = std::move(reply.body);
        Deactivate();
        throw;
    }
    // Statuses below 400, redirects included, return the body as success. Example message: "404:
    // Not Found - URL:... - SOAPAction: x". lastResponse_ keeps a copy while the exception takes
    // the body itself.
    if (reply.status >= 400) {
        lastResponse_ = reply.body;
        char code[16];
        std::snprintf(code, sizeof code, "%d", reply.status);
        throw EHttpError(std::string(code) + ": " + reply.reason + " - URL:" + MaskedProxyUrl(url_) + " - SOAPAction: " + action,
                         reply.status, std::move(reply.body));
    }
    return std::move(reply.body);
}

std::unique_ptr<THTTPPost> CreatePoster(const std::string& url, const std::string& proxy, const std::string& user,
                                        int32_t timeoutMs, const std::string& /*posterName*/,
                                        const std::string& password) {
    // The new poster is configured but not opened; the first PostData or SetActive(true) opens it.
    // timeoutMs only sets FTCPTimeout.
    auto poster = detail::CreatePlatformPoster();
    poster->SetURL(url);
    poster->SetProxy(proxy);
    poster->SetUserName(user);
    poster->SetPassword(password);
    poster->FTCPTimeout = timeoutMs;
    return poster;
}

namespace {

std::mutex hookLock;
// The hook is held through a shared pointer to const, so a hook being called stays alive while
// SetHttpLogHook replaces it.
std::shared_ptr<const HttpLogHook> logHook;

void Log(const std::string& action, std::string_view request, const std::string& response, const std::string& error) {
    std::shared_ptr<const HttpLogHook> hook;
    {
        std::lock_guard<std::mutex> lock(hookLock);
        // Only the pointer is copied under the lock; the hook runs outside it, so a slow hook
        // never blocks SetHttpLogHook or other loggers.
        hook = logHook;
    }
    if (!hook) return;
    try {
        (*hook)(action, std::string(request), response, error);
    } catch (...) {
        // a failing log must not turn a good call into a failed one
    }
}

}  // namespace

void SetHttpLogHook(HttpLogHook hook) {
    // An empty function clears the hook. The shared copy is made before taking the lock so that
    // the lock guards only the swap.
    auto next = hook ? std::make_shared<const HttpLogHook>(std::move(hook)) : nullptr;
    std::lock_guard<std::mutex> lock(hookLock);
    logHook = std::move(next);
}

std::string PostWithLog(THTTPPost* poster, const std::string& soapAction, int32_t timeoutMs,
                        std::string_view request) {
    if (!poster) throw EHttpError("first define Http Poster");
    // The timeout is reapplied on every call; PostData uses it as the second timeout when
    // positive.
    poster->FTCPTimeout = timeoutMs;
    try {
        std::string response = poster->PostData(soapAction, request);
        // Only successful posts are counted.
        CountHttpCall();
        Log(soapAction, request, response, "");
        return response;
    } catch (const std::exception& e) {
        // The failure is logged under "ERROR" plus the action, with the last response body and the
        // message, and the poster is closed before rethrowing.
        Log("ERROR" + soapAction, request, poster->LastResponse(), e.what());
        poster->SetActive(false);
        throw;
    }
}

}  // namespace vela::xml
