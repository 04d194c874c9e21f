// The XML-DA browser and item properties against the XML-DA test server over real HTTP, and
// against a scripted server for replies no well-behaved server sends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/MainThread.h"
#include "base/Socket.h"
#include "base/Text.h"
#include "tests/support/ChildProcess.h"
#include "tests/xml/ScriptedXmlDaServer.h"
#include "tests/xml/XmlDaTestServer.h"
#include "toolkit/ConnectionRegistry.h"
#include "toolkit/VelaBrowser.h"
#include "toolkit/VelaDAClient.h"
#include "toolkit/VelaExceptions.h"
#include "toolkit/VelaPropertyBrowser.h"
#include "xml/da/XmlDaBrowser.h"
#include "xml/da/XmlDaConnection.h"
#include "xml/da/XmlDaProperties.h"

namespace vela::xml {
namespace {

using testdouble::XmlDaTestServers;

// Status code expected for an item the server does not know; FStatusCode is cast to uint32_t
// before each comparison with it.
constexpr uint32_t kUnknownItem = 0xC0040007u;
// Status that TakePropertyReplies sets on a dataType property whose value cannot be converted, as
// in FailuresOfListsAndProperties.
constexpr uint32_t kInvalidDataType = 0xC004100Au;
// The test server's text for an unknown item; tests search for it inside exception messages and
// check it as a property description.
const char* const kUnknownItemText = "The item name is not known to the server.";

// The body of a GET on a local HTTP server; empty when there is no complete 200 answer.
std::string HttpGet(uint16_t port, const std::string& path) {
    // Every failure, including a failed connect or send, ends in the outer catch and gives an
    // empty string, which CallCount then reads as zero calls.
    try {
        TcpSocket socket = TcpSocket::Connect("127.0.0.1", port, 5000);
        // Connection: close makes the server end the stream after the answer, so a zero-byte
        // receive is the normal end of the read loop.
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        socket.SendAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
        std::string answer;
        uint8_t buffer[4096];
        // The 10 second deadline bounds the whole read and the 1 MiB cap bounds memory, so a
        // server that never closes cannot hang or flood the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (answer.size() < (1u << 20) && std::chrono::steady_clock::now() < deadline) {
            // Waiting at most 200 per round lets the loop recheck the deadline even while the
            // server sends nothing; continue goes straight back to that check.
            if (!socket.WaitReadable(200)) continue;
            size_t got = 0;
            // A receive error is treated like the end of the stream, so whatever arrived before it
            // is still parsed below.
            try {
                got = socket.ReceiveSome(buffer);
            } catch (const std::exception&) {
                break;
            }
            if (got == 0) break;
            answer.append(reinterpret_cast<const char*>(buffer), got);
        }
        const size_t body = answer.find("\r\n\r\n");
        // "HTTP/1.1 " is nine characters, so the status code starts at index 9. An answer shorter
        // than nine characters makes compare throw, and the outer catch returns empty.
        if (answer.compare(9, 3, "200") != 0 || body == std::string::npos) return {};
        // The +4 skips the blank line between headers and body; the body is returned as it
        // arrived.
        return answer.substr(body + 4);
    } catch (const std::exception&) {
        return {};
    }
}

// How often the server was called with the method, from its /control/stats.
int CallCount(const std::string& stats, const std::string& method) {
    // For "Browse" the key is "Browse": with quotes, so in stats like {"Browse":7} atoi reads the
    // 7 right after the colon; atoi also skips a space there. Only the first occurrence is read,
    // and a missing key gives 0.
    const std::string key = "\"" + method + "\":";
    const size_t at = stats.find(key);
    return at == std::string::npos ? 0 : std::atoi(stats.c_str() + at + key.size());
}

// The counts add up over all tests that share the plain server, so tests compare a count taken
// before with one taken after rather than an absolute value.
int PlainCalls(const std::string& method) { return CallCount(XmlDaTestServers::Stats(), method); }

// Builds a folder entry by hand, for folders the server may not know. FNodeId is cleared so that
// only the name and path identify it.
TVelaBrowseItem Folder(const std::string& name, const std::string& path, const std::string& itemName) {
    TVelaBrowseItem folder;
    folder.FName = name;
    folder.FItemPath = path;
    folder.SetItemName(itemName);
    folder.FNodeId.clear();
    return folder;
}

// A connection made as the registry makes it, and its browser.
struct Session {
    // The connection object is owned here; xml points at the same object for calls that need the
    // XML type itself, such as FetchEUInfos, and is valid only while connection holds it.
    VelaPtr<IVelaDAConnection> connection;
    TVelaXMLDAConnection* xml = nullptr;
    VelaPtr<IVelaBrowser> browser;
    // Null when the created browser is not the XML-DA one; the fixture asserts it is not.
    TVelaXMLDABrowser* xmlBrowser = nullptr;

    // The object is wrapped into connection before Connect, and the browser is created only from
    // the connected connection.
    void Open(const std::string& url) {
        xml = new TVelaXMLDAConnection(nullptr, false);
        connection = VelaPtr<IVelaDAConnection>(xml);
        connection->Connect("browse-test", url, 0, {}, "");
        browser = connection->CreateBrowser();
        // dynamic_cast yields nullptr rather than throwing when the browser has another type.
        xmlBrowser = dynamic_cast<TVelaXMLDABrowser*>(browser.get());
    }
};

// Each test gets its own connection and browser to the shared plain test server, and items_ is the
// list each Browse refills.
class XmlDaBrowsing : public ::testing::Test {
protected:
    void SetUp() override {
        url_ = XmlDaTestServers::PlainUrl();
        // An ASSERT in SetUp ends the test before its body runs, so a missing server shows as one
        // failure per test.
        ASSERT_FALSE(url_.empty()) << "the XML-DA test server did not start";
        session_.Open(url_);
        ASSERT_NE(session_.xmlBrowser, nullptr);
        browser_ = session_.browser.get();
        // The list must be set before any Browse: BrowseWithoutAListRaises shows that Browse
        // throws without it.
        browser_->SetBrowseList(&items_);
    }

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& item : items_) names.push_back(item->FName);
        return names;
    }
    std::vector<std::string> ItemIds() const {
        std::vector<std::string> ids;
        for (const auto& item : items_) ids.push_back(item->GetItemId());
        return ids;
    }
    // A copy: the entry's list is refilled by the next browse.
    TVelaBrowseItem Entry(const std::string& name) const {
        // Linear search by display name; the first match wins. On a miss it records a failure and
        // returns an empty entry so the test can go on.
        for (const auto& item : items_)
            if (item->FName == name) return *item;
        ADD_FAILURE() << "no entry " << name;
        return {};
    }
    // ASSERT inside this void helper only leaves the helper, so callers keep running after a
    // failed MoveDown; the failure is still recorded.
    void Down(const std::string& name) { ASSERT_TRUE(browser_->MoveDown(Entry(name))) << name; }

    std::string url_;
    Session session_;
    // Not owned: it points into session_.browser.
    IVelaBrowser* browser_ = nullptr;
    TVelaBrowseItems items_;
};

