// The toolkit on an XML-DA server (the test double of tools/xmlda-test-server) over real HTTP:
// connect, status, reads and writes of every type, errors, subscriptions polled by their own
// threads, a subscription the server forgets and that is made again, HTTPS, Basic authentication and a proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "ScriptedXmlDaServer.h"
#include "XmlDaTestServer.h"
#include "base/MainThread.h"
#include "toolkit/ConnectionRegistry.h"
#include "toolkit/VelaDAClient.h"
#include "toolkit/VelaExceptions.h"
#include "xml/HttpProcessState.h"
#include "xml/SoapValues.h"
#include "xml/da/XmlDaConnection.h"
#include "xml/da/XmlDaGroup.h"

namespace vela::xml {
namespace {

using namespace std::chrono_literals;
using testdouble::XmlDaTestServers;

// The count of one method in the server's statistics.
int Calls(const std::string& method) {
    // Finds the first occurrence of the key, which is the method name in quotes followed by a
    // colon and a space, in the server's statistics text, and parses the number right after it.
    // For example, with "Subscribe": 3, in the stats, std::stoi reads "3" and stops at the comma.
    // The closing quote in the key keeps "Subscribe" from matching the start of
    // "SubscriptionCancel". A method the server has not listed counts as 0.
    const std::string stats = XmlDaTestServers::Stats();
    const std::string key = "\"" + method + "\": ";
    const size_t at = stats.find(key);
    return at == std::string::npos ? 0 : std::stoi(stats.substr(at + key.size()));
}

// Each test gets a fresh client, pointed at the plain HTTP URL and driven by the fixture's own
// RunLoop. The test then decides itself when to activate the client.
class XmlDaClient : public ::testing::Test {
protected:
    // The XML connection type is registered once for the whole suite, before any client in it
    // tries to connect.
    static void SetUpTestSuite() { RegisterXMLConnection(); }
    void SetUp() override {
        url = XmlDaTestServers::PlainUrl();
        // An empty URL means the test server is not there, and ASSERT in SetUp stops the test
        // before the client is made.
        ASSERT_FALSE(url.empty()) << "the XML-DA test server did not start";
        // The client gets the loop's address. Everything it hands to the owning thread, such as
        // OnDatachange, runs only while Pump or RunUntil drives this loop.
        client = std::make_unique<TVelaDAClient>(&loop);
        client->SetServerName(url);
    }
    void TearDown() override {
        // The client is released first, so the wait below covers the poll threads of the groups it
        // owned.
        client.reset();
        // poll threads of this test end before the next one counts calls
        EXPECT_TRUE(WaitForPollThreads(30s));
    }
    // The update rate goes into the client's group defaults before Add, so it is in place when the
    // new active group is made. Passing dataChange as false gives a group that only reads and
    // writes on demand; the tests show such a group never calls Subscribe.
    TVelaGroup& Group(const std::string& name, bool dataChange, int32_t rate = 100) {
        client->OPCGroupDefault().UpdateRate = rate;
        return client->OPCGroups().Add(name, true, dataChange);
    }
    template <typename Pred>
    bool Pump(Pred done, std::chrono::milliseconds timeout = 10s) {
        // Runs the loop's queued work until done() returns true or the timeout passes. It returns
        // whether done() became true, which the tests wrap in EXPECT or ASSERT.
        return loop.RunUntil(done, timeout);
    }
    std::string url;
    RunLoop loop;  // outlives the client
    std::unique_ptr<TVelaDAClient> client;
};

TEST_F(XmlDaClient, ConnectsAndReportsTheServersStatus) {
    client->SetActive(true);
    ASSERT_TRUE(client->Active());
    EXPECT_EQ(client->OPCConnection()->ServerType(), 4);
    EXPECT_EQ(client->OPCConnection()->Connectiontype(), coXML);
    TServerStateRecord status;
    client->GetServerInfo(status);
    EXPECT_EQ(status.ServerState, 1);
    EXPECT_EQ(status.VendorInfo, "Vela XML-DA test double");
    EXPECT_EQ(status.BuildNumber, "0");
    EXPECT_NE(status.Starttime, 0);
    // Times are in days, so 60.0 / 86400 allows one minute between the server's reply time and
    // this computer's local clock.
    EXPECT_NEAR(status.Currenttime, NowLocal(), 60.0 / 86400);  // the reply time, in local time
}

TEST_F(XmlDaClient, AnUnreachableOrMissingServerFailsTheConnect) {
    // A port from FreePort has nothing listening on it, so activation must throw and leave the
    // client inactive.
    client->SetServerName("http://127.0.0.1:" + std::to_string(XmlDaTestServers::FreePort()) + "/xmlda");
    EXPECT_ANY_THROW(client->SetActive(true));
    EXPECT_FALSE(client->Active());

    // A bare connection with no owning client checks the target URL itself. A URL of only blanks
    // is refused before any request is sent.
    VelaPtr<IVelaDAConnection> connection(new TVelaXMLDAConnection(nullptr, false));
    try {
        // If Connect returns, FAIL ends the test. rfind(prefix, 0) == 0 checks that the message
        // starts with the prompt for a target URL.
        connection->Connect("c", "  ", 0, {}, "");
        FAIL();
    } catch (const EOPCServerException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("first define target URL\r\ne.g. ", 0), 0u);
    }
}

struct ReadCase {
    const char* item;
    VarType type;
    const char* text;  // the value's text (arrays: elements joined by ";")
};

// Turns a value into comparable text. A scalar gives its ToString. An array joins its elements
// with ";", so {1, 2, 3} becomes "1;2;3"; no separator comes before the first element because text
// is still empty then.
std::string Text(const Variant& v) {
    if (!v.IsArray()) return v.ToString();
    std::string text;
    for (const auto& e : v.Array().Elements()) text += (text.empty() ? "" : ";") + e.ToString();
    return text;
}

TEST_F(XmlDaClient, EveryValueTypeIsReadWithItsType) {
    // Each case names an item of the test server with the type and text it must arrive as. Base64
    // binary comes back as an array of vtUI1, and the Plant//Tank1 path checks an item name that
    // holds separators.
    const ReadCase cases[] = {
        {"Static.Short", vtI2, "7"},
        {"Static.Int", vtI4, "-100000"},
        {"Static.Long", vtI8, "9000000000"},
        {"Static.Byte", vtI1, "-5"},
        {"Static.UnsignedByte", vtUI1, "200"},
        {"Static.UnsignedShort", vtUI2, "60000"},
        {"Static.UnsignedInt", vtUI4, "4000000000"},
        {"Static.UnsignedLong", vtUI8, "18000000000000000000"},
        {"Static.Float", vtR4, "1.5"},
        {"Static.Double", vtR8, "3.25"},
        {"Static.Decimal", vtCY, "12.3456"},
        {"Static.Boolean", vtBOOL, "True"},
        {"Static.String", vtBSTR, "Grüße <&> \"x\""},
        {"Static.Base64Binary", vtUI1 | vtArray, "1;2;3;250"},
        {"Static.ArrayOfInt", vtI4 | vtArray, "1;2;3"},
        {"Static.ArrayOfDouble", vtR8 | vtArray, "1.5;-2.25"},
        {"Static.ArrayOfString", vtBSTR | vtArray, "a;b c"},
        {"Static.ArrayOfBoolean", vtBOOL | vtArray, "True;False"},
        {"Static.ArrayOfAnyType", vtVARIANT | vtArray, "1;two;3.5"},
        {"Plant//Tank1.Level", vtR8, "12.5"},
    };
    client->SetActive(true);
    TVelaGroup& group = Group("G", false);
    // Every item is added first and then read in a single SyncRead call over the group's whole
    // item list.
    for (const auto& c : cases) group.OPCItems().AddItem(c.item);
    TVelaItemList all = group.OPCItems().AllItems();
    // SyncRead reports true here because every item in the list succeeds. The error test shows it
    // reports false as soon as one fails.
    EXPECT_TRUE(group.SyncRead(&all, false));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        const TVelaItem* item = group.OPCItems().FindItem(c.item);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->FLastError, 0);
        // 0xC0 is the quality every successful read in these tests is expected to carry.
        EXPECT_EQ(item->FQuality, 0xC0u);
        EXPECT_EQ(item->FValue.Type(), c.type);
        EXPECT_EQ(Text(item->FValue), c.text);
        EXPECT_EQ(item->FCanonicalDatatype, c.type);  // taken from the first value
        EXPECT_NE(item->FTimeStamp, 0);
    }
}

