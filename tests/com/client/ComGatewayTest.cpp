// The toolkit's classic DA client against the gateway itself, a DA 2.0 server out of process
// (registered by the test script, serving the node-opcua demo server): connection by ProgID
// and class id, the server list, status, reads and writes of every scalar type, data changes on
// the owning thread, asynchronous completions, browsing and item properties; last, the
// gateway stopping under a connected client.
#include <windows.h>

#include <algorithm>
#include <thread>

#include "ComClientSupport.h"
#include "base/Utf.h"
#include "com/ComServerBrowser.h"
#include "toolkit/VelaBrowser.h"
#include "toolkit/VelaExceptions.h"

namespace vela::com::testing {
namespace {

using namespace std::chrono_literals;

// Each test first runs the base SetUp, then reads the gateway's ProgID from VELA_COM_GATEWAY. It
// skips when that is empty, so Use is only reached with a non-empty name.
class ComGateway : public ComClientTest {
protected:
    void SetUp() override {
        ComClientTest::SetUp();
        progId = Env("VELA_COM_GATEWAY");
        if (progId.empty()) GTEST_SKIP() << "VELA_COM_GATEWAY names no registered gateway";
        Use(progId);
    }
    std::string progId;
};

// Prefix placed before every item id in these tests, e.g. kNs + "Demo.Dynamic.Fast" gives
// "ns=1;s=Demo.Dynamic.Fast".
const std::string kNs = "ns=1;s=";

TEST_F(ComGateway, ConnectsByProgIdAndClassIdAndReportsItsStatus) {
    client->SetActive(true);
    ASSERT_TRUE(client->Active());
    EXPECT_EQ(client->OPCConnection()->Connectiontype(), coCOM);
    EXPECT_EQ(client->OPCConnection()->ServerType(), 2);  // connection points, no DA 3.0 browse
    TServerStateRecord status;
    client->GetServerInfo(status);
    EXPECT_EQ(status.ServerState, 1);
    EXPECT_EQ(status.StatusInfo, "running");
    // The version text must be the major and minor numbers and the build text joined by dots, e.g.
    // 1, 2 and "345" give "1.2.345".
    EXPECT_EQ(status.Version, std::to_string(status.MajorVersion) + "." + std::to_string(status.MinorVersion) + "." +
                                  status.BuildNumber);
    EXPECT_NE(status.Starttime, 0);
    // The tolerance is in days: 120 / 86400 of a day is two minutes of allowed clock difference.
    EXPECT_NEAR(status.Currenttime, NowLocal(), 120.0 / 86400);
    EXPECT_TRUE(client->OPCConnection()->DoTimer());
    // The connection refuses both options and reports this by returning false.
    EXPECT_FALSE(client->OPCConnection()->SetOption("LOGLEVEL", "1"));
    EXPECT_FALSE(client->OPCConnection()->SetOption("USESYNC", "1"));

    // the class id text names the same server; each name gives the other as caption
    std::string caption, classId;
    COMServerNames(progId, caption, classId);
    // 38 characters is the braced class id text: 36 for the GUID plus its two braces.
    ASSERT_EQ(classId.size(), 38u);
    EXPECT_EQ(caption, classId);
    std::string captionOfId, classIdOfId;
    // Asking again with the class id must give the ProgID as caption and the same class id back.
    COMServerNames(classId, captionOfId, classIdOfId);
    EXPECT_EQ(captionOfId, progId);
    EXPECT_EQ(classIdOfId, classId);

    // A second client on the same loop connects by the class id alone. Matching vendor text shows
    // that it reached the same server.
    TVelaDAClient byId(&loop);
    byId.SetProtocol(coCOM);
    byId.SetServerName(classId);
    byId.SetActive(true);
    EXPECT_TRUE(byId.Active());
    TServerStateRecord again;
    byId.GetServerInfo(again);
    EXPECT_EQ(again.VendorInfo, status.VendorInfo);
}

TEST_F(ComGateway, NamesThatResolveToNothingAreRefusedBeforeAnyObjectIsMade) {
    // The three names are an empty one, an unregistered ProgID, and braced id text that has no
    // closing brace. Each must fail inside Connect with the registry message.
    for (const char* name : {"", "No.Such.Server.1", "{00000000-0000-0000-0000-00000000ABCD"}) {
        SCOPED_TRACE(name);
        // Each name gets a fresh connection, so one refusal cannot leave state behind for the
        // next.
        VelaPtr<IVelaDAConnection> connection(new TVelaCOMDAConnection(nullptr, false));
        try {
            connection->Connect("test", name, 0, {}, "");
            // Reached only when Connect returned without throwing.
            FAIL() << "connected";
        } catch (const EOPCServerException& e) {
            EXPECT_STREQ(e.what(), "Server name not found in registry or empty");
        }
        // After the refused Connect there is no server object, so the locale query throws and the
        // timer reports false.
        EXPECT_THROW(connection->GetLocaleId(), EOPCException);
        EXPECT_FALSE(connection->DoTimer());
    }
}

TEST_F(ComGateway, ListsTheServersOfAComputerByCategory) {
    std::string classId, caption;
    COMServerNames(progId, caption, classId);
    struct Found {
        std::string caption, name, classId;
        tVelaServerSet type;
    };
    std::vector<Found> found;
    VelaPtr<IVelaServerBrowser> browser(new TVelaCOMServerBrowser());
    // The browser reports each server through this callback with its caption, name, class id and
    // the single type it was found under.
    const auto collect = [&](const std::string& c, const std::string& n, const std::string& id, tVelaServerSet t) {
        found.push_back({c, n, id, t});
    };
    // one enumeration per type, in the order of the types
    browser->execute(ServerSetOf(svr_DA20) | ServerSetOf(svr_DA30), "", collect, 2, "");
    // The gateway is found by its ProgID among all reported entries. It must carry its class id
    // and only the DA 2.0 type.
    auto gateway = std::find_if(found.begin(), found.end(), [&](const Found& f) { return f.name == progId; });
    ASSERT_NE(gateway, found.end());
    EXPECT_EQ(gateway->classId, classId);
    EXPECT_EQ(gateway->type, ServerSetOf(svr_DA20));
    EXPECT_FALSE(gateway->caption.empty());
    // seenDA30 latches on the first DA 3.0 entry, so any DA 2.0 entry after it breaks the per-type
    // order.
    bool seenDA30 = false;
    for (const Found& f : found) {
        if (f.type == ServerSetOf(svr_DA30)) seenDA30 = true;
        EXPECT_FALSE(seenDA30 && f.type == ServerSetOf(svr_DA20)) << "a DA 2.0 server after the DA 3.0 ones";
    }
    // without the OPC enumeration service (none runs here) the registry is asked per type even
    // when one enumeration of all types was asked for
    found.clear();
    browser->execute(ServerSetOf(svr_DA20) | ServerSetOf(svr_AE10), "", collect, 0, "");
    ASSERT_FALSE(found.empty());
    // AE 1.0 was asked for as well, yet every reported entry must have the DA 2.0 type.
    for (const Found& f : found) EXPECT_EQ(f.type, ServerSetOf(svr_DA20)) << f.name;
    // nothing asked, nothing reported
    found.clear();
    browser->execute(0, "", collect, 0, "");
    EXPECT_TRUE(found.empty());
}

// One row of the scalar table: the item path below kNs, the canonical type the server must report,
// and the value written and then read back.
struct ScalarCase {
    const char* item;
    VarType type;
    Variant written;
};

TEST_F(ComGateway, EveryScalarTypeIsReadAndWrittenWithItsType) {
    // Values sit near the edges of their types. For example, 18000000000000000000 is above the
    // int64 maximum, and the string has non-ASCII letters, so the round trip must keep width, sign
    // and encoding.
    const ScalarCase cases[] = {
        {"Demo.Static.Scalars.Boolean", vtBOOL, Variant(true)},
        {"Demo.Static.Scalars.SByte", vtI1, Variant(int8_t{-100})},
        {"Demo.Static.Scalars.Byte", vtUI1, Variant(uint8_t{250})},
        {"Demo.Static.Scalars.Int16", vtI2, Variant(int16_t{-32000})},
        {"Demo.Static.Scalars.UInt16", vtUI2, Variant(uint16_t{65000})},
        {"Demo.Static.Scalars.Int32", vtI4, Variant(int32_t{-2000000000})},
        {"Demo.Static.Scalars.UInt32", vtUI4, Variant(uint32_t{4000000000u})},
        {"Demo.Static.Scalars.Int64", vtI8, Variant(int64_t{-9000000000000LL})},
        {"Demo.Static.Scalars.UInt64", vtUI8, Variant(uint64_t{18000000000000000000ull})},
        {"Demo.Static.Scalars.Float", vtR4, Variant(-0.375f)},
        {"Demo.Static.Scalars.Double", vtR8, Variant(1e300)},
        {"Demo.Static.Scalars.String", vtBSTR, Variant("Grüße aus dem Test")},
        {"Demo.Static.Scalars.DateTime", vtDATE, Variant::FromDate(EncodeDateTime({2025, 6, 1, 12, 30, 15, 250}))},
    };
    client->SetActive(true);
    TVelaGroup& group = Group("scalars", false);
    // Every item is added before the checks. The loop then finds each one by its full id.
    for (const auto& c : cases) group.OPCItems().AddItem(kNs + c.item);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        TVelaItem* item = group.OPCItems().FindItem(kNs + c.item);
        ASSERT_NE(item, nullptr);
        // A server handle of -1 marks an item the server did not accept.
        EXPECT_NE(item->FServerHandle, -1);
        EXPECT_EQ(item->FCanonicalDatatype, c.type);
        item->WriteSync(c.written);
        EXPECT_EQ(item->FLastError, 0);
    }
    TVelaItemList all = group.OPCItems().AllItems();
    // One synchronous read of the whole list must refresh the value, quality and time stamp of
    // every item.
    EXPECT_TRUE(group.SyncRead(&all, false));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        const TVelaItem* item = group.OPCItems().FindItem(kNs + c.item);
        // 0xC0 is the DA good quality.
        EXPECT_EQ(item->FQuality, 0xC0u);
        EXPECT_EQ(item->FValue.Type(), c.type);
        // 1e-8 of a day is 0.864 ms. The 250 ms part of the written time must therefore survive,
        // while rounding below a millisecond is allowed.
        if (c.type == vtDATE)
            EXPECT_NEAR(item->FValue.DoubleValue(), c.written.DoubleValue(), 1e-8);
        else
            EXPECT_EQ(item->FValue, c.written);
        EXPECT_NE(item->FTimeStamp, 0);
    }
}