TEST_F(XmlDaBrowsing, RootShowsTheFiveFolders) {
    // The organization value is only compared with what the XML-DA browser reports.
    EXPECT_EQ(browser_->GetOrganization(), 1);
    // Before any move, the position is an unnamed root that counts as a folder with children.
    const TVelaBrowseItem* root = browser_->GetCurrentPosition();
    EXPECT_TRUE(root->FName.empty() && root->ItemName().empty() && root->FItemPath.empty());
    EXPECT_TRUE(root->FIsFolder && root->FHasChilds);

    browser_->Browse(false);
    // True because this first Browse had to send a request.
    EXPECT_TRUE(session_.xmlBrowser->LastBrowseSent());
    EXPECT_EQ(Names(), (std::vector<std::string>{"Access", "Big", "Dynamic", "Plant", "Static"}));
    for (const auto& item : items_) {
        SCOPED_TRACE(item->FName);
        EXPECT_FALSE(item->FIsItem);
        EXPECT_TRUE(item->FIsFolder);
        EXPECT_TRUE(item->FHasChilds);
        // Folders report FKind 0 and items FKind 2 (see StaticItemsAsElements).
        EXPECT_EQ(item->FKind, 0);
        EXPECT_TRUE(item->FNodeId.empty());
    }
    // Static is addressed by item name with no path, while Plant is addressed by path with no item
    // name; the browser keeps both forms as the server gave them.
    const TVelaBrowseItem statics = Entry("Static");
    EXPECT_EQ(statics.ItemName(), "Static");
    EXPECT_EQ(statics.FItemPath, "");
    const TVelaBrowseItem plant = Entry("Plant");
    EXPECT_EQ(plant.ItemName(), "");
    EXPECT_EQ(plant.FItemPath, "Plant");
    // The root path is empty, not a lone separator.
    EXPECT_EQ(browser_->GetCurrentPath("/"), "");
}

TEST_F(XmlDaBrowsing, BrowseWithoutAListRaises) {
    VelaPtr<IVelaBrowser> fresh = session_.connection->CreateBrowser();
    // Both the folder browse and the flat walk check for the list first and raise the same text.
    for (bool flat : {false, true}) {
        try {
            fresh->Browse(flat);
            ADD_FAILURE() << "no exception, flat " << flat;
        } catch (const EOPCBrowserException& e) {
            EXPECT_STREQ(e.what(), "first call method SetBrowseList");
        }
    }
}

TEST_F(XmlDaBrowsing, StaticItemsAsElements) {
    browser_->Browse(false);
    Down("Static");
    // Each folder walked down into adds one separator and its name to the path.
    EXPECT_EQ(browser_->GetCurrentPath("/"), "/Static");
    ASSERT_EQ(items_.Count(), 20u);
    const TVelaBrowseItem number = Entry("Double");
    EXPECT_EQ(number.ItemName(), "Static.Double");
    EXPECT_EQ(number.FItemPath, "");
    // With an empty item path, the item id is just the item name.
    EXPECT_EQ(number.GetItemId(), "Static.Double");
    EXPECT_TRUE(number.FIsItem);
    EXPECT_FALSE(number.FIsFolder);
    EXPECT_FALSE(number.FHasChilds);
    EXPECT_EQ(number.FKind, 2);
    EXPECT_TRUE(number.FNodeId.empty());
}

