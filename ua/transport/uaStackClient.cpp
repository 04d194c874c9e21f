/*
 * Runs the client side of an OPC UA binary TCP connection: Connect exchanges Hello and Acknowledge
 * to agree on limits, then starts a read thread, and OpenSecureChannel and Call send requests and
 * wait for their answers. SendMessage splits an encoded message into chunks, protects each with
 * the asymmetric or symmetric delegate and writes them under sendLock_. The read thread collects
 * chunks, checks channel id, security and sequence numbers, joins them into whole messages and
 * hands each to onMessage or to Deliver. Waiting callers meet those answers in responses_ under
 * waitLock_, and the first fault ends every wait at once with its text.
 */
#include "ua/transport/uaStackClient.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/ProxyTunnel.h"
#include "base/Text.h"
#include "ua/security/Hash.h"
#include "ua/security/Random.h"
#include "ua/uaStatusCodes.h"

namespace vela::ua {
namespace {

using namespace security;

// Also the longest a ReadLoop wait lasts, so Disconnect is noticed within this time even when
// nothing arrives.
constexpr int kReadStepMs = 100;  // the read thread looks at its stop flag this often
// A partly received chunk may take at least this long to complete, even when Connect was given a
// shorter time-out.
constexpr int kMinChunkTimeoutMs = 1000;
// Upper bound on the whole Acknowledge or Error answer to Hello, header included; anything larger
// fails Connect before its body is read.
constexpr uint32_t kHandshakeMax = 8192;
// This is 1025 below 2^32, so a wrap is accepted only from the last 1024 numbers, e.g. 4294966272
// followed by 5.
constexpr uint32_t kLastBeforeWrap = 4294966271u;  // sequence numbers may wrap only past this
constexpr uint32_t kFirstAfterWrap = 1024;         // and start again below this

// Time until deadline in milliseconds, clamped to 0 once it has passed, so a late receive gets a
// zero time-out rather than a negative one.
int MsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// Appends v little-endian: 0x11223344 becomes bytes 44 33 22 11.
void PutU32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads a little-endian uint32 at offset at; the caller makes sure four bytes are there.
uint32_t GetU32(std::span<const uint8_t> b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// Writes a length-prefixed byte string; an empty one is sent as the null length 0xFFFFFFFF with no
// bytes, so empty and null look alike on the wire.
void PutBytes(std::vector<uint8_t>& b, std::span<const uint8_t> bytes) {
    if (bytes.empty()) {
        PutU32(b, 0xFFFFFFFF);
        return;
    }
    PutU32(b, static_cast<uint32_t>(bytes.size()));
    b.insert(b.end(), bytes.begin(), bytes.end());
}

// Maps the mode onto the wire values 2 (sign) and 3 (sign and encrypt); every other mode, None
// included, is sent as 1.
int32_t SecurityModeValue(TuaSecureMode mode) {
    switch (mode) {
        case TuaSecureMode::uaSSign: return 2;
        case TuaSecureMode::uaSSignAndEncrypt: return 3;
        default: return 1;
    }
}

std::string StatusText(uint32_t status) { return Statuscodes::ToString(status); }

}  // namespace

// Each side's value is capped by what the peer can take: our send buffer by their receive buffer
// and the other way round, while message size and chunk count are capped by the peer's own values.
uaMessageLimits NegotiateLimits(const uaMessageLimits& local, const uaMessageLimits& remote) {
    // A peer value of 0 leaves ours unchanged; e.g. ours 65536 and theirs 8192 gives 8192, theirs
    // 0 gives 65536.
    const auto pick = [](uint32_t mine, uint32_t theirs) { return theirs != 0 && theirs < mine ? theirs : mine; };
    uaMessageLimits r;
    r.fSendBufferSize = pick(local.fSendBufferSize, remote.fReceiveBufferSize);
    r.fReceiveBufferSize = pick(local.fReceiveBufferSize, remote.fSendBufferSize);
    r.fMaxMessageSize = pick(local.fMaxMessageSize, remote.fMaxMessageSize);
    r.fMaxChunkCount = pick(local.fMaxChunkCount, remote.fMaxChunkCount);
    return r;
}

// Splits an opc.tcp URL into host and port, throwing uaConnectionError with the URL for anything
// malformed; when no port is written, address.port keeps the value uaEndpointAddress starts with.
uaEndpointAddress ParseEndpointUrl(const std::string& url) {
    static const std::string kScheme = "opc.tcp://";
    // a scheme is case-insensitive
    if (url.size() <= kScheme.size() || !EqualsNoCase(std::string_view(url).substr(0, kScheme.size()), kScheme))
        throw uaConnectionError("Not an opc.tcp endpoint URL: " + url);
    const auto refuse = [&url](const std::string& why) { throw uaConnectionError(url + ": " + why); };
    std::string rest = url.substr(kScheme.size());
    // Everything from the first '/' on, the path, is dropped; only host and port matter for the
    // socket.
    rest = rest.substr(0, rest.find('/'));
    uaEndpointAddress address;
    std::optional<std::string> port;
    // The host goes without its brackets: "[::1]:4840" gives host "::1" and port text "4840".
    if (rest.starts_with("[")) {  // an IPv6 address: [::1]:4840
        const size_t close = rest.find(']');
        if (close == std::string::npos) refuse("a bracketed host needs its ']'");
        address.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty() && after[0] != ':') refuse("the host is followed by neither ':' nor '/'");
        if (!after.empty()) port = after.substr(1);
    } else {
        // A second ':' outside brackets means an unbracketed IPv6 address, which could not be told
        // apart from host and port.
        const size_t colon = rest.find(':');
        if (colon != std::string::npos && rest.find(':', colon + 1) != std::string::npos)
            refuse("an IPv6 address goes in brackets, e.g. opc.tcp://[::1]:4840");
        address.host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    if (address.host.empty()) refuse("no host in the URL");
    if (port) {
        // a port beyond 16 bits must not wrap onto another one
        if (port->empty()) refuse("no port after the ':'");
        // from_chars would stop at the first non-digit and accept "48a0" as 48, so every character
        // is checked before; the range test then refuses 0 and e.g. 70000.
        if (!std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; }))
            refuse("the port '" + *port + "' is not a number");
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        if (ec != std::errc() || value < 1 || value > 65535) refuse("the port " + *port + " is out of range (1..65535)");
        address.port = static_cast<uint16_t>(value);
    }
    return address;
}

