// The transport on WinHTTP: one session and one connect handle per transport, kept while it is
// active (WinHTTP keeps the connection alive behind them); one request handle per call.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <limits>

#include "base/Utf.h"
#include "xml/HttpTransport.h"

namespace vela::xml {
namespace {

struct InternetHandle {
    HINTERNET handle = nullptr;
    InternetHandle() = default;
    explicit InternetHandle(HINTERNET h) : handle(h) {}
    ~InternetHandle() { Reset(); }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    void Reset(HINTERNET h = nullptr) {
        if (handle) WinHttpCloseHandle(handle);
        handle = h;
    }
};

// Texts for the codes a transport meets, for hosts whose winhttp.dll carries no message table.
const char* KnownErrorText(DWORD code) {
    switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was reset or terminated";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server response could not be parsed";
    case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "The certificate authority is not trusted";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "The certificate's name does not match the host";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "The certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "A secure channel error occurred";
    case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The URL scheme is not supported";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "The operation was cancelled";
    case ERROR_WINHTTP_LOGIN_FAILURE: return "The login attempt failed";
    case ERROR_WINHTTP_INTERNAL_ERROR: return "An internal error occurred";
    default: return nullptr;
    }
}

std::string ErrorText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (length && text) {
        message = WideToUtf8(std::wstring_view(text, length));
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                    message.back() == '.'))
            message.pop_back();
    }
    if (text) LocalFree(text);
    if (message.empty()) {
        const char* known = KnownErrorText(code);
        message = known ? known : "error";
    }
    return message + " (WinHTTP error " + std::to_string(code) + ")";
}

// Why the server's certificate was refused, as WinHTTP reports it during the handshake.
std::string CertificateProblems(DWORD flags) {
    std::string text;
    const std::pair<DWORD, const char*> known[] = {
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "its authority is not trusted"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "its name does not match the host"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "it has expired or is not yet valid"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "it was revoked"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "its revocation could not be checked"},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "it is not valid"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "it is not meant for servers"},
        {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "the secure channel failed"},
    };
    for (const auto& [flag, words] : known)
        if (flags & flag) text += (text.empty() ? "the server's certificate was refused: " : ", ") + std::string(words);
    return text;
}

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context && information && length >= sizeof(DWORD))
        *reinterpret_cast<DWORD*>(context) |= *static_cast<const DWORD*>(information);
}

// The chain functions of crypt32, looked up at run time: the library is not among our link inputs.
struct ChainFunctions {
    decltype(&CertGetCertificateChain) getChain = nullptr;
    decltype(&CertVerifyCertificateChainPolicy) verifyPolicy = nullptr;
    decltype(&CertFreeCertificateChain) freeChain = nullptr;
    decltype(&CertFreeCertificateContext) freeCertificate = nullptr;
};

const ChainFunctions& Crypt32() {
    static const ChainFunctions functions = [] {
        ChainFunctions f;
        if (HMODULE crypt32 = LoadLibraryW(L"crypt32.dll")) {
            f.getChain = reinterpret_cast<decltype(f.getChain)>(
                reinterpret_cast<void*>(GetProcAddress(crypt32, "CertGetCertificateChain")));
            f.verifyPolicy = reinterpret_cast<decltype(f.verifyPolicy)>(
                reinterpret_cast<void*>(GetProcAddress(crypt32, "CertVerifyCertificateChainPolicy")));
            f.freeChain = reinterpret_cast<decltype(f.freeChain)>(
                reinterpret_cast<void*>(GetProcAddress(crypt32, "CertFreeCertificateChain")));
            f.freeCertificate = reinterpret_cast<decltype(f.freeCertificate)>(
                reinterpret_cast<void*>(GetProcAddress(crypt32, "CertFreeCertificateContext")));
        }
        return f;
    }();
    return functions;
}

std::string SystemErrorText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length && text ? WideToUtf8(std::wstring_view(text, length)) : std::string();
    if (text) LocalFree(text);
    if (message.empty()) {
        // Wine has no texts for these
        switch (code) {
        case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT): message = "its root certificate is not trusted"; break;
        case static_cast<DWORD>(CERT_E_UNTRUSTEDCA): message = "its authority is not trusted"; break;
        case static_cast<DWORD>(CERT_E_CHAINING): message = "its chain does not lead to a trusted root"; break;
        case static_cast<DWORD>(CERT_E_CN_NO_MATCH): message = "its name does not match the host"; break;
        case static_cast<DWORD>(CERT_E_EXPIRED): message = "it has expired or is not yet valid"; break;
        case static_cast<DWORD>(CERT_E_WRONG_USAGE): message = "it is not meant for servers"; break;
        case static_cast<DWORD>(CERT_E_REVOKED): message = "it was revoked"; break;
        case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE): message = "its signature is not valid"; break;
        default: break;
        }
    }
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.'))
        message.pop_back();
    char code16[16];
    std::snprintf(code16, sizeof code16, "0x%08lX", static_cast<unsigned long>(code));
    return (message.empty() ? std::string("error") : message) + " (" + code16 + ")";
}

