// The client against a small fake server that speaks just enough UA TCP to misbehave after the
// channel is open: replayed and reordered chunks, mixed request ids, trickled bytes, bad
// OpenSecureChannel answers, and a server that drops the session while the client goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include "base/ProxyTunnel.h"
#include "base/Socket.h"
#include "tests/ua/FakePeerWire.h"
#include "ua/client/VelaUAClient.h"
#include "ua/security/ChunkSecurity.h"
#include "ua/security/Random.h"
#include "ua/security/SecurityPolicy.h"
#include "ua/transport/uaStackClient.h"
#include "ua/uaBinaryEncoder.h"

namespace vela::ua {
namespace {

using namespace vela::ua::fakepeer;
using Clock = std::chrono::steady_clock;
using security::TuaSecureMode;
using security::TuaSecurePolicy;

const std::string kNoneUri = "http://opcfoundation.org/UA/SecurityPolicy#None";

void PutString(Bytes& out, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return PutU32(out, 0xFFFFFFFF);
    PutU32(out, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes KeyFile(const std::string& name) {
    std::ifstream in(std::string(VELA_KEYS_DIR) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void SendAck(TcpSocket& peer) {
    Bytes ack = {'A', 'C', 'K', 'F', 28, 0, 0, 0};
    for (uint32_t v : {0u, 65535u, 65535u, 1u << 24, 0u}) PutU32(ack, v);
    peer.SendAll(ack);
}

// An unsecured OPN answer to the request in `open`.
void SendOpen(TcpSocket& peer, const Bytes& open, uint32_t channelId, uint32_t sequence, uint32_t lifetime = 600000) {
    size_t at = 12;
    for (int field = 0; field < 3; ++field) {
        const uint32_t length = GetU32(open, at);
        at += 4 + (length == 0xFFFFFFFF ? 0 : length);
    }
    uaOpenSecureChannelResponse opened;
    opened.fSecurityToken.fChannelId = channelId;
    opened.fSecurityToken.fTokenId = 1;
    opened.fSecurityToken.fRevisedLifetime = lifetime;
    Bytes reply = {'O', 'P', 'N', 'F', 0, 0, 0, 0};
    PutU32(reply, channelId);
    PutString(reply, Text(kNoneUri));
    PutU32(reply, 0xFFFFFFFF);
    PutU32(reply, 0xFFFFFFFF);
    PutU32(reply, sequence);
    PutU32(reply, GetU32(open, at + 4));  // the request id
    const Bytes body = Encoded(opened);
    reply.insert(reply.end(), body.begin(), body.end());
    security::SetMessageSize(reply, reply.size());
    peer.SendAll(reply);
}

// One MSG chunk on channel 5, token 1.
Bytes MsgChunk(char kind, uint32_t sequence, uint32_t requestId, std::span<const uint8_t> body) {
    Bytes chunk = {'M', 'S', 'G', static_cast<uint8_t>(kind), 0, 0, 0, 0};
    PutU32(chunk, 5);
    PutU32(chunk, 1);
    PutU32(chunk, sequence);
    PutU32(chunk, requestId);
    chunk.insert(chunk.end(), body.begin(), body.end());
    security::SetMessageSize(chunk, chunk.size());
    return chunk;
}

uint32_t RequestIdOf(const Bytes& msg) { return GetU32(msg, 20); }

// Accepts one connection, acknowledges, opens an unsecured channel 5 (sequence 1) and then runs
// `afterOpen` with the connection.
struct FakeServer {
    using Script = std::function<void(TcpSocket&)>;
    explicit FakeServer(Script afterOpen, uint32_t lifetime = 600000, uint32_t openSequence = 1, uint32_t channelId = 5)
        : thread([this, afterOpen, lifetime, openSequence, channelId] {
              try {
                  TcpSocket peer = listener.Accept(5000);
                  ReadMessage(peer);
                  SendAck(peer);
                  SendOpen(peer, ReadMessage(peer), channelId, openSequence, lifetime);
                  afterOpen(peer);
                  peer.WaitReadable(3000);
              } catch (const Exception&) {
              }
          }) {}
    ~FakeServer() { thread.join(); }
    std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(listener.Port()); }
    TcpListener listener;
    std::thread thread;
};

// timeoutMs is the connection's (connect, open, each chunk); callMs the requests', when they differ.
std::string CallError(FakeServer& server, int timeoutMs = 2000, int callMs = 0) {
    if (callMs == 0)
        callMs = timeoutMs;
    uaStackClient client;
    client.Connect(server.Url(), timeoutMs);
    client.OpenSecureChannel(TuaSecurePolicy::uaSPNone, TuaSecureMode::uaSNone, {}, {}, 600000, timeoutMs);
    uaGetEndpointsRequest request;
    try {
        client.Call(request, callMs);
        uaGetEndpointsRequest again;
        client.Call(again, callMs);
    } catch (const uaConnectionError& e) {
        return e.what();
    }
    return "";
}

// --- sequence numbers and request ids

struct SequenceCase {
    const char* name;
    FakeServer::Script script;
    const char* error;
};

std::vector<SequenceCase> SequenceCases() {
    const Bytes endpoints = Encoded(uaGetEndpointsResponse());
    return {
        {"EveryChunkNumberedFive",
         [endpoints](TcpSocket& peer) {
             peer.SendAll(MsgChunk('F', 5, RequestIdOf(ReadMessage(peer)), endpoints));
             peer.SendAll(MsgChunk('F', 5, RequestIdOf(ReadMessage(peer)), endpoints));
         },
         "out of sequence"},
        {"AChunkSentTwice",
         [endpoints](TcpSocket& peer) {
             const Bytes answer = MsgChunk('F', 2, RequestIdOf(ReadMessage(peer)), endpoints);
             peer.SendAll(answer);
             peer.SendAll(answer);
         },
         "out of sequence"},
        {"ANumberSkipped",
         [endpoints](TcpSocket& peer) { peer.SendAll(MsgChunk('F', 3, RequestIdOf(ReadMessage(peer)), endpoints)); },
         "out of sequence"},
        {"ChunksOfOneMessageWithTwoRequestIds",
         [endpoints](TcpSocket& peer) {
             const uint32_t id = RequestIdOf(ReadMessage(peer));
             const size_t half = endpoints.size() / 2;
             peer.SendAll(MsgChunk('C', 2, id, std::span(endpoints).first(half)));
             peer.SendAll(MsgChunk('F', 3, id + 7, std::span(endpoints).subspan(half)));
         },
         "arrived inside the message of request"},
    };
}

class ReceivedChunks : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(ReceivedChunks, AreRefusedOutOfOrderOrMixed) {
    FakeServer server(GetParam().script);
    EXPECT_NE(CallError(server).find(GetParam().error), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceivedChunks, ::testing::ValuesIn(SequenceCases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ReceivedChunks, NumbersMayWrapOnlyNearTheTopAndStartAgainLow) {
    const Bytes endpoints = Encoded(uaGetEndpointsResponse());
    for (const auto& [before, after, good] : {std::tuple{4294966272u, 3u, true}, std::tuple{4294967295u, 0u, true},
                                              std::tuple{4294966000u, 1u, false}, std::tuple{4294967000u, 2000u, false}}) {
        SCOPED_TRACE(std::to_string(before) + " then " + std::to_string(after));
        FakeServer server(
            [&, after = after](TcpSocket& peer) {
                peer.SendAll(MsgChunk('F', after, RequestIdOf(ReadMessage(peer)), endpoints));
            },
            600000, before);
        EXPECT_EQ(CallError(server).find("out of sequence") != std::string::npos, !good);
    }
}

TEST(ReceivedChunks, AreTakenWholeHoweverTheirBytesArrive) {
    // The reader splits what each receive brings into chunks: two chunks in one write, then two
    // more cut inside the second one's header and one byte before the end.
    const Bytes endpoints = Encoded(uaGetEndpointsResponse());
    const size_t half = endpoints.size() / 2;
    const auto twoChunks = [&](uint32_t sequence, uint32_t id) {
        Bytes bytes = MsgChunk('C', sequence, id, std::span(endpoints).first(half));
        const Bytes last = MsgChunk('F', sequence + 1, id, std::span(endpoints).subspan(half));
        bytes.insert(bytes.end(), last.begin(), last.end());
        return std::pair{bytes, bytes.size() - last.size()};
    };
    FakeServer server([&](TcpSocket& peer) {
        peer.SendAll(twoChunks(2, RequestIdOf(ReadMessage(peer))).first);
        const auto [bytes, second] = twoChunks(4, RequestIdOf(ReadMessage(peer)));
        const std::span<const uint8_t> all(bytes);
        for (const auto& [from, to] : {std::pair{size_t{0}, second + 5}, std::pair{second + 5, bytes.size() - 1},
                                       std::pair{bytes.size() - 1, bytes.size()}}) {
            peer.SendAll(all.subspan(from, to - from));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    EXPECT_EQ(CallError(server), "");
}

// --- a trickling server

TEST(TricklingServer, DisconnectDoesNotWaitForIt) {
    std::atomic<bool> done{false};
    FakeServer server([&](TcpSocket& peer) {
        ReadMessage(peer);
        Bytes header = {'M', 'S', 'G', 'F'};
        PutU32(header, 1000);  // announces 1,000 bytes, then one byte at a time
        peer.SendAll(header);
        for (int i = 0; i < 40 && !done; ++i) {
            const uint8_t one = 0;
            peer.SendAll(std::span(&one, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    uaStackClient client;
    client.Connect(server.Url(), 30000);
    client.OpenSecureChannel(TuaSecurePolicy::uaSPNone, TuaSecureMode::uaSNone, {}, {}, 600000, 2000);
    uaGetEndpointsRequest request;
    std::atomic<bool> callEnded{false};
    std::thread caller([&] {
        EXPECT_THROW(client.Call(request, 30000), uaConnectionError);
        callEnded = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = Clock::now();
    client.Disconnect();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    done = true;
    // the waiting call is not left hanging for its 30 s either
    caller.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(callEnded);
}

TEST(TricklingServer, AChunkMustArriveWithinTheConnectionsTimeOut) {
    std::atomic<bool> done{false};
    FakeServer server([&](TcpSocket& peer) {
        ReadMessage(peer);
        Bytes header = {'M', 'S', 'G', 'F'};
        PutU32(header, 1000);
        peer.SendAll(header);
        for (int i = 0; i < 60 && !done; ++i) {
            const uint8_t one = 0;
            peer.SendAll(std::span(&one, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const auto start = Clock::now();
    // the request itself may wait longer: the chunk's own limit must end it
    const std::string error = CallError(server, 1500, 20000);
    done = true;
    EXPECT_NE(error.find("did not arrive whole within 1500 ms"), std::string::npos) << error;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
}

// --- what an OpenSecureChannel answer must hold

TEST(OpenAnswers, ATokenLifetimeTooShortIsRefused) {
    FakeServer server([](TcpSocket&) {}, 100);
    uaStackClient client;
    client.Connect(server.Url(), 2000);
    try {
        client.OpenSecureChannel(TuaSecurePolicy::uaSPNone, TuaSecureMode::uaSNone, {}, {}, 600000, 2000);
        FAIL() << "a 100 ms token was taken";
    } catch (const uaConnectionError& e) {
        EXPECT_NE(std::string(e.what()).find("lifetime of 100 ms; at least 10000 ms"), std::string::npos) << e.what();
    }
}

TEST(OpenAnswers, AChannelIdOfZeroIsRefused) {
    FakeServer server([](TcpSocket&) {}, 600000, 1, 0);
    uaStackClient client;
    client.Connect(server.Url(), 2000);
    EXPECT_THROW(client.OpenSecureChannel(TuaSecurePolicy::uaSPNone, TuaSecureMode::uaSNone, {}, {}, 600000, 2000),
                 uaConnectionError);
}

TEST(OpenAnswers, AnErrorMessageShorterThanItsHeaderIsACleanError) {
    FakeServer server([](TcpSocket& peer) {
        ReadMessage(peer);
        Bytes err = {'E', 'R', 'R', 'F', 12, 0, 0, 0};
        PutU32(err, 0x80020000);
        peer.SendAll(err);
    });
    EXPECT_NE(CallError(server).find("truncated error message"), std::string::npos);
}

// A server that opens a Basic256Sha256 SignAndEncrypt channel as a real one would (its own key,
// our certificate), with one field of its answer spoiled.
enum class Spoil { Nothing, ShortNonce, OtherThumbprint };

std::string SecuredOpenError(Spoil spoil) {
    using namespace security;
    const TuaSecurePolicy policy = TuaSecurePolicy::uaSPBasic256Sha256;
    const Bytes serverCert = KeyFile("pki_cert.der"), clientCert = KeyFile("cert2048.der");
    TcpListener listener;
    std::thread server([&] {
        try {
            auto backend = CreateNativeBackend();
            backend->Asym().LoadPrivateKey(KeyFile("pki_key.pem"), "");
            backend->Asym().LoadPublicCertificate(serverCert, TCertificateUsage::cuUseLocalKey);
            backend->Asym().LoadPublicCertificate(clientCert, TCertificateUsage::cuUseRemoteKey);
            uaAsymmetricDelegate reader(*backend, false), writer(*backend, true);
            reader.SetPolicy(policy, serverCert, clientCert);
            writer.SetPolicy(policy, serverCert, spoil == Spoil::OtherThumbprint ? KeyFile("cert4096.der") : clientCert);
            TcpSocket peer = listener.Accept(5000);
            ReadMessage(peer);
            SendAck(peer);
            Bytes open = ReadMessage(peer);
            size_t at = 12;
            for (int field = 0; field < 3; ++field) {
                const uint32_t length = GetU32(open, at);
                at += 4 + (length == 0xFFFFFFFF ? 0 : length);
            }
            const auto plain = reader.Unprotect(open, at);
            const uint32_t requestId = GetU32(Bytes(plain.begin(), plain.begin() + 8), 4);
            uaOpenSecureChannelResponse opened;
            opened.fSecurityToken.fChannelId = 9;
            opened.fSecurityToken.fTokenId = 1;
            opened.fSecurityToken.fRevisedLifetime = 600000;
            opened.fServerNonce = RandomBytes(spoil == Spoil::ShortNonce ? 8 : 32);
            Bytes reply = {'O', 'P', 'N', 'F', 0, 0, 0, 0};
            PutU32(reply, 9);
            PutString(reply, Text(writer.SecurityPolicyUri()));
            PutString(reply, writer.SenderCertificate());
            PutString(reply, writer.ReceiverCertificateThumbprint());
            const size_t headerEnd = reply.size();
            PutU32(reply, 1);
            PutU32(reply, requestId);
            const Bytes body = Encoded(opened);
            reply.insert(reply.end(), body.begin(), body.end());
            writer.Protect(reply, headerEnd);
            peer.SendAll(reply);
            peer.WaitReadable(3000);
        } catch (const Exception&) {
        }
    });
    std::string error;
    {
        uaStackClient client;
        client.Security().Asym().LoadPrivateKey(KeyFile("key2048.pem"), "");
        client.Connect("opc.tcp://127.0.0.1:" + std::to_string(listener.Port()), 3000);
        try {
            client.OpenSecureChannel(policy, TuaSecureMode::uaSSignAndEncrypt, clientCert, serverCert, 600000, 3000);
        } catch (const uaConnectionError& e) {
            error = e.what();
        }
        client.Disconnect();
    }
    server.join();
    return error;
}

TEST(OpenAnswers, SecuredAnswersAreCheckedFieldByField) {
    EXPECT_EQ(SecuredOpenError(Spoil::Nothing), "");
    EXPECT_NE(SecuredOpenError(Spoil::ShortNonce).find("nonce has 8 bytes"), std::string::npos);
    EXPECT_NE(SecuredOpenError(Spoil::OtherThumbprint).find("meant for another certificate"), std::string::npos);
}

// --- the server drops the session while the client is being destroyed

// A session's services on an open channel: the answer to GetEndpoints (the one endpoint offered),
// CreateSession and ActivateSession; nothing for other requests. type is the request's.
std::optional<Bytes> SessionAnswer(const Bytes& request, const uaEndpointDescription& offered, uint32_t& type) {
    TuaBinaryDecoder decoder(std::span<const uint8_t>(request).subspan(24));
    type = decoder.ReadMessageId();
    if (type == static_cast<uint32_t>(uaGetEndpointsRequest::kObjNo)) {
        uaGetEndpointsResponse response;
        response.fEndpoints.push_back(offered);
        return Encoded(response);
    }
    if (type == static_cast<uint32_t>(uaCreateSessionRequest::kObjNo)) {
        uaCreateSessionResponse response;
        response.fSessionId = uaNodeId(77u, 1);
        response.fAuthenticationToken = uaNodeId(78u, 1);
        response.fRevisedSessionTimeout = 60000;
        response.fServerNonce = security::RandomBytes(32);
        response.fServerCertificate = offered.fServerCertificate;
        return Encoded(response);
    }
    if (type == static_cast<uint32_t>(uaActivateSessionRequest::kObjNo)) return Encoded(uaActivateSessionResponse());
    return std::nullopt;
}

// Answers GetEndpoints with its own unsecured endpoint, CreateSession and ActivateSession, then
// closes the connection at the client's next request: the client's loss handling races the
// owner destroying it.
void SessionThenClose(TcpListener& listener, int32_t tokenType = 0) {
    try {
        TcpSocket peer = listener.Accept(5000);
        const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(listener.Port());
        ReadMessage(peer);
        SendAck(peer);
        SendOpen(peer, ReadMessage(peer), 5, 1);
        uaEndpointDescription endpoint;
        endpoint.fEndpointUrl = url;
        endpoint.fSecurityMode.fValue = 1;
        endpoint.fSecurityPolicyUri = kNoneUri;
        uaUserTokenPolicy anonymous;
        anonymous.fPolicyId = "token";
        anonymous.fTokenType.fValue = tokenType;
        if (tokenType == 1) anonymous.fSecurityPolicyUri = kNoneUri;  // asks for the password in clear
        endpoint.fUserIdentityTokens.push_back(anonymous);
        uint32_t sequence = 2;
        for (int answered = 0; answered < 3;) {
            const Bytes request = ReadMessage(peer);
            if (request[0] != 'M') continue;
            uint32_t type = 0;
            const auto body = SessionAnswer(request, endpoint, type);
            if (!body) continue;
            peer.SendAll(MsgChunk('F', sequence++, RequestIdOf(request), *body));
            ++answered;
        }
        peer.WaitReadable(2000);  // the client's next request: it is open now
        peer.Close();
    } catch (const Exception&) {
    }
}

TEST(LostSession, TheClientCanBeDestroyedWhileItsLossIsHandled) {
    int connects = 0;
    for (int run = 0; run < 12; ++run) {
        TcpListener listener;
        std::thread server([&] { SessionThenClose(listener); });
        std::atomic<int> shutdowns{0};
        bool connected = false;
        {
            TVelaUAClient client;
            client.Url = "opc.tcp://127.0.0.1:" + std::to_string(listener.Port());
            client.OnServerShutdown = [&](const std::string&) { ++shutdowns; };
            try {
                client.SetActive(true);
                connected = client.Active();
                // the owner gives up on the client as soon as a call fails, as a DA connection does
                client.ReadNodeAttributes({uaNodeId(2258u)}, {13});
            } catch (const std::exception&) {
            }
            if (run % 3 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        server.join();
        EXPECT_LE(shutdowns.load(), 1);
        connects += connected;
    }
    EXPECT_GT(connects, 0);  // the race needs a session that was open
}

// The server goes while the client closes its session: the disconnect ends with the connection,
// not after the CloseSession's time-out.
TEST(LostSession, ADisconnectEndsWhenTheServerHangsUpOnItsCloseSession) {
    TcpListener listener;
    std::thread server([&] { SessionThenClose(listener); });
    {
        TVelaUAClient client;
        client.Url = "opc.tcp://127.0.0.1:" + std::to_string(listener.Port());
        client.Requests().fTimeout = 60000;
        client.SetActive(true);
        ASSERT_TRUE(client.Active());
        const auto start = Clock::now();
        client.SetActive(false);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
        EXPECT_FALSE(client.Active());
    }
    server.join();
}

// --- secrets

TEST(Secrets, APasswordGoesInClearTextOnlyWhenAllowed) {
    for (bool allowed : {false, true}) {
        TcpListener listener;
        std::thread server([&] { SessionThenClose(listener, 1); });
        std::vector<std::string> logged;
        std::string error;
        {
            TVelaUAClient client;
            client.Url = "opc.tcp://127.0.0.1:" + std::to_string(listener.Port());
            client.UserLogin.SetUser("operator", "secret");
            client.AllowClearTextPassword = allowed;
            client.OnLog = [&](int, uint32_t, const std::string& text, const TuaObj*) { logged.push_back(text); };
            try {
                client.SetActive(true);
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
        listener.Close();
        server.join();
        if (allowed) {
            EXPECT_EQ(error, "");
            EXPECT_NE(std::find(logged.begin(), logged.end(), "Warning: the user's password goes to the server in clear text"),
                      logged.end());
        } else {
            EXPECT_NE(error.find("in clear text on a channel that does not encrypt"), std::string::npos) << error;
        }
    }
}

TEST(Secrets, ProxyCredentialsAreNeitherLoggedNorInErrors) {
    TcpListener closed;
    const uint16_t port = closed.Port();
    closed.Close();
    TVelaUAClient client;
    client.Url = "opc.tcp://127.0.0.1:4840";
    client.Proxy = "http://operator:s3cret@127.0.0.1:" + std::to_string(port);
    client.TimeoutConnect = 1000;
    std::string everything;
    client.OnLog = [&](int, uint32_t, const std::string& text, const TuaObj*) { everything += text + "\n"; };
    try {
        client.SetActive(true);
    } catch (const std::exception& e) {
        everything += e.what();
    }
    EXPECT_NE(everything.find("http://***@127.0.0.1:"), std::string::npos) << everything;
    EXPECT_EQ(everything.find("s3cret"), std::string::npos) << everything;
    EXPECT_EQ(everything.find("operator"), std::string::npos) << everything;
    EXPECT_EQ(MaskedProxyUrl("socks4://ident@host:1080/x"), "socks4://***@host:1080/x");
    EXPECT_EQ(MaskedProxyUrl("http://host:8080/a@b"), "http://host:8080/a@b");
}

// --- a server whose certificate nobody trusts


// Offers one endpoint with the given certificate and answers sessions on the unsecured channel;
// counts the ActivateSession requests, which carry the user's secret.
void ImpostorServer(TcpListener& listener, const uaEndpointDescription& offered, std::atomic<int>& activations) {
    for (int connection = 0; connection < 2; ++connection) {
        try {
            TcpSocket peer = listener.Accept(3000);
            ReadMessage(peer);
            SendAck(peer);
            SendOpen(peer, ReadMessage(peer), 5, 1);
            uint32_t sequence = 2;
            while (true) {
                const Bytes request = ReadMessage(peer);
                if (request[0] != 'M') continue;
                uint32_t type = 0;
                const auto body = SessionAnswer(request, offered, type);
                if (!body) continue;
                if (type == static_cast<uint32_t>(uaActivateSessionRequest::kObjNo)) ++activations;
                peer.SendAll(MsgChunk('F', sequence++, RequestIdOf(request), *body));
            }
        } catch (const Exception&) {  // the client went away: the next one may come
        }
    }
}

struct Impostor {
    explicit Impostor(uaEndpointDescription endpoint) : offered(std::move(endpoint)) {
        offered.fEndpointUrl = "opc.tcp://127.0.0.1:" + std::to_string(listener.Port());
        offered.fServer.fApplicationUri = "urn:impostor";
        thread = std::thread([this] { ImpostorServer(listener, offered, activations); });
    }
    ~Impostor() {
        listener.Close();
        thread.join();
    }
    std::string Url() const { return offered.fEndpointUrl; }
    TcpListener listener;
    uaEndpointDescription offered;
    std::atomic<int> activations{0};
    std::thread thread;
};

std::string ConnectError(TVelaUAClient& client) {
    try {
        client.SetActive(true);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

struct ScratchStore {
    ScratchStore() { std::filesystem::remove_all(root); }
    ~ScratchStore() { std::filesystem::remove_all(root); }
    std::string root = ::testing::TempDir() + "vela-impostor-" + std::to_string(
        std::chrono::steady_clock::now().time_since_epoch().count());
};

TEST(UntrustedServer, GetsNoSecuredChannelAndIsPutAside) {
    const auto connect = [](const Impostor& impostor, const std::string& store) {
        TVelaUAClient client;
        client.Url = impostor.Url();
        client.SecurityMode = TuaSecureMode::uaSSignAndEncrypt;
        client.SecurityPolicy = TuaSecurePolicy::uaSPBasic256Sha256;
        client.SecurityKeypair.fPublicKey = KeyFile("cert2048.der");
        client.SecurityKeypair.fPrivateKey = KeyFile("key2048.pem");
        client.ServerTrust.store = store;
        client.TimeoutConnect = 3000;
        return ConnectError(client);
    };
    uaEndpointDescription endpoint;
    endpoint.fSecurityMode.fValue = 3;
    endpoint.fSecurityPolicyUri = security::uaSecurityPolicies::uaSecurityPolicyToString(TuaSecurePolicy::uaSPBasic256Sha256);
    uaUserTokenPolicy anonymous;
    anonymous.fPolicyId = "anonymous";
    endpoint.fUserIdentityTokens.push_back(anonymous);
    {
        endpoint.fServerCertificate = KeyFile("cert2048.der");  // made for another application
        Impostor impostor(endpoint);
        ScratchStore store;
        const std::string unknown = connect(impostor, store.root);
        EXPECT_NE(unknown.find("\"Vela Test 2048\" (thumbprint "), std::string::npos) << unknown;
        EXPECT_NE(unknown.find("is not trusted (0x801A0000"), std::string::npos) << unknown;
        EXPECT_NE(unknown.find("to trust it, move it to"), std::string::npos) << unknown;
        const security::TCertificateStore kept(store.root);
        const auto rejected = kept.Certificates(security::TStoreFolder::RejectedCerts);
        ASSERT_EQ(rejected.size(), 1u);
        EXPECT_EQ(rejected[0].fRawData, endpoint.fServerCertificate);
        // trusted by hand, it still names another application than the server says it is
        ASSERT_TRUE(kept.TrustRejected(rejected[0].ThumbprintHEX()));
        const std::string trusted = connect(impostor, store.root);
        EXPECT_NE(trusted.find("0x80170000"), std::string::npos) << trusted;
        EXPECT_EQ(impostor.activations, 0);
    }
    {
        endpoint.fServerCertificate = KeyFile("cert1024.der");  // too short for the policy: trust cannot help
        Impostor impostor(endpoint);
        ScratchStore store;
        const std::string error = connect(impostor, store.root);
        EXPECT_NE(error.find("has a 1024-bit RSA key"), std::string::npos) << error;
        EXPECT_NE(error.find("0x81140000"), std::string::npos) << error;
        EXPECT_TRUE(security::TCertificateStore(store.root).Certificates(security::TStoreFolder::RejectedCerts).empty());
        EXPECT_EQ(impostor.activations, 0);
    }
}

TEST(UntrustedServer, DoesNotGetThePasswordEncryptedForIt) {
    uaEndpointDescription endpoint;
    endpoint.fSecurityMode.fValue = 1;
    endpoint.fSecurityPolicyUri = kNoneUri;
    endpoint.fServerCertificate = KeyFile("cert2048.der");
    uaUserTokenPolicy user;
    user.fPolicyId = "user";
    user.fTokenType.fValue = 1;
    user.fSecurityPolicyUri = security::uaSecurityPolicies::uaSecurityPolicyToString(TuaSecurePolicy::uaSPBasic256Sha256);
    endpoint.fUserIdentityTokens.push_back(user);
    Impostor impostor(endpoint);
    ScratchStore store;
    TVelaUAClient client;
    client.Url = impostor.Url();
    client.UserLogin.SetUser("operator", "secret");
    client.ServerTrust.store = store.root;
    const std::string error = ConnectError(client);
    EXPECT_NE(error.find("is not trusted"), std::string::npos) << error;
    EXPECT_EQ(impostor.activations, 0);
}

}  // namespace
}  // namespace vela::ua