// The element filters: the folder type and the name filter go to the server, data type and
// access rights are checked on the properties each element comes with.
TEST_F(XmlDaBrowsing, FiltersOfAFolder) {
    // The fields after folder follow the argument order of SetFilter: element type, access, data
    // type, name filter.
    struct Case {
        const char* folder;
        int32_t type;
        VelaAcesstype access;
        int32_t dataType;
        const char* filter;
        std::vector<std::string> names;
    };
    // By these cases, type 1 keeps only folders, 2 only items and 3 both. Access 1 keeps readable
    // and 2 writable items, 3 keeps either and 0 filters nothing. vtArray | vtUI1 is what
    // Base64Binary reports.
    const std::vector<Case> cases{
        {"Static", 3, 0, vtR8, "", {"Double"}},
        {"Static", 3, 0, vtI4, "", {"Int"}},
        {"Static", 3, 0, static_cast<int32_t>(vtArray | vtR8), "", {"ArrayOfDouble"}},
        {"Static", 3, 0, static_cast<int32_t>(vtArray | vtUI1), "", {"Base64Binary"}},
        {"Static", 3, 2, vtR4, "", {"Float"}},  // readWritable passes either right
        {"Static", 3, 0, 0, "*Int", {"ArrayOfInt", "Int", "UnsignedInt"}},
        {"Static", 1, 0, 0, "", {}},
        {"Access", 3, 1, 0, "", {"ReadOnly"}},
        {"Access", 3, 2, 0, "", {"WriteOnly"}},
        {"Access", 3, 3, 0, "", {"ReadOnly", "WriteOnly"}},
        {"Access", 2, 0, 0, "", {"ReadOnly", "WriteOnly"}},
        {"", 2, 0, 0, "", {}},
        {"", 1, 0, 0, "P*", {"Plant"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " type " + std::to_string(c.type) + " access " +
                     std::to_string(c.access) + " data type " + std::to_string(c.dataType) + " filter " + c.filter);
        // Every case starts at the root with the unfiltered view, because Down looks the folder up
        // in the list that the last Browse filled.
        browser_->MovetoRoot();
        browser_->SetFilter(3, 0, 0, "");
        browser_->Browse(false);
        if (*c.folder) Down(c.folder);
        browser_->SetFilter(c.type, c.access, c.dataType, c.filter);
        browser_->Browse(false);
        // The folder is the one browsed just before, so only the new filter can have caused this
        // request.
        EXPECT_TRUE(session_.xmlBrowser->LastBrowseSent());
        EXPECT_EQ(Names(), c.names);
    }
}

TEST_F(XmlDaBrowsing, PlantPathUpAndDown) {
    browser_->Browse(false);
    Down("Plant");
    EXPECT_EQ(browser_->GetCurrentPath("/"), "/Plant");
    // Plant holds only the Tank1 folder, which has a path but no item name of its own beyond
    // "Tank1".
    ASSERT_EQ(Names(), std::vector<std::string>{"Tank1"});
    const TVelaBrowseItem tank = Entry("Tank1");
    EXPECT_EQ(tank.FItemPath, "Plant");
    EXPECT_EQ(tank.ItemName(), "Tank1");
    EXPECT_TRUE(tank.FIsFolder);
    Down("Tank1");
    EXPECT_EQ(browser_->GetCurrentPath("/"), "/Plant/Tank1");
    EXPECT_EQ(browser_->GetCurrentPath("\\"), "\\Plant\\Tank1");
    EXPECT_EQ(browser_->GetCurrentPosition()->FName, "Tank1");
    EXPECT_EQ(Names(), (std::vector<std::string>{"Level", "Temp"}));
    // Ids join the item path and item name with "//", as with "P//B" in ListsMatchedToTheirItems.
    EXPECT_EQ(ItemIds(), (std::vector<std::string>{"Plant//Tank1.Level", "Plant//Tank1.Temp"}));

    // up: no request until the next Browse
    const int before = PlainCalls("Browse");
    ASSERT_TRUE(browser_->Moveup());
    EXPECT_EQ(PlainCalls("Browse"), before);
    EXPECT_EQ(browser_->GetCurrentPath("/"), "/Plant");
    browser_->Browse(false);
    EXPECT_EQ(Names(), std::vector<std::string>{"Tank1"});
    ASSERT_TRUE(browser_->Moveup());  // Plant has only a path, no item name
    // Back at the root the path is empty again, and a further Moveup fails.
    EXPECT_EQ(browser_->GetCurrentPath("/"), "");
    EXPECT_FALSE(browser_->Moveup());
    browser_->Browse(false);
    EXPECT_EQ(Names().size(), 5u);
}

TEST_F(XmlDaBrowsing, MovetoAndMovetoRoot) {
    browser_->Browse(false);
    Down("Plant");
    Down("Tank1");
    // A copy, because later browses refill the list that the position's data came from.
    const TVelaBrowseItem tank = *browser_->GetCurrentPosition();

    EXPECT_TRUE(browser_->MovetoRoot());
    EXPECT_EQ(browser_->GetCurrentPath("/"), "");
    EXPECT_FALSE(browser_->Moveup());
    browser_->Browse(false);
    EXPECT_EQ(Names().size(), 5u);

    // straight to a folder: it is browsed at once, and the way down is not known
    EXPECT_TRUE(browser_->Moveto(tank));
    EXPECT_EQ(Names(), (std::vector<std::string>{"Level", "Temp"}));
    // Without the walked ancestors the path holds only the target's name, with no leading
    // separator, and Moveup has no parent to go to.
    EXPECT_EQ(browser_->GetCurrentPath("/"), "Tank1");
    EXPECT_FALSE(browser_->Moveup());

    // to where it is: nothing sent
    const int before = PlainCalls("Browse");
    EXPECT_TRUE(browser_->Moveto(tank));
    EXPECT_EQ(PlainCalls("Browse"), before);

    // nothing given: the root
    EXPECT_TRUE(browser_->Moveto(TVelaBrowseItem()));
    // An empty item leads to the unnamed root.
    EXPECT_EQ(browser_->GetCurrentPosition()->FName, "");
    browser_->Browse(false);
    EXPECT_EQ(Names().size(), 5u);

    // a folder the server does not know: the browser stays where it was
    Down("Plant");
    // Moveto fails and the path still reads /Plant, but the unknown folder stays the one wanted,
    // so the next Browse asks for it and throws.
    EXPECT_FALSE(browser_->Moveto(Folder("Nowhere", "", "Nowhere")));
    EXPECT_EQ(browser_->GetCurrentPath("/"), "/Plant");
    EXPECT_THROW(browser_->Browse(false), EOPCBrowserException);
}

TEST_F(XmlDaBrowsing, BrowseTwiceWithoutChangeSendsOnce) {
    const int before = PlainCalls("Browse");
    browser_->Browse(false);
    // The first Browse sends; the same Browse with no change of folder or filter is answered from
    // the list already held.
    EXPECT_TRUE(session_.xmlBrowser->LastBrowseSent());
    browser_->Browse(false);
    EXPECT_FALSE(session_.xmlBrowser->LastBrowseSent());
    EXPECT_EQ(PlainCalls("Browse"), before + 1);
    EXPECT_EQ(Names().size(), 5u);

    // Setting a filter equal to the current one is no change and sends nothing.
    browser_->SetFilter(3, 0, 0, "");  // the same filter again
    browser_->Browse(false);
    EXPECT_FALSE(session_.xmlBrowser->LastBrowseSent());
    // A different name filter is a change, so the browse is sent again; in total two requests for
    // four calls.
    browser_->SetFilter(3, 0, 0, "S*");
    browser_->Browse(false);
    EXPECT_TRUE(session_.xmlBrowser->LastBrowseSent());
    EXPECT_EQ(Names(), std::vector<std::string>{"Static"});
    EXPECT_EQ(PlainCalls("Browse"), before + 2);
}

TEST_F(XmlDaBrowsing, UnknownFolderFailsWithTheServersText) {
    browser_->Browse(false);
    // MoveDown reports failure, and neither the path nor the list changes.
    EXPECT_FALSE(browser_->MoveDown(Folder("Nowhere", "", "Nowhere")));
    EXPECT_EQ(browser_->GetCurrentPath("/"), "");
    EXPECT_EQ(items_.Count(), 5u);  // the list is left as it was
    // the folder stays the wanted one: the next Browse tells why
    try {
        browser_->Browse(false);
        ADD_FAILURE() << "no exception";
    } catch (const EOPCBrowserException& e) {
        EXPECT_NE(std::string(e.what()).find(kUnknownItemText), std::string::npos) << e.what();
    }
    // Moving to the root replaces the failed target, so browsing works again.
    EXPECT_TRUE(browser_->MovetoRoot());
    browser_->Browse(false);
    EXPECT_EQ(Names().size(), 5u);
    // a folder with neither name nor path is none to go down into
    EXPECT_FALSE(browser_->MoveDown(Folder("Empty", "", "")));
}

TEST_F(XmlDaBrowsing, BigFolderInOneReply) {
    browser_->Browse(false);
    Down("Big");
    // All 250 elements come in a single reply from the plain server; ids are numbered with three
    // digits.
    ASSERT_EQ(items_.Count(), 250u);
    EXPECT_EQ(items_[0].GetItemId(), "Big.Item000");
    EXPECT_EQ(items_[249].GetItemId(), "Big.Item249");
}

TEST_F(XmlDaBrowsing, FlatBrowseWithAMask) {
    struct Case {
        const char* folder;
        const char* mask;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases{
        {"", "*Level", {"Plant//Tank1.Level"}},
        {"", "Plant//*", {"Plant//Tank1.Level", "Plant//Tank1.Temp"}},
        {"", "Access.*", {"Access.ReadOnly", "Access.WriteOnly"}},
        {"", "*.Ramp", {"Dynamic.Ramp"}},
        {"Plant", "", {"Plant//Tank1.Level", "Plant//Tank1.Temp"}},
        {"Dynamic", "*.????", {"Dynamic.Mode", "Dynamic.Ramp", "Dynamic.Slow"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " " + c.mask);
        browser_->MovetoRoot();
        browser_->SetFilter(3, 0, 0, "");
        browser_->Browse(false);
        if (*c.folder) Down(c.folder);
        browser_->SetFilter(3, 0, 0, c.mask);
        // Browse(true) fills the list with items only, from the current folder down.
        browser_->Browse(true);
        EXPECT_EQ(ItemIds(), c.ids);
        for (const auto& item : items_) EXPECT_TRUE(item->FIsItem);

        std::vector<std::string> visited;
        // BrowseFlat visits the same ids in the same order; the visitor returns true to go on.
        EXPECT_TRUE(browser_->BrowseFlat([&visited](const TVelaBrowseItem& item) {
            visited.push_back(item.GetItemId());
            return true;
        }));
        EXPECT_EQ(visited, c.ids);
    }
}

TEST_F(XmlDaBrowsing, FlatBrowseOfEverythingAndAVisitorThatStops) {
    browser_->SetFilter(3, 0, 0, "");
    browser_->Browse(true);
    // Per folder: Static 20, Access 2, Dynamic 4, Big 250 and Plant 2, 278 items in all.
    EXPECT_EQ(items_.Count(), 20u + 2u + 4u + 250u + 2u);
    // the walk changes nothing of the folder view: the next Browse is sent
    browser_->Browse(false);
    EXPECT_TRUE(session_.xmlBrowser->LastBrowseSent());
    EXPECT_EQ(Names().size(), 5u);

    int seen = 0;
    // The third call computes ++seen == 3 and 3 < 3 is false, so the walk stops there with seen at
    // 3.
    browser_->BrowseFlat([&seen](const TVelaBrowseItem&) { return ++seen < 3; });
    EXPECT_EQ(seen, 3);

    // with the data-type filter
    browser_->SetFilter(3, 0, vtR8, "");
    // The data-type filter also applies in the flat walk; only the three vtR8 items remain, in the
    // order their folders were walked.
    browser_->Browse(true);
    EXPECT_EQ(ItemIds(), (std::vector<std::string>{"Dynamic.Ramp", "Plant//Tank1.Level", "Static.Double"}));
}

// A second server that cuts every Browse reply after 100 elements.
TEST(XmlDaBrowsingPaged, BigFolderOverContinuationPoints) {
    testing_support::ChildProcess server;
    std::string line;
    int port = 0;
    // The server script is found through VELA_SOURCE_DIR, a path set at build time.
    const std::string script = std::string(VELA_SOURCE_DIR) + "/tools/xmlda-test-server/xmlda_test_server.py";
    // With port 0 the server picks a free port and reports it on a "READY <port>" line; the test
    // is skipped if the start, the line or the parse fails.
    if (!server.Start({"python3", script, "--port", "0", "--browse-page", "100"}) ||
        !server.WaitForLine("READY ", &line, 60) || std::sscanf(line.c_str(), "READY %d", &port) != 1)
        GTEST_SKIP() << "no test server with --browse-page 100 could be started here (under Wine the wrapper "
                        "script starts only the plain one)";
    Session session;
    session.Open("http://127.0.0.1:" + std::to_string(port) + "/xmlda");
    TVelaBrowseItems items;
    session.browser->SetBrowseList(&items);
    // These counts come from this server's own /control/stats through HttpGet, not from the shared
    // plain server.
    const int before = CallCount(HttpGet(static_cast<uint16_t>(port), "/control/stats"), "Browse");
    ASSERT_TRUE(session.browser->MoveDown(Folder("Big", "", "Big")));
    // 250 elements at 100 per page take three Browse calls: 100, 100 and 50, with two continuation
    // points between them.
    EXPECT_EQ(CallCount(HttpGet(static_cast<uint16_t>(port), "/control/stats"), "Browse"), before + 3);
    ASSERT_EQ(items.Count(), 250u);
    for (size_t i = 0; i < items.Count(); ++i) {
        const std::string number = std::to_string(i);
        // Rebuilds the three-digit number, e.g. i = 7 gives "007" and so "Big.Item007"; the order
        // across pages must be kept.
        ASSERT_EQ(items[i].GetItemId(), "Big.Item" + std::string(3 - number.size(), '0') + number);
    }
    // "Big.Item2*" matches Item200 to Item249, which is 50 items.
    session.browser->SetFilter(3, 0, 0, "Big.Item2*");
    session.browser->Browse(true);
    EXPECT_EQ(items.Count(), 50u);
    server.Stop();
}

// ---- item properties ----

class XmlDaProperties : public XmlDaBrowsing {
protected:
    // One exchange for all the items; the lists in the order of the ids.
    std::vector<TVelaItemProperties> Query(const std::vector<std::string>& ids, const TStrings& propertyIds,
                                           bool withValues, bool* result = nullptr) {
        // All lists are sized before any request takes an address in them; growing the vector
        // later would leave the request pointers dangling.
        std::vector<TVelaItemProperties> lists(ids.size());
        TVelaPropertyRequests requests;
        // Each request pairs an item id with the list its properties are written into.
        for (size_t i = 0; i < ids.size(); ++i) requests.push_back({ids[i], &lists[i]});
        const bool ok = session_.connection->QueryAvailableProperties(requests, propertyIds, true, withValues);
        // The call's return value is handed out only when the caller asks for it.
        if (result) *result = ok;
        return lists;
    }
};

TEST_F(XmlDaProperties, AllPropertiesOfTheRampWithValues) {
    bool ok = false;
    const auto lists = Query({"Dynamic.Ramp"}, {}, true, &ok);
    EXPECT_TRUE(ok);
    const TVelaItemProperties& ramp = lists[0];
    std::vector<int32_t> ids;
    for (const auto& property : ramp) ids.push_back(property->FId);
    // With no ids chosen the server sends every property of the item, in ascending id order.
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 100, 101, 102, 103}));
    for (const auto& property : ramp) EXPECT_EQ(property->FStatusCode, 0) << property->FId;

    struct Expected {
        int32_t id;
        int32_t dataType;
        Variant value;
        const char* description;
    };
    // Type, value and description for the properties with fixed values; the names given to value
    // and data type are already converted to numbers, e.g. the canonical type comes back as vtR8.
    const std::vector<Expected> expected{
        {1, vtI2, Variant(static_cast<int16_t>(vtR8)), "Item Canonical DataType"},
        {3, vtI2, Variant(static_cast<int16_t>(0xC0)), "Item Quality"},
        {5, vtI4, Variant(int32_t{1}), "Item Access Rights"},
        {6, vtR4, Variant(100.0f), "Server Scan Rate"},
        {7, vtI4, Variant(int32_t{1}), "Item EU Type"},
        {100, vtBSTR, Variant("%"), "EU Units"},
        {102, vtR8, Variant(100.0), "High EU"},
        {103, vtR8, Variant(0.0), "Low EU"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.id);
        const TVelaItemProperty* property = ramp.ById(e.id);
        ASSERT_NE(property, nullptr);
        EXPECT_EQ(property->FDataType, e.dataType);
        EXPECT_EQ(property->FValue, e.value);
        EXPECT_EQ(property->FDescription, e.description);
    }
    // Properties 2 and 4 are checked only by type, as this test does not fix their values.
    EXPECT_EQ(ramp.ById(2)->FDataType, vtR8);
    EXPECT_EQ(ramp.ById(4)->FDataType, vtDATE);
    EXPECT_EQ(ramp.ById(4)->FValue.Type(), vtDATE);
}

