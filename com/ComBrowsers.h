#pragma once
// The address space of a classic DA server: walked with the DA 2.0 browse interface (the
// position lives on the server) or with the DA 3.0 one (the position lives here and the server
// is asked for a folder's content, page by page).
#include <set>
#include <string>
#include <vector>

#include "com/ComGroup.h"
#include "toolkit/VelaInterfaces.h"

namespace vela::com {

// The browse rule for server results: a failure raises EOPCBrowserException "Browser: " with
// the server's text for the code, or the text the result check would give.
void BrowserCheck(TVelaCOMDAConnection& connection, HRESULT result);

class TVelaCOMDABrowser final : public TVelaCOMDAComponent, public IVelaBrowser {
public:
    explicit TVelaCOMDABrowser(TVelaCOMDAConnection& connection);

    int32_t QueryInterface(const VelaGuid& iid, void** object) override;
    uint32_t AddRef() override { return AddRefImpl(); }
    uint32_t Release() override { return ReleaseImpl(); }
    int32_t GetOrganization() override;
    bool MoveDown(const TVelaBrowseItem& folder) override;
    bool Moveto(const TVelaBrowseItem& folder) override;
    bool MovetoRoot() override;
    bool Moveup() override;
    TVelaBrowseItem* GetCurrentPosition() override { return &FCurrentFolder; }
    std::string GetCurrentPath(const std::string& delimiter) override;
    void SetFilter(int32_t browseType, VelaAcesstype accessRights, int32_t dataType, const std::string& filter) override;
    void Browse(bool flat) override;
    void SetBrowseList(TVelaBrowseItems* list) override { FBrowseItems = list; }

private:
    ComRef<IOPCBrowseServerAddressSpace> BrowserIF();
    bool Flat() { return GetOrganization() == OPC_NS_FLAT; }
    void Listing(OPCBROWSETYPE type);
    // The server's item id for a name in the current folder; empty when it has none.
    std::string ItemIdOf(const std::string& name);
    std::string JoinedFolders(const std::string& last) const;

    int32_t FiAccessRights = 0;
    int32_t FiDataType = 0;
    std::string FiFilter;
    int32_t FiFoldertype = 3;
    ComRef<IOPCBrowseServerAddressSpace> FBrowser;
    int32_t FOrganization = -1;
    TVelaBrowseItem FCurrentFolder;
    TVelaBrowseItems* FBrowseItems = nullptr;
    std::vector<std::string> FFolderlist;
};

class TVelaCOMDA3Browser final : public TVelaCOMDAComponent, public IVelaBrowser {
public:
    explicit TVelaCOMDA3Browser(TVelaCOMDAConnection& connection);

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

    // The content of the wanted folder into the list; false when nothing changed since the last.
    bool BrowseFolder();

private:
    ComRef<IOPCBrowse> BrowserIF();
    bool PassesPropertyFilter(const OPCBROWSEELEMENT& element) const;
    void Collect(const std::string& mask, TVelaBrowseItems& collection, int depth, std::set<std::string>& visited);

    int32_t FiAccessRights = 0;
    int32_t FiDataType = 0;
    std::string FiFilter;
    int32_t FiFolderType = 3;
    TVelaBrowseItem FCurrentFolder;
    TVelaBrowseItem FWantFolder;
    std::vector<TVelaBrowseItem> FFolderList;
    TVelaBrowseItems* FBrowseItems = nullptr;
    bool FChanged = true;
    ComRef<IOPCBrowse> FBrowser;
};

}  // namespace vela::com