TEST_F(XmlDaClient, DateTimesArriveInLocalTime) {
    client->SetActive(true);
    TVelaGroup& group = Group("G", false);
    auto item = group.OPCItems().AddItem("Static.DateTime");
    TVelaItemList one(item);
    ASSERT_TRUE(group.SyncRead(&one, false));
    ASSERT_EQ(item->FValue.Type(), vtDATE);
    // The server holds 2024-05-01 08:00 in UTC, so the local value is compared with the converted
    // time. A tolerance of 1e-8 days is under a millisecond.
    EXPECT_NEAR(item->FValue.DoubleValue(), UtcToLocal(EncodeDateTime({2024, 5, 1, 8, 0, 0, 0})), 1e-8);
}

struct WriteCase {
    const char* item;
    Variant value;
    VarType readBack;
};

TEST_F(XmlDaClient, ValuesAreWrittenAndReadBack) {
    // Each case writes a value and reads it back with the type readBack. The edge values include
    // the largest unsigned 32- and 64-bit numbers, 1e300, an empty string element and a date with
    // milliseconds.
    const WriteCase cases[] = {
        {"Static.Short", Variant(int16_t{-30000}), vtI2},
        {"Static.Int", Variant(int32_t{123456}), vtI4},
        {"Static.Long", Variant(int64_t{-5000000000}), vtI8},
        {"Static.UnsignedInt", Variant(uint32_t{4294967295u}), vtUI4},
        {"Static.UnsignedLong", Variant(uint64_t{18446744073709551615u}), vtUI8},
        {"Static.Float", Variant(-0.25f), vtR4},
        {"Static.Double", Variant(1e300), vtR8},
        {"Static.Boolean", Variant(false), vtBOOL},
        {"Static.String", Variant("äöü & <tags>"), vtBSTR},
        {"Static.DateTime", Variant::FromDate(EncodeDateTime({2025, 1, 2, 3, 4, 5, 600})), vtDATE},
        {"Static.Base64Binary", Variant::FromElements(vtUI1, {Variant(uint8_t{0}), Variant(uint8_t{255})}),
         vtUI1 | vtArray},
        {"Static.ArrayOfInt", Variant::FromElements(vtI4, {Variant(-1), Variant(7)}), vtI4 | vtArray},
        {"Static.ArrayOfString", Variant::FromElements(vtBSTR, {Variant("x"), Variant("")}), vtBSTR | vtArray},
        {"Static.Int", Variant("77"), vtI4},  // the server converts text to the item's type
        {"Plant//Tank1.Temp", Variant(30.5f), vtR4},
    };
    client->SetActive(true);
    TVelaGroup& group = Group("G", false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        auto item = group.OPCItems().AddItem(c.item);
        // The write must end without an item error before the read back is compared. The read back
        // shows what the server actually stored.
        item->WriteSync(c.value);
        EXPECT_EQ(item->FLastError, 0);
        TVelaItemList one(item);
        EXPECT_TRUE(group.SyncRead(&one, false));
        EXPECT_EQ(item->FValue.Type(), c.readBack);
        // A string written to a non-string item, such as "77" to Static.Int, is compared by text.
        // The integer 77 that comes back prints as "77".
        if (c.value.Type() == vtBSTR && c.readBack != vtBSTR) {
            EXPECT_EQ(item->FValue.ToString(), c.value.ToString());
        } else {
            EXPECT_EQ(Text(item->FValue), Text(c.value));
        }
        // Static.Int occurs twice among the cases. Removing each item after its case keeps one
        // item per case in the group.
        group.OPCItems().Remove(item.get());
    }
}

