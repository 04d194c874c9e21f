/*
 * Tests a client's life cycle against the server double from ClientFixture, which records each
 * call it receives as one text line that tests read back with Server().Calls() and
 * Server().Count(). Groups and items live in the client's collections whether or not it is active:
 * activation connects and creates them on the server, and deactivation removes them again. Events
 * that come from the connection or the keep-alive timer reach the client only while a test pumps
 * with Pump or PumpFor. The tests check the order of recorded calls, the event hooks, option
 * naming, keep-alive clamping and shutdown handling.
 */
#include "ClientFixture.h"

namespace vela::testdouble {
namespace {

using ClientLifecycle = ClientFixture;

// Returns a copy of calls without every entry that starts with prefix; compare(0, prefix.size(),
// prefix) == 0 is the starts-with test. An empty prefix removes every entry. The list is taken by
// value, so the caller's list is untouched.
std::vector<std::string> Without(std::vector<std::string> calls, const std::string& prefix) {
    std::erase_if(calls, [&](const std::string& c) { return c.compare(0, prefix.size(), prefix) == 0; });
    return calls;
}

// Groups and items added before activation are held only in the client: no call is recorded and
// item server handles stay -1 until SetActive(true) creates them on the server.
TEST_F(ClientLifecycle, ActivationCreatesGroupsAndItemsKeptWhileInactive) {
    TVelaGroup& group = client->OPCGroups().Add("G1");
    auto temp = group.OPCItems().AddItem("Plant/Temp");
    auto level = group.OPCItems().AddItem("Plant/Level");
    EXPECT_EQ(Server().Calls().size(), 0u);  // nothing is sent while inactive
    EXPECT_EQ(temp->FServerHandle, -1);

    int connects = 0;
    client->OnConnect = [&](TVelaClient&) { ++connects; };
    client->SetActive(true);
    EXPECT_TRUE(client->Active());
    EXPECT_EQ(connects, 1);
    // SetOption lines are filtered out, so this comparison covers only the connect and the group
    // and item creation, in that order. The trailing "user=" is the empty user option of a new
    // client.
    EXPECT_EQ(Without(Server().Calls(), "SetOption"),
              (std::vector<std::string>{"Connect http://plant/xmlda as Vela DA Client user=",
                                        "AddGroup G1 client=" + std::to_string(group.ClientHandle()) + " active=1",
                                        "AddItems Plant/Temp,Plant/Level"}));
    EXPECT_NE(group.ServerGroup(), nullptr);
    EXPECT_NE(temp->FServerHandle, -1);
    EXPECT_NE(level->FServerHandle, -1);
}

TEST_F(ClientLifecycle, DeactivationRemovesGroupsButKeepsTheirState) {
    TVelaGroup& group = client->OPCGroups().Add("G1");
    auto item = group.OPCItems().AddItem("Plant/Temp");
    client->SetActive(true);
    // The activation's calls are cleared so that only the calls made by the deactivation are
    // compared below.
    Server().calls.clear();
    int disconnects = 0;
    client->OnDisconnect = [&](TVelaClient&) { ++disconnects; };
    client->SetActive(false);
    EXPECT_FALSE(client->Active());
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(Server().Calls(), (std::vector<std::string>{"RemoveGroup G1", "Disconnect"}));
    EXPECT_EQ(group.ServerGroup(), nullptr);
    EXPECT_EQ(item->FServerHandle, -1);
    // Groups and items stay in the client's collections after deactivation, with their server
    // links dropped, so the next activation can recreate them.
    EXPECT_EQ(client->OPCGroups().Count(), 1u);
    EXPECT_EQ(group.OPCItems().Count(), 1u);
    // and they come back on the next activation
    client->SetActive(true);
    EXPECT_NE(item->FServerHandle, -1);
}

// The log level is sent once at activation and sent again when it changes while the client is
// active. A count of exactly 1 for each option shows that none is sent twice.
TEST_F(ClientLifecycle, ActivationTellsTheConnectionLogLevelAndDeliveryMode) {
    client->SetLogLevel(3);
    client->SetActive(true);
    EXPECT_EQ(Server().Count("SetOption LOGLEVEL=3"), 1u);
    EXPECT_EQ(Server().Count("SetOption USESYNC=1"), 1u);
    client->SetLogLevel(1);
    EXPECT_EQ(Server().Count("SetOption LOGLEVEL=1"), 1u);
}

// failConnect makes the double's connect fail. SetActive then throws EOPCServerException,
// OnConnect never runs and no connection object is kept.
TEST_F(ClientLifecycle, AFailedConnectLeavesTheClientInactive) {
    Server().failConnect = true;
    bool connected = false;
    client->OnConnect = [&](TVelaClient&) { connected = true; };
    EXPECT_THROW(client->SetActive(true), EOPCServerException);
    EXPECT_FALSE(client->Active());
    EXPECT_FALSE(connected);
    EXPECT_EQ(client->Connection(), nullptr);
}

TEST_F(ClientLifecycle, TheUrlChoosesTheProtocolAtActivation) {
    client->SetServerName("OPC.TCP://plant:4840");
    client->SetActive(true);
    EXPECT_EQ(client->Protocol(), coUA);
    EXPECT_EQ(client->Connection()->Connectiontype(), coUA);
    client->SetServerName("ftp://plant/xmlda");  // deactivates; no pattern: the type stays
    EXPECT_FALSE(client->Active());
    client->SetActive(true);
    EXPECT_EQ(client->Protocol(), coUA);
}

TEST_F(ClientLifecycle, AnUnregisteredProtocolFailsActivation) {
    // A name without a URL scheme keeps the type the client starts with, and that type has no
    // registered connection class in this fixture. The message therefore names the missing module.
    client->SetServerName("Vendor.Server.1");  // a DA client starts on COM, which is not registered here
    try {
        client->SetActive(true);
        FAIL();
    } catch (const EOPCException& e) {
        EXPECT_EQ(std::string(e.what()), "Protocol not supported (add VelaCOMLink in uses clause)");
    }
    EXPECT_FALSE(client->Active());
}

// SetParam stores the option under the name ProtocolOptionName gives for the current protocol:
// "ua-user" under coUA, "xml-user" under coXML, and the bare name under coCOM. An empty value
// leaves the stored one as it was.
TEST_F(ClientLifecycle, SetParamPrefixesByProtocol) {
    client->SetProtocol(coUA);
    client->SetParam("user", "x");
    EXPECT_EQ(OptionValue(client->Params(), "ua-user"), "x");
    client->SetParam("user", "");  // ignored
    EXPECT_EQ(OptionValue(client->Params(), "ua-user"), "x");
    client->SetProtocol(coXML);
    client->SetParam("user", "y");
    EXPECT_EQ(OptionValue(client->Params(), "xml-user"), "y");
    client->SetProtocol(coCOM);
    client->SetParam("user", "z");
    EXPECT_EQ(OptionValue(client->Params(), "user"), "z");
}

// The user option set before activation shows up in the text of the recorded Connect call.
TEST_F(ClientLifecycle, TheOptionsReachConnect) {
    client->SetProtocol(coXML);  // as the gateway does before it names the server
    client->SetParam("user", "operator");
    client->SetActive(true);
    EXPECT_EQ(Server().Count("Connect http://plant/xmlda as Vela DA Client user=operator"), 1u);
}

// set is the period passed to SetKeepAlive; stored is what KeepAlive() must return afterwards.
struct KeepAliveCase {
    int32_t set;
    int32_t stored;
};

void PrintTo(const KeepAliveCase& c, std::ostream* os) { *os << c.set; }

class KeepAliveClamp : public ClientFixture, public ::testing::WithParamInterface<KeepAliveCase> {};

TEST_P(KeepAliveClamp, StoresTheClampedPeriod) {
    client->SetKeepAlive(GetParam().set);
    EXPECT_EQ(client->KeepAlive(), GetParam().stored);
}

// Nonzero periods below 500 are raised to 500 (200 gives 500, -1 gives 500), 0 is kept as 0, and
// periods of 500 and above are stored unchanged.
INSTANTIATE_TEST_SUITE_P(Table, KeepAliveClamp,
                         ::testing::Values(KeepAliveCase{200, 500}, KeepAliveCase{-1, 500}, KeepAliveCase{0, 0},
                                           KeepAliveCase{500, 500}, KeepAliveCase{501, 501},
                                           KeepAliveCase{10000, 10000}),
                         [](const auto& p) {
                             // Names the cases by the value set. Test names may hold only letters,
                             // digits and underscores, so -1 becomes "minus1".
                             const int32_t v = p.param.set;
                             return (v < 0 ? "minus" + std::to_string(-v) : std::to_string(v));
                         });

// A period of 0 starts no timer: after 700 ms, longer than the shortest nonzero period of 500 ms,
// the double still counts no timer call.
TEST_F(ClientLifecycle, WithoutKeepAliveNoTickRuns) {
    client->SetKeepAlive(0);
    client->SetActive(true);
    PumpFor(700ms);
    EXPECT_EQ(Server().doTimerCalls, 0);
}

// Once the server is unreachable, a keep-alive tick fails. OnTimeout fires once and the client
// deactivates as if the server had shut it down. The 700 ms of pumping after that shows that no
// further timeout is reported.
TEST_F(ClientLifecycle, AFailedKeepAliveTimesOutOnceAndDeactivates) {
    client->OPCGroups().Add("G1");
    client->SetKeepAlive(500);
    client->SetActive(true);
    Server().reachable = false;
    int timeouts = 0;
    client->OnTimeout = [&](TVelaClient&) { ++timeouts; };
    EXPECT_TRUE(Pump([&] { return !client->Active(); }, 5s));
    EXPECT_EQ(timeouts, 1);
    EXPECT_TRUE(client->ShutDownFromServer());
    // nothing is sent to the vanished server during the teardown
    EXPECT_EQ(Server().Count("RemoveGroup G1 (nothing sent)"), 1u);
    PumpFor(700ms);
    EXPECT_EQ(timeouts, 1);
}

TEST_F(ClientLifecycle, AReachableServerKeepsTheClientActive) {
    client->SetKeepAlive(500);
    client->SetActive(true);
    // Two timer calls reaching a reachable server show the ticks keep running without deactivating
    // the client.
    EXPECT_TRUE(Pump([&] { return Server().doTimerCalls >= 2; }, 5s));
    EXPECT_TRUE(client->Active());
}

// url chooses the protocol at activation, reason is the raw value posted with the shutdown
// message, and text is the reason string OnServerShutdown must receive.
struct ShutdownCase {
    const char* url;
    int64_t reason;
    const char* text;
};

void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.url << " " << c.reason; }

class ShutdownReason : public ClientFixture, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ShutdownReason, IsDeliveredOnceWithItsText) {
    client->SetServerName(GetParam().url);
    client->OPCGroups().Add("G1");
    client->SetActive(true);
    std::vector<std::string> reasons;
    client->OnServerShutdown = [&](TVelaClient&, const std::string& reason) { reasons.push_back(reason); };
    // The shutdown notice is posted as if the connection had sent it. The client reports it once
    // and then deactivates without sending anything to the server.
    PostFromConnection(kMsgServerShutdown, nullptr, GetParam().reason);
    EXPECT_TRUE(Pump([&] { return !client->Active(); }));
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0], GetParam().text);
    EXPECT_EQ(Server().Count("RemoveGroup G1 (nothing sent)"), 1u);
}