TEST_F(ComGateway, ItemErrorsAndGroupStateComeFromTheServer) {
    client->SetActive(true);
    TVelaGroup& group = Group("state", false, 250);
    try {
        // The add must throw, and its message must name the unknown id.
        group.OPCItems().AddItem(kNs + "No.Such.Node");
        FAIL() << "an unknown item was added";
    } catch (const EOPCException& e) {
        EXPECT_NE(std::string(e.what()).find("No.Such.Node"), std::string::npos) << e.what();
    }
    const TVelaItem* unknown = group.OPCItems().FindItem(kNs + "No.Such.Node");
    // The failed item may or may not stay in the list. If it stays, it has no server handle, and
    // the upper half of its error code must be 0xC004.
    if (unknown) {
        EXPECT_EQ(unknown->FServerHandle, -1);
        EXPECT_EQ(static_cast<uint32_t>(unknown->FLastError) & 0xFFFF0000u, 0xC0040000u);
    }
    TVelaGroupStateRec state;
    group.GetState(state);
    EXPECT_EQ(state.Name, "state");
    EXPECT_EQ(state.ClientHandle, group.ClientHandle());
    // 250 was asked for. The test only requires a rate of at least 100, because the server may
    // revise it.
    EXPECT_GE(state.UpdateRate, 100);
    group.SetUpdateRate(500);
    group.GetState(state);
    EXPECT_EQ(state.UpdateRate, 500);
}