TEST_F(XmlDaClient, ARequestedTypeIsAskedOfTheServerAndSentInWrites) {
    client->SetActive(true);
    TVelaGroup& group = Group("G", false);
    auto item = group.OPCItems().AddItem("Static.Short");
    // With vtR8 requested, the server is asked for a double, even though Static.Short arrives as
    // vtI2 without the request.
    item->SetRequestDatatype(vtR8);
    TVelaItemList one(item);
    ASSERT_TRUE(group.SyncRead(&one, false));
    EXPECT_EQ(item->FValue.Type(), vtR8);
    item->WriteSync(Variant("12"));  // converted to the requested type before it is sent
    EXPECT_EQ(item->FLastError, 0);
    // FValue is checked straight after the write, without a read, so the value the write left
    // there is the converted 12.0 and not the text "12".
    EXPECT_EQ(item->FValue, Variant(12.0));
}

TEST_F(XmlDaClient, ErrorsOfItemsAreRecordedWithTheirCodes) {
    client->SetActive(true);
    TVelaGroup& group = Group("G", false);
    auto unknown = group.OPCItems().AddItem("No.Such.Item");
    auto readOnly = group.OPCItems().AddItem("Access.ReadOnly");
    auto writeOnly = group.OPCItems().AddItem("Access.WriteOnly");
    TVelaItemList all = group.OPCItems().AllItems();
    // A single failing item makes the whole SyncRead report false, while the other items still get
    // their own results.
    EXPECT_FALSE(group.SyncRead(&all, false));
    // The unknown item gets quality 0 and its own error code, as does the read of the write-only
    // item just below. The read-only item reads normally as 42.
    EXPECT_EQ(unknown->FQuality, 0u);
    EXPECT_EQ(static_cast<uint32_t>(unknown->FLastError), 0xC0040007u);
    EXPECT_EQ(static_cast<uint32_t>(writeOnly->FLastError), 0xC0040408u);
    EXPECT_EQ(readOnly->FLastError, 0);
    EXPECT_EQ(readOnly->FValue, Variant(42));

    // a write to a write-only item succeeds and the item shows what was written
    writeOnly->FWantValue = Variant(5);
    // SyncWrite sends each listed item's FWantValue.
    TVelaItemList w(writeOnly);
    EXPECT_TRUE(group.SyncWrite(&w));
    EXPECT_EQ(writeOnly->FLastError, 0);
    EXPECT_EQ(writeOnly->FValue, Variant(5));

    readOnly->FWantValue = Variant(1);
    TVelaItemList r(readOnly);
    // A write to the read-only item fails with its own code, different from the one for reading a
    // write-only item.
    EXPECT_FALSE(group.SyncWrite(&r));
    EXPECT_EQ(static_cast<uint32_t>(readOnly->FLastError), 0xC0040409u);
}

TEST_F(XmlDaClient, AGroupWithoutDataChangesNeverSubscribes) {
    client->SetActive(true);
    // The statistics are reset after the connect, so the counts below cover only this group's
    // work.
    XmlDaTestServers::Control("/control/reset-stats");
    TVelaGroup& group = Group("G", false);
    auto item = group.OPCItems().AddItem("Dynamic.Counter");
    TVelaItemList one(item);
    EXPECT_TRUE(group.SyncRead(&one, false));
    EXPECT_EQ(Calls("Subscribe"), 0);
    // Without data changes no poll thread is started at all.
    EXPECT_EQ(PollThreadsRunning(), 0);
}

