/*
 * Declares the server object behind both classes, one C++ type implementing every interface of
 * both flavors, with QueryInterface hiding those the flavor lacks. Its state is the group table
 * keyed by server handle, the counters that produce group handles and generated names, the browse
 * position and the continuation points kept between browse calls, the locale and client name, and
 * the IOPCShutdown connection point. Group, Browse.cpp and the main loop reach it through the
 * public helpers: Adopt, NameTaken and UniqueName keep handles and names unique across groups, and
 * RequestShutdownEverywhere works across all live servers.
 */
#pragma once
// The server object of both classes: one implementation, with the interfaces of its class only.
#include <map>

#include "tests/com/double/AddressSpace.h"
#include "tests/com/double/ConnectionPoint.h"

namespace vela::test_double {

class Group;

// A single object derives from every interface, so one reference count covers all the pointers
// QueryInterface hands out.
class Server final : public RefCounted,
                     public IOPCServer,
                     public IOPCCommon,
                     public IConnectionPointContainer,
                     public IOPCItemProperties,
                     public IOPCBrowse,
                     public IOPCBrowseServerAddressSpace {
public:
    // Records the start time for GetStatus, starts browsing at the address space's root and adds
    // this server to the live list.
    explicit Server(Flavor flavor);
    ~Server() override;

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
    VELA_DOUBLE_REFCOUNT

    // IOPCServer
    STDMETHODIMP AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                          LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID, OPCHANDLE* phServerGroup,
                          DWORD* pRevisedUpdateRate, REFIID riid, LPUNKNOWN* ppUnk) override;
    STDMETHODIMP GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) override;
    STDMETHODIMP GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;
    STDMETHODIMP GetStatus(OPCSERVERSTATUS** ppServerStatus) override;
    STDMETHODIMP RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override;
    STDMETHODIMP CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) override;

    // IOPCCommon
    STDMETHODIMP SetLocaleID(LCID dwLcid) override;
    STDMETHODIMP GetLocaleID(LCID* pdwLcid) override;
    STDMETHODIMP QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) override;
    STDMETHODIMP GetErrorString(HRESULT dwError, LPWSTR* ppString) override;
    STDMETHODIMP SetClientName(LPCWSTR szName) override;

    // IConnectionPointContainer
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    // IOPCItemProperties (Browse.cpp)
    STDMETHODIMP QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                          LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) override;
    STDMETHODIMP GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, VARIANT** ppvData,
                                   HRESULT** ppErrors) override;
    STDMETHODIMP LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, LPWSTR** ppszNewItemIDs,
                               HRESULT** ppErrors) override;

    // IOPCBrowse (Browse.cpp)
    STDMETHODIMP GetProperties(DWORD dwItemCount, LPWSTR* pszItemIDs, BOOL bReturnPropertyValues,
                               DWORD dwPropertyCount, DWORD* pdwPropertyIDs,
                               OPCITEMPROPERTIES** ppItemProperties) override;
    STDMETHODIMP Browse(LPWSTR szItemID, LPWSTR* pszContinuationPoint, DWORD dwMaxElementsReturned,
                        OPCBROWSEFILTER dwBrowseFilter, LPWSTR szElementNameFilter, LPWSTR szVendorFilter,
                        BOOL bReturnAllProperties, BOOL bReturnPropertyValues, DWORD dwPropertyCount,
                        DWORD* pdwPropertyIDs, BOOL* pbMoreElements, DWORD* pdwCount,
                        OPCBROWSEELEMENT** ppBrowseElements) override;

    // IOPCBrowseServerAddressSpace (Browse.cpp)
    STDMETHODIMP QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override;
    STDMETHODIMP ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override;
    STDMETHODIMP BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                  VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                  LPENUMSTRING* ppIEnumString) override;
    STDMETHODIMP GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override;
    STDMETHODIMP BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) override;

    // Groups built for this server take the same flavor.
    Flavor GetFlavor() const { return flavor_; }
    // Case-insensitive; except is null when no group is to be skipped.
    bool NameTaken(const std::wstring& name, const Group* except) const;
    // Takes a new group into the table (CloneGroup, AddGroup).
    OPCHANDLE Adopt(Group* group);
    // Advances the name counter on every call, even for names found taken.
    std::wstring UniqueName();
    // Asks every DA 3.0 client that listens to let go (from the main loop).
    static void RequestShutdownEverywhere(const wchar_t* reason);

private:
    Flavor flavor_;
    FILETIME started_;
    // An ordered map, so enumerators list groups by handle, which is creation order.
    std::map<OPCHANDLE, Ptr<Group>> groups_;
    // Incremented by Adopt only; handles are never reused.
    OPCHANDLE nextGroup_ = 0x10;
    unsigned nextName_ = 1;
    // Initialized to the address space's root in the constructor.
    Node* position_;
    // SetLocaleID only ever stores 0x409 here.
    LCID locale_ = 0x409;
    // Set by SetClientName; a null name stores an empty string.
    std::wstring clientName_;
    // Constructed with this server and IID_IOPCShutdown; FindConnectionPoint hands out this member
    // and RequestShutdownEverywhere reads its sinks.
    ConnectionPoint shutdownPoint_;
    // Browse's continuation points: what is left of which browse
    struct Continuation {
        std::wstring itemId;
        size_t offset = 0;
        OPCBROWSEFILTER filter = OPC_BROWSE_FILTER_ALL;
        std::wstring nameFilter;
    };
    // Keyed by the continuation point string returned to the client.
    std::map<std::wstring, Continuation> continuations_;
    // Counter for new continuation point strings.
    unsigned nextContinuation_ = 1;
};

std::wstring ErrorText(HRESULT hr);  // empty when unknown

}  // namespace vela::test_double