// asymWriter_ protects the OPN chunks SendMessage writes and asymReader_ unprotects OPN responses
// in ReadOpenChunk; symmetric_ handles MSG and CLO chunks both ways.
uaStackClient::uaStackClient(TuaSecurityLib library)
    : security_(CreateSecurityBackend(library)),
      symmetric_(*security_),
      asymWriter_(*security_, true),
      asymReader_(*security_, false) {}

uaStackClient::~uaStackClient() { Disconnect(); }

// Request ids start at 1 after the first call; the same id serves as request handle and as the key
// under which the answer waits.
uint32_t uaStackClient::NextRequestId() { return ++requestId_; }

// The socket is connected (through the proxy, if one is given) and the Hello handshake completes
// before the read thread starts, so the thread reads only after limits_ is set.
void uaStackClient::Connect(const std::string& url, const std::string& proxy, int timeoutMs,
                            const uaMessageLimits& localLimits) {
    // Ends any previous connection and joins its read thread before the state below is reset for
    // the new one.
    Disconnect();
    url_ = url;
    const uaEndpointAddress address = ParseEndpointUrl(url);
    socket_ = ConnectVia(ParseProxy(proxy), address.host, address.port, timeoutMs);
    faulted_ = false;
    {
        std::lock_guard lock(waitLock_);
        faultText_.clear();
        responses_.clear();
    }
    stop_ = false;
    sequenceNumber_ = 0;
    channelId_ = 0;
    collected_.clear();
    collectedChunks_ = 0;
    lastSequence_.reset();
    symmetric_.Reset();
    // The local copy of the limits outlives the call; ReadChunk checks incoming messages against
    // local_.
    chunkTimeoutMs_ = std::max(timeoutMs, kMinChunkTimeoutMs);
    local_ = localLimits;
    const uaMessageLimits& local = local_;
    // The size field at offset 4 is left zero here and written by SetMessageSize once the whole
    // Hello is built.
    std::vector<uint8_t> hello = {'H', 'E', 'L', 'F', 0, 0, 0, 0};
    PutU32(hello, 0);
    PutU32(hello, local.fReceiveBufferSize);
    PutU32(hello, local.fSendBufferSize);
    PutU32(hello, local.fMaxMessageSize);
    PutU32(hello, local.fMaxChunkCount);
    // The endpoint URL is sent as given, including any path part ParseEndpointUrl ignored.
    PutBytes(hello, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(url.data()), url.size()));
    SetMessageSize(hello, hello.size());
    socket_.SendAll(hello);
    // the whole answer within the time, however slowly it trickles in
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::vector<uint8_t> header(8), body;
    try {
        socket_.ReceiveExact(header, MsLeft(deadline));
        const uint32_t size = GetU32(header, 4);
        // A size below 8 cannot even hold the header, and body.resize(size - 8) would underflow.
        if (size < 8 || size > kHandshakeMax) {
            socket_.Close();
            throw uaConnectionError("The server's answer to Hello has a size of " + std::to_string(size));
        }
        body.resize(size - 8);
        socket_.ReceiveExact(body, MsLeft(deadline));
    } catch (const uaConnectionError&) {
        throw;
    } catch (const Exception& e) {
        socket_.Close();
        throw uaConnectionError(std::string("No Acknowledge from the server: ") + e.what());
    }
    // An Error answer carries status, reason length and reason; the reason is read only when its
    // length fits the body, otherwise it is left empty.
    if (std::memcmp(header.data(), "ERRF", 4) == 0 && body.size() >= 8) {
        const uint32_t status = GetU32(body, 0);
        const uint32_t length = GetU32(body, 4);
        const std::string reason = length <= body.size() - 8 ? std::string(body.begin() + 8, body.begin() + 8 + length) : "";
        socket_.Close();
        throw uaConnectionError("The server refused the connection: " + StatusText(status) + " " + reason);
    }
    // Acknowledge needs five uint32s: protocol version, then receive buffer, send buffer, maximum
    // message size and maximum chunk count.
    if (std::memcmp(header.data(), "ACKF", 4) != 0 || body.size() < 20) {
        socket_.Close();
        throw uaConnectionError("The server did not answer Hello with Acknowledge");
    }
    uaMessageLimits remote;
    remote.fReceiveBufferSize = GetU32(body, 4);
    remote.fSendBufferSize = GetU32(body, 8);
    remote.fMaxMessageSize = GetU32(body, 12);
    remote.fMaxChunkCount = GetU32(body, 16);
    limits_ = NegotiateLimits(local, remote);
    // The thread captures this, so it must be joined or detached before the object goes, which
    // Disconnect in the destructor does.
    reader_ = std::thread([this] { ReadLoop(); });
}