TEST_F(XmlDaClient, DataChangesArriveOnTheOwningThreadAtTheGroupsRate) {
    client->SetActive(true);
    TVelaGroup& group = Group("G", true, 100);
    int changes = 0;
    bool onOwningThread = true;
    const auto owner = std::this_thread::get_id();
    std::vector<int64_t> seen;
    // The handler runs wherever the toolkit delivers changes. It records whether every call ran on
    // the test's thread, which also runs the loop.
    group.OnDatachange = [&](TVelaDAClient&, TVelaItemList& list) {
        onOwningThread = onOwningThread && std::this_thread::get_id() == owner;
        for (const auto& item : list.Items()) seen.push_back(item->FValue.ToInt64());
        ++changes;
    };
    // Adding the item to the active data-change group is enough to start the subscription; no read
    // is asked for.
    group.OPCItems().AddItem("Dynamic.Counter");
    EXPECT_TRUE(Pump([&] { return changes >= 5; }));
    EXPECT_TRUE(onOwningThread);
    // The counter only rises, so each later value must be larger. That shows no change was
    // delivered twice or out of order.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
    // One subscribed group runs exactly one poll thread.
    EXPECT_EQ(PollThreadsRunning(), 1);
}

TEST_F(XmlDaClient, WaitAndHoldTimesAreSentAndChangesStillArrive) {
    client->SetActive(true);
    client->OPCGroupDefault().UpdateRate = 100;
    TVelaGroup& group = client->OPCGroups().Add("G", true, true);
    // The wait time of 2000 ms and the hold time of 200 ms go into each poll. The 15 s budget
    // leaves room for three changes of the slowly changing item.
    group.SetXMLWaittime(2000);
    group.SetXMLHoldtime(200);
    int changes = 0;
    group.OnDatachange = [&](TVelaDAClient&, TVelaItemList&) { ++changes; };
    group.OPCItems().AddItem("Dynamic.Slow");
    EXPECT_TRUE(Pump([&] { return changes >= 3; }, 15s));
}

TEST_F(XmlDaClient, AServerThatAnswersAtOnceIsPolledAtTheGroupsRate) {
    client->SetActive(true);
    client->OPCGroupDefault().UpdateRate = 1000;
    TVelaGroup& group = client->OPCGroups().Add("G", true, true);
    group.SetXMLWaittime(5000);  // the counter changes every 100 ms: each poll is answered at once
    int changes = 0;
    group.OnDatachange = [&](TVelaDAClient&, TVelaItemList&) { ++changes; };
    group.OPCItems().AddItem("Dynamic.Counter");
    ASSERT_TRUE(Pump([&] { return changes >= 1; }));
    // The count is taken after the first change, so the polls that set up the subscription are
    // left out.
    const int polls = Calls("SubscriptionPolledRefresh");
    // A predicate that is never true just runs the loop for the full 2.5 s.
    loop.RunUntil([] { return false; }, 2500ms);
    const int made = Calls("SubscriptionPolledRefresh") - polls;
    EXPECT_GE(made, 1);
    // At a rate of 1000 ms, 2.5 s should give two or three polls. The bounds of 1 to 4 leave slack
    // for timing.
    EXPECT_LE(made, 4);  // about one a second, not one per change
}

TEST_F(XmlDaClient, ChangingTheItemsOfASubscribedGroupSubscribesAgain) {
    client->SetActive(true);
    TVelaGroup& group = Group("G", true, 200);
    group.OPCItems().AddItem("Dynamic.Counter");
    // The reset comes after the first subscription, so the counts show only what the second
    // AddItem caused.
    XmlDaTestServers::Control("/control/reset-stats");
    group.OPCItems().AddItem("Dynamic.Slow");
    // Changing the items of a subscribed group cancels the old subscription once and subscribes
    // once anew.
    EXPECT_EQ(Calls("SubscriptionCancel"), 1);
    EXPECT_EQ(Calls("Subscribe"), 1);
    const auto* xmlGroup = dynamic_cast<TVelaXMLGroup*>(group.ServerGroup());
    ASSERT_NE(xmlGroup, nullptr);
    EXPECT_TRUE(xmlGroup->Subscribed());
    group.SetIsActive(false);  // cancels; nothing polls any more
    EXPECT_FALSE(xmlGroup->Subscribed());
    EXPECT_EQ(Calls("SubscriptionCancel"), 2);
    // Once the group is inactive, its poll thread has to end within 10 s.
    EXPECT_TRUE(WaitForPollThreads(10s));
}

