#pragma once
// Waiting for a helper process of a test (a proxy, a server) to take connections.
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/Exception.h"
#include "base/Socket.h"

namespace vela::testing_support {

// True once something accepts on 127.0.0.1:port, false after 15 s.
inline bool WaitUntilListening(uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            TcpSocket::Connect("127.0.0.1", port, 500);
            return true;
        } catch (const Exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return false;
}

}  // namespace vela::testing_support