// Safe to call repeatedly and from the read thread itself: there joining would wait on itself, so
// the thread is detached and left to leave ReadLoop through stop_.
void uaStackClient::Disconnect() {
    stop_ = true;
    // a reader waiting for a trickling peer wakes at once
    socket_.Shutdown();
    if (reader_.joinable()) {
        if (reader_.get_id() != std::this_thread::get_id()) reader_.join();
        else reader_.detach();
    }
    socket_.Close();
    {
        // calls still waiting end now rather than at their time-outs
        std::lock_guard lock(waitLock_);
        // An earlier fault keeps its text, so callers learn why the connection failed rather than
        // only that it closed.
        if (!faulted_) faultText_ = "The connection was closed";
        faulted_ = true;
    }
    arrived_.notify_all();
}

// Copied under waitLock_ because the read thread may set the text at the same time.
std::string uaStackClient::FaultText() {
    std::lock_guard lock(waitLock_);
    return faultText_;
}

// Only the first fault is recorded and reported; later ones return at once, so onCriticalError
// runs at most once per connection.
void uaStackClient::Fault(const std::string& text) {
    {
        std::lock_guard lock(waitLock_);
        if (faulted_) return;
        faulted_ = true;
        faultText_ = text;
    }
    arrived_.notify_all();
    // The callback runs outside waitLock_, so it may call FaultText or Disconnect without
    // deadlock.
    if (onCriticalError) onCriticalError(text);
}

