/*
 * Walks a classic DA server's address space behind IVelaBrowser in two ways. The DA 2.0 browser
 * moves the server's own browse position, mirrors it in a list of folder names, and lists
 * branches, leaves or a flat space from string enumerators. The DA 3.0 browser keeps the position
 * itself in a wanted folder, a current folder, a stack of parents and a changed flag. BrowseFolder
 * asks the server for the wanted folder page by page, and reads again only when the flag is set.
 * Both fill the list given by SetBrowseList, which must be set before Browse. Server failures
 * become EOPCBrowserException through BrowserCheck, while the move methods mostly catch them and
 * answer false.
 */
#include "com/ComBrowsers.h"

#include <set>

#include "base/OleVariant.h"
#include "base/Text.h"
#include "com/BrowsePath.h"

namespace vela::com {

namespace {

// Bounds the OPC_BROWSE_UP steps MovetoRoot takes when the server refuses to move straight to the
// root.
constexpr int kMaxUpSteps = 51;
// Names asked for per enumerator call; it is also the size of the batch array, so the fetched
// count is capped to it.
constexpr size_t kNamesPerCall = 100;
// Pages of continuation points one BrowseFolder call accepts before giving up.
constexpr int kMaxPages = 10000;
// Folder depth past which Collect stops descending during a DA 3.0 flat browse.
constexpr int kMaxFlatDepth = 64;
// more than any address space holds: a server that goes on beyond is not believed
constexpr size_t kMaxNames = 1000000;
// Distinct folders one DA 3.0 flat browse may enter.
constexpr size_t kMaxFolders = 100000;

TVelaBrowseItem RootRecord() {
    TVelaBrowseItem root;
    root.FName.clear();
    root.SetItemName("");
    root.FItemPath.clear();
    root.FIsItem = false;
    root.FIsFolder = true;
    root.FHasChilds = true;
    return root;
}

// Sets name and item name of a record, the node id following the item name.
void Rename(TVelaBrowseItem& record, const std::string& name, const std::string& itemName) {
    record.FName = name;
    record.FNodeId.clear();
    record.SetItemName(itemName);
}

// Only IVelaUnknown and IVelaBrowser are answered; any other iid reaches AnswerQuery with false.
template <typename T>
int32_t AnswerBrowser(T* self, const VelaGuid& iid, void** object) {
    return AnswerQuery<IVelaBrowser>(self, iid == IID_IVelaUnknown || iid == IID_IVelaBrowser, object);
}

}  // namespace

// Non-negative results, S_FALSE among them, pass. A failing GetErrorString is swallowed, and a
// blank server text falls back to OleCheckMessage.
void BrowserCheck(TVelaCOMDAConnection& connection, HRESULT result) {
    if (result >= 0) return;
    std::string text;
    try {
        text = connection.GetErrorString(result);
    } catch (const std::exception&) {
    }
    if (TrimBlanks(text).empty()) text = OleCheckMessage(result);
    throw EOPCBrowserException("Browser: " + text);
}

// ---- DA 2.0 ----

TVelaCOMDABrowser::TVelaCOMDABrowser(TVelaCOMDAConnection& connection)
    : TVelaCOMDAComponent(connection), FCurrentFolder(RootRecord()) {}

int32_t TVelaCOMDABrowser::QueryInterface(const VelaGuid& iid, void** object) { return AnswerBrowser(this, iid, object); }

// Queried once and cached; a server without the interface throws on every call until it is found.
ComRef<IOPCBrowseServerAddressSpace> TVelaCOMDABrowser::BrowserIF() {
    if (!FBrowser) {
        FBrowser = Connection().ServerIF().Query<IOPCBrowseServerAddressSpace>(IID_IOPCBrowseServerAddressSpace);
        if (!FBrowser) throw EOPCBrowserException("Browser interface not found");
    }
    return FBrowser;
}

// -1 means not asked yet. A failing query throws before the field is set, so the next call asks
// again.
int32_t TVelaCOMDABrowser::GetOrganization() {
    if (FOrganization < 0) {
        OPCNAMESPACETYPE type = OPC_NS_HIERARCHIAL;
        BrowserCheck(Connection(), BrowserIF()->QueryOrganization(&type));
        FOrganization = static_cast<int32_t>(type);
    }
    return FOrganization;
}

// The item id of the empty name is that of the current position, which Moveup relies on. Any
// failure, including a missing interface, yields an empty string, and the returned buffer is freed
// either way.
std::string TVelaCOMDABrowser::ItemIdOf(const std::string& name) {
    try {
        std::wstring wide = Wide(name);
        LPWSTR id = nullptr;
        const HRESULT result = BrowserIF()->GetItemID(wide.data(), &id);
        std::string text = SUCCEEDED(result) ? Narrow(id) : std::string();
        CoTaskMemFree(id);
        return text;
    } catch (const std::exception&) {
        return {};
    }
}

// With folders {A, B} and last C the result is "A.B.C"; with no folders it is just last.
std::string TVelaCOMDABrowser::JoinedFolders(const std::string& last) const {
    std::string joined;
    for (const std::string& folder : FFolderlist) joined += folder + ".";
    return joined + last;
}

// A flat space has no folders, so this answers false. The local folder list and current record are
// reset even when the bounded up steps did not reach the root.
bool TVelaCOMDABrowser::MovetoRoot() {
    try {
        if (Flat()) return false;
        ComRef<IOPCBrowseServerAddressSpace> browser = BrowserIF();
        if (FAILED(browser->ChangeBrowsePosition(OPC_BROWSE_TO, L""))) {
            for (int step = 0; step < kMaxUpSteps; ++step)
                if (FAILED(browser->ChangeBrowsePosition(OPC_BROWSE_UP, L""))) break;
        }
        FFolderlist.clear();
        Rename(FCurrentFolder, "", "");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The local state changes only after the server accepts the move, so on false it still matches the
// server.
bool TVelaCOMDABrowser::MoveDown(const TVelaBrowseItem& folder) {
    try {
        if (Flat()) return false;
        if (FAILED(BrowserIF()->ChangeBrowsePosition(OPC_BROWSE_DOWN, Wide(folder.FName).c_str()))) return false;
        FCurrentFolder = folder;
        FFolderlist.push_back(folder.FName);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The flat check has its own try so that a failing organization query answers false without trying
// either way of moving.
bool TVelaCOMDABrowser::Moveto(const TVelaBrowseItem& folder) {
    try {
        if (Flat()) return false;
    } catch (const std::exception&) {
        return false;
    }
    try {
        BrowserCheck(Connection(), BrowserIF()->ChangeBrowsePosition(OPC_BROWSE_TO, Wide(folder.ItemName()).c_str()));
        FCurrentFolder = folder;
        // After a direct move the path of folder names is unknown, so the list is emptied.
        FFolderlist.clear();
        return true;
    } catch (const std::exception&) {
    }
    // the server cannot move there directly: walk down from the root
    MovetoRoot();
    // For "A.B" this moves down to "A" and then to "B", leaving the folder list {A, B}; a refused
    // step answers false at the depth reached.
    for (const std::string& element : SplitBrowsePath(folder.ItemName())) {
        TVelaBrowseItem step;
        Rename(step, element, element);
        if (!MoveDown(step)) return false;
    }
    // Only the names are taken from the target; the flags stay those of the last step record.
    Rename(FCurrentFolder, folder.FName, folder.ItemName());
    return true;
}

// The server is asked for the id of the new position. When it has none, the name and path are
// rebuilt from the folder list: {A, B, C} pops to {A, B}, giving name "B" and item name "A.B".
bool TVelaCOMDABrowser::Moveup() {
    try {
        if (Flat()) return false;
        BrowserCheck(Connection(), BrowserIF()->ChangeBrowsePosition(OPC_BROWSE_UP, L""));
    } catch (const std::exception&) {
        return false;
    }
    const std::string id = ItemIdOf("");
    Rename(FCurrentFolder, id, id);
    if (!FFolderlist.empty()) FFolderlist.pop_back();
    if (id.empty() && !FFolderlist.empty()) {
        std::string joined;
        for (const std::string& folder : FFolderlist) joined += (joined.empty() ? "" : ".") + folder;
        Rename(FCurrentFolder, FFolderlist.back(), joined);
    }
    return true;
}

// Each folder is prefixed by the delimiter: {A, B} with "/" gives "/A/B", and the root gives an
// empty path.
std::string TVelaCOMDABrowser::GetCurrentPath(const std::string& delimiter) {
    std::string path;
    for (const std::string& folder : FFolderlist) path += delimiter + folder;
    return path;
}

// The values are only stored. Browse reads FiFoldertype as 1 for branches, 2 for leaves and 3 for
// both.
void TVelaCOMDABrowser::SetFilter(int32_t browseType, VelaAcesstype accessRights, int32_t dataType,
                                  const std::string& filter) {
    FiFoldertype = browseType;
    FiAccessRights = static_cast<int32_t>(accessRights);
    FiDataType = dataType;
    FiFilter = filter;
}

// The list is cleared once, so with type 3 the leaves follow the branches in the same list.
void TVelaCOMDABrowser::Browse(bool flat) {
    if (!FBrowseItems) throw EOPCBrowserException("first call method SetBrowseList");
    FBrowseItems->Clear();
    if (Flat() || flat) {
        Listing(OPC_FLAT);
        return;
    }
    if (FiFoldertype == 1 || FiFoldertype == 3) Listing(OPC_BRANCH);
    if (FiFoldertype == 2 || FiFoldertype == 3) Listing(OPC_LEAF);
}

void TVelaCOMDABrowser::Listing(OPCBROWSETYPE type) {
    // A flat listing has no folders, so a branches-only filter yields nothing.
    if (type == OPC_FLAT && FiFoldertype == 1) return;
    ComRef<IOPCBrowseServerAddressSpace> browser = BrowserIF();
    ComRef<IEnumString> names;
    // Branch listings ignore the name filter, data type and access rights.
    const std::wstring filter = type == OPC_BRANCH ? std::wstring() : Wide(FiFilter);
    const HRESULT result =
        type == OPC_BRANCH
            ? browser->BrowseOPCItemIDs(OPC_BRANCH, L"", VT_EMPTY, 0, names.put())
            : browser->BrowseOPCItemIDs(type, filter.c_str(), static_cast<VARTYPE>(FiDataType),
                                        static_cast<DWORD>(FiAccessRights), names.put());
    BrowserCheck(Connection(), result);
    if (!names) return;  // an empty folder may come without an enumerator
    // In a flat listing the names are already full ids, so the server is asked for item ids only
    // when browsing by folder and the setting asks for it.
    const bool fullIds = type != OPC_FLAT && ComSettings().BrowseFullItemIds;
    bool ended = false;
    size_t total = 0;
    while (!ended) {
        // Zeroed so that no slot holds an unset pointer.
        LPOLESTR batch[kNamesPerCall] = {};
        ULONG fetched = 0;
        const HRESULT next = names->Next(kNamesPerCall, batch, &fetched);
        if (fetched > kNamesPerCall) fetched = kNamesPerCall;  // a server that says more than it may give
        // the names of the last call (S_FALSE: fewer than asked) still count
        ended = next != S_OK || fetched == 0;
        total += fetched;
        if (total > kMaxNames) {
            // The fetched strings are freed here because the loop below, which would free them, is
            // not reached.
            for (ULONG i = 0; i < fetched; ++i) CoTaskMemFree(batch[i]);
            throw EOPCBrowserException("Browser: the server's list of names does not end");
        }
        bool emptyName = false;
        for (ULONG i = 0; i < fetched; ++i) {
            const std::string name = Narrow(batch[i]);
            CoTaskMemFree(batch[i]);
            // Names after an empty one are still freed but no longer added.
            if (emptyName || name.empty()) {
                emptyName = true;  // an empty name ends the listing
                continue;
            }
            TVelaBrowseItem& record = FBrowseItems->Add();
            const bool branch = type == OPC_BRANCH;
            record.FIsFolder = branch;
            record.FHasChilds = branch;
            record.FIsItem = !branch;
            std::string itemName = fullIds ? ItemIdOf(name) : name;
            // A branch without a server id gets the path of the local folder list plus its own
            // name.
            if (branch && itemName.empty()) itemName = JoinedFolders(name);
            Rename(record, name, itemName);
            record.FItemPath.clear();
            // Folders get kind 0 and items kind 2.
            record.FKind = branch ? 0 : 2;
        }
        if (emptyName) ended = true;
    }
}

// ---- DA 3.0 ----

TVelaCOMDA3Browser::TVelaCOMDA3Browser(TVelaCOMDAConnection& connection)
    : TVelaCOMDAComponent(connection), FCurrentFolder(RootRecord()), FWantFolder(RootRecord()) {}

int32_t TVelaCOMDA3Browser::QueryInterface(const VelaGuid& iid, void** object) { return AnswerBrowser(this, iid, object); }

ComRef<IOPCBrowse> TVelaCOMDA3Browser::BrowserIF() {
    if (!FBrowser) {
        FBrowser = Connection().ServerIF().Query<IOPCBrowse>(IID_IOPCBrowse);
        if (!FBrowser) throw EOPCBrowserException("Browser interface not found");
    }
    return FBrowser;
}

// FChanged is set only on a real change, so an unchanged filter does not make BrowseFolder ask the
// server again.
void TVelaCOMDA3Browser::SetFilter(int32_t browseType, VelaAcesstype accessRights, int32_t dataType,
                                   const std::string& filter) {
    if (browseType != FiFolderType || static_cast<int32_t>(accessRights) != FiAccessRights ||
        dataType != FiDataType || filter != FiFilter)
        FChanged = true;
    FiFolderType = browseType;
    FiAccessRights = static_cast<int32_t>(accessRights);
    FiDataType = dataType;
    FiFilter = filter;
}

// Index 0 holds the first and index 1 the second property asked for in BrowseFolder. Elements
// without exactly two properties pass. An unreadable value becomes -1, which fails any nonzero
// data type filter. An access value of 1 or 2 must have its bit in the filter, so filter 1 rejects
// value 2; any other value passes.
bool TVelaCOMDA3Browser::PassesPropertyFilter(const OPCBROWSEELEMENT& element) const {
    const OPCITEMPROPERTIES& properties = element.ItemProperties;
    if (properties.dwNumProperties != 2 || !properties.pItemProperties) return true;
    const auto number = [](const VARIANT& value) -> int64_t {
        try {
            return FromOleVariant(value).ToInt64();
        } catch (const std::exception&) {
            return -1;
        }
    };
    if (FiDataType != 0 && number(properties.pItemProperties[0].vValue) != FiDataType) return false;
    if (FiAccessRights != 0) {
        switch (number(properties.pItemProperties[1].vValue)) {
            case 1:
                return (FiAccessRights & 1) != 0;
            case 2:
                return (FiAccessRights & 2) != 0;
            default:
                return true;
        }
    }
    return true;
}

bool TVelaCOMDA3Browser::BrowseFolder() {
    if (!FBrowseItems) throw EOPCBrowserException("first call method SetBrowseList");
    // An unchanged wanted folder and filter answer false without any server call.
    if (!FChanged) return false;
    OPCBROWSEFILTER filter = OPC_BROWSE_FILTER_ALL;
    if (FiFolderType == 1)
        filter = OPC_BROWSE_FILTER_BRANCHES;
    else if (FiFolderType == 2)
        filter = OPC_BROWSE_FILTER_ITEMS;
    else
        FiFolderType = 3;
    FBrowseItems->Clear();
    ComRef<IOPCBrowse> browser = BrowserIF();
    std::wstring itemId = Wide(FWantFolder.ItemName());
    std::wstring nameFilter = Wide(FiFilter);
    std::wstring vendor;
    DWORD propertyIds[2] = {1, 5};
    std::set<std::wstring> pointsSeen;
    LPWSTR point = nullptr;
    // The server replaces the continuation point on each call, and the same variable is passed
    // back to fetch the next page.
    for (int page = 0;; ++page) {
        if (page >= kMaxPages) {
            CoTaskMemFree(point);
            throw EOPCBrowserException("Browser: the server's continuation points never end");
        }
        BOOL more = FALSE;
        DWORD count = 0;
        OPCBROWSEELEMENT* elements = nullptr;
        const HRESULT result = browser->Browse(itemId.data(), &point, 0, filter, nameFilter.data(), vendor.data(),
                                               FALSE, TRUE, 2, propertyIds, &more, &count, &elements);
        const auto release = [&] {
            if (!elements) return;
            for (DWORD i = 0; i < count; ++i) {
                OPCBROWSEELEMENT& element = elements[i];
                CoTaskMemFree(element.szName);
                CoTaskMemFree(element.szItemID);
                if (element.ItemProperties.pItemProperties) {
                    for (DWORD p = 0; p < element.ItemProperties.dwNumProperties; ++p) {
                        OPCITEMPROPERTY& property = element.ItemProperties.pItemProperties[p];
                        CoTaskMemFree(property.szItemID);
                        CoTaskMemFree(property.szDescription);
                        VariantClear(&property.vValue);
                    }
                    CoTaskMemFree(element.ItemProperties.pItemProperties);
                }
            }
            CoTaskMemFree(elements);
        };
        // The page and the point are freed before the error leaves, and FChanged stays set, so a
        // later call retries.
        try {
            BrowserCheck(Connection(), result);
        } catch (...) {
            release();
            CoTaskMemFree(point);
            throw;
        }
        for (DWORD i = 0; elements && i < count; ++i) {
            const OPCBROWSEELEMENT& element = elements[i];
            const bool isItem = (element.dwFlagValue & OPC_BROWSE_ISITEM) != 0;
            const bool children = (element.dwFlagValue & OPC_BROWSE_HASCHILDREN) != 0;
            // Only leaf items are filtered; folders are always listed.
            if (isItem && !children && !PassesPropertyFilter(element)) continue;
            if (FBrowseItems->Count() >= kMaxNames) {
                release();
                CoTaskMemFree(point);
                throw EOPCBrowserException("Browser: the server's folder does not end");
            }
            TVelaBrowseItem& record = FBrowseItems->Add();
            Rename(record, Narrow(element.szName), Narrow(element.szItemID));
            record.FItemPath.clear();
            record.FIsItem = isItem;
            record.FHasChilds = children;
            // An item that has children counts as both an item and a folder.
            record.FIsFolder = !isItem || children;
            record.FKind = 0;
        }
        release();
        if (!point || *point == L'\0') break;
        // A repeated point would make the server hand back pages without end.
        if (!pointsSeen.insert(point).second) {
            CoTaskMemFree(point);
            throw EOPCBrowserException("Browser: the server repeated a continuation point");
        }
    }
    CoTaskMemFree(point);
    // The list is cleared before the first page, so only a full read moves the current folder and
    // clears the flag.
    FCurrentFolder = FWantFolder;
    FChanged = false;
    return true;
}

// Without flat this only reads the wanted folder if something changed.
void TVelaCOMDA3Browser::Browse(bool flat) {
    if (!flat) {
        BrowseFolder();
        return;
    }
    if (!FBrowseItems) throw EOPCBrowserException("first call method SetBrowseList");
    // The name filter is set aside so that folders are read whole; the mask is matched against
    // item ids in Collect. The filter is restored on both paths, and FChanged is set so the next
    // read uses it.
    const std::string mask = FiFilter;
    FiFilter.clear();
    FChanged = true;
    TVelaBrowseItems collection;
    std::set<std::string> visited;
    try {
        Collect(mask, collection, 0, visited);
    } catch (...) {
        FiFilter = mask;
        FChanged = true;
        throw;
    }
    FiFilter = mask;
    FBrowseItems->Clear();
    FBrowseItems->Assign(collection);
    FChanged = true;
}

// FBrowseItems is copied first because every MoveDown below rereads it for the child folder.
void TVelaCOMDA3Browser::Collect(const std::string& mask, TVelaBrowseItems& collection, int depth,
                                 std::set<std::string>& visited) {
    BrowseFolder();
    TVelaBrowseItems found;
    found.Assign(*FBrowseItems);
    for (const auto& record : found) {
        if (record->FIsItem && (mask.empty() || MatchesMask(record->GetItemId(), mask))) {
            if (collection.Count() >= kMaxNames)
                throw EOPCBrowserException("Browser: the server's address space does not end");
            collection.Add() = *record;
        }
        // each folder once: a server whose folders contain themselves is walked to the end
        if (!record->FIsFolder || depth >= kMaxFlatDepth || !visited.insert(record->ItemName()).second) continue;
        if (visited.size() > kMaxFolders)
            throw EOPCBrowserException("Browser: the server's address space does not end");
        if (MoveDown(*record)) {
            Collect(mask, collection, depth + 1, visited);
            // Moveup only makes the parent the wanted folder again; its content is read on the
            // next BrowseFolder call.
            Moveup();
        }
    }
}

// An empty item name is the root and cannot be entered. The parent is pushed only after its child
// was read; a failed read answers false with the child still set as the wanted folder.
bool TVelaCOMDA3Browser::MoveDown(const TVelaBrowseItem& folder) {
    if (folder.ItemName().empty()) return false;
    FWantFolder = folder;
    FChanged = true;
    TVelaBrowseItem kept = FCurrentFolder;
    bool answer = false;
    try {
        answer = BrowseFolder();
    } catch (const std::exception&) {
        answer = false;
    }
    if (answer) FFolderList.push_back(std::move(kept));
    return answer;
}

// Nothing happens at the root or with no parent kept. Because FChanged is set, the restored parent
// is reread on the next BrowseFolder call, and reaching the root record empties the stack.
bool TVelaCOMDA3Browser::Moveup() {
    if (FCurrentFolder.ItemName().empty() || FFolderList.empty()) return false;
    FWantFolder = FFolderList.back();
    FFolderList.pop_back();
    FCurrentFolder = FWantFolder;
    if (FCurrentFolder.FName.empty()) FFolderList.clear();
    FChanged = true;
    return true;
}

bool TVelaCOMDA3Browser::Moveto(const TVelaBrowseItem& folder) {
    FWantFolder = folder;
    // Moving to the current folder answers true without asking the server.
    if (folder.FName == FCurrentFolder.FName && folder.ItemName() == FCurrentFolder.ItemName()) return true;
    FChanged = true;
    bool answer = false;
    try {
        answer = BrowseFolder();
    } catch (const std::exception&) {
        answer = false;
    }
    // The stack is emptied whether or not the read succeeded, so Moveup cannot climb from here.
    FFolderList.clear();
    return answer;
}

bool TVelaCOMDA3Browser::MovetoRoot() {
    // No server call is made. FChanged is set only when leaving a named folder, so a repeated call
    // rereads nothing.
    if (!FCurrentFolder.FName.empty()) FChanged = true;
    Rename(FCurrentFolder, "", "");
    FCurrentFolder.FItemPath.clear();
    FWantFolder = FCurrentFolder;
    FFolderList.clear();
    return true;
}

// Starting at the root, after moving down to A and then to B the stack holds root and A, so "/"
// gives "" + "/" + "A/" + "B" = "/A/B".
std::string TVelaCOMDA3Browser::GetCurrentPath(const std::string& delimiter) {
    std::string path;
    for (const auto& folder : FFolderList) path += folder.FName + delimiter;
    return path + FCurrentFolder.FName;
}

}  // namespace vela::com
