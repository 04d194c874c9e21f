// The transport on libcurl: one easy handle per transport, kept while it is active, so that
// libcurl's own connection cache carries the kept-alive connection from call to call.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "xml/HttpTransport.h"

namespace vela::xml {
namespace {

void EnsureCurlInitialised() {
    // libcurl's global set-up is not thread-safe; transports may be built on several threads.
    static std::once_flag once;
    std::call_once(once, [] {
        const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK)
            throw EHttpError(std::string("libcurl could not be initialised: ") + curl_easy_strerror(rc));
    });
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// What the callbacks of one exchange fill in.
struct Receiving {
    std::string* body = nullptr;
    std::string statusLine;  // the last one: interim answers and a proxy's CONNECT answer come first
    bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* receiving = static_cast<Receiving*>(user);
    const size_t bytes = size * count;
    if (receiving->body->size() + bytes > kMaxHttpReplyBytes) {
        receiving->tooLarge = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    receiving->body->append(data, bytes);
    return bytes;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* receiving = static_cast<Receiving*>(user);
    const size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.substr(0, 5) == "HTTP/") receiving->statusLine = std::string(line.substr(0, 512));
    return bytes;
}

class TCurlPost final : public THTTPPost {
public:
    ~TCurlPost() override { CloseClient(); }

protected:
    void OpenClient() override {
        CloseClient();
        EnsureCurlInitialised();
        curl_ = curl_easy_init();
        if (!curl_) throw EHttpError(FailureText("libcurl could not create a handle"));
        errorText_[0] = 0;
        Set(CURLOPT_ERRORBUFFER, errorText_);
        Set(CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for resolver time-outs: we run on many threads
        Set(CURLOPT_URL, URL().c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
        Set(CURLOPT_PROTOCOLS_STR, "http,https");
#else
        Set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
        Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));  // keeps the reason phrase
        Set(CURLOPT_POST, 1L);
        Set(CURLOPT_FOLLOWLOCATION, 0L);
        Set(CURLOPT_USERAGENT, UserAgent().c_str());
        Set(CURLOPT_TCP_KEEPALIVE, 1L);
        Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxHttpReplyBytes));
        Set(CURLOPT_WRITEFUNCTION, OnBody);
        Set(CURLOPT_HEADERFUNCTION, OnHeader);
        // Only our settings count: no proxy from the environment, and none bypassed by it.
        Set(CURLOPT_NOPROXY, "");
        const detail::ProxySettings& proxy = ParsedProxy();
        if (proxy.Empty()) {
            Set(CURLOPT_PROXY, "");
        } else {
            const bool v6 = proxy.host.find(':') != std::string::npos;
            const std::string address = "http://" + (v6 ? "[" + proxy.host + "]" : proxy.host) + ":" +
                                        std::to_string(proxy.port);
            Set(CURLOPT_PROXY, address.c_str());
            if (!proxy.user.empty()) {
                Set(CURLOPT_PROXYUSERNAME, proxy.user.c_str());
                Set(CURLOPT_PROXYPASSWORD, proxy.password.c_str());
                Set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
            }
        }
    }

    void CloseClient() noexcept override {
        if (curl_) curl_easy_cleanup(curl_);
        curl_ = nullptr;
    }

    void Exchange(const Request& request, Reply& reply) override {
        HeaderList headers;
        for (const std::string& header : request.headers) Append(headers, header.c_str());
        Append(headers, "Expect:");  // no 100-continue pause before larger bodies
        Receiving receiving;
        receiving.body = &reply.body;
        errorText_[0] = 0;
        Set(CURLOPT_HTTPHEADER, headers.get());
        Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        Set(CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
        Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeoutMs));
        Set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.callTimeoutMs));
        Set(CURLOPT_SSL_VERIFYPEER, request.acceptUnsafe ? 0L : 1L);
        Set(CURLOPT_SSL_VERIFYHOST, request.acceptUnsafe ? 0L : 2L);
        Set(CURLOPT_WRITEDATA, &receiving);
        Set(CURLOPT_HEADERDATA, &receiving);

        const CURLcode rc = curl_easy_perform(curl_);
        // The handle outlives these: leave it no pointers to them.
        Set(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        Set(CURLOPT_POSTFIELDS, "");
        Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));

        if (receiving.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) throw EHttpError("the reply is larger than 64 MiB");
        if (rc != CURLE_OK) {
            std::string reason = curl_easy_strerror(rc);
            if (errorText_[0]) reason += std::string(" (") + errorText_ + ")";
            throw EHttpError(FailureText(reason));
        }
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        reply.status = static_cast<int>(status);
        reply.reason = detail::ReasonPhrase(receiving.statusLine);
    }

private:
    template <typename Value>
    void Set(CURLoption option, Value value) {
        const CURLcode rc = curl_easy_setopt(curl_, option, value);
        if (rc != CURLE_OK) throw EHttpError(FailureText(std::string("libcurl refused an option: ") + curl_easy_strerror(rc)));
    }

    static void Append(HeaderList& list, const char* header) {
        curl_slist* longer = curl_slist_append(list.get(), header);
        if (!longer) throw std::bad_alloc();
        (void)list.release();
        list.reset(longer);
    }

    CURL* curl_ = nullptr;
    char errorText_[CURL_ERROR_SIZE] = {};
};

}  // namespace

namespace detail {
std::unique_ptr<THTTPPost> CreatePlatformPoster() { return std::make_unique<TCurlPost>(); }
}  // namespace detail

}  // namespace vela::xml