// Whatever the socket has is taken in one receive and split into chunks here: a chunk that is
// there whole costs one wait and one receive, and several small ones share them.
void uaStackClient::ReadLoop() {
    using Clock = std::chrono::steady_clock;
    try {
        // Twice the receive buffer, at least 64 KiB, so after compaction a whole chunk of the
        // largest allowed size always fits behind the bytes already there.
        std::vector<uint8_t> inbox(std::max<size_t>(2 * size_t{limits_.fReceiveBufferSize}, 64 * 1024));
        size_t begin = 0, end = 0;
        std::optional<Clock::time_point> partialSince;  // when the chunk still incomplete began to arrive
        while (!stop_) {
            // Eight bytes are enough to read a chunk's size; complete chunks are cut out and
            // handled one by one until only a partial one is left.
            while (end - begin >= 8) {
                const uint32_t size = GetU32(std::span<const uint8_t>(inbox.data() + begin, 8), 4);
                // A size under 12 cannot hold header and channel id; a size above the negotiated
                // buffer could never be collected and ends the connection.
                if (size < 12 || size > limits_.fReceiveBufferSize)
                    throw uaConnectionError("A chunk of " + std::to_string(size) + " bytes does not fit the negotiated receive buffer of " +
                                            std::to_string(limits_.fReceiveBufferSize) + " bytes");
                if (end - begin < size) break;
                // The chunk is copied out because ReadChunk decrypts in place and inbox bytes may
                // be moved before the next chunk.
                std::vector<uint8_t> chunk(inbox.begin() + static_cast<std::ptrdiff_t>(begin),
                                           inbox.begin() + static_cast<std::ptrdiff_t>(begin + size));
                begin += size;
                partialSince.reset();
                ReadChunk(chunk);
                if (stop_) return;
            }
            // An empty window starts again at 0; a partial chunk is moved to the front only when
            // too little room is left behind it, e.g. inbox 65536, buffer 8192 and begin 60000
            // leave 5536 bytes, so it moves.
            if (begin == end) {
                begin = end = 0;
            } else if (inbox.size() - begin < limits_.fReceiveBufferSize) {
                std::memmove(inbox.data(), inbox.data() + begin, end - begin);
                end -= begin;
                begin = 0;
            }
            int wait = kReadStepMs;
            // The time a partial chunk may take counts from when its first bytes arrived, not from
            // the last receive, so a peer trickling one byte at a time still runs out.
            if (begin != end) {
                if (!partialSince) partialSince = Clock::now();
                const auto left = chunkTimeoutMs_ - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *partialSince).count();
                if (left <= 0)
                    throw uaConnectionError("A chunk of " + std::to_string(end - begin >= 8 ? GetU32(std::span<const uint8_t>(inbox.data() + begin, 8), 4) : 0) +
                                            " bytes did not arrive whole within " + std::to_string(chunkTimeoutMs_) + " ms (" +
                                            std::to_string(end - begin) + " bytes came)");
                wait = static_cast<int>(std::min<int64_t>(wait, left));
            }
            // A wait that times out or a stop request goes back to the loop head, where stop_ is
            // tested again before any receive.
            if (!socket_.WaitReadable(wait) || stop_) continue;
            end += socket_.ReceiveSome(std::span<uint8_t>(inbox.data() + end, inbox.size() - end));
        }
    } catch (const std::exception& e) {
        // Errors after a stop come from the socket being shut down by Disconnect and are not
        // reported as faults.
        if (!stop_) Fault(e.what());
    }
}