TEST_F(ComGateway, DataChangesArriveOnTheOwningThread) {
    client->SetActive(true);
    TVelaGroup& group = Group("changes", true, 100);
    int changes = 0;
    bool onOwningThread = true;
    const auto owner = std::this_thread::get_id();
    int64_t last = -1;
    // The handler counts only good-quality entries. It also records whether any call ran on a
    // thread other than the one that built the group.
    group.OnDatachange = [&](TVelaDAClient&, TVelaItemList& list) {
        if (std::this_thread::get_id() != owner) onOwningThread = false;
        for (const auto& item : list)
            if (item->FQuality == 0xC0) {
                ++changes;
                last = item->FValue.ToInt64();
            }
    };
    auto item = group.OPCItems().AddItem(kNs + "Demo.Dynamic.Fast");
    // The test fails unless four good changes are counted within 15 s.
    ASSERT_TRUE(Pump([&] { return changes >= 4; }, 15s)) << changes << " changes";
    EXPECT_TRUE(onOwningThread);
    EXPECT_GE(item->FChangeCount, 4);
    // The item's own value must equal the last value the handler saw.
    EXPECT_EQ(item->FValue.ToInt64(), last);
    // an inactive group is quiet
    group.SetIsActive(false);
    // The first 300 ms let changes already under way arrive. Only the next 600 ms must pass with
    // no change.
    PumpFor(300ms);
    const int before = changes;
    PumpFor(600ms);
    EXPECT_EQ(changes, before);
}

