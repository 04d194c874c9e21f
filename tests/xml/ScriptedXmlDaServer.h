/*
 * Runs a local HTTP server on a background thread that answers XML-DA SOAP requests with whatever
 * body a test's script returns, so client code can meet replies a conforming server would not
 * send. The accept loop gives each connection its own thread. That thread reads one request at a
 * time, answers GetStatus with a fixed running state and passes every other request to the script.
 * One shared stop flag ends all loops, and the destructor joins the accept thread, which in turn
 * joins the connection threads.
 */
#pragma once
// A scripted XML-DA server for the tests: replies no well-behaved server sends.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/Socket.h"
#include "base/Text.h"

namespace vela::testdouble {

// Answers each SOAP request with the body the script gives for it (GetStatus is answered
// alone); HTTP/1.1 with keep-alive, each connection on a thread of its own (so the script is
// called from several threads).
class ScriptedServer {
public:
    using Script = std::function<std::string(const std::string& request)>;

    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        // The thread starts in the constructor body, after every member, including the listener
        // that Url reads, has been constructed.
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedServer() {
        // Setting the flag first lets the accept loop leave within its 200 ms wait and each
        // connection loop within 100 ms, so the join below returns.
        stop_ = true;
        thread_.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()) + "/xmlda"; }
    // Counts every parsed request, GetStatus included.
    int Requests() const { return requests_; }

    // The value of an attribute of the request's method element ("" when it has none).
    static std::string Attribute(const std::string& request, const std::string& name) {
        // Matches the first ` name="` anywhere in the request text, so `<Read
        // ReturnErrorText="true">` with the name ReturnErrorText gives "true"; the leading space
        // keeps Name from matching inside ItemName.
        const std::string key = " " + name + "=\"";
        const size_t at = request.find(key);
        if (at == std::string::npos) return {};
        const size_t end = request.find('"', at + key.size());
        return request.substr(at + key.size(), end - at - key.size());
    }
    static std::string Envelope(const std::string& body) {
        // Declares the soap, xsi and xsd prefixes, so scripted bodies can write xsi:type="xsd:..."
        // without declaring them.
        return "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
               "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body>" +
               body + "</soap:Body></soap:Envelope>";
    }

private:
    void Serve() {
        std::vector<std::thread> connections;
        while (!stop_) {
            TcpSocket socket;
            try {
                socket = listener_.Accept(200);
            } catch (const std::exception&) {
                continue;
            }
            // The socket is moved into the lambda, so each connection thread owns its own socket.
            connections.emplace_back([this, connection = std::move(socket)]() mutable {
                try {
                    while (!stop_ && Answer(connection)) {
                    }
                } catch (const std::exception&) {
                    // the client went away
                }
            });
        }
        for (std::thread& connection : connections) connection.join();
    }

    // One request and its answer; false when the client closed.
    bool Answer(TcpSocket& socket) {
        std::string data;
        uint8_t buffer[4096];
        size_t headerEnd = std::string::npos;
        // Reads until the blank line that ends the headers, waking every 100 ms to check the stop
        // flag; a closing peer (0 bytes) or more than 1 MiB of headers ends the connection.
        while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
            if (stop_) return false;
            if (!socket.WaitReadable(100)) continue;
            const size_t got = socket.ReceiveSome(buffer);
            if (got == 0) return false;
            data.append(reinterpret_cast<const char*>(buffer), got);
            if (data.size() > (1u << 20)) return false;
        }
        size_t length = 0;
        const size_t field = AsciiLower(data.substr(0, headerEnd)).find("content-length:");
        // The search runs on the lowercased headers, so any case matches; 15 skips
        // "content-length:" and strtoul skips the spaces, so "Content-Length: 312" gives 312, and
        // with no such header the body is taken as empty.
        if (field != std::string::npos) length = std::strtoul(data.c_str() + field + 15, nullptr, 10);
        std::string body = data.substr(headerEnd + 4);
        if (length > (1u << 20)) return false;
        if (body.size() < length) {
            std::string rest(length - body.size(), '\0');
            socket.ReceiveExact(std::span<uint8_t>(reinterpret_cast<uint8_t*>(rest.data()), rest.size()), 5000);
            body += rest;
        }
        ++requests_;
        std::string reply;
        // GetStatus requests never reach the script.
        if (body.find("GetStatus") != std::string::npos)
            reply = Envelope(
                "<GetStatusResponse xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\"><GetStatusResult "
                "ServerState=\"running\"/><Status/></GetStatusResponse>");
        else
            reply = Envelope(script_(body));
        // The Content-Length header lets the client find the end of this reply and reuse the
        // connection.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                                   std::to_string(reply.size()) + "\r\n\r\n" + reply;
        socket.SendAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
        return true;
    }

    // Called from every connection thread, possibly at the same time.
    Script script_;
    TcpListener listener_;
    // Read by the accept thread and every connection thread; only the destructor sets it.
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace vela::testdouble