TEST_F(XmlDaProperties, ChosenPropertiesWithoutValues) {
    bool ok = false;
    // The chosen ids come back in the order asked (1, 5, 102, 2), not sorted.
    const auto lists = Query({"Dynamic.Ramp"}, {"1", "5", "102", "2"}, false, &ok);
    EXPECT_TRUE(ok);
    const TVelaItemProperties& ramp = lists[0];
    ASSERT_EQ(ramp.Count(), 4u);
    // Without values, types are known only for ids with a fixed type (1 as vtI2, 5 as vtI4); 102
    // and 2 take their type from a value and so stay vtEMPTY.
    const std::vector<std::pair<int32_t, int32_t>> idAndType{{1, vtI2}, {5, vtI4}, {102, vtEMPTY}, {2, vtEMPTY}};
    for (size_t i = 0; i < idAndType.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ramp[i].FId, idAndType[i].first);
        EXPECT_EQ(ramp[i].FDataType, idAndType[i].second);
        EXPECT_TRUE(ramp[i].FValue.IsEmpty());
        EXPECT_EQ(ramp[i].FStatusCode, 0);
    }
    // The description is filled even when no value was asked for.
    EXPECT_EQ(ramp[2].FDescription, "High EU");
}

TEST_F(XmlDaProperties, DataTypeAndAccessRightsOfManyItemsInOneExchange) {
    struct Case {
        const char* itemId;
        int32_t dataType;
        int32_t access;
    };
    const std::vector<Case> cases{
        {"Static.Short", vtI2, 3},
        {"Static.UnsignedLong", vtUI8, 3},
        {"Static.String", vtBSTR, 3},
        {"Static.DateTime", vtDATE, 3},
        {"Static.Base64Binary", static_cast<int32_t>(vtArray | vtUI1), 3},
        {"Static.ArrayOfDouble", static_cast<int32_t>(vtArray | vtR8), 3},
        {"Static.ArrayOfAnyType", static_cast<int32_t>(vtArray | vtVARIANT), 3},
        {"Access.ReadOnly", vtI4, 1},
        {"Access.WriteOnly", vtI4, 2},
        {"Plant//Tank1.Level", vtR8, 3},
    };
    std::vector<std::string> ids;
    for (const Case& c : cases) ids.push_back(c.itemId);
    const int before = PlainCalls("GetProperties");
    // Ten items with two properties each go out in a single GetProperties call, as the count check
    // after it confirms.
    const auto lists = Query(ids, {"1", "5"}, true);
    EXPECT_EQ(PlainCalls("GetProperties"), before + 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].itemId);
        ASSERT_EQ(lists[i].Count(), 2u);
        EXPECT_EQ(lists[i][0].FId, 1);
        // The canonical type is reported as an int16 holding the variant type code, and access
        // rights as an int32.
        EXPECT_EQ(lists[i][0].FValue, Variant(static_cast<int16_t>(cases[i].dataType)));
        EXPECT_EQ(lists[i][1].FId, 5);
        EXPECT_EQ(lists[i][1].FValue, Variant(cases[i].access));
    }
}

