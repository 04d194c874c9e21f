/*
 * Implements the shared fixture. COM is started once per test process in the multi-threaded
 * apartment, with the COM connection registered. Each test then gets a fresh client on the
 * fixture's run loop, whose log handler counts messages and keeps the last text. Teardown destroys
 * the client before draining the loop.
 */
#include "ComClientSupport.h"

#include <objbase.h>

namespace vela::com::testing {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

void ComClientTest::SetUpTestSuite() {
    // The function-local static runs this lambda once per process, however many suites call
    // SetUpTestSuite.
    static const bool started = [] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        RegisterCOMConnection();
        return true;
    }();
    (void)started;
}

void ComClientTest::SetUp() {
    client = std::make_unique<TVelaDAClient>(&loop);
    client->OnLog = [this](TVelaClient&, const TVelaLogMsg& message) {
        ++logged;
        lastLog = message.Msg;
    };
}

void ComClientTest::TearDown() {
    // The client goes first so that work it queues while shutting down is still run by the loop
    // that outlives it.
    client.reset();
    loop.RunPending();
}

void ComClientTest::Use(const std::string& server) {
    client->SetProtocol(coCOM);
    client->SetServerName(server);
}

TVelaGroup& ComClientTest::Group(const std::string& name, bool dataChange, int32_t rate) {
    client->OPCGroupDefault().UpdateRate = rate;
    return client->OPCGroups().Add(name, true, dataChange);
}

void ComClientTest::PumpFor(std::chrono::milliseconds time) {
    loop.RunUntil([] { return false; }, time);
}

TVelaCOMDAConnection& ComClientTest::Connection() {
    auto* connection = dynamic_cast<TVelaCOMDAConnection*>(client->OPCConnection()->GetObject());
    if (!connection) throw std::runtime_error("not a classic DA connection");
    return *connection;
}

}  // namespace vela::com::testing