TEST_F(XmlDaClient, ASubscriptionTheServerForgetsTurnsItsItemsBadUntilItIsMadeAgain) {
    client->SetActive(true);
    TVelaGroup& group = Group("G", true, 100);
    auto counter = group.OPCItems().AddItem("Dynamic.Counter");
    auto slow = group.OPCItems().AddItem("Dynamic.Slow");
    int changes = 0;
    TVelaItemList last;
    group.OnDatachange = [&](TVelaDAClient&, TVelaItemList& list) {
        ++changes;
        last = list;
    };
    ASSERT_TRUE(Pump([&] { return changes >= 1; }));
    // Baseline for the one extra Subscribe that the group must send after the server forgets it.
    const int subscribes = Calls("Subscribe");
    XmlDaTestServers::Control("/control/forget-subscriptions");
    // The server keeps answering, but no longer knows the subscription. The group marks its items
    // with quality 0x1C.
    ASSERT_TRUE(Pump([&] { return counter->FQuality == 0x1Cu; }));
    EXPECT_EQ(last.Count(), 2u);  // all items in one change
    EXPECT_EQ(slow->FQuality, 0x1Cu);
    EXPECT_EQ(static_cast<uint32_t>(counter->FLastError), 0xC0040001u);
    const auto* xmlGroup = dynamic_cast<TVelaXMLGroup*>(group.ServerGroup());
    ASSERT_NE(xmlGroup, nullptr);
    EXPECT_FALSE(xmlGroup->Subscribed());
    // The first pause before subscribing again is 1000 ms.
    EXPECT_EQ(xmlGroup->RetryPauseMs(), 1000);
    // a second later the group subscribes again and the values flow as before
    ASSERT_TRUE(Pump([&] { return counter->FQuality == 0xC0u && counter->FLastError == 0; }, 5s));
    // Exactly one new Subscribe succeeds after the pause, with no extra attempts.
    EXPECT_EQ(Calls("Subscribe"), subscribes + 1);
    EXPECT_TRUE(xmlGroup->Subscribed());
    const int before = changes;
    // Two more changes show that polling resumed after the subscription was made again.
    EXPECT_TRUE(Pump([&] { return changes >= before + 2; }));
}

TEST_F(XmlDaClient, AGroupMadeInactiveWhileItWaitsToSubscribeAgainStaysQuiet) {
    client->SetActive(true);
    TVelaGroup& group = Group("G", true, 100);
    auto counter = group.OPCItems().AddItem("Dynamic.Counter");
    ASSERT_TRUE(Pump([&] { return counter->FQuality == 0xC0u; }));
    XmlDaTestServers::Control("/control/forget-subscriptions");
    ASSERT_TRUE(Pump([&] { return counter->FQuality == 0x1Cu; }));
    group.SetIsActive(false);  // ends the pause: nothing is sent any more
    // The counts are taken only after the poll threads have ended, so no late request can still
    // change them.
    EXPECT_TRUE(WaitForPollThreads(5s));
    const int subscribes = Calls("Subscribe");
    const int polls = Calls("SubscriptionPolledRefresh");
    // 1.5 s is longer than the 1000 ms retry pause, so a retry that was still pending would have
    // shown up in the counts.
    loop.RunUntil([] { return false; }, 1500ms);
    EXPECT_EQ(Calls("Subscribe"), subscribes);
    EXPECT_EQ(Calls("SubscriptionPolledRefresh"), polls);
}

TEST_F(XmlDaClient, APolledItemTheServerFailsTurnsBadAndKeepsItsValue) {
    client->SetActive(true);
    TVelaGroup& group = Group("G", true, 100);
    auto item = group.OPCItems().AddItem("Static.Double");  // the group's first handle: "1"
    int changes = 0;
    group.OnDatachange = [&](TVelaDAClient&, TVelaItemList&) { ++changes; };
    ASSERT_TRUE(Pump([&] { return changes >= 1; }));
    const Variant before = item->FValue;
    EXPECT_FALSE(before.IsEmpty());
    auto* xmlGroup = dynamic_cast<TVelaXMLGroup*>(group.ServerGroup());
    ASSERT_NE(xmlGroup, nullptr);
    // what a poll thread hands over: the entry carries an error and no value
    ItemValue failed;
    failed.ClientItemHandle = "1";
    failed.ResultID = "E_FAIL";
    std::vector<ItemValue> values{failed};
    // The entry is applied from the test thread. The change itself comes through the loop, so Pump
    // waits for the second OnDatachange.
    xmlGroup->ApplyPolledValues(values);
    ASSERT_TRUE(Pump([&] { return changes >= 2; }));
    EXPECT_EQ(item->FQuality, 0u);
    // E_FAIL maps to 0x80004005, as kEFailCode below also states. The quality drops to 0 while
    // FValue keeps the value read before.
    EXPECT_EQ(static_cast<uint32_t>(item->FLastError), 0x80004005u);
    EXPECT_EQ(item->FValue, before);
}

TEST_F(XmlDaClient, TheKeepAliveFindsAServerGone) {
    client->SetActive(true);
    auto* connection = client->OPCConnection();
    // DoTimer checks that the server is still reachable and returns true while it answers.
    EXPECT_TRUE(connection->DoTimer());
    client->SetServerName(url);  // unchanged: still reachable
    VelaPtr<IVelaDAConnection> other(new TVelaXMLDAConnection(nullptr, false));
    // Connecting to this path throws, and the keep-alive of the connection that never connected
    // then reports false.
    EXPECT_ANY_THROW(other->Connect("c", XmlDaTestServers::WithPath(url, "/status/404"), 0, {}, ""));
    EXPECT_FALSE(other->DoTimer());
}

