#pragma once
// The toolkit's address-space browser on an XML-DA server: one Browse exchange (over all its
// continuation pages) per folder shown, the item filters applied to the dataType and
// accessRights properties each element comes with. Folders are addressed by ItemPath and
// ItemName; an item's toolkit id is ItemPath "//" ItemName, or the ItemName alone.
#include <cstdint>
#include <string>
#include <vector>

#include "toolkit/VelaBrowseRecords.h"
#include "toolkit/VelaInterfaces.h"
#include "xml/XmlDaMessages.h"

namespace vela::xml {

class TVelaXMLDAConnection;

class TVelaXMLDABrowser final : public TVelaIntfComponent, public IVelaBrowser {
public:
    explicit TVelaXMLDABrowser(TVelaXMLDAConnection& connection);

    int32_t QueryInterface(const VelaGuid& iid, void** object) override;
    uint32_t AddRef() override { return AddRefImpl(); }
    uint32_t Release() override { return ReleaseImpl(); }

    int32_t GetOrganization() override { return 1; }
    bool MoveDown(const TVelaBrowseItem& folder) override;
    bool Moveto(const TVelaBrowseItem& folder) override;
    bool MovetoRoot() override;
    bool Moveup() override;
    TVelaBrowseItem* GetCurrentPosition() override { return &FCurrentFolder; }
    std::string GetCurrentPath(const std::string& delimiter) override;
    void SetFilter(int32_t browseType, VelaAcesstype accessRights, int32_t dataType, const std::string& filter) override;
    void Browse(bool flat) override;
    void SetBrowseList(TVelaBrowseItems* list) override { FBrowseItems = list; }
    bool BrowseFlat(const TVelaBrowseVisitor& visit) override;

    // Whether the last Browse(false) sent a request (false: nothing had changed).
    bool LastBrowseSent() const { return lastSent_; }

    // The browse record of an element as a folder list shows it.
    static TVelaBrowseItem MakeItem(const BrowseElement& element);
    // Whether an item element passes the data-type and access-rights filters (0: no filter).
    static bool PassesFilter(const BrowseElement& element, uint32_t dataType, uint32_t accessRights);

    // Bounds against a server that never ends a folder or nests folders without end.
    static constexpr int kMaxPages = 10000;
    static constexpr size_t kMaxElements = 1000000;
    static constexpr size_t kMaxFolderBytes = 16u << 20;
    static constexpr int kMaxDepth = 64;

private:
    // Every element of the folder, over all continuation pages. Raises EOPCBrowserException for
    // the reply's errors and for a continuation that does not end.
    std::vector<BrowseElement> FetchFolder(const TVelaBrowseItem& folder, browseFilter filter,
                                           const std::string& nameFilter);
    // Browse(false): false when nothing had changed and nothing was sent.
    bool BrowseFolder();
    // Depth first from the current folder; false when the visitor ended the walk.
    bool WalkFlat(const TVelaBrowseVisitor& visit);
    bool WalkLevel(const TVelaBrowseItem& folder, int depth, std::vector<std::string>& path, size_t& visited,
                   const TVelaBrowseVisitor& visit);

    VelaPtr<IVelaDAConnection> connectionRef_;
    TVelaXMLDAConnection& connection_;
    uint32_t FiAccessRights = 0;
    uint32_t FiDataType = 0;
    std::string FiFilter;
    uint32_t FiFolderType = 3;
    TVelaBrowseItem FCurrentFolder;
    TVelaBrowseItem FWantFolder;
    std::vector<TVelaBrowseItem> FFolderList;
    TVelaBrowseItems* FBrowseItems = nullptr;
    bool FChanged = true;
    bool lastSent_ = false;
};

}  // namespace vela::xml
