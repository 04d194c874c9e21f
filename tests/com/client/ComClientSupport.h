#pragma once
// What the tests of the classic DA client share: COM in the test process (multi-threaded, so
// that servers call back on the runtime's threads and the run loop plays the owning thread),
// a client on a run loop, and the names of the servers the test script registered.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/MainThread.h"
#include "com/ComConnection.h"
#include "toolkit/VelaDAClient.h"

namespace vela::com::testing {

// The value of an environment variable, empty when it is not set.
std::string Env(const char* name);

class ComClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // A client for the server (a ProgID or class id), not yet active.
    void Use(const std::string& server);
    TVelaGroup& Group(const std::string& name, bool dataChange, int32_t rate = 100);
    template <typename Pred>
    bool Pump(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return loop.RunUntil(done, timeout);
    }
    void PumpFor(std::chrono::milliseconds time);
    // The client's connection object (the client must be active).
    TVelaCOMDAConnection& Connection();

    RunLoop loop;  // outlives the client
    std::unique_ptr<TVelaDAClient> client;
    int logged = 0;  // log messages of dropped callbacks
    std::string lastLog;
};

}  // namespace vela::com::testing