TEST_F(XmlDaClient, HttpsWithBasicAuthenticationAndTheSelfSignedRule) {
    client->SetServerName(XmlDaTestServers::TlsUrl());
    client->SetParam("xml-user", XmlDaTestServers::User());
    client->SetParam("xml-pass", XmlDaTestServers::Password());
    client->SetActive(true);  // self-signed accepted by default
    EXPECT_TRUE(client->Active());
    TVelaGroup& group = Group("G", false);
    auto item = group.OPCItems().AddItem("Static.Double");
    TVelaItemList one(item);
    EXPECT_TRUE(group.SyncRead(&one, false));
    // Deactivating first makes the parameters set below take effect on the next SetActive(true).
    client->SetActive(false);

    // "0" turns off acceptance of the self-signed certificate, so the TLS connect fails and the
    // client stays inactive.
    client->SetParam("xml-selfsigned", "0");
    EXPECT_ANY_THROW(client->SetActive(true));
    EXPECT_FALSE(client->Active());

    client->SetParam("xml-selfsigned", "1");
    // With self-signed accepted again but a wrong password, the failure has to name HTTP status
    // 401. std::exception is caught because the exact exception type is not pinned down here.
    client->SetParam("xml-pass", "wrong");
    try {
        client->SetActive(true);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("401"), std::string::npos) << e.what();
    }
}

TEST_F(XmlDaClient, ThroughAProxyWithCredentials) {
    const std::string proxy = XmlDaTestServers::ProxyUrl();
    // The proxy test only runs when the test servers provide a proxy.
    if (proxy.empty()) GTEST_SKIP() << "no proxy available";
    client->SetParam("xml-proxy", proxy);
    client->SetActive(true);
    TVelaGroup& group = Group("G", false);
    auto item = group.OPCItems().AddItem("Static.Int");
    TVelaItemList one(item);
    EXPECT_TRUE(group.SyncRead(&one, false));
}

// ---- replies no well-behaved server sends ----

// The ClientItemHandle attributes of a request, in order.
std::vector<std::string> HandlesOf(const std::string& request) {
    // Collects each ClientItemHandle="..." value in order of appearance. The next search starts
    // one past the last match. For example, <Items ClientItemHandle="3"> gives "3". Items A and B
    // are added in that order, so h.at(0) is A's handle and h.at(1) is B's.
    std::vector<std::string> handles;
    const std::string key = "ClientItemHandle=\"";
    for (size_t at = request.find(key); at != std::string::npos; at = request.find(key, at + 1)) {
        const size_t begin = at + key.size();
        handles.push_back(request.substr(begin, request.find('"', begin) - begin));
    }
    return handles;
}

std::string ItemEntry(const std::string& handle, const std::string& rest) {
    // rest has to close the opening tag itself. ItemEntry("1", ">") gives <Items
    // ClientItemHandle="1"></Items>, and kGoodValue adds a value before the closing tag.
    return "<Items ClientItemHandle=\"" + handle + "\"" + rest + "</Items>";
}

class XmlDaHostileReplies : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterXMLConnection(); }
    // A client on a scripted server whose Read and Write replies hold what make() gives for the
    // handles of the request; its group has items A and B.
    void Start(std::function<std::string(const std::vector<std::string>&)> make) {
        // The reply kind comes from whether the request holds "<Write". Each reply wraps what make
        // returns in the matching response and result elements, with the server state running.
        server = std::make_unique<testdouble::ScriptedServer>([make](const std::string& request) {
            const bool write = request.find("<Write") != std::string::npos;
            const std::string method = write ? "WriteResponse" : "ReadResponse";
            return "<" + method + " xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\"><" +
                   (write ? "WriteResult" : "ReadResult") + " ServerState=\"running\"/>" + make(HandlesOf(request)) +
                   "</" + method + ">";
        });
        client = std::make_unique<TVelaDAClient>(&loop);
        client->SetServerName(server->Url());
        // The group is active but has no data changes, so only the reads and writes of the tests
        // reach the server.
        client->SetActive(true);
        TVelaGroup& group = client->OPCGroups().Add("G", true, false);
        group_ = &group;
        a = group.OPCItems().AddItem("A");
        b = group.OPCItems().AddItem("B");
        // Write sends these wanted values, 1 for A and 2 for B.
        a->FWantValue = Variant(1);
        b->FWantValue = Variant(2);
    }
    bool Read() {
        TVelaItemList all = group_->OPCItems().AllItems();
        return group_->SyncRead(&all, false);
    }
    bool Write() {
        TVelaItemList all = group_->OPCItems().AllItems();
        return group_->SyncWrite(&all);
    }
    RunLoop loop;
    std::unique_ptr<testdouble::ScriptedServer> server;
    std::unique_ptr<TVelaDAClient> client;
    // Points into the client's groups, so it is valid only while client exists.
    TVelaGroup* group_ = nullptr;
    TVelaItemPtr a, b;
};

