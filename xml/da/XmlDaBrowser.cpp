/*
 * Browses an XML-DA server's address space for the toolkit. BrowseFolder fetches the wanted folder
 * (FWantFolder) through FetchFolder, which follows continuation points page by page within count,
 * byte and page bounds. It then refills the caller's list with MakeItem records of the elements
 * that pass the filters. The flat walk (WalkFlat and WalkLevel) fetches recursively from the
 * current folder and hands each matching item to a visitor. The move methods set FWantFolder and
 * FChanged and keep FFolderList as the stack of folders above the current one; SetBrowseList must
 * be called before Browse.
 */
#include "xml/da/XmlDaBrowser.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "base/Text.h"
#include "toolkit/VelaExceptions.h"
#include "xml/XmlDaCodes.h"
#include "xml/da/XmlDaConnection.h"
#include "xml/da/XmlDaProperties.h"

namespace vela::xml {
namespace {

// A default-constructed item has no name, item name or path, so it counts as the root.
bool IsRoot(const TVelaBrowseItem& folder) {
    return folder.FName.empty() && folder.ItemName().empty() && folder.FItemPath.empty();
}

// The text of a property value; empty for what has none.
std::string ValueText(const Variant& value) {
    // Empty, null and array values yield "", as does a value whose ToString throws, so filtering
    // compares against empty text instead of failing.
    if (value.IsEmpty() || value.IsNull() || value.IsArray()) return {};
    try {
        return value.ToString();
    } catch (const std::exception&) {
        return {};
    }
}

// The reply's errors that no element property claims: those are about the browse itself.
std::string BrowseFailure(const BrowseResponse& reply) {
    // An error whose ID is some property's ResultID belongs to that property. The rest are joined
    // with CRLF, each as its text or, if it has none, its ID: with A claimed and B untexted, the
    // result is "B".
    if (reply.Errors.empty()) return {};
    std::unordered_set<std::string> claimed;
    for (const BrowseElement& element : reply.Elements)
        for (const ItemProperty& property : element.Properties)
            if (!property.ResultID.empty()) claimed.insert(property.ResultID);
    std::string text;
    for (const OPCError& error : reply.Errors) {
        if (claimed.count(error.ID) != 0) continue;
        if (!text.empty()) text += "\r\n";
        text += error.Text.empty() ? error.ID : error.Text;
    }
    return text;
}

}  // namespace

TVelaXMLDABrowser::TVelaXMLDABrowser(TVelaXMLDAConnection& connection)
    : TVelaIntfComponent(connection.Owner()), connectionRef_(static_cast<IVelaDAConnection*>(&connection)),
      connection_(connection) {}

int32_t TVelaXMLDABrowser::QueryInterface(const VelaGuid& iid, void** object) {
    return AnswerQuery(static_cast<IVelaBrowser*>(this), iid == IID_IVelaBrowser || iid == IID_IVelaUnknown, object);
}

TVelaBrowseItem TVelaXMLDABrowser::MakeItem(const BrowseElement& element) {
    TVelaBrowseItem item;
    item.FName = element.Name;
    item.FItemPath = element.ItemPath;
    item.SetItemName(element.ItemName);
    item.FNodeId.clear();  // the item id is made of path and name
    item.FIsItem = element.IsItem;
    item.FIsFolder = element.HasChildren || !element.IsItem;
    item.FHasChilds = element.HasChildren;
    // An item with children is kind 3 and a plain item is kind 2; a non-item is kind 0 and is
    // always a folder.
    item.FKind = element.IsItem ? (element.HasChildren ? 3 : 2) : 0;
    return item;
}

// Property id 1 is matched against dataType through its type name, and id 5 against accessRights
// by text. With accessRights 2 (bit 1 clear), an item whose text is "readable" is rejected, while
// any other text passes.
bool TVelaXMLDABrowser::PassesFilter(const BrowseElement& element, uint32_t dataType, uint32_t accessRights) {
    // a server that answers other properties than asked for is not filtered on them
    if (element.Properties.size() != 2) return true;
    for (const ItemProperty& property : element.Properties) {
        const int32_t id = PropertyNameToId(property.Name);
        const std::string text(TrimBlanks(ValueText(property.Value)));
        if (id == 1 && dataType != 0) {
            if (static_cast<uint32_t>(VarTypeOfTypeName(text)) != dataType) return false;
        } else if (id == 5 && accessRights != 0) {
            if (EqualsNoCase(text, "readable") && (accessRights & 1) == 0) return false;
            if (EqualsNoCase(text, "writable") && (accessRights & 2) == 0) return false;
        }
    }
    return true;
}

// With folders A and B above a current folder C and delimiter "/", the result is "A/B/C"; at the
// root it is "".
std::string TVelaXMLDABrowser::GetCurrentPath(const std::string& delimiter) {
    std::string path;
    for (const auto& folder : FFolderList) path += folder.FName + delimiter;
    return path + FCurrentFolder.FName;
}

void TVelaXMLDABrowser::SetFilter(int32_t browseType, VelaAcesstype accessRights, int32_t dataType,
                                  const std::string& filter) {
    const auto type = static_cast<uint32_t>(browseType), data = static_cast<uint32_t>(dataType);
    const auto rights = static_cast<uint32_t>(accessRights);
    // FChanged is set only when something differs, so repeating the same filter does not force a
    // new fetch.
    if (type != FiFolderType || rights != FiAccessRights || data != FiDataType || filter != FiFilter) FChanged = true;
    FiFolderType = type;
    FiAccessRights = rights;
    FiDataType = data;
    FiFilter = filter;
}

namespace {

// About what an element costs to keep, texts and values: a folder's pages are bounded by it, not
// only by their count.
constexpr size_t kRecordBytes = 64;

// Arrays are costed by element count times sizeof(Variant), strings by their length, and anything
// else as 0.
size_t ValueBytes(const Variant& value) {
    if (value.IsArray()) return value.Array().Elements().size() * sizeof(Variant);
    return value.ElementType() == vtBSTR ? value.StringValue().size() : 0;
}

// An element named "a", with an empty path, item name "b" and no properties, costs 64+1+0+1 = 66.
size_t TextBytes(const BrowseElement& element) {
    size_t bytes = kRecordBytes + element.Name.size() + element.ItemPath.size() + element.ItemName.size();
    for (const ItemProperty& property : element.Properties)
        bytes += kRecordBytes + property.Name.size() + property.Description.size() + property.ItemPath.size() +
                 property.ItemName.size() + property.ResultID.size() + ValueBytes(property.Value);
    return bytes;
}

}  // namespace

std::vector<BrowseElement> TVelaXMLDABrowser::FetchFolder(const TVelaBrowseItem& folder, browseFilter filter,
                                                          const std::string& nameFilter) {
    xml::Browse request;
    request.ItemPath = folder.FItemPath;
    request.ItemName = folder.ItemName();
    request.BrowseFilter = filter;
    request.ElementNameFilter = nameFilter;
    // Only the two values PassesFilter reads are requested.
    request.PropertyNames = {"dataType", "accessRights"};
    request.ReturnPropertyValues = true;
    request.ReturnAllProperties = false;

    std::vector<BrowseElement> elements;
    std::unordered_set<std::string> points;
    size_t bytes = 0;
    for (int page = 1;; ++page) {
        BrowseResponse reply = RequestBrowse(connection_.GetConnectData(), request);
        if (reply.BrowseResult) connection_.FeedServerTime(*reply.BrowseResult);
        // Errors are checked before anything is counted, so an error reply throws even when it
        // carries elements.
        if (const std::string failure = BrowseFailure(reply); !failure.empty()) throw EOPCBrowserException(failure);
        // Written as a subtraction so it cannot overflow; elements.size() stays at or below
        // kMaxElements here.
        if (reply.Elements.size() > kMaxElements - elements.size())
            throw EOPCBrowserException("the server's folder has more than " + std::to_string(kMaxElements) +
                                       " elements");
        // The byte count runs across all pages, so the limit bounds the whole folder read so far.
        for (const BrowseElement& element : reply.Elements) bytes += TextBytes(element);
        if (bytes > kMaxFolderBytes)
            throw EOPCBrowserException("the server's folder has more than " + std::to_string(kMaxFolderBytes) +
                                       " bytes of names and values");
        std::move(reply.Elements.begin(), reply.Elements.end(), std::back_inserter(elements));
        // Only the first page used to be read; the rest of a long folder was lost.
        if (!reply.MoreElements || reply.ContinuationPoint.empty()) break;
        // The page is kept before this check, so page 10000 is accepted, but if it still has more
        // the fetch throws.
        if (page >= kMaxPages)
            throw EOPCBrowserException("the server's folder does not end after " + std::to_string(kMaxPages) +
                                       " pages");
        // A continuation point seen before throws instead of looping over the same pages.
        if (!points.insert(reply.ContinuationPoint).second)
            throw EOPCBrowserException("the server repeats a continuation point");
        request.ContinuationPoint = std::move(reply.ContinuationPoint);
    }
    return elements;
}

bool TVelaXMLDABrowser::BrowseFolder() {
    if (!FChanged) return false;
    browseFilter filter = browseFilter::all;
    // 1 browses branches and 2 browses items; any other value browses all and is normalised to 3.
    switch (FiFolderType) {
        case 1: filter = browseFilter::branch; break;
        case 2: filter = browseFilter::item; break;
        default: FiFolderType = 3; break;
    }
    // FiFilter goes to the server as its name filter; here it is not matched locally.
    const std::vector<BrowseElement> elements = FetchFolder(FWantFolder, filter, FiFilter);
    // The list is cleared only after the fetch succeeded, so a failure leaves the old list and
    // keeps FChanged set.
    FBrowseItems->Clear();
    for (const BrowseElement& element : elements)
        if (!element.IsItem || PassesFilter(element, FiDataType, FiAccessRights)) FBrowseItems->Add() = MakeItem(element);
    FCurrentFolder = FWantFolder;
    FChanged = false;
    return true;
}

void TVelaXMLDABrowser::Browse(bool flat) {
    if (!FBrowseItems) throw EOPCBrowserException("first call method SetBrowseList");
    if (!flat) {
        lastSent_ = BrowseFolder();
        return;
    }
    // Items are collected before the list is cleared, so a failure during the walk leaves the list
    // as it was.
    std::vector<TVelaBrowseItem> found;
    WalkFlat([&found](const TVelaBrowseItem& item) {
        found.push_back(item);
        return true;
    });
    FBrowseItems->Clear();
    for (auto& item : found) FBrowseItems->Add() = std::move(item);
}

bool TVelaXMLDABrowser::BrowseFlat(const TVelaBrowseVisitor& visit) {
    WalkFlat(visit);
    // The walk's result is not passed on.
    return true;
}

bool TVelaXMLDABrowser::WalkFlat(const TVelaBrowseVisitor& visit) {
    // Forces the next Browse(false) to fetch again, since after a flat walk the list no longer
    // shows a folder.
    FChanged = true;
    std::vector<std::string> path;
    size_t visited = 0;
    return WalkLevel(FCurrentFolder, 0, path, visited, visit);
}

// Depth first, each element before what lies below it, as a folder at a time would show them.
bool TVelaXMLDABrowser::WalkLevel(const TVelaBrowseItem& folder, int depth, std::vector<std::string>& path,
                                  size_t& visited, const TVelaBrowseVisitor& visit) {
    // Folders down to depth 64 below the start are fetched; the next level throws.
    if (depth > kMaxDepth)
        throw EOPCBrowserException("the server's folders are nested deeper than " + std::to_string(kMaxDepth) +
                                   " levels");
    // Every level is fetched unfiltered; the filters, including FiFilter matched with MatchesMask
    // against the item id, are applied locally.
    const std::vector<BrowseElement> elements = FetchFolder(folder, browseFilter::all, {});
    visited += elements.size();
    if (visited > kMaxElements)
        throw EOPCBrowserException("the server's address space has more than " + std::to_string(kMaxElements) +
                                   " elements");
    for (const BrowseElement& element : elements) {
        const TVelaBrowseItem entry = MakeItem(element);
        // A visitor returning false ends the whole walk, not only this level.
        if (entry.FIsItem && PassesFilter(element, FiDataType, FiAccessRights) &&
            (FiFilter.empty() || MatchesMask(entry.GetItemId(), FiFilter)) && !visit(entry))
            return false;
        if (!entry.FIsFolder) continue;
        // an element without path and name would be the root again; one on the way down a loop
        if (element.ItemPath.empty() && element.ItemName.empty()) continue;
        // Path and name are joined with a NUL, so "a"+"bc" and "ab"+"c" give different keys. path
        // holds only the folders on the way down: one reached again in another branch is walked
        // again, but one below itself is skipped.
        std::string key = element.ItemPath;
        key.push_back('\0');
        key += element.ItemName;
        if (std::find(path.begin(), path.end(), key) != path.end()) continue;
        path.push_back(std::move(key));
        const bool more = WalkLevel(entry, depth + 1, path, visited, visit);
        path.pop_back();
        if (!more) return false;
    }
    return true;
}

bool TVelaXMLDABrowser::MoveDown(const TVelaBrowseItem& folder) {
    if (folder.ItemName().empty() && folder.FItemPath.empty()) return false;
    TVelaBrowseItem wanted = folder;  // the folder may be an entry of the list the browse refills
    const TVelaBrowseItem previous = FCurrentFolder;
    // The copy is taken before the browse, because Browse clears and refills the list that folder
    // may belong to.
    FWantFolder = std::move(wanted);
    FChanged = true;
    try {
        Browse(false);
    } catch (const std::exception&) {
        return false;  // the folder stays the wanted one: the next Browse reports why
    }
    // The previous folder is pushed only after the fetch succeeded.
    FFolderList.push_back(previous);
    return true;
}

bool TVelaXMLDABrowser::Moveto(const TVelaBrowseItem& folder) {
    if (IsRoot(folder)) return MovetoRoot();
    // Matching name and item name count as already being there, so nothing is fetched.
    if (folder.FName == FCurrentFolder.FName && folder.ItemName() == FCurrentFolder.ItemName()) return true;
    FWantFolder = TVelaBrowseItem(folder);
    FChanged = true;
    try {
        Browse(false);
    } catch (const std::exception&) {
        return false;
    }
    // A jump discards the history above the old folder.
    FFolderList.clear();
    return true;
}

bool TVelaXMLDABrowser::MovetoRoot() {
    // Nothing is fetched here; FChanged makes the next Browse(false) fetch the root.
    if (!IsRoot(FCurrentFolder)) FChanged = true;
    FCurrentFolder = TVelaBrowseItem();
    FWantFolder = FCurrentFolder;
    FFolderList.clear();
    return true;
}

bool TVelaXMLDABrowser::Moveup() {
    // a folder below the root may have an empty ItemName and only a path
    if ((FCurrentFolder.ItemName().empty() && FCurrentFolder.FItemPath.empty()) || FFolderList.empty()) return false;
    // The previous folder becomes current without a fetch; FChanged makes the next Browse(false)
    // fetch it.
    FWantFolder = FFolderList.back();
    FFolderList.pop_back();
    FCurrentFolder = FWantFolder;
    if (IsRoot(FCurrentFolder)) FFolderList.clear();
    FChanged = true;
    return true;
}

}  // namespace vela::xml