// Parses the asymmetric header of an OPN chunk, checks it against the certificates set in
// OpenSecureChannel, unprotects the rest and returns the plaintext from the sequence header on.
std::span<uint8_t> uaStackClient::ReadOpenChunk(std::vector<uint8_t>& chunk) {
    // the asymmetric security header: policy URI, sender certificate, receiver thumbprint
    size_t at = 12;
    std::span<const uint8_t> sender, thumbprint;
    // Each field is a length-prefixed byte string starting after the 12 bytes of header and
    // channel id; a null length adds no bytes and leaves that span empty.
    for (int field = 0; field < 3; ++field) {
        if (at + 4 > chunk.size()) throw uaConnectionError("A truncated OpenSecureChannel header");
        const uint32_t length = GetU32(chunk, at);
        at += 4;
        if (length == 0xFFFFFFFF) continue;
        if (length > chunk.size() - at) throw uaConnectionError("A truncated OpenSecureChannel header");
        if (field == 1) sender = std::span<const uint8_t>(chunk.data() + at, length);
        if (field == 2) thumbprint = std::span<const uint8_t>(chunk.data() + at, length);
        at += length;
    }
    // Copied under openLock_ because OpenSecureChannel writes these from the calling thread while
    // this runs on the read thread.
    std::vector<uint8_t> expectedSender, expectedThumbprint;
    {
        std::lock_guard lock(openLock_);
        expectedSender = expectedServerCertificate_;
        expectedThumbprint = expectedThumbprint_;
    }
    const auto same = [](std::span<const uint8_t> a, const std::vector<uint8_t>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    };
    // Checks apply only under a secured policy; with None both spans are accepted whatever they
    // hold.
    if (asymReader_.Secured() && !same(sender, expectedSender))
        throw uaConnectionError("The server signed the channel with another certificate than its endpoint's");
    if (asymReader_.Secured() && !same(thumbprint, expectedThumbprint))
        throw uaConnectionError("The server's OpenSecureChannel response is meant for another certificate than ours");
    // Read before Unprotect but stored only after it succeeds, so an unverified chunk cannot
    // change channelId_.
    const uint32_t channelId = GetU32(chunk, 8);
    const std::span<uint8_t> plain = asymReader_.Unprotect(chunk, at);
    // only a verified response names the channel, and a renewal keeps it
    const uint32_t known = channelId_;
    if (known != 0 && channelId != known)
        throw uaConnectionError("The server moved the secure channel from id " + std::to_string(known) + " to " +
                                std::to_string(channelId));
    if (channelId == 0) throw uaConnectionError("The server opened a secure channel with id 0");
    channelId_ = channelId;
    return plain;
}

// The first chunk sets the start; each later number must be the previous plus one, or a wrap from
// above kLastBeforeWrap to below kFirstAfterWrap, e.g. 4294966300 then 17.
void uaStackClient::CheckSequence(uint32_t sequenceNumber) {
    if (lastSequence_) {
        const uint32_t last = *lastSequence_;
        const bool next = sequenceNumber == last + 1;  // unsigned: 0xFFFFFFFF + 1 is 0, a valid wrap
        const bool wrapped = last > kLastBeforeWrap && sequenceNumber < kFirstAfterWrap;
        if (!next && !wrapped)
            throw uaConnectionError("A chunk arrived out of sequence: number " + std::to_string(sequenceNumber) + " after " +
                                    std::to_string(last) + " (replayed, lost or reordered)");
    }
    // Stored only after the check passes, so a rejected number never becomes the base for the next
    // one.
    lastSequence_ = sequenceNumber;
}

