#pragma once
// The UA TCP transport and secure channel of the client: one TCP connection, the Hello and
// Acknowledge handshake, chunking of outgoing and reassembly of incoming messages with the
// message security of the channel, a read thread that hands complete messages on, and the
// OpenSecureChannel/CloseSecureChannel exchange. Incoming sizes are checked against the
// negotiated limits.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/Socket.h"
#include "ua/security/ChunkSecurity.h"
#include "ua/uaStructures.h"

namespace vela::ua {

class uaConnectionError : public Exception {
public:
    using Exception::Exception;
};

struct uaMessageLimits {
    uint32_t fReceiveBufferSize = 65535;
    uint32_t fSendBufferSize = 65535;
    uint32_t fMaxMessageSize = 16777216;
    uint32_t fMaxChunkCount = 0;
};

// The remote value when it is non-zero and smaller than the local one, else the local one.
uaMessageLimits NegotiateLimits(const uaMessageLimits& local, const uaMessageLimits& remote);

struct uaEndpointAddress {
    std::string host;
    uint16_t port = 4840;
};
// "opc.tcp://host:port/path"; raises for other texts.
uaEndpointAddress ParseEndpointUrl(const std::string& url);

class uaStackClient {
public:
    using ReceivedMessage = std::function<void(uint32_t requestId, std::vector<uint8_t> body)>;
    using ErrorMessage = std::function<void(uint32_t status, const std::string& reason)>;
    using CriticalError = std::function<void(const std::string& text)>;

    explicit uaStackClient(security::TuaSecurityLib library = security::TuaSecurityLib::uaSNative);
    ~uaStackClient();
    uaStackClient(const uaStackClient&) = delete;
    uaStackClient& operator=(const uaStackClient&) = delete;

    security::uaMessageSecurityImpl& Security() { return *security_; }
    // TCP connect, Hello, Acknowledge (or ERR, or the time-out), then the read thread.
    // The proxy is a proxy URL ("http://user:pass@host:port" or "socks4://host:port"); empty or
    // another scheme connects directly.
    void Connect(const std::string& url, const std::string& proxy, int timeoutMs, const uaMessageLimits& local = {});
    void Connect(const std::string& url, int timeoutMs, const uaMessageLimits& local = {}) {
        Connect(url, std::string(), timeoutMs, local);
    }
    void Disconnect();
    bool Connected() const { return socket_.IsOpen() && !faulted_; }
    const uaMessageLimits& Limits() const { return limits_; }

    // OpenSecureChannel: issues (or renews) the token. For secured policies the back-end must
    // hold the client's key and certificate; serverCertificate is the chosen endpoint's.
    void OpenSecureChannel(security::TuaSecurePolicy policy, security::TuaSecureMode mode,
                           const std::vector<uint8_t>& clientCertificate, const std::vector<uint8_t>& serverCertificate,
                           uint32_t requestedLifetimeMs, int timeoutMs, bool renew = false);
    void CloseSecureChannel();
    uint32_t SecureChannelId() const { return channelId_; }
    // The shortest token lifetime accepted from a server: a tiny one would have the renew timer
    // spin. A client asking for less gets what it asked for.
    static constexpr uint32_t kMinTokenLifetimeMs = 10000;
    // The lifetime the server granted to the current token (ms).
    uint32_t RevisedLifetime() const { return revisedLifetime_; }
    const security::uaSymmetricDelegate& Symmetric() const { return symmetric_; }

    // Sends a request and waits for its response (or a ServiceFault); raises uaConnectionError
    // on time-out, loss of the connection or a message that does not decode.
    std::unique_ptr<TuaObj> Call(TuaRequestObj& request, int timeoutMs);

    // Sends one service message under the channel's security (the caller serialises sends).
    void SendRequest(uint32_t requestId, const TuaObj& message) { SendMessage("MSG", requestId, message); }

    ErrorMessage onErrorMessage;
    CriticalError onCriticalError;
    // When set, every complete MSG message goes here instead of to Call's waiters.
    ReceivedMessage onMessage;

private:
    uint32_t NextRequestId();
    void SendMessage(const char type[3], uint32_t requestId, const TuaObj& message);
    void ReadLoop();
    void ReadChunk(std::vector<uint8_t>& chunk);
    std::span<uint8_t> ReadOpenChunk(std::vector<uint8_t>& chunk);
    void CheckSequence(uint32_t sequenceNumber);
    std::string FaultText();
    void Deliver(uint32_t requestId, std::vector<uint8_t> body);
    void Fault(const std::string& text);
    std::vector<uint8_t> WaitFor(uint32_t requestId, int timeoutMs);

    std::unique_ptr<security::uaMessageSecurityImpl> security_;
    TcpSocket socket_;
    std::string url_;
    uaMessageLimits limits_, local_;
    security::uaSymmetricDelegate symmetric_;
    security::uaAsymmetricDelegate asymWriter_, asymReader_;
    // what a verified OpenSecureChannel response must carry (set when the token is issued)
    std::mutex openLock_;
    std::vector<uint8_t> expectedServerCertificate_, expectedThumbprint_;
    security::TuaSecurePolicy policy_ = security::TuaSecurePolicy::uaSPNone;
    security::TuaSecureMode mode_ = security::TuaSecureMode::uaSNone;
    std::atomic<uint32_t> channelId_{0};
    int chunkTimeoutMs_ = 10000;  // a whole chunk must arrive within this
    std::atomic<uint32_t> revisedLifetime_{0};
    std::atomic<uint32_t> sequenceNumber_{0};
    std::atomic<uint32_t> requestId_{0};
    std::mutex sendLock_;

    // reassembly (read thread only)
    std::vector<uint8_t> collected_;
    uint32_t collectedChunks_ = 0;
    uint32_t collectedRequestId_ = 0;
    char collectedType_ = 0;
    std::optional<uint32_t> lastSequence_;

    std::mutex waitLock_;
    std::condition_variable arrived_;
    std::map<uint32_t, std::vector<uint8_t>> responses_;
    std::atomic<bool> faulted_{false};
    std::string faultText_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

}  // namespace vela::ua