// Why the certificate the request's connection carries is not trusted for the host; empty when
// it is. Only checked connections are kept alive, and WinHTTP checks a new connection's
// handshake; this is the second look, by this program's own rules.
std::string UntrustedCertificate(HINTERNET request, const std::wstring& host) {
    const ChainFunctions& crypt = Crypt32();
    if (!crypt.getChain || !crypt.verifyPolicy || !crypt.freeChain || !crypt.freeCertificate)
        return "the certificate cannot be checked: crypt32 is missing";
    PCCERT_CONTEXT certificate = nullptr;
    DWORD size = sizeof certificate;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) || !certificate)
        return "the server's certificate is not available: " + ErrorText(GetLastError());
    std::string problem;
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!crypt.getChain(nullptr, certificate, nullptr, certificate->hCertStore, &chainPara, 0, nullptr, &chain) || !chain) {
        problem = "its chain cannot be built: " + SystemErrorText(GetLastError());
    } else {
        HTTPSPolicyCallbackData ssl{};
        ssl.cbStruct = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        if (!crypt.verifyPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
            problem = SystemErrorText(GetLastError());
        else if (status.dwError != 0)
            problem = SystemErrorText(status.dwError);
        crypt.freeChain(chain);
    }
    crypt.freeCertificate(certificate);
    return problem.empty() ? problem : "the server's certificate was refused: " + problem;
}

class TWinHttpPost final : public THTTPPost {
public:
    ~TWinHttpPost() override { CloseClient(); }

protected:
    void OpenClient() override {
        CloseClient();
        const std::wstring agent = Utf8ToWide(UserAgent());
        const detail::ProxySettings& proxy = ParsedProxy();
        if (proxy.Empty()) {
            session_.Reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
        } else {
            const bool v6 = proxy.host.find(':') != std::string::npos;
            const std::wstring name =
                Utf8ToWide((v6 ? "[" + proxy.host + "]" : proxy.host) + ":" + std::to_string(proxy.port));
            session_.Reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                                       WINHTTP_NO_PROXY_BYPASS, 0));
        }
        if (!session_.handle) Fail("WinHttpOpen");
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(session_.handle, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
        const std::wstring host = Utf8ToWide(ParsedUrl().host);
        connect_.Reset(WinHttpConnect(session_.handle, host.c_str(), ParsedUrl().port, 0));
        if (!connect_.handle) Fail("WinHttpConnect");
    }

    void CloseClient() noexcept override {
        connect_.Reset();
        session_.Reset();
    }

    void Exchange(const Request& request, Reply& reply) override {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(request.callTimeoutMs);
        if (request.body.size() > std::numeric_limits<DWORD>::max()) throw EHttpError(FailureText("the request is too large"));

        const std::wstring path = Utf8ToWide(request.url.pathAndQuery);
        InternetHandle handle(WinHttpOpenRequest(connect_.handle, L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                                 WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                 request.url.secure ? WINHTTP_FLAG_SECURE : 0));
        if (!handle.handle) Fail("WinHttpOpenRequest");
        HINTERNET h = handle.handle;

        DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
        // A connection opened without the certificate checks is never kept: Wine hands kept
        // connections to any request for the same host and port, and a checking request would send
        // the credentials and the body over it before its own check could refuse the server.
        if (request.url.secure && request.acceptUnsafe) disabled |= WINHTTP_DISABLE_KEEP_ALIVE;
        WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
        if (request.url.secure && request.acceptUnsafe) {
            DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                          SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
            if (!WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) Fail("WinHttpSetOption");
        }
        DWORD certificateProblems = 0;
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&certificateProblems);
        WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
        WinHttpSetStatusCallback(h, OnStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

        const detail::ProxySettings& proxy = ParsedProxy();
        const std::wstring proxyUser = Utf8ToWide(proxy.user), proxyPassword = Utf8ToWide(proxy.password);
        if (!proxy.user.empty()) {
            WinHttpSetOption(h, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(proxyUser.c_str()),
                             static_cast<DWORD>(proxyUser.size()));
            WinHttpSetOption(h, WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(proxyPassword.c_str()),
                             static_cast<DWORD>(proxyPassword.size()));
        }

        std::wstring headers;
        for (const std::string& header : request.headers) headers += Utf8ToWide(header) + L"\r\n";
        // A plain request passes the proxy in the open: it gets the proxy's credentials at once,
        // as some proxies never ask with 407. A tunnel's request goes to the server, not the proxy.
        if (!proxy.user.empty() && !request.url.secure)
            headers += Utf8ToWide("Proxy-Authorization: Basic " + detail::Base64(proxy.user + ":" + proxy.password)) +
                       L"\r\n";
        if (!WinHttpAddRequestHeaders(h, headers.c_str(), static_cast<DWORD>(headers.size()),
                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
            Fail("WinHttpAddRequestHeaders");

        auto failWith = [&] {
            const DWORD code = GetLastError();
            std::string reason = ErrorText(code);
            if (const std::string problems = CertificateProblems(certificateProblems); !problems.empty())
                reason += ": " + problems;
            throw EHttpError(FailureText(reason));
        };
        const int connectMs = request.connectTimeoutMs;
        // WinHTTP times single steps only: each step gets what is left of the call's time.
        auto limitSteps = [&] {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                SetLastError(ERROR_WINHTTP_TIMEOUT);
                failWith();
            }
            const int ms = static_cast<int>(left);
            WinHttpSetTimeouts(h, std::min(connectMs, ms), std::min(connectMs, ms), ms, ms);
        };

        bool proxyCredentialsSent = false;
        for (;;) {
            limitSteps();
            if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, const_cast<char*>(request.body.data()),
                                    static_cast<DWORD>(request.body.size()), static_cast<DWORD>(request.body.size()), 0))
                failWith();
            limitSteps();
            if (!WinHttpReceiveResponse(h, nullptr)) failWith();
            DWORD status = 0, size = sizeof status;
            if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                     WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
                failWith();
            reply.status = static_cast<int>(status);
            // A proxy that did not take the pre-set credentials asks for them: answer once.
            if (status == HTTP_STATUS_PROXY_AUTH_REQ && !proxy.user.empty() && !proxyCredentialsSent) {
                proxyCredentialsSent = true;
                DrainBody(h, limitSteps);
                if (WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, proxyUser.c_str(),
                                          proxyPassword.c_str(), nullptr))
                    continue;
            }
            break;
        }
        if (request.url.secure && !request.acceptUnsafe) {
            if (const std::string problem = UntrustedCertificate(h, Utf8ToWide(request.url.host)); !problem.empty())
                throw EHttpError(FailureText(problem));
        }
        reply.reason = StatusText(h);

        const unsigned long long declared = DeclaredLength(h);
        if (declared != kUndeclared && declared > kMaxHttpReplyBytes) throw EHttpError("the reply is larger than 64 MiB");
        for (;;) {
            limitSteps();
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(h, &available)) failWith();
            if (available == 0) break;
            if (reply.body.size() + available > kMaxHttpReplyBytes) throw EHttpError("the reply is larger than 64 MiB");
            const size_t had = reply.body.size();
            reply.body.resize(had + available);
            DWORD read = 0;
            if (!WinHttpReadData(h, reply.body.data() + had, available, &read)) {
                reply.body.resize(had);
                failWith();
            }
            reply.body.resize(had + read);
            if (read == 0) break;
        }
        // WinHTTP ends a body cut short by the server's close quietly.
        if (declared != kUndeclared && reply.body.size() < declared)
            throw EHttpError(FailureText("the connection closed after " + std::to_string(reply.body.size()) + " of " +
                                         std::to_string(declared) + " bytes of the reply"));
    }

