// Client-side cost of UA service round trips: the full client path (request building, encoding,
// chunking, the socket, the read thread, reassembly, decoding, matching and wake-up) against an
// in-process responder on loopback that answers from prepared bytes, unsecured or under
// Basic256Sha256 SignAndEncrypt.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/Socket.h"
#include "ua/transport/uaRequestDispatch.h"
#include "ua/security/ChunkSecurity.h"
#include "ua/security/Random.h"
#include "ua/transport/uaStackClient.h"
#include "ua/uaBinaryEncoder.h"

using namespace vela;
using namespace vela::ua;

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian, as the UA binary headers read and written here expect.
void PutU32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Reads four bytes starting at at, which must all lie inside in. The top byte is widened first, so
// its shift cannot reach the sign bit of an int.
uint32_t GetU32(const Bytes& in, size_t at) {
    return in[at] | in[at + 1] << 8 | in[at + 2] << 16 | static_cast<uint32_t>(in[at + 3]) << 24;
}

// A message body as the toolkit's own encoder lays it out; the responder sends these bytes
// unchanged.
Bytes Encoded(const TuaObj& message) {
    TuaBinaryEncoder encoder;
    encoder.WriteMessage(message);
    return encoder.TakeBuffer();
}

Bytes KeyFile(const std::string& name) {
    std::ifstream in(std::string(VELA_KEYS_DIR) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A length-prefixed byte string: a four-byte length, then the bytes.
void PutString(Bytes& out, std::span<const uint8_t> bytes) {
    PutU32(out, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A server that acknowledges, opens the channel (with the given security, as a real server
// would: its own key pair, the client's certificate, derived keys) and answers every MSG with
// one prepared response body. Its own CPU time is counted so that the client's share can be told.
class Responder {
public:
    // When secured, the responder plays the server. It uses pki_key.pem and pki_cert.der as its
    // own pair, and cert2048.der as the client's certificate.
    Responder(Bytes response, security::TuaSecurePolicy policy, security::TuaSecureMode mode)
        : response_(std::move(response)), policy_(policy), mode_(mode) {
        if (Secured()) {
            backend_->Asym().LoadPrivateKey(KeyFile("pki_key.pem"), "");
            backend_->Asym().LoadPublicCertificate(Certificate(), security::TCertificateUsage::cuUseLocalKey);
            backend_->Asym().LoadPublicCertificate(KeyFile("cert2048.der"), security::TCertificateUsage::cuUseRemoteKey);
        }
        // The thread starts last in the body. Every member it uses is built by then, and thread_
        // is declared last.
        thread_ = std::thread([this] { Serve(); });
    }
    // The serving loop checks stop_ between 50 ms waits, so join returns soon once messages flow.
    // Before that, Accept or a read can hold it up to their 10 s limits.
    ~Responder() {
        stop_ = true;
        thread_.join();
    }
    uint16_t Port() const { return listener_.Port(); }
    static Bytes Certificate() { return KeyFile("pki_cert.der"); }
    // CPU seconds the responder's thread has spent.
    double CpuSeconds() const { return static_cast<double>(cpuNs_.load()) / 1e9; }

private:
    bool Secured() const { return policy_ != security::TuaSecurePolicy::uaSPNone; }
    // Reads the 8-byte header first, then the rest up to the size at offset 4, which counts the
    // header too. A chunk whose fourth byte is not 'F' is refused, so each request must fit in one
    // chunk.
    static Bytes Read(TcpSocket& peer) {
        Bytes chunk(8);
        peer.ReceiveExact(chunk, 10000);
        chunk.resize(GetU32(chunk, 4));
        peer.ReceiveExact(std::span<uint8_t>(chunk).subspan(8), 10000);
        if (chunk[3] != 'F') throw Exception("the responder takes single-chunk messages only");
        return chunk;
    }
    // Stores this thread's total CPU time in an atomic the benchmark thread can read; it is called
    // after each answer.
    void CountCpu() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        cpuNs_ = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    }
    // Reads the client's OPN, undoes its protection and decodes the request for its nonce and
    // request id. It then sends a protected response and only after that keys the symmetric
    // channel with both nonces.
    void Open(TcpSocket& peer) {
        using namespace security;
        uaAsymmetricDelegate reader(*backend_, false), writer(*backend_, true);
        const Bytes local = Secured() ? Certificate() : Bytes{};
        const Bytes remote = Secured() ? KeyFile("cert2048.der") : Bytes{};
        reader.SetPolicy(policy_, local, remote);
        writer.SetPolicy(policy_, local, remote);
        Bytes open = Read(peer);
        // Past the 8-byte header and the 4-byte channel id come three length-prefixed fields. A
        // length of 0xFFFFFFFF stands for null and takes no bytes.
        size_t at = 12;
        for (int field = 0; field < 3; ++field) {  // policy URI, sender certificate, thumbprint
            const uint32_t length = GetU32(open, at);
            at += 4 + (length == 0xFFFFFFFF ? 0 : length);
        }
        const auto plain = reader.Unprotect(open, at);
        // The plain text starts with the sequence number and the request id, 4 bytes each,
        // followed by the encoded request.
        const Bytes sequence(plain.begin(), plain.begin() + 8);
        TuaBinaryDecoder decoder(plain.subspan(8));
        decoder.ReadMessageId();
        uaOpenSecureChannelRequest request;
        decoder.Read(request);

        uaOpenSecureChannelResponse opened;
        opened.fSecurityToken.fChannelId = 1;
        opened.fSecurityToken.fTokenId = 1;
        opened.fSecurityToken.fCreatedAt = NowUtc();
        opened.fSecurityToken.fRevisedLifetime = 600000;
        // The server nonce is sent only under security, at the length the policy asks for.
        if (Secured()) opened.fServerNonce = RandomBytes(Policy(policy_).nonceSize);
        const Bytes body = Encoded(opened);
        Bytes reply = {'O', 'P', 'N', 'F', 0, 0, 0, 0};
        PutU32(reply, 1);
        const std::string& uri = writer.SecurityPolicyUri();
        PutString(reply, std::span(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()));
        if (Secured()) {
            PutString(reply, writer.SenderCertificate());
            PutString(reply, writer.ReceiverCertificateThumbprint());
        } else {
            // Without security, both certificate fields are null strings.
            PutU32(reply, 0xFFFFFFFF);
            PutU32(reply, 0xFFFFFFFF);
        }
        // The offset where the asymmetric security header ends; Protect is given it, as Unprotect
        // was given at for the request.
        const size_t headerEnd = reply.size();
        PutU32(reply, 1);                       // sequence number
        // Bytes 4 to 7 of the client's sequence header hold its request id, which lets the client
        // match this reply.
        PutU32(reply, GetU32(sequence, 4));     // request id
        reply.insert(reply.end(), body.begin(), body.end());
        writer.Protect(reply, headerEnd);
        peer.SendAll(reply);
        // The symmetric side is set up only after the reply is sent. It uses the client's and
        // server's nonces and the same channel 1 and token 1 the reply announced.
        channel_.SetPolicy(policy_, mode_);
        channel_.IssueToken(1, 1, NowUtc(), 600000, request.fClientNonce, opened.fServerNonce, true);
    }
    void Serve() {
        // Serves one client, once: a single Accept, then the hello, the open and messages until
        // stop_ or a non-MSG chunk.
        try {
            TcpSocket peer = listener_.Accept(10000);
            // The client's hello is read and ignored; the ACK answers with fixed limits.
            Read(peer);
            Bytes ack = {'A', 'C', 'K', 'F'};
            // 28 is the whole ACK size: 8 header bytes plus five 4-byte fields. These are protocol
            // version 0, 65535-byte buffers both ways, at most 16 MiB per message and no
            // chunk-count limit.
            for (uint32_t v : {28u, 0u, 65535u, 65535u, 16777216u, 0u}) PutU32(ack, v);
            peer.SendAll(ack);
            Open(peer);
            // Sequence number 1 went with the OPN reply.
            uint32_t sequence = 2;
            while (!stop_) {
                // Short waits let a set stop_ be seen soon.
                if (!peer.WaitReadable(50)) continue;
                Bytes request = Read(peer);
                // A CLO or any other non-MSG chunk ends serving.
                if (request[0] != 'M') break;
                // 16 bytes cover the header, channel id and token id. The plain text then begins
                // with the sequence number and the request id.
                const auto plain = channel_.Unprotect(request, 16);
                Bytes answer = {'M', 'S', 'G', 'F', 0, 0, 0, 0};
                PutU32(answer, 1);  // channel
                PutU32(answer, 1);  // token
                PutU32(answer, sequence++);
                PutU32(answer, GetU32(Bytes(plain.begin(), plain.begin() + 8), 4));
                // Every request gets the same prepared body, whatever it asked for.
                answer.insert(answer.end(), response_.begin(), response_.end());
                channel_.Protect(answer, 16);
                peer.SendAll(answer);
                CountCpu();
            }
        } catch (const std::exception&) {
            // the client went away (a broken exchange shows as the client's time-out)
        }
    }

    // Declared first, so the listener and its port exist before the thread starts.
    TcpListener listener_;
    Bytes response_;
    security::TuaSecurePolicy policy_;
    security::TuaSecureMode mode_;
    std::unique_ptr<security::uaMessageSecurityImpl> backend_ = security::CreateSecurityBackend(security::TuaSecurityLib::uaSNative);
    // It holds a reference into backend_, so it must stay declared after it.
    security::uaSymmetricDelegate channel_{*backend_};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> cpuNs_{0};
    std::thread thread_;
};

// Counts the CPU time of every thread in the process, the responder's included.
double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Arguments: nodes per Read; 0 for security None, 1 for Basic256Sha256 SignAndEncrypt.
void ReadRoundTrip(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    const bool secured = state.range(1) != 0;
    const auto policy = secured ? security::TuaSecurePolicy::uaSPBasic256Sha256 : security::TuaSecurePolicy::uaSPNone;
    const auto mode = secured ? security::TuaSecureMode::uaSSignAndEncrypt : security::TuaSecureMode::uaSNone;
    uaReadResponse prepared;
    for (size_t i = 0; i < count; ++i) {
        uaDataValue value;
        value.fValue = uaVariant::Scalar(bit_Double, 1.5 * static_cast<double>(i));
        value.fSourceTimestamp = NowUtc();
        prepared.fResults.push_back(std::move(value));
    }
    // Every Read is answered with this body of count results.
    Responder responder(Encoded(prepared), policy, mode);
    uaStackClient stack;
    // The client's private key. Its certificate, cert2048.der, goes into OpenSecureChannel
    // together with the responder's.
    if (secured) stack.Security().Asym().LoadPrivateKey(KeyFile("key2048.pem"), "");
    stack.Connect("opc.tcp://127.0.0.1:" + std::to_string(responder.Port()), 5000);
    if (secured)
        stack.OpenSecureChannel(policy, mode, KeyFile("cert2048.der"), Responder::Certificate(), 600000, 5000);
    else
        stack.OpenSecureChannel(policy, mode, {}, {}, 600000, 5000);
    // Requests go out through the stack. Replies come back from its read thread to the dispatcher,
    // which matches them by request id.
    uaRequestDispatcher client([&](uint32_t id, const TuaObj& request) { stack.SendRequest(id, request); });
    stack.onMessage = [&](uint32_t id, Bytes body) { client.HandleReceivedMessage(id, body); };
    client.SetActive(true);
    std::vector<uaReadValueId> nodes(count);
    for (size_t i = 0; i < count; ++i) {
        nodes[i].fNodeId.fNameSpaceIndex = 2;
        nodes[i].fNodeId.fValue = "Plant.Line1.Tag" + std::to_string(i);
        // Attribute 13 is Value.
        nodes[i].fAttributeId = 13;
    }
    // Baselines taken here keep setup and channel opening out of the CPU figure.
    const double processStart = ProcessCpuSeconds(), responderStart = responder.CpuSeconds();
    for (auto _ : state) {
        uaRead read(&client);
        // the caller lends its list for the call, as a group lends its item ids
        read.Request->fNodesToRead.swap(nodes);
        try {
            read.RunSync(5000);
        } catch (const std::exception& e) {
            read.Request->fNodesToRead.swap(nodes);
            state.SkipWithError((std::string(e.what()) + " / " + client.LastError().reason).c_str());
            break;
        }
        read.Request->fNodesToRead.swap(nodes);
        // Every Read must return one result per node.
        if (!read.Response || read.Response->fResults.size() != count) state.SkipWithError("no response");
    }
    // everything the process spent (the client's calling and read threads) less the responder's share
    const double clientCpu = ProcessCpuSeconds() - processStart - (responder.CpuSeconds() - responderStart);
    // Client CPU per round trip, in microseconds.
    state.counters["client_cpu_us"] = benchmark::Counter(clientCpu * 1e6 / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    // The handler captures client by reference, and client goes out of scope before stack.
    // Clearing the handler first keeps a late message from reaching it.
    stack.onMessage = nullptr;
    stack.Disconnect();
}
// Four cases: 1 or 1,000 nodes, each unsecured and secured.
BENCHMARK(ReadRoundTrip)->ArgNames({"nodes", "secured"})->ArgsProduct({{1, 1000}, {0, 1}})->UseRealTime();

// Decoding and matching Publish responses of 1,000 data changes as the read thread does.
void PublishResponses(benchmark::State& state) {
    // One Publish response with 1,000 Int32 changes is encoded once. The loop hands it to the
    // dispatcher as the read thread would, so no socket is involved.
    uaPublishResponse publish;
    uaDataChangeNotification changes;
    for (uint32_t i = 0; i < 1000; ++i) {
        uaMonitoredItemNotification item;
        item.fClientHandle = i;
        item.fValue.fValue = uaVariant::Scalar(bit_Int32, static_cast<int32_t>(i));
        item.fValue.fSourceTimestamp = NowUtc();
        changes.fMonitoredItems.push_back(std::move(item));
    }
    uaExtensionObject wrapped;
    wrapped.fEncoding = uaExtensionObject::eo_EncodeableObject;
    wrapped.fObject = std::make_shared<uaDataChangeNotification>(changes);
    publish.fNotificationMessage.fNotificationData.push_back(wrapped);
    const Bytes body = Encoded(publish);
    // The send callback drops requests; nothing goes on the wire, and the reply is handed in
    // below.
    uaRequestDispatcher client([](uint32_t, const TuaObj&) {});
    std::atomic<uint64_t> notifications{0};
    client.SetActive(true);
    uint32_t id = 100;
    for (auto _ : state) {
        uaPublish call(&client);
        // A fresh id each time, so every iteration registers and matches its own request.
        const uint32_t requestId = ++id;
        client.CreateAsyncRequest(requestId, *call.Request,
                                  [&](uint32_t, std::unique_ptr<TuaObj> response, const std::any&) {
                                      auto* p = dynamic_cast<uaPublishResponse*>(response.get());
                                      if (!p) return;
                                      for (const auto& data : p->fNotificationMessage.fNotificationData) {
                                          uaDataChangeNotification received;
                                          // Decoding the extension object is part of the timed
                                          // cost.
                                          TExtensionObjReader::ReadObject(data, received);
                                          notifications += received.fMonitoredItems.size();
                                      }
                                  },
                                  {}, 60000);
        client.HandleReceivedMessage(requestId, body);
    }
    // The callback counts notifications only for responses that were matched. Anything short of
    // 1,000 per iteration flags the run.
    if (notifications.load() != static_cast<size_t>(state.iterations()) * 1000) state.SkipWithError("notifications were lost");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 1000));
}
BENCHMARK(PublishResponses);

}  // namespace