TEST_F(XmlDaProperties, UnknownItemGetsOneFailureEntry) {
    bool ok = false;
    // Unknown items in a batch do not fail the call; the known item in the middle still gets its
    // property.
    const auto lists = Query({"No.Such.Item", "Static.Int", "Plant//Nothing"}, {"1"}, true, &ok);
    EXPECT_TRUE(ok);
    for (size_t i : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE(i);
        // An unknown item gets one entry with id 0, the unknown-item status and the server's text
        // as its description.
        ASSERT_EQ(lists[i].Count(), 1u);
        EXPECT_EQ(lists[i][0].FId, 0);
        EXPECT_EQ(static_cast<uint32_t>(lists[i][0].FStatusCode), kUnknownItem);
        EXPECT_EQ(lists[i][0].FDescription, kUnknownItemText);
    }
    ASSERT_EQ(lists[1].Count(), 1u);
    EXPECT_EQ(lists[1][0].FValue, Variant(static_cast<int16_t>(vtI4)));

    // a property the item does not have: its own status
    const auto missing = Query({"Static.Int"}, {"102"}, true);
    ASSERT_EQ(missing[0].Count(), 1u);
    EXPECT_EQ(missing[0][0].FId, 102);
    EXPECT_EQ(static_cast<uint32_t>(missing[0][0].FStatusCode), 0xC0040203u);  // E_INVALIDPID
}