private:
    [[noreturn]] void Fail(const char* step) const {
        const DWORD code = GetLastError();
        throw EHttpError(FailureText(std::string(step) + ": " + ErrorText(code)));
    }

    template <typename Limit>
    static void DrainBody(HINTERNET h, Limit& limitSteps) {
        char buffer[4096];
        for (size_t total = 0; total < (1u << 20);) {
            limitSteps();
            DWORD read = 0;
            if (!WinHttpReadData(h, buffer, sizeof buffer, &read) || read == 0) return;
            total += read;
        }
    }

    static constexpr unsigned long long kUndeclared = ~0ull;

    // The Content-Length of a reply that is not chunked; kUndeclared when it has none.
    static unsigned long long DeclaredLength(HINTERNET h) {
        wchar_t text[64] = {};
        DWORD size = sizeof text;
        if (WinHttpQueryHeaders(h, WINHTTP_QUERY_TRANSFER_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                                WINHTTP_NO_HEADER_INDEX))
            return kUndeclared;
        size = sizeof text;
        if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                                 WINHTTP_NO_HEADER_INDEX))
            return kUndeclared;
        wchar_t* end = nullptr;
        const unsigned long long value = std::wcstoull(text, &end, 10);
        return end == text ? kUndeclared : value;
    }

    static std::string StatusText(HINTERNET h) {
        DWORD size = 0;
        WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                            WINHTTP_NO_HEADER_INDEX);
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0 || size > 4096) return {};
        std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
        if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                                 WINHTTP_NO_HEADER_INDEX))
            return {};
        text.resize(size / sizeof(wchar_t));
        return WideToUtf8(text);
    }

    InternetHandle session_, connect_;
};

}  // namespace

namespace detail {
std::unique_ptr<THTTPPost> CreatePlatformPoster() { return std::make_unique<TWinHttpPost>(); }
}  // namespace detail

}  // namespace vela::xml
