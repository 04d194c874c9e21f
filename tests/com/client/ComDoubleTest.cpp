// The toolkit's classic DA client against the DA 1.0 and DA 3.0 test doubles
// (tests/com/double, out of process): the DA 1.0 data stream through IAdviseSink, DA 1.0
// asynchronous reads, the DA 2.0 browser walking down where the server cannot move to a folder,
// the DA 3.0 browser with continuation points and filters, DA 3.0 properties, value-quality-time
// writes, and servers whose callbacks lie.
#include <cmath>
#include <thread>

#include "ComClientSupport.h"
#include "com/ComBrowsers.h"
#include "com/ComGroup.h"
#include "toolkit/VelaBrowser.h"
#include "toolkit/VelaExceptions.h"

namespace vela::com::testing {
namespace {

using namespace std::chrono_literals;

// ProgIDs of the DA 1.0 and DA 3.0 test doubles, handed to Use as the server name.
constexpr const char* kDA10 = "Vela.TestDouble.DA10";
constexpr const char* kDA30 = "Vela.TestDouble.DA30";

// Reaches the classic DA group object behind a toolkit group, so tests can ask which callback path
// it uses or what its last server task is; any other kind of group throws.
TVelaCOMGroup& ComGroupOf(TVelaGroup& group) {
    auto* object = dynamic_cast<TVelaCOMGroup*>(group.ServerGroup()->GetObject());
    if (!object) throw std::runtime_error("not a classic DA group");
    return *object;
}

// Leaf names of browse entries in list order, which the tests compare whole against expected
// vectors.
std::vector<std::string> Names(const TVelaBrowseItems& items) {
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item->FName);
    return names;
}

using Strings = std::vector<std::string>;

// Each test starts with the client already active against the DA 1.0 double.
class DA10Double : public ComClientTest {
protected:
    void SetUp() override {
        ComClientTest::SetUp();
        Use(kDA10);
        client->SetActive(true);
    }
};

TEST_F(DA10Double, IsAVersion1ServerWithoutCommonInterface) {
    EXPECT_EQ(client->OPCConnection()->ServerType(), 1);
    EXPECT_FALSE(Connection().Version2orHigher());
    // Naming the client fails here, and the locale query is expected to raise the not-connected
    // message even though the client is active.
    EXPECT_FALSE(client->OPCConnection()->SetClientName("tester"));
    try {
        client->OPCConnection()->GetLocaleId();
        FAIL();
    } catch (const EOPCException& e) {
        EXPECT_STREQ(e.what(), "Not connected to server");
    }
    // The status record still comes back, with the version and vendor texts the double reports.
    TServerStateRecord status;
    client->GetServerInfo(status);
    EXPECT_EQ(status.Version, "1.0.1");
    EXPECT_EQ(status.VendorInfo, "Vela test double");
}

TEST_F(DA10Double, TheDataStreamCarriesItemsOfMixedTypes) {
    TVelaGroup& group = Group("stream", true, 100);
    int changes = 0;
    // The flag starts true and is and-ed on every call, so a single data change on another thread
    // leaves it false.
    const auto owner = std::this_thread::get_id();
    bool onOwningThread = true;
    group.OnDatachange = [&](TVelaDAClient&, TVelaItemList&) {
        ++changes;
        onOwningThread = onOwningThread && std::this_thread::get_id() == owner;
    };
    auto level = group.OPCItems().AddItem("Plant.Tank1.Level");
    auto name = group.OPCItems().AddItem("Plant.Tank1.Name");
    auto alarm = group.OPCItems().AddItem("Plant.Tank1.Alarm");
    auto mode = group.OPCItems().AddItem("Plant.Tank1.Mode");
    auto total = group.OPCItems().AddItem("Plant.Tank1.Total");
    auto count = group.OPCItems().AddItem("Plant.Tank1.Count");
    // A DA 1.0 group receives its data through the advise sink, with no data callback set up.
    EXPECT_TRUE(ComGroupOf(group).HasAdviseSink());
    EXPECT_FALSE(ComGroupOf(group).HasDataCallback());
    // At least three changes, with the count and name items filled, gives every item type time to
    // arrive; the wait is longer than the default ten seconds.
    ASSERT_TRUE(Pump([&] { return changes >= 3 && !count->FValue.IsEmpty() && !name->FValue.IsEmpty(); }, 15s));
    EXPECT_TRUE(onOwningThread);
    EXPECT_EQ(level->FValue, Variant(12.5));
    EXPECT_EQ(name->FValue, Variant("North tank"));
    EXPECT_EQ(alarm->FValue, Variant(false));
    EXPECT_EQ(mode->FValue, Variant(uint8_t{3}));
    EXPECT_EQ(total->FValue, Variant(int64_t{1234567890123}));
    EXPECT_EQ(count->FValue.Type(), vtI4);
    EXPECT_EQ(level->FQuality, 0xC0u);
    // Time stamps are in days, so 60.0 / 86400 allows one minute between the server's stamp and
    // the local clock.
    EXPECT_NEAR(count->FTimeStamp, NowLocal(), 60.0 / 86400);
    const int64_t first = count->FValue.ToInt64();
    // The count must rise by two more, so the stream keeps delivering after the first values.
    ASSERT_TRUE(Pump([&] { return count->FValue.ToInt64() >= first + 2; }));
    EXPECT_EQ(logged, 0) << lastLog;
}

TEST_F(DA10Double, AsynchronousReadsComeBackThroughTheStream) {
    TVelaGroup& group = Group("async", true, 1000);
    int seen = 0;
    auto level = group.OPCItems().AddItem("Plant.Tank1.Level");
    group.OnDatachange = [&](TVelaDAClient&, TVelaItemList& list) {
        // The comparison adds 1 only for entries of the level item, so changes of other items are
        // not counted.
        for (const auto& item : list) seen += item.get() == level.get();
    };
    // The primed values must arrive first; otherwise the change seen after the read could be the
    // initial one.
    ASSERT_TRUE(Pump([&] { return seen >= 1; })) << "no primed values";
    seen = 0;
    // Emptying the value makes the later check prove that the read brought it back.
    level->FValue = Variant();
    TVelaItemList one(level);
    EXPECT_TRUE(group.AsyncRead(&one));
    // A task is outstanding right after the request and is expected to clear within two seconds
    // once the reply has come through the stream.
    EXPECT_NE(ComGroupOf(group).LastServerTask(), 0u);
    ASSERT_TRUE(Pump([&] { return seen >= 1; }));
    EXPECT_EQ(level->FValue, Variant(12.5));
    EXPECT_TRUE(Pump([&] { return ComGroupOf(group).LastServerTask() == 0; }, 2s));
}

TEST_F(DA10Double, AsynchronousWritesAreReportedThroughTheirOwnStream) {
    TVelaGroup& group = Group("asyncwrite", true, 1000);
    auto pressure = group.OPCItems().AddItem("Plant.Tank1.Pressure");
    int writes = 0, failed = -1;
    client->OnWriteComplete = [&](TVelaDAClient&, TVelaItemList& list) {
        ++writes;
        failed = list.FTag;
    };
    // A float is written, and the synchronous read afterwards must return it as a float, not a
    // double.
    pressure->WriteAsync(Variant(2.75f));
    ASSERT_TRUE(Pump([&] { return writes == 1; })) << "no write completion";
    EXPECT_EQ(failed, 0);
    // The write's task must clear as well before the read-back.
    EXPECT_TRUE(Pump([&] { return ComGroupOf(group).LastServerTask() == 0; }, 2s));
    TVelaItemList one(pressure);
    EXPECT_TRUE(group.SyncRead(&one, false));
    EXPECT_EQ(pressure->FValue, Variant(2.75f));
}

TEST_F(DA10Double, ASyncWriteThroughVersion1IOTakesTheWantedValue) {
    TVelaGroup& group = Group("write", false);
    auto stamp = group.OPCItems().AddItem("Plant.Tank1.Stamp");
    // SyncWrite sends the wanted value, not FValue; on success the item's own value and quality
    // are updated from it.
    const Variant when = Variant::FromDate(EncodeDateTime({2024, 2, 29, 23, 59, 58, 0}));
    stamp->FWantValue = when;
    // Zeroing the quality makes the following check prove that the write set it.
    stamp->FQuality = 0;
    TVelaItemList one(stamp);
    EXPECT_TRUE(group.SyncWrite(&one));
    EXPECT_EQ(stamp->FQuality, 0xC0u);
    EXPECT_EQ(stamp->FValue, when);
    // Clearing the value makes the read-back come from the server rather than from the write.
    stamp->FValue = Variant();
    EXPECT_TRUE(group.SyncRead(&one, false));
    EXPECT_EQ(stamp->FValue, when);
}

TEST_F(DA10Double, AStreamThatPointsPastItsEndIsDroppedAndLogged) {
    // A group with an item whose stream points outside its block runs beside a healthy group on
    // the same client.
    TVelaGroup& bad = Group("hostile", true, 100);
    int badChanges = 0;
    bad.OnDatachange = [&](TVelaDAClient&, TVelaItemList&) { ++badChanges; };
    auto hostile = bad.OPCItems().AddItem("Hostile.BadOffset");
    TVelaGroup& good = Group("good", true, 100);
    int goodChanges = 0;
    good.OnDatachange = [&](TVelaDAClient&, TVelaItemList&) { ++goodChanges; };
    good.OPCItems().AddItem("Plant.Tank1.Count");
    // The healthy group keeps receiving while the bad group's streams are logged and dropped; the
    // counts are printed if the wait fails.
    ASSERT_TRUE(Pump([&] { return goodChanges >= 3 && logged >= 2; }, 15s)) << goodChanges << " " << logged;
    EXPECT_EQ(badChanges, 0);
    EXPECT_TRUE(hostile->FValue.IsEmpty());
    EXPECT_NE(lastLog.find("outside"), std::string::npos) << lastLog;
}

TEST_F(DA10Double, TheDA2BrowserWalksDownWhereTheServerCannotMoveToAFolder) {
    TVelaBrowser& browser = client->Browser();
    EXPECT_EQ(browser.GetOrganization(), 1);
    TVelaBrowseItem folder;
    folder.FName = "Tank1";
    folder.SetItemName("Plant.Tank1");
    // The move succeeds though the server cannot move to a folder directly; the path shows that
    // the browser went down through Plant to Tank1.
    ASSERT_TRUE(browser.Moveto(&folder));
    EXPECT_EQ(browser.GetCurrentPath("/"), "/Plant/Tank1");
    EXPECT_EQ(browser.GetCurrentPosition()->ItemName(), "Plant.Tank1");
    // Hierarchical entries carry leaf names, with the full item id kept separately, as the Level
    // entry shows.
    browser.Browse(false);
    const Strings names = Names(browser.Items());
    EXPECT_NE(std::find(names.begin(), names.end(), "Level"), names.end());
    for (const auto& item : browser.Items()) {
        if (item->FName == "Level") {
            EXPECT_EQ(item->GetItemId(), "Plant.Tank1.Level");
        }
    }
    ASSERT_TRUE(browser.Moveup());
    EXPECT_EQ(browser.GetCurrentPath("/"), "/Plant");
    // At the root the path is empty, not a lone separator.
    ASSERT_TRUE(browser.MovetoRoot());
    EXPECT_EQ(browser.GetCurrentPath("/"), "");

    // a flat listing of folders only lists nothing
    VelaPtr<IVelaBrowser> raw = client->OPCConnection()->CreateBrowser();
    // A bare browser from the connection fills a list of the test's own, apart from the client's
    // browser and its position.
    TVelaBrowseItems list;
    raw->SetBrowseList(&list);
    raw->SetFilter(1, 0, 0, "");
    raw->Browse(true);
    EXPECT_EQ(list.Count(), 0u);
    // With a mask, the flat listing names items by full item id, so the Level entries of both
    // tanks are told apart.
    raw->SetFilter(2, 0, 0, "*Level");
    raw->Browse(true);
    EXPECT_EQ(Names(list), (Strings{"Plant.Tank1.Level", "Plant.Tank2.Level"}));
}

TEST_F(DA10Double, ADA2PropertyQueryMarksWhatAWriteOnlyItemCannotGive) {
    TVelaItemProperties secret, level;
    TVelaPropertyRequests requests{{"Plant.Secret", &secret}, {"Plant.Tank1.Level", &level}};
    // With the third argument false, an unknown item makes the result false and leaves one entry
    // whose data type is -1; with it true, the same query raises.
    EXPECT_TRUE(client->OPCConnection()->QueryAvailableProperties(requests, {}, false, true));
    ASSERT_NE(secret.ById(5), nullptr);
    EXPECT_EQ(secret.ById(5)->FValue.ToInt64(), 2);
    for (int32_t id : {2, 3, 4}) {
        ASSERT_NE(secret.ById(id), nullptr) << id;
        // The write-only item answers properties 1 and 5, but each of 2, 3 and 4 carries the same
        // error status.
        EXPECT_EQ(static_cast<uint32_t>(secret.ById(id)->FStatusCode), 0xC0040408u) << id;
    }
    EXPECT_EQ(secret.ById(1)->FStatusCode, 0);
    EXPECT_EQ(level.ById(2)->FValue, Variant(12.5));
    EXPECT_EQ(level.ById(2)->FStatusCode, 0);
    // an item the server does not know: one error entry, and the answer is false
    TVelaItemProperties missing;
    TVelaPropertyRequests unknown{{"No.Such", &missing}};
    EXPECT_FALSE(client->OPCConnection()->QueryAvailableProperties(unknown, {}, false, true));
    ASSERT_EQ(missing.Count(), 1u);
    EXPECT_EQ(missing[0].FDataType, -1);
    EXPECT_THROW(client->OPCConnection()->QueryAvailableProperties(unknown, {}, true, true), EOPCException);
}

// Each test starts with the client already active against the DA 3.0 double.
class DA30Double : public ComClientTest {
protected:
    void SetUp() override {
        ComClientTest::SetUp();
        Use(kDA30);
        client->SetActive(true);
    }
};

TEST_F(DA30Double, IsAVersion3ServerBrowsedWithItsOwnInterface) {
    EXPECT_EQ(client->OPCConnection()->ServerType(), 3);
    EXPECT_TRUE(client->OPCConnection()->SetClientName("tester"));
    EXPECT_EQ(client->OPCConnection()->GetLocaleId(), 0x409);
    TServerStateRecord status;
    client->GetServerInfo(status);
    EXPECT_EQ(status.Version, "3.0.12");
    EXPECT_EQ(status.BuildNumber, "12");
    // A version 3 server gets the DA 3.0 browser class.
    VelaPtr<IVelaBrowser> browser = client->OPCConnection()->CreateBrowser();
    EXPECT_NE(dynamic_cast<TVelaCOMDA3Browser*>(browser.get()), nullptr);
}

TEST_F(DA30Double, BrowsesPageByPageWithFiltersAndFlat) {
    VelaPtr<IVelaBrowser> raw = client->OPCConnection()->CreateBrowser();
    auto& browser = dynamic_cast<TVelaCOMDA3Browser&>(*raw);
    TVelaBrowseItems list;
    browser.SetBrowseList(&list);
    browser.SetFilter(3, 0, 0, "");
    EXPECT_EQ(browser.GetOrganization(), 1);
    // BrowseFolder returns true when it has refilled the list.
    ASSERT_TRUE(browser.BrowseFolder());
    // three entries at the root come in two pages
    EXPECT_EQ(Names(list), (Strings{"Plant", "Hostile.Handles", "Control.Shutdown"}));
    EXPECT_TRUE(list[0].FIsFolder);
    EXPECT_TRUE(list[0].FHasChilds);
    EXPECT_TRUE(list[1].FIsItem);
    // nothing changed: the server is not asked, the list stays
    EXPECT_FALSE(browser.BrowseFolder());
    EXPECT_EQ(list.Count(), 3u);

    // The entry is copied because moving down refills the list it lives in.
    const TVelaBrowseItem plant = list[0];
    ASSERT_TRUE(browser.MoveDown(plant));
    EXPECT_EQ(browser.GetCurrentPath("/"), "/Plant");
    EXPECT_EQ(Names(list), (Strings{"Tank1", "Tank2", "Secret"}));
    // the write-only item passes a filter for writable items and fails one for readable ones
    browser.SetFilter(2, 2, 0, "");
    ASSERT_TRUE(browser.BrowseFolder());
    EXPECT_EQ(Names(list), (Strings{"Secret"}));
    browser.SetFilter(2, 1, 0, "");
    ASSERT_TRUE(browser.BrowseFolder());
    EXPECT_EQ(Names(list), (Strings{}));
    // The filter is restored before moving up, so the re-listed root again holds all three
    // entries.
    browser.SetFilter(3, 0, 0, "");
    ASSERT_TRUE(browser.Moveup());
    browser.Browse(false);
    EXPECT_EQ(list.Count(), 3u);

    // the flat walk from the root with a mask over the item ids
    browser.SetFilter(3, 0, 0, "*Level");
    // A flat walk lists leaf names, so both matches read Level and only their item ids differ.
    browser.Browse(true);
    EXPECT_EQ(Names(list), (Strings{"Level", "Level"}));
    Strings ids;
    for (const auto& item : list) ids.push_back(item->GetItemId());
    EXPECT_EQ(ids, (Strings{"Plant.Tank1.Level", "Plant.Tank2.Level"}));

    // an unknown folder: the move fails and leaves the position
    TVelaBrowseItem nowhere;
    nowhere.FName = "Nowhere";
    nowhere.SetItemName("No.Such.Folder");
    EXPECT_FALSE(browser.Moveto(nowhere));
}

TEST_F(DA30Double, PropertiesComeThroughDA3) {
    TVelaItemProperties level, secret, missing;
    TVelaPropertyRequests requests{{"Plant.Tank1.Level", &level}, {"Plant.Secret", &secret}, {"No.Such", &missing}};
    EXPECT_TRUE(client->OPCConnection()->QueryAvailableProperties(requests, {}, false, true));
    ASSERT_NE(level.ById(1), nullptr);
    EXPECT_EQ(level.ById(1)->FValue.ToInt64(), vtR8);
    ASSERT_NE(level.ById(5), nullptr);
    EXPECT_EQ(level.ById(5)->FValue.ToInt64(), 3);
    ASSERT_NE(level.ById(101), nullptr);
    EXPECT_EQ(level.ById(101)->FDescription.empty(), false);
    // the value of a write-only item is refused as such
    ASSERT_NE(secret.ById(2), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(secret.ById(2)->FStatusCode), 0xC0040408u);
    ASSERT_EQ(missing.Count(), 1u);
    // An unknown item comes back as a single entry with id 0 and the error status in it.
    EXPECT_EQ(missing[0].FId, 0);
    EXPECT_EQ(static_cast<uint32_t>(missing[0].FStatusCode), 0xC0040007u);

    TVelaPropertyRequests one{{"Plant.Tank1.Level", &level}};
    // Asking for property 1 alone replaces the earlier entries instead of adding to them, leaving
    // one.
    EXPECT_TRUE(client->OPCConnection()->QueryAvailableProperties(one, {"1"}, false, false));
    ASSERT_EQ(level.Count(), 1u);
    EXPECT_EQ(level[0].FId, 1);
    EXPECT_THROW(client->OPCConnection()->QueryAvailableProperties(one, {"x1"}, false, false), EOPCException);
}

TEST_F(DA30Double, ValueQualityAndTimeAreWrittenTogether) {
    TVelaGroup& group = Group("vqt", true, 1000);
    auto item = group.OPCItems().AddItem("Plant.Tank2.Level");
    const DateTime when = EncodeDateTime({2023, 3, 4, 5, 6, 7, 0});
    // Value, quality and time go in one synchronous write; the read-back must return all three.
    item->WriteSync(Variant(99.5), 0x40, when);
    EXPECT_EQ(item->FLastError, 0);
    TVelaItemList one(item);
    EXPECT_TRUE(group.SyncRead(&one, false));
    EXPECT_EQ(item->FValue, Variant(99.5));
    EXPECT_EQ(item->FQuality, 0x40u);
    // Time stamps are in days, so 1e-6 allows about 0.09 seconds.
    EXPECT_NEAR(item->FTimeStamp, when, 1e-6);

    int writes = 0, failed = -1, reads = 0;
    client->OnWriteComplete = [&](TVelaDAClient&, TVelaItemList& list) {
        ++writes;
        failed = list.FTag;
    };
    group.OnDatachange = [&](TVelaDAClient&, TVelaItemList& list) {
        for (const auto& i : list) reads += i.get() == item.get();
    };
    // The asynchronous write takes value and quality without a time; its completion reports no
    // failed entries.
    item->WriteAsync(Variant(7.25), 0xC0);
    ASSERT_TRUE(Pump([&] { return writes == 1; }));
    EXPECT_EQ(failed, 0);
    reads = 0;
    EXPECT_TRUE(group.AsyncRead(&one));
    ASSERT_TRUE(Pump([&] { return reads >= 1; }));
    EXPECT_EQ(item->FValue, Variant(7.25));
    EXPECT_EQ(item->FQuality, 0xC0u);
    reads = 0;
    // A refresh with maximum age 0 must bring one more data change for the item.
    group.RefreshMaxAge(0);
    EXPECT_TRUE(Pump([&] { return reads >= 1; }));
}

// The item's server sends callbacks with handles and group handles it never gave; each entry that
// does arrive must be the test's item.
TEST_F(DA30Double, CallbacksForHandlesAndGroupsNeverGivenAreIgnored) {
    TVelaGroup& group = Group("handles", true, 100);
    int changes = 0;
    auto item = group.OPCItems().AddItem("Hostile.Handles");
    group.OnDatachange = [&](TVelaDAClient&, TVelaItemList& list) {
        for (const auto& i : list) {
            EXPECT_EQ(i.get(), item.get());
            ++changes;
        }
    };
    ASSERT_TRUE(Pump([&] { return changes >= 5; }, 15s));
    // Waiting 300 ms more lets late wrong callbacks arrive before the checks.
    PumpFor(300ms);
    // the value of the callback with a wrong group handle (a million more) never arrived
    EXPECT_LT(item->FValue.ToInt64(), 1000000);
    EXPECT_GT(logged, 0);
    EXPECT_NE(lastLog.find("never gave"), std::string::npos) << lastLog;
}

TEST_F(DA30Double, AShutdownRequestReachesTheClientOnce) {
    int shutdowns = 0;
    client->OnServerShutdown = [&](TVelaClient&, const std::string&) { ++shutdowns; };
    TVelaGroup& group = Group("control", false);
    auto control = group.OPCItems().AddItem("Control.Shutdown");
    // Writing true to this item makes the double request a shutdown.
    control->WriteSync(Variant(true));
    ASSERT_TRUE(Pump([&] { return shutdowns > 0; }));
    // The extra wait would catch a second notification; afterwards the client is expected to be
    // inactive.
    PumpFor(300ms);
    EXPECT_EQ(shutdowns, 1);
    EXPECT_FALSE(client->Active());
}

}  // namespace
}  // namespace vela::com::testing