TEST_F(XmlDaProperties, NoItemsNoRequest) {
    const int before = PlainCalls("GetProperties");
    TVelaPropertyRequests none;
    // An empty request list returns false and sends nothing.
    EXPECT_FALSE(session_.connection->QueryAvailableProperties(none, {}, true, true));
    EXPECT_EQ(PlainCalls("GetProperties"), before);
}

TEST_F(XmlDaProperties, EUInfosOfAnalogEnumeratedAndPlainItems) {
    TVelaItemList items;
    for (const char* id : {"Dynamic.Ramp", "Dynamic.Mode", "Static.Int", "No.Such.Item"}) {
        auto item = std::make_shared<TVelaItemData>();
        item->FItemID = id;
        items.Add(item);
    }
    const int before = PlainCalls("GetProperties");
    // One GetProperties call serves all four items.
    ASSERT_TRUE(FetchEUInfos(*session_.xml, items));
    EXPECT_EQ(PlainCalls("GetProperties"), before + 1);
    EXPECT_EQ(items[0].FEUType, 1);
    // EU type 1 gives a two-element vtR8 array holding Low EU then High EU, 0 and 100 for the
    // ramp.
    EXPECT_EQ(items[0].FEUInfo, Variant::FromElements(vtR8, {Variant(0.0), Variant(100.0)}));
    EXPECT_EQ(items[1].FEUType, 2);
    // EU type 2 gives the enumeration's texts as a vtBSTR array.
    EXPECT_EQ(items[1].FEUInfo, Variant::FromElements(vtBSTR, {Variant("auto"), Variant("manual"), Variant("off")}));
    EXPECT_EQ(items[2].FEUType, 0);
    // A plain item and an unknown item both end with EU type 0.
    EXPECT_EQ(items[3].FEUType, 0);

    TVelaItemList empty;
    // An empty list returns false.
    EXPECT_FALSE(FetchEUInfos(*session_.xml, empty));
}

// The toolkit's own front ends on the binding, as an application uses them.
TEST_F(XmlDaProperties, ThroughTheClientModel) {
    // Registers the XML connection type so the client can create a connection for an http URL.
    RegisterXMLConnection();
    RunLoop loop;
    auto client = std::make_unique<TVelaDAClient>(&loop);
    client->SetServerName(url_);
    // Activation connects; the assertion fails here if the URL was not accepted.
    client->SetActive(true);
    ASSERT_TRUE(client->Active());
    TVelaBrowser& browser = client->Browser();
    browser.Browse(false);
    ASSERT_EQ(browser.GetCount(), 5u);
    // Root entries are in the order Access, Big, Dynamic, Plant, Static, so index 3 is Plant.
    ASSERT_TRUE(browser.MoveDown(&browser.Items()[3]));  // Plant
    ASSERT_TRUE(browser.MoveDown(&browser.Items()[0]));  // Tank1
    EXPECT_EQ(browser.GetCurrentPath("/"), "/Plant/Tank1");
    ASSERT_EQ(browser.GetCount(), 2u);

    TVelaPropertyBrowser properties;
    properties.SetOPCClient(client.get());
    properties.SetValues(true);
    // The id is taken from the browsed entry, so it is "Plant//Tank1.Level".
    properties.AddItem(browser.Items()[0].GetItemId());
    properties.AddItem("No.Such.Item");
    EXPECT_TRUE(properties.Execute(true));
    const TVelaItemProperty* type = properties.GetProperty("Plant//Tank1.Level", 1);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->FValue, Variant(static_cast<int16_t>(vtR8)));
    // An unknown item is reported through ItemErrorID rather than as a failure of Execute.
    EXPECT_EQ(static_cast<uint32_t>(properties.ItemErrorID("No.Such.Item")), kUnknownItem);
    client.reset();
}

// ---- conversions and replies, without a server ----