// Handles one complete chunk: errors end the connection, OPN, MSG and CLO chunks are unprotected,
// sequence-checked and gathered until a final chunk completes the message.
void uaStackClient::ReadChunk(std::vector<uint8_t>& chunk) {
    // ReadLoop guarantees at least 12 bytes, so the type, chunk kind and the fields at offsets 8
    // and 12 are there.
    const std::string type(chunk.begin(), chunk.begin() + 3);
    const char chunkType = static_cast<char>(chunk[3]);
    if (type == "ERR") {
        if (chunk.size() < 16) throw uaConnectionError("A truncated error message from the server");
        const uint32_t status = GetU32(chunk, 8);
        const uint32_t length = GetU32(chunk, 12);
        const std::string reason =
            length != 0xFFFFFFFF && length <= chunk.size() - 16 && length <= 4096 ? std::string(chunk.begin() + 16, chunk.begin() + 16 + length) : "";
        if (onErrorMessage) onErrorMessage(status, reason);
        throw uaConnectionError("ERR from the server: " + StatusText(status) + " " + reason);
    }
    std::span<uint8_t> plain;
    // OPN is the only kind that may set the channel id; every later chunk must carry that id.
    if (type == "OPN") {
        plain = ReadOpenChunk(chunk);
    } else if (type == "MSG" || type == "CLO") {
        const uint32_t channelId = GetU32(chunk, 8);
        if (channelId != channelId_)
            throw uaConnectionError("A chunk for secure channel " + std::to_string(channelId) + " arrived on channel " +
                                    std::to_string(channelId_.load()));
        // Symmetric chunks have a 4-byte token id after the channel id, so the protected part
        // starts at 16.
        plain = symmetric_.Unprotect(chunk, 16);
    } else {
        return;  // other kinds are ignored
    }
    // F ends a message, C continues it and A aborts it; the kind is checked only after the chunk
    // is verified.
    if (chunkType != 'F' && chunkType != 'C' && chunkType != 'A')
        throw uaConnectionError(std::string("A chunk of unknown kind '") + chunkType + "'");
    if (plain.size() < 8) throw uaConnectionError("A chunk without sequence header");
    CheckSequence(GetU32(plain, 0));
    const uint32_t requestId = GetU32(plain, 4);
    // Chunks of one message must not interleave with others: once collecting, the request id and
    // the first letter of the type must stay the same.
    if (collectedChunks_ > 0 && (requestId != collectedRequestId_ || type[0] != collectedType_))
        throw uaConnectionError("A chunk of request " + std::to_string(requestId) + " (" + type +
                                ") arrived inside the message of request " + std::to_string(collectedRequestId_));
    const std::span<const uint8_t> piece(plain.data() + 8, plain.size() - 8);
    // An abort drops what was gathered and delivers an empty body, which WaitFor reports as an
    // aborted response; its first four bytes carry a status code.
    if (chunkType == 'A') {
        collected_.clear();
        collectedChunks_ = 0;
        if (onErrorMessage && piece.size() >= 4) onErrorMessage(GetU32(piece, 0), "aborted");
        Deliver(requestId, {});
        return;
    }
    collected_.insert(collected_.end(), piece.begin(), piece.end());
    ++collectedChunks_;
    collectedRequestId_ = requestId;
    collectedType_ = type[0];
    // The check follows each chunk, so an oversized message is refused as soon as it passes the
    // limit, not after its last chunk; a chunk count of 0 means no limit.
    if (collected_.size() > local_.fMaxMessageSize || (local_.fMaxChunkCount && collectedChunks_ > local_.fMaxChunkCount))
        throw uaConnectionError("The message exceeds the negotiated maximum size");
    // A C chunk only adds its piece; the message is handed on when its F chunk arrives.
    if (chunkType == 'C') return;
    std::vector<uint8_t> body = std::move(collected_);
    collected_.clear();
    collectedChunks_ = 0;
    // With onMessage set, every MSG answer goes to it instead of responses_, so WaitFor sees only
    // OPN and CLO answers.
    if (type == "MSG" && onMessage) onMessage(requestId, std::move(body));
    else Deliver(requestId, std::move(body));
}

// A second answer with the same request id replaces one not yet taken.
void uaStackClient::Deliver(uint32_t requestId, std::vector<uint8_t> body) {
    {
        std::lock_guard lock(waitLock_);
        responses_[requestId] = std::move(body);
    }
    arrived_.notify_all();
}

// Returns the answer for requestId, waiting at most timeoutMs; an answer that arrived before a
// fault is still returned.
std::vector<uint8_t> uaStackClient::WaitFor(uint32_t requestId, int timeoutMs) {
    std::unique_lock lock(waitLock_);
    const bool done = arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                        [&] { return responses_.count(requestId) || faulted_; });
    if (auto it = responses_.find(requestId); it != responses_.end()) {
        std::vector<uint8_t> body = std::move(it->second);
        responses_.erase(it);
        // An empty body is how ReadChunk records an aborted message.
        if (body.empty()) throw uaConnectionError("The server aborted the response");
        return body;
    }
    if (faulted_) throw uaConnectionError(faultText_);
    (void)done;  // (waitLock_ is held here)
    throw uaConnectionError(Statuscodes::ToString(0x800A0000));  // BadTimeout
}