// XML reasons print as decimal numbers, and 0 prints as an empty string. UA reasons print in
// lower-case hex after '$'. The last two cases post the same code once as a positive 64-bit value
// and once as a sign-extended int32; both must give "$80ab0000".
INSTANTIATE_TEST_SUITE_P(Table, ShutdownReason,
                         ::testing::Values(ShutdownCase{"http://plant/xmlda", 0, ""},
                                           ShutdownCase{"http://plant/xmlda", 5, "5"},
                                           ShutdownCase{"opc.tcp://plant:4840", 0x80AB0000LL, "$80ab0000"},
                                           ShutdownCase{"opc.tcp://plant:4840", static_cast<int32_t>(0x80AB0000), "$80ab0000"}),
                         [](const auto& p) {
                             // Test names come from the URL's first letter ('h' gives "xml_",
                             // anything else "ua_") followed by the case index, because URLs
                             // contain characters a test name may not hold.
                             return std::string(p.param.url[0] == 'h' ? "xml_" : "ua_") + std::to_string(p.index);
                         });

TEST_F(ClientLifecycle, ASecondShutdownNoticeIsIgnored) {
    client->SetActive(true);
    int notices = 0;
    client->OnServerShutdown = [&](TVelaClient&, const std::string&) { ++notices; };
    // Both notices are queued on the connection's handler before any pumping. Only the first
    // reaches OnServerShutdown; the second arrives once the client is already inactive and is
    // dropped.
    TVelaComponent& handler = client->Connection()->GetObject()->GetHandler();
    handler.PostMsg(kMsgServerShutdown, nullptr, 1);
    handler.PostMsg(kMsgServerShutdown, nullptr, 2);
    EXPECT_TRUE(Pump([&] { return !client->Active(); }));
    PumpFor(100ms);
    EXPECT_EQ(notices, 1);
}