TEST(XmlDaPropertyValues, Conversions) {
    struct Case {
        int32_t id;
        Variant in;
        Variant out;
    };
    // For id 1, type names map to variant codes with or without the xsd: prefix, a number is taken
    // as it is, and an unknown name falls back to vtBSTR. For id 3, a null value gives the same
    // code as "good", and an unknown name gives 0x04. Ids 5 and 7 take names or numbers and widen
    // int16 to int32, while other ids pass the value through unchanged.
    const std::vector<Case> cases{
        {1, Variant("xsd:double"), Variant(static_cast<int16_t>(vtR8))},
        {1, Variant("double"), Variant(static_cast<int16_t>(vtR8))},
        {1, Variant("xsd:string"), Variant(static_cast<int16_t>(vtBSTR))},
        {1, Variant("ArrayOfInt"), Variant(static_cast<int16_t>(vtArray | vtI4))},
        {1, Variant("xsd:base64Binary"), Variant(static_cast<int16_t>(vtArray | vtUI1))},
        {1, Variant("17"), Variant(static_cast<int16_t>(17))},
        {1, Variant("q:Unheard"), Variant(static_cast<int16_t>(vtBSTR))},
        {3, Variant("good"), Variant(static_cast<int16_t>(0xC0))},
        {3, Variant("uncertainEUExceeded"), Variant(static_cast<int16_t>(0x54))},
        {3, Variant::Null(), Variant(static_cast<int16_t>(0xC0))},
        {3, Variant("nonsense"), Variant(static_cast<int16_t>(0x04))},
        {5, Variant("readable"), Variant(int32_t{1})},
        {5, Variant("writable"), Variant(int32_t{2})},
        {5, Variant("readWritable"), Variant(int32_t{3})},
        {5, Variant("6"), Variant(int32_t{6})},
        {5, Variant(int16_t{2}), Variant(int32_t{2})},
        {5, Variant("none"), Variant(int32_t{0})},
        {7, Variant("analog"), Variant(int32_t{1})},
        {7, Variant("enumerated"), Variant(int32_t{2})},
        {7, Variant("noEnum"), Variant(int32_t{0})},
        {102, Variant(4.5), Variant(4.5)},
        {101, Variant("text"), Variant("text")},
        {1, Variant(), Variant()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + (c.in.IsEmpty() || c.in.IsNull() ? "-" : c.in.ToString()));
        EXPECT_EQ(ConvertPropertyValue(c.id, c.in), c.out);
    }
    // An array cannot stand for a type name, so converting it for id 1 throws.
    EXPECT_THROW(ConvertPropertyValue(1, Variant::FromElements(vtBSTR, {Variant("a")})), std::exception);

    // Ids 1, 3, 4, 5 and 6 have fixed types whatever the value; the rest take their type from the
    // value, so an empty value gives vtEMPTY.
    const std::vector<std::pair<int32_t, int32_t>> types{{1, vtI2}, {3, vtI2}, {4, vtDATE}, {5, vtI4}, {6, vtR4}};
    for (const auto& [id, type] : types) EXPECT_EQ(PropertyDataType(id, Variant("x")), type) << id;
    EXPECT_EQ(PropertyDataType(101, Variant("x")), vtBSTR);
    EXPECT_EQ(PropertyDataType(2, Variant()), vtEMPTY);
}

// Each list gets one "description" property whose value "path|name" shows which reply list reached
// which item; "description" becomes id 101.
GetPropertiesResponse ReplyOf(const std::vector<std::pair<std::string, std::string>>& lists) {
    GetPropertiesResponse reply;
    for (const auto& [path, name] : lists) {
        PropertyReplyList& list = reply.PropertyLists.emplace_back();
        list.ItemPath = path;
        list.ItemName = name;
        ItemProperty& property = list.Properties.emplace_back();
        property.Name = "description";
        property.Value = Variant(path + "|" + name);
    }
    return reply;
}