// Encodes message and sends it as one or more chunks; an empty body still goes out as a single F
// chunk because of the do-while.
void uaStackClient::SendMessage(const char type[3], uint32_t requestId, const TuaObj& message) {
    TuaBinaryEncoder encoder;
    encoder.WriteMessage(message);
    const std::vector<uint8_t>& body = encoder.Buffer();
    const bool asymmetric = std::memcmp(type, "OPN", 3) == 0;
    // Held for the whole message so chunks of concurrent calls never interleave and sequence
    // numbers rise in the order chunks are written.
    std::lock_guard lock(sendLock_);
    if (faulted_) throw uaConnectionError(FaultText());
    // The room for body bytes in a chunk of the negotiated send buffer after headers, padding and
    // signature; e.g. 1000 and a 2500-byte body give pieces 1000, 1000 and 500 marked C, C, F.
    const size_t maxBody = asymmetric ? asymWriter_.MaxBodySize(limits_.fSendBufferSize)
                                      : symmetric_.MaxBodySize(limits_.fSendBufferSize);
    if (maxBody == 0) throw uaConnectionError("The send buffer leaves no room for a message body");
    size_t at = 0;
    do {
        const size_t piece = std::min(maxBody, body.size() - at);
        const bool last = at + piece == body.size();
        std::vector<uint8_t> chunk = {static_cast<uint8_t>(type[0]), static_cast<uint8_t>(type[1]),
                                      static_cast<uint8_t>(type[2]), static_cast<uint8_t>(last ? 'F' : 'C'), 0, 0, 0, 0};
        // Zero until the first OPN response sets the channel id, which is what an opening request
        // carries.
        PutU32(chunk, channelId_);
        if (asymmetric) {
            const std::string& uri = asymWriter_.SecurityPolicyUri();
            PutBytes(chunk, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()));
            PutBytes(chunk, asymWriter_.SenderCertificate());
            PutBytes(chunk, asymWriter_.ReceiverCertificateThumbprint());
        } else {
            PutU32(chunk, 0);  // the token id: the delegate puts in the one whose keys it uses
        }
        const size_t securityHeaderEnd = chunk.size();
        // Sequence numbers start at 1 per connection, since Connect resets the counter to 0.
        PutU32(chunk, ++sequenceNumber_);
        PutU32(chunk, requestId);
        chunk.insert(chunk.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                     body.begin() + static_cast<std::ptrdiff_t>(at + piece));
        // The delegates get the end of the security header so they can sign from the start and
        // encrypt from the sequence header on.
        if (asymmetric) asymWriter_.Protect(chunk, securityHeaderEnd);
        else symmetric_.Protect(chunk, securityHeaderEnd);
        socket_.SendAll(chunk);
        at += piece;
    } while (at < body.size());
}