// On an inactive client, a failing server call passes its text to OnError first. Setting raise to
// false there keeps it from throwing. With no hook set, the same kind of failure throws
// EOPCException.
TEST_F(ClientLifecycle, ServerCallsOnAnInactiveClientGoThroughTheErrorHook) {
    std::string reported;
    client->OnError = [&](TVelaClient&, const std::string& text, bool& raise) {
        reported = text;
        raise = false;
    };
    TServerStateRecord status;
    client->GetState(status);
    EXPECT_EQ(reported, "Not connected to server");
    client->OnError = nullptr;
    EXPECT_THROW(client->GetErrorString(1), EOPCException);
}

// Each expected value here is produced by the server double or by the result-text table;
// 0xC004000C has the same text in OPCResultTextOrUnknown's test.
TEST_F(ClientLifecycle, StatusAndTextsComeFromTheConnection) {
    client->SetActive(true);
    EXPECT_EQ(client->GetBandWidth(), 77u);
    EXPECT_TRUE(client->Version2());
    EXPECT_FALSE(client->Version3());
    EXPECT_EQ(client->ServerTypeName(), "DA 2 OPC Server");
    EXPECT_EQ(client->ServerStateStr(1), "running");
    EXPECT_EQ(client->GetErrorString(static_cast<int32_t>(0xC004000C)), "Duplicate name not allowed.");
    EXPECT_EQ(client->GetServerCaption(), "http://plant/xmlda");
    EXPECT_EQ(client->Version(), "5.28");
    client->SetClientName("Gateway");
    EXPECT_EQ(Server().Count("SetClientName Gateway"), 1u);
}

// Resetting the pointer destroys an active client. The teardown still removes G1 and disconnects,
// but OnDisconnect is not called.
TEST_F(ClientLifecycle, DestroyingAnActiveClientRemovesItsGroupsAndDisconnects) {
    client->OPCGroups().Add("G1");
    client->SetActive(true);
    bool disconnectFired = false;
    client->OnDisconnect = [&](TVelaClient&) { disconnectFired = true; };
    client.reset();
    EXPECT_EQ(Server().Count("RemoveGroup G1"), 1u);
    EXPECT_EQ(Server().Count("Disconnect"), 1u);
    EXPECT_FALSE(disconnectFired);  // cleared before the teardown
}

}  // namespace
}  // namespace vela::testdouble