TEST(XmlDaSubscriptionRetry, AGroupKeepsTryingWithGrowingPausesUntilTheServerTakesIt) {
    RegisterXMLConnection();
    std::atomic<bool> accept{false};
    std::atomic<int> subscribes{0};
    // The script runs on the server's own threads, so the values it shares with the test are
    // atomics.
    testdouble::ScriptedServer server([&](const std::string& request) -> std::string {
        const std::string ns = " xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\"";
        // Polls get a result with no items, so the accepted subscription keeps running quietly.
        if (request.find("<SubscriptionPolledRefresh") != std::string::npos)
            return "<SubscriptionPolledRefreshResponse" + ns +
                   "><SubscriptionPolledRefreshResult ServerState=\"running\"/></SubscriptionPolledRefreshResponse>";
        // Every other request that is neither a poll nor a Subscribe gets a reply with no content.
        if (request.find("<Subscribe") == std::string::npos) return "<Nothing/>";
        ++subscribes;
        // While accept is false, every Subscribe is answered with a SOAP fault of E_BUSY.
        if (!accept) return "<soap:Fault><faultcode>soap:Server</faultcode><faultstring>E_BUSY</faultstring></soap:Fault>";
        const std::vector<std::string> handles = HandlesOf(request);
        // Once accepted, the subscription is handle s1, and the first requested item gets the int
        // value 5.
        return "<SubscribeResponse" + ns + " ServerSubHandle=\"s1\"><SubscribeResult ServerState=\"running\"/>" +
               "<RItemList><Items><ItemValue ClientItemHandle=\"" + handles.at(0) +
               "\"><Value xsi:type=\"xsd:int\">5</Value></ItemValue></Items></RItemList></SubscribeResponse>";
    });
    RunLoop loop;
    {
        TVelaDAClient client(&loop);
        client.SetServerName(server.Url());
        client.SetActive(true);
        client.OPCGroupDefault().UpdateRate = 100;
        TVelaGroup& group = client.OPCGroups().Add("G", true, true);
        TVelaItemPtr item;
        // The refused subscription may make AddItem throw, so item can stay null; the value check
        // at the end only runs when it was set.
        try {
            item = group.OPCItems().AddItem("A");  // the server refuses the subscription
        } catch (const std::exception&) {
        }
        auto* xmlGroup = dynamic_cast<TVelaXMLGroup*>(group.ServerGroup());
        ASSERT_NE(xmlGroup, nullptr);
        EXPECT_EQ(subscribes.load(), 1);
        EXPECT_EQ(xmlGroup->RetryPauseMs(), 1000);  // it keeps trying on its own
        // after 1 s and 2 s more: two attempts, the pause doubled each time
        ASSERT_TRUE(loop.RunUntil([&] { return subscribes >= 3; }, 6s));
        // A short extra run lets the group record the doubled pause after the third refusal. The
        // pauses go 1000, 2000 and then 4000 ms.
        loop.RunUntil([] { return false; }, 200ms);
        EXPECT_EQ(xmlGroup->RetryPauseMs(), 4000);
        EXPECT_FALSE(xmlGroup->Subscribed());
        accept = true;
        // The next attempt comes after the 4000 ms pause, well within the 8 s budget.
        ASSERT_TRUE(loop.RunUntil([&] { return xmlGroup->Subscribed(); }, 8s));
        // Four attempts in all: three refused and the one accepted.
        EXPECT_EQ(subscribes.load(), 4);
        if (item) {
            EXPECT_TRUE(loop.RunUntil([&] { return item->FValue == Variant(5); }, 2s));
        }
    }
    // Leaving the block destroys the client, and its poll thread must then end.
    EXPECT_TRUE(WaitForPollThreads(10s));
}

TEST(XmlDaServerTime, HoldTimesFollowTheServersClock) {
    RegisterXMLConnection();
    // the server's clock runs two days ahead of this computer's, then is set back by one
    std::atomic<double> aheadDays{2.0};
    std::mutex seenLock;
    std::vector<std::string> holdTimes;
    testdouble::ScriptedServer server([&](const std::string& request) -> std::string {
        const std::string ns = " xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\"";
        // Day-based DateTime values let the offset simply be added to local now. Every reply
        // carries the server's clock as ReplyTime.
        const std::string replyTime = DateTimeToXml(NowLocal() + aheadDays.load());
        if (request.find("<SubscriptionPolledRefresh") != std::string::npos) {
            std::lock_guard lock(seenLock);
            // The hold time of each poll is recorded under the lock, because the script runs on
            // server threads while lastOffset reads the list from the test thread.
            holdTimes.push_back(testdouble::ScriptedServer::Attribute(request, "HoldTime"));
            return "<SubscriptionPolledRefreshResponse" + ns + "><SubscriptionPolledRefreshResult ReplyTime=\"" +
                   replyTime + "\" ServerState=\"running\"/></SubscriptionPolledRefreshResponse>";
        }
        const std::vector<std::string> handles = HandlesOf(request);
        return "<SubscribeResponse" + ns + " ServerSubHandle=\"s1\"><SubscribeResult ReplyTime=\"" + replyTime +
               "\" ServerState=\"running\"/><RItemList><Items><ItemValue ClientItemHandle=\"" + handles.at(0) +
               "\"><Value xsi:type=\"xsd:int\">5</Value></ItemValue></Items></RItemList></SubscribeResponse>";
    });
    // how far the last hold time seen lies from this computer's clock, in days
    const auto lastOffset = [&] {
        std::lock_guard lock(seenLock);
        // Until any hold time is seen, -100 days keeps both checks below from passing.
        return holdTimes.empty() ? -100.0 : XmlToDateTime(holdTimes.back()) - NowLocal();
    };
    RunLoop loop;
    {
        TVelaDAClient client(&loop);
        client.SetServerName(server.Url());
        client.SetActive(true);
        client.OPCGroupDefault().UpdateRate = 100;
        TVelaGroup& group = client.OPCGroups().Add("G", true, true);
        group.SetXMLHoldtime(100);  // with a hold time the server is told when to answer, in its time
        group.OPCItems().AddItem("A");
        // The hold time has to lie within 10 seconds, which is 10.0 / 86400 days, of two days
        // ahead of this clock.
        EXPECT_TRUE(loop.RunUntil([&] { return std::abs(lastOffset() - 2.0) < 10.0 / 86400; }, 5s)) << lastOffset();
        aheadDays = 1.0;  // the server's clock is corrected: the next hold times follow it
        EXPECT_TRUE(loop.RunUntil([&] { return std::abs(lastOffset() - 1.0) < 10.0 / 86400; }, 5s)) << lastOffset();
    }
    EXPECT_TRUE(WaitForPollThreads(10s));
}