TEST_F(ComGateway, AsynchronousReadsAndWritesComplete) {
    client->SetActive(true);
    TVelaGroup& group = Group("async", true, 1000);
    auto item = group.OPCItems().AddItem(kNs + "Demo.Static.Scalars.Int32");
    // failedWrites starts at -1, so a completion that never set it cannot pass as zero failures.
    int reads = 0, writes = 0, failedWrites = -1;
    group.OnDatachange = [&](TVelaDAClient&, TVelaItemList& list) {
        for (const auto& i : list)
            if (i.get() == item.get()) ++reads;
    };
    client->OnWriteComplete = [&](TVelaDAClient&, TVelaItemList& list) {
        ++writes;
        // The list's tag is taken as the number of failed writes, and 0 is expected.
        failedWrites = list.FTag;
    };
    // The active group's first data change must arrive before the write is sent.
    ASSERT_TRUE(Pump([&] { return reads >= 1; })) << "no first data change";
    item->WriteAsync(Variant(int32_t{4242}));
    ASSERT_TRUE(Pump([&] { return writes == 1; })) << "no write completion";
    EXPECT_EQ(failedWrites, 0);
    reads = 0;
    TVelaItemList one(item);
    // The asynchronous read's result is seen through OnDatachange, which is why reads was reset to
    // 0 before it.
    EXPECT_TRUE(group.AsyncRead(&one));
    ASSERT_TRUE(Pump([&] { return reads >= 1; })) << "no read completion";
    EXPECT_EQ(item->FValue, Variant(int32_t{4242}));
    EXPECT_EQ(item->FQuality, 0xC0u);
    // a refresh comes back as a data change as well
    reads = 0;
    group.Refresh(false);
    EXPECT_TRUE(Pump([&] { return reads >= 1; }));
    // nothing outstanding: cancelling sends nothing and fails nothing
    group.CancelLastAsyncCall();
}

TEST_F(ComGateway, BrowsesDownUpAndFlat) {
    client->SetActive(true);
    TVelaBrowser& browser = client->Browser();
    ASSERT_TRUE(browser.MovetoRoot());
    EXPECT_EQ(browser.GetOrganization(), 1);
    browser.Browse(false);
    const TVelaBrowseItem* demo = nullptr;
    for (const auto& entry : browser.Items())
        if (entry->FName == "Demo") demo = entry.get();
    ASSERT_NE(demo, nullptr);
    EXPECT_TRUE(demo->FIsFolder);
    EXPECT_EQ(demo->GetItemId(), kNs + "Demo");
    const TVelaBrowseItem demoCopy = *demo;
    ASSERT_TRUE(browser.MoveDown(&demoCopy));
    // After MoveDown the path, joined with "/", is "/Demo". After Moveup it is empty again at the
    // root.
    EXPECT_EQ(browser.GetCurrentPath("/"), "/Demo");
    browser.Browse(false);
    bool sawStatic = false;
    for (const auto& entry : browser.Items()) sawStatic = sawStatic || entry->FName == "Static";
    EXPECT_TRUE(sawStatic);
    ASSERT_TRUE(browser.Moveup());
    EXPECT_EQ(browser.GetCurrentPath("/"), "");
    // the flat walk with a mask
    std::vector<std::string> ids;
    browser.SetFilter("*Scalars.Int32");
    browser.BrowseFlat([&](const TVelaBrowseItem& entry) {
        ids.push_back(entry.GetItemId());
        return true;
    });
    // The filter is cleared after the walk, so later browsing with this browser is not masked.
    browser.SetFilter("");
    EXPECT_NE(std::find(ids.begin(), ids.end(), kNs + "Demo.Static.Scalars.Int32"), ids.end());
}