// Replies with fewer, more or other lists than asked: each list goes where its names say, or
// nowhere.
TEST(XmlDaPropertyReplies, ListsMatchedToTheirItems) {
    // The identifiers as sent, in parallel to the requests: item 1 has path "P" and name "B".
    const std::vector<ItemIdentifier> asked = [] {
        std::vector<ItemIdentifier> ids(3);
        ids[0].ItemName = "A";
        ids[1].ItemPath = "P";
        ids[1].ItemName = "B";
        ids[2].ItemName = "C";
        return ids;
    }();
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> lists;
        std::vector<std::string> answers;  // per item: the description it got, "" none
    };
    // Lists are matched by path and name, not by position. Extra or repeated lists add nothing,
    // and strangers go nowhere. Lists with neither path nor name are placed by position, so two of
    // them fill the first two items.
    const std::vector<Case> cases{
        {"in order", {{"", "A"}, {"P", "B"}, {"", "C"}}, {"|A", "P|B", "|C"}},
        {"fewer", {{"", "A"}}, {"|A", "", ""}},
        {"more", {{"", "A"}, {"P", "B"}, {"", "C"}, {"", "D"}, {"", "A"}}, {"|A", "P|B", "|C"}},
        {"swapped", {{"", "C"}, {"", "A"}, {"P", "B"}}, {"|A", "P|B", "|C"}},
        {"unnamed", {{"", ""}, {"", ""}}, {"|", "|", ""}},
        {"strangers", {{"X", "Y"}}, {"", "", ""}},
        {"none", {}, {"", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TVelaItemProperties> lists(3);
        // Request ids use the path//name form that matches the identifiers above.
        TVelaPropertyRequests items{{"A", &lists[0]}, {"P//B", &lists[1]}, {"C", &lists[2]}};
        TakePropertyReplies(ReplyOf(c.lists), asked, items);
        for (size_t i = 0; i < 3; ++i) {
            if (c.answers[i].empty()) {
                EXPECT_EQ(lists[i].Count(), 0u) << i;
            } else {
                ASSERT_EQ(lists[i].Count(), 1u) << i;
                EXPECT_EQ(lists[i][0].FId, 101);
                EXPECT_EQ(lists[i][0].FValue, Variant(c.answers[i])) << i;
            }
        }
    }
    // more items than identifiers (or the other way round) reads past neither
    std::vector<TVelaItemProperties> one(1);
    TVelaPropertyRequests single{{"A", &one[0]}};
    // Two reply lists for a single request: only the first item is filled, and nothing is read
    // past the end.
    TakePropertyReplies(ReplyOf({{"", "A"}, {"P", "B"}}), asked, single);
    EXPECT_EQ(one[0].Count(), 1u);
}

TEST(XmlDaPropertyReplies, FailuresOfListsAndProperties) {
    GetPropertiesResponse reply;
    PropertyReplyList& failed = reply.PropertyLists.emplace_back();
    failed.ItemName = "A";
    // A list with a ResultID becomes a single entry with id 0; its description is taken from the
    // Errors entry with the same ID.
    failed.ResultID = "E_UNKNOWNITEMNAME";
    PropertyReplyList& good = reply.PropertyLists.emplace_back();
    good.ItemName = "B";
    ItemProperty& bad = good.Properties.emplace_back();
    bad.Name = "dataType";
    // The type name cannot be converted, so the property gets the invalid-data-type status while
    // its type stays vtI2 from the fixed table.
    bad.Value = Variant::FromElements(vtI4, {Variant(1)});  // no type name
    ItemProperty& refused = good.Properties.emplace_back();
    refused.Name = "lowEU";
    // A refused property keeps its id (103 for lowEU) and status; with no matching error text, its
    // description is the property name.
    refused.ResultID = "E_INVALIDPID";
    OPCError& error = reply.Errors.emplace_back();
    error.ID = "E_UNKNOWNITEMNAME";
    error.Text = "unknown here";

    std::vector<ItemIdentifier> asked(2);
    asked[0].ItemName = "A";
    asked[1].ItemName = "B";
    std::vector<TVelaItemProperties> lists(2);
    TVelaPropertyRequests items{{"A", &lists[0]}, {"B", &lists[1]}};
    TakePropertyReplies(reply, asked, items);
    ASSERT_EQ(lists[0].Count(), 1u);
    EXPECT_EQ(lists[0][0].FId, 0);
    EXPECT_EQ(static_cast<uint32_t>(lists[0][0].FStatusCode), kUnknownItem);
    EXPECT_EQ(lists[0][0].FDescription, "unknown here");
    ASSERT_EQ(lists[1].Count(), 2u);
    EXPECT_EQ(static_cast<uint32_t>(lists[1][0].FStatusCode), kInvalidDataType);
    EXPECT_EQ(lists[1][0].FDataType, vtI2);
    EXPECT_EQ(lists[1][1].FId, 103);
    EXPECT_EQ(static_cast<uint32_t>(lists[1][1].FStatusCode), 0xC0040203u);
    EXPECT_EQ(lists[1][1].FDescription, "lowEU");
}

// ---- a scripted server for replies no well-behaved server sends ----

using testdouble::ScriptedServer;

// tail is placed inside the opening tag, so callers can add attributes such as ContinuationPoint
// and MoreElements.
std::string BrowseReply(const std::string& elements, const std::string& tail = {}) {
    return "<BrowseResponse xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\"" + tail +
           "><BrowseResult ServerState=\"running\"/>" + elements + "</BrowseResponse>";
}

TEST(XmlDaHostileServer, RepeatedContinuationPointEndsTheBrowse) {
    // Every reply asks to continue at the same point; the browser sees the repeat, throws and
    // leaves the list empty.
    ScriptedServer server([](const std::string&) {
        return BrowseReply("<Elements Name=\"x\" ItemName=\"x\" IsItem=\"true\"/>",
                           " ContinuationPoint=\"again\" MoreElements=\"true\"");
    });
    Session session;
    session.Open(server.Url());
    TVelaBrowseItems items;
    session.browser->SetBrowseList(&items);
    EXPECT_THROW(session.browser->Browse(false), EOPCBrowserException);
    EXPECT_EQ(items.Count(), 0u);
}

TEST(XmlDaHostileServer, PagesOfHugeNamesEndTheBrowse) {
    // Atomic because the test body reads it after the server handler has written it.
    std::atomic<int> page{0};
    // Each page carries one name of 1 MiB, so the bytes received grow by about 1 MiB per request.
    const std::string name(1u << 20, 'n');
    ScriptedServer server([&](const std::string&) {
        return BrowseReply("<Elements Name=\"" + name + "\" ItemName=\"x\" IsItem=\"true\"/>",
                           " ContinuationPoint=\"p" + std::to_string(++page) + "\" MoreElements=\"true\"");
    });
    Session session;
    session.Open(server.Url());
    TVelaBrowseItems items;
    session.browser->SetBrowseList(&items);
    try {
        session.browser->Browse(false);
        ADD_FAILURE() << "browsed";
    } catch (const EOPCBrowserException& e) {
        EXPECT_NE(std::string(e.what()).find("bytes of names and values"), std::string::npos) << e.what();
    }
    EXPECT_EQ(page.load(), 16);  // stopped at the bound, long before the page limit
}

TEST(XmlDaHostileServer, EndlessNestingEndsTheFlatWalk) {
    // every folder holds one deeper folder and one item
    ScriptedServer server([](const std::string& request) {
        // Each reply names a folder one "x" longer than the one asked for, so the tree never ends.
        const std::string name = ScriptedServer::Attribute(request, "ItemName") + "x";
        return BrowseReply("<Elements Name=\"" + name + "\" ItemName=\"" + name +
                           "\" IsItem=\"false\" HasChildren=\"true\"/><Elements Name=\"i\" ItemName=\"" + name +
                           ".i\" IsItem=\"true\"/>");
    });
    Session session;
    session.Open(server.Url());
    TVelaBrowseItems items;
    session.browser->SetBrowseList(&items);
    try {
        session.browser->Browse(true);
        ADD_FAILURE() << "no exception";
    } catch (const EOPCBrowserException& e) {
        EXPECT_NE(std::string(e.what()).find("64"), std::string::npos) << e.what();
    }
    // The number of requests stays within kMaxDepth plus a small margin, so the walk stopped at
    // its depth bound.
    EXPECT_LE(server.Requests(), TVelaXMLDABrowser::kMaxDepth + 3);
}

TEST(XmlDaHostileServer, FolderThatHoldsItselfIsWalkedOnce) {
    ScriptedServer server([](const std::string&) {
        return BrowseReply(
            "<Elements Name=\"loop\" ItemName=\"loop\" IsItem=\"false\" HasChildren=\"true\"/>"
            "<Elements Name=\"v\" ItemName=\"loop.v\" IsItem=\"true\"/>");
    });
    Session session;
    session.Open(server.Url());
    TVelaBrowseItems items;
    session.browser->SetBrowseList(&items);
    // The folder lists itself as a child; the walk enters it once and does not throw.
    session.browser->Browse(true);
    // the root's item and the one inside "loop"; "loop" inside "loop" is not entered again
    EXPECT_EQ(items.Count(), 2u);
}

TEST(XmlDaHostileServer, PropertyErrorsAreNoBrowseFailure) {
    ScriptedServer server([](const std::string&) {
        // The element carries one refused property and one good one, and the reply ends with an
        // Errors entry.
        return BrowseReply(
            "<Elements Name=\"v\" ItemName=\"v\" IsItem=\"true\"><Properties Name=\"dataType\" "
            "ResultID=\"E_INVALIDPID\"/><Properties Name=\"accessRights\"><Value "
            "xsi:type=\"xsd:string\">readable</Value></Properties></Elements>"
            "<Errors ID=\"E_INVALIDPID\"><Text>no such property</Text></Errors>");
    });
    Session session;
    session.Open(server.Url());
    TVelaBrowseItems items;
    session.browser->SetBrowseList(&items);
    session.browser->Browse(false);
    // Property errors and error texts in a browse reply do not fail the browse; the element is
    // still listed.
    EXPECT_EQ(items.Count(), 1u);
}

}  // namespace
}  // namespace vela::xml