// Opens the channel, or with renew asks for a new token on the same one; the answer comes back
// through ReadOpenChunk and WaitFor.
void uaStackClient::OpenSecureChannel(TuaSecurePolicy policy, TuaSecureMode mode, const std::vector<uint8_t>& clientCertificate,
                                      const std::vector<uint8_t>& serverCertificate, uint32_t requestedLifetimeMs,
                                      int timeoutMs, bool renew) {
    const bool secured = uaSecurityPolicies::HasSecurityPolicy(policy);
    // policy_ holds the policy of the open channel, set only after a successful first open.
    if (renew && policy != policy_) throw uaConnectionError("A renewal cannot change the security policy");
    if (!renew) {
        // certificates and policy stay as they are for the channel's life: the read thread uses them
        if (secured) {
            security_->Asym().LoadPublicCertificate(serverCertificate, TCertificateUsage::cuUseRemoteKey, RsaKeyBits(policy));
            security_->Asym().LoadPublicCertificate(clientCertificate, TCertificateUsage::cuUseLocalKey, RsaKeyBits(policy));
        }
        {
            std::lock_guard lock(openLock_);
            expectedServerCertificate_ = serverCertificate;
            // The server must address its response to the SHA-1 thumbprint of our certificate;
            // ReadOpenChunk compares them byte for byte.
            expectedThumbprint_ = secured ? HashOf(THashAlgorithm::SHA1, clientCertificate) : Bytes{};
        }
        asymWriter_.SetPolicy(policy, clientCertificate, serverCertificate);
        asymReader_.SetPolicy(policy, clientCertificate, serverCertificate);
    }
    // The nonce length comes from the policy; together with the server's nonce it feeds IssueToken
    // for the symmetric keys.
    const Bytes clientNonce = RandomBytes(Policy(policy).nonceSize);
    uaOpenSecureChannelRequest request;
    request.fRequestHeader.fTimestamp = NowUtc();
    request.fRequestHeader.fTimeoutHint = static_cast<uint32_t>(timeoutMs);
    request.fRequestType.fValue = renew ? 1 : 0;
    request.fSecurityMode.fValue = SecurityModeValue(mode);
    request.fClientNonce = clientNonce;
    request.fRequestedLifetime = requestedLifetimeMs;
    const uint32_t id = NextRequestId();
    request.fRequestHeader.fRequestHandle = id;
    SendMessage("OPN", id, request);
    const std::vector<uint8_t> body = WaitFor(id, timeoutMs);
    TuaBinaryDecoder decoder(body);
    const uint32_t type = decoder.ReadMessageId();
    // A service fault answers the request with a status instead of a response and ends the open.
    if (type == static_cast<uint32_t>(uaServiceFault::kObjNo)) {
        uaServiceFault fault;
        decoder.Read(fault);
        throw uaConnectionError("OpenSecureChannel failed: " + StatusText(fault.fResponseHeader.fServiceResult));
    }
    if (type != static_cast<uint32_t>(uaOpenSecureChannelResponse::kObjNo))
        throw uaConnectionError("OpenSecureChannel answered with message " + std::to_string(type));
    uaOpenSecureChannelResponse response;
    decoder.Read(response);
    // The top bit of a status code marks a bad result; good and uncertain results go on.
    if (response.fResponseHeader.fServiceResult & 0x80000000u)
        throw uaConnectionError("OpenSecureChannel failed: " + StatusText(response.fResponseHeader.fServiceResult));
    const uaChannelSecurityToken& token = response.fSecurityToken;
    // Checked only when secured, since the nonces then feed the key derivation.
    if (secured && response.fServerNonce.size() != Policy(policy).nonceSize)
        throw uaConnectionError("The server's nonce has " + std::to_string(response.fServerNonce.size()) + " bytes; " +
                                uaSecurityPolicies::uaSecurityPolicyToString(policy) + " needs " +
                                std::to_string(Policy(policy).nonceSize));
    // channelId_ was set by ReadOpenChunk before the answer was delivered, so the token must name
    // that same channel.
    if (token.fChannelId != channelId_)
        throw uaConnectionError("The server's token is for secure channel " + std::to_string(token.fChannelId) +
                                ", not for channel " + std::to_string(channelId_.load()));
    // A shorter request lowers the floor: asking for less than kMinTokenLifetimeMs accepts any
    // lifetime at least as long as the request.
    const uint32_t minimum = std::min(kMinTokenLifetimeMs, requestedLifetimeMs);
    if (token.fRevisedLifetime < minimum)
        throw uaConnectionError("The server granted the security token a lifetime of " +
                                std::to_string(token.fRevisedLifetime) + " ms; at least " + std::to_string(minimum) +
                                " ms are needed");
    if (!renew) {
        policy_ = policy;
        mode_ = mode;
        symmetric_.SetPolicy(policy, mode);
    }
    revisedLifetime_ = token.fRevisedLifetime;
    symmetric_.IssueToken(token.fChannelId, token.fTokenId, NowUtc(),  // our clock: servers may be skewed
                          token.fRevisedLifetime, clientNonce, response.fServerNonce);
}

// Sends CloseSecureChannel without waiting for an answer, then closes the connection; does nothing
// once the socket is closed or the connection has failed.
void uaStackClient::CloseSecureChannel() {
    if (!socket_.IsOpen() || faulted_) return;
    // A failing send is ignored, as the connection is being closed anyway.
    try {
        uaCloseSecureChannelRequest request;
        request.fRequestHeader.fTimestamp = NowUtc();
        SendMessage("CLO", NextRequestId(), request);
    } catch (const Exception&) {
    }
    Disconnect();
}

// Sends request over the open channel and decodes the answer into the structure its message id
// names; the request header gets the time, request id and time-out hint first.
std::unique_ptr<TuaObj> uaStackClient::Call(TuaRequestObj& request, int timeoutMs) {
    const uint32_t id = NextRequestId();
    uaRequestHeader& header = *request.GetRequestHeader();
    header.fTimestamp = NowUtc();
    header.fRequestHandle = id;
    header.fTimeoutHint = static_cast<uint32_t>(timeoutMs);
    SendMessage("MSG", id, request);
    const std::vector<uint8_t> body = WaitFor(id, timeoutMs);
    TuaBinaryDecoder decoder(body);
    const uint32_t type = decoder.ReadMessageId();
    // Any message id CreateStructure knows is accepted, a service fault as well, so callers check
    // the type they get.
    std::unique_ptr<TuaObj> response = CreateStructure(static_cast<int32_t>(type));
    if (!response) throw uaConnectionError("An unknown response message " + std::to_string(type));
    decoder.Read(*response);
    return response;
}

}  // namespace vela::ua