// The code a ResultID of E_FAIL maps to, also used when the reply gives an item no usable answer.
constexpr uint32_t kEFailCode = 0x80004005u;
// Closes an item's opening tag and gives it the int value 7.
const std::string kGoodValue = "><Value xsi:type=\"xsd:int\">7</Value>";

TEST_F(XmlDaHostileReplies, ItemsTheReplyLeavesOutFailTheRead) {
    // Each case has a reply script and the codes A and B must end up with.
    const struct {
        const char* what;
        std::function<std::string(const std::vector<std::string>&)> make;
        uint32_t errorA, errorB;
    } cases[] = {
        {"no item list", [](const auto&) { return std::string(); }, kEFailCode, kEFailCode},
        {"an empty item list", [](const auto&) { return std::string("<RItemList/>"); }, kEFailCode, kEFailCode},
        {"B left out", [](const auto& h) { return "<RItemList>" + ItemEntry(h.at(0), kGoodValue) + "</RItemList>"; },
         0, kEFailCode},
        {"A answered twice, B not",
         [](const auto& h) {
             return "<RItemList>" + ItemEntry(h.at(0), kGoodValue) + ItemEntry(h.at(0), kGoodValue) + "</RItemList>";
         },
         0, kEFailCode},
        {"a handle nobody asked for",
         [](const auto& h) {
             return "<RItemList>" + ItemEntry(h.at(0), kGoodValue) + ItemEntry("999", kGoodValue) + "</RItemList>";
         },
         0, kEFailCode},
        {"an error this client does not know",
         [](const auto& h) {
             return "<RItemList>" + ItemEntry(h.at(0), kGoodValue) + ItemEntry(h.at(1), " ResultID=\"E_TIMEDOUT\">") +
                    "</RItemList>";
         },
         0, kEFailCode},
    };
    // Every case starts a new server and client. The a and b used below are then the items of that
    // case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start(c.make);
        // B's error is cleared before the read, so the check below sees only what this read set.
        b->FLastError = 0;
        EXPECT_FALSE(Read());
        EXPECT_EQ(static_cast<uint32_t>(a->FLastError), c.errorA);
        EXPECT_EQ(static_cast<uint32_t>(b->FLastError), c.errorB);
        // B never gets a usable answer in any case, so its quality is 0 every time.
        EXPECT_EQ(b->FQuality, 0u);
        if (c.errorA == 0) {
            EXPECT_EQ(a->FValue, Variant(7));
        }
        // The client goes before the server it talks to; Start then makes both anew.
        client.reset();
        server.reset();
    }
}

TEST_F(XmlDaHostileReplies, SuccessCodesKeepTheValue) {
    Start([](const std::vector<std::string>& h) {
        // A success code with a value keeps the value and good quality but is still recorded as
        // the item's code. B's ResultID carries a namespace prefix.
        return "<RItemList>" + ItemEntry(h.at(0), " ResultID=\"S_CLAMP\"><Value xsi:type=\"xsd:int\">100</Value>") +
               ItemEntry(h.at(1), " ResultID=\"s0:E_UNKNOWNITEMNAME\">") + "</RItemList>";
    });
    EXPECT_FALSE(Read());
    EXPECT_EQ(a->FValue, Variant(100));
    EXPECT_EQ(a->FQuality, 0xC0u);
    // The code recorded for S_CLAMP is 0x0004000E, while the read still reports false because B
    // failed.
    EXPECT_EQ(static_cast<uint32_t>(a->FLastError), 0x0004000Eu);
    EXPECT_EQ(static_cast<uint32_t>(b->FLastError), 0xC0040007u);  // the qualified name is known
}

TEST_F(XmlDaHostileReplies, AWriteTheReplyDoesNotConfirmFails) {
    Start([](const std::vector<std::string>& h) {
        // An entry with no ResultID confirms A's write. B's E_FAIL fails only B.
        return "<RItemList>" + ItemEntry(h.at(0), ">") + ItemEntry(h.at(1), " ResultID=\"E_FAIL\">") + "</RItemList>";
    });
    EXPECT_FALSE(Write());
    EXPECT_EQ(a->FLastError, 0);
    EXPECT_EQ(static_cast<uint32_t>(b->FLastError), kEFailCode);
    client.reset();
    server.reset();
    // A reply with an empty item list confirms neither write, so both A and B get E_FAIL.
    Start([](const std::vector<std::string>&) { return std::string("<RItemList/>"); });
    EXPECT_FALSE(Write());
    EXPECT_EQ(static_cast<uint32_t>(a->FLastError), kEFailCode);
    EXPECT_EQ(static_cast<uint32_t>(b->FLastError), kEFailCode);
}

}  // namespace
}  // namespace vela::xml