TEST_F(ComGateway, ItemPropertiesComeThroughDA2) {
    client->SetActive(true);
    TVelaItemProperties properties, missing;
    // One request names a real item and one an unknown id, so a single call has to report both.
    TVelaPropertyRequests requests{{kNs + "Demo.Static.Scalars.Double", &properties},
                                   {kNs + "No.Such.Node", &missing}};
    // The call returns false overall, yet the known item's properties are still filled, as the
    // checks below require.
    EXPECT_FALSE(client->OPCConnection()->QueryAvailableProperties(requests, {}, false, true));
    const TVelaItemProperty* type = properties.ById(1);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->FStatusCode, 0);
    // Property 1 carries the canonical type as a number, compared against vtR8. Property 2 carries
    // the value in that type.
    EXPECT_EQ(type->FValue.ToInt64(), vtR8);
    const TVelaItemProperty* value = properties.ById(2);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->FValue.Type(), vtR8);
    ASSERT_NE(properties.ById(5), nullptr);
    // The unknown item gets exactly one entry: id 0, description "error", and a status whose upper
    // half is 0xC004.
    ASSERT_EQ(missing.Count(), 1u);
    EXPECT_EQ(missing[0].FId, 0);
    EXPECT_EQ(missing[0].FDescription, "error");
    EXPECT_EQ(static_cast<uint32_t>(missing[0].FStatusCode) & 0xFFFF0000u, 0xC0040000u);

    // only the properties asked for stay
    TVelaPropertyRequests some{{kNs + "Demo.Static.Scalars.Double", &properties}};
    // The same properties object is reused. With only ids "1" and "5" asked for, it must end with
    // exactly two entries.
    EXPECT_TRUE(client->OPCConnection()->QueryAvailableProperties(some, {"1", "5"}, false, true));
    ASSERT_EQ(properties.Count(), 2u);
    // 1 + 5 = 6, so the sum checks the pair without depending on the order the two came back in.
    EXPECT_EQ(properties[0].FId + properties[1].FId, 6);
    // the server's error text
    EXPECT_FALSE(client->OPCConnection()->GetErrorString(static_cast<int32_t>(0xC0040007)).empty());
    // A code the server does not know gives empty text.
    EXPECT_EQ(client->OPCConnection()->ErrorIDToString(static_cast<int32_t>(0x12345678)), "");
}

// Runs last in its own process: the gateway ends.
TEST(GatewayStop, OneShutdownEventAndTheConnectionGoesInactive) {
    const std::string progId = Env("VELA_COM_GATEWAY");
    const std::string exe = Env("VELA_COM_GATEWAY_EXE");
    if (progId.empty() || exe.empty()) GTEST_SKIP() << "VELA_COM_GATEWAY(_EXE) not set";
    // This test has no fixture, so it sets up COM, the connection registration and its own loop
    // itself.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RegisterCOMConnection();
    RunLoop loop;
    int shutdowns = 0;
    std::string reason = "unset";
    {
        TVelaDAClient client(&loop);
        client.SetProtocol(coCOM);
        client.SetServerName(progId);
        client.OnServerShutdown = [&](TVelaClient&, const std::string& text) {
            ++shutdowns;
            reason = text;
        };
        client.SetActive(true);
        // The default group's rate is set before the group is added.
        client.OPCGroupDefault().UpdateRate = 200;
        TVelaGroup& group = client.OPCGroups().Add("watched", true, true);
        auto item = group.OPCItems().AddItem(kNs + "Demo.Dynamic.Fast");

        // The executable path is quoted so that spaces in it stay one argument. command.data() is
        // passed because CreateProcessW may write into its command-line buffer.
        std::wstring command = L"\"" + Utf8ToWide(exe) + L"\" /Stop";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                   &process));
        // Only the process handle is needed, to wait for the stopper's exit, so the thread handle
        // is closed at once.
        CloseHandle(process.hThread);
        EXPECT_TRUE(loop.RunUntil([&] { return shutdowns > 0; }, 30s)) << "no shutdown event";
        // The extra second of running catches any duplicate event, so the later count of exactly 1
        // means something.
        loop.RunUntil([] { return false; }, 1s);
        EXPECT_EQ(shutdowns, 1);
        EXPECT_EQ(reason, "");  // the server's text is not passed on
        EXPECT_FALSE(client.Active());
        // calls on a connection that is gone fail cleanly
        TVelaItemList one(item);
        // A synchronous read on the lost connection must return false.
        EXPECT_FALSE(group.SyncRead(&one, false));
        // Waits up to 30 s for the /Stop process to end before closing its handle.
        WaitForSingleObject(process.hProcess, 30000);
        CloseHandle(process.hProcess);
    }
    // Runs whatever is still queued on the loop after the client's scope ended, while the loop
    // still exists.
    loop.RunPending();
}

}  // namespace
}  // namespace vela::com::testing
