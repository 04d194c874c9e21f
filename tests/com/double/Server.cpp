/*
 * Implements the OPC DA server object that both registered classes create, differing only by
 * Flavor. QueryInterface gives IOPCServer and IOPCItemProperties to both, the DA 3.0 interfaces
 * (IOPCCommon, IConnectionPointContainer, IOPCBrowse) only to Da30, and
 * IOPCBrowseServerAddressSpace only to Da10. Groups live in a map keyed by server handle: AddGroup
 * builds them and passes them to Adopt for a handle, while RemoveGroup and the destructor detach
 * them. Every server joins a process-wide list so RequestShutdownEverywhere can reach the
 * IOPCShutdown sinks of DA 3.0 clients. ErrorText supplies the texts behind both GetErrorString
 * overloads.
 */
#include "tests/com/double/Server.h"

#include <algorithm>

#include "tests/com/double/Enumerators.h"
#include "tests/com/double/Group.h"

namespace vela::test_double {

namespace {
// A function-local static, so the list exists before the first Server is built regardless of
// static initialization order; constructor and destructor keep it current.
std::vector<Server*>& LiveServers() {
    static std::vector<Server*> servers;
    return servers;
}

// Accepts 0x409 and the three generic locale constants; every other LCID is refused by
// GetErrorString and SetLocaleID.
bool KnownLocale(LCID lcid) {
    return lcid == 0x409 || lcid == LOCALE_SYSTEM_DEFAULT || lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_NEUTRAL;
}
}  // namespace

// OPC codes get fixed texts first; anything else goes to the system message table, and an unknown
// code yields an empty string.
std::wstring ErrorText(HRESULT hr) {
    switch (static_cast<unsigned long>(hr)) {
        case 0xC0040001: return L"The handle is not valid.";
        case 0xC0040004: return L"The value cannot be converted to the requested data type.";
        case 0xC0040005: return L"The operation is not allowed on a public group.";
        case 0xC0040006: return L"The item's access rights do not allow the operation.";
        case 0xC0040007: return L"The item id is not defined in the server's address space.";
        case 0xC0040008: return L"The item id does not conform to the server's syntax.";
        case 0xC0040009: return L"The filter string is not valid.";
        case 0xC004000A: return L"The access path is not known to the server.";
        case 0xC004000B: return L"The value is out of range.";
        case 0xC004000C: return L"The group name is already in use.";
        case 0x0004000D: return L"The server does not support the requested rate; it uses the closest one.";
        case 0x0004000E: return L"The value written was clamped.";
        case 0x0004000F: return L"The group is still referenced by the client.";
        case 0xC0040203: return L"The property id is not valid for the item.";
        case 0xC0040403: return L"The continuation point is not valid.";
        default: break;
    }
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&text), 0,
                                        nullptr);
    // FormatMessageW's length excludes the terminator; a zero length or null buffer means the
    // system has no text for the code.
    std::wstring result = length && text ? std::wstring(text, length) : std::wstring();
    if (text) LocalFree(text);
    while (!result.empty() && (result.back() == L'\n' || result.back() == L'\r')) result.pop_back();
    return result;
}

Server::Server(Flavor flavor)
    : flavor_(flavor),
      started_(Now()),
      position_(AddressSpace::Get().Root()),
      shutdownPoint_(this, IID_IOPCShutdown, 0) {
    LiveServers().push_back(this);
}

// The table is moved out and the member cleared before any group is detached, so the server's own
// map is already empty while Detach runs and cannot be changed underneath the loop.
Server::~Server() {
    auto& live = LiveServers();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
    auto groups = std::move(groups_);
    groups_.clear();
    for (auto& [handle, group] : groups) group->Detach();
    groups.clear();
    // Clears the connection point's sinks once the groups are gone.
    shutdownPoint_.Clear();
}

STDMETHODIMP Server::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The flavor decides the interface set, so a DA 1.0 client cannot reach DA 3.0 calls and vice
    // versa.
    const bool da30 = flavor_ == Flavor::Da30;
    // IUnknown resolves through the IOPCServer base, so every request for IUnknown yields the same
    // pointer.
    if (riid == IID_IUnknown || riid == IID_IOPCServer)
        *object = static_cast<IOPCServer*>(this);
    else if (riid == IID_IOPCItemProperties)
        *object = static_cast<IOPCItemProperties*>(this);
    else if (da30 && riid == IID_IOPCCommon)
        *object = static_cast<IOPCCommon*>(this);
    else if (da30 && riid == IID_IConnectionPointContainer)
        *object = static_cast<IConnectionPointContainer*>(this);
    else if (da30 && riid == IID_IOPCBrowse)
        *object = static_cast<IOPCBrowse*>(this);
    else if (!da30 && riid == IID_IOPCBrowseServerAddressSpace)
        *object = static_cast<IOPCBrowseServerAddressSpace*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

// Compares case-insensitively with CompareStringOrdinal (TRUE ignores case), so "group 1" collides
// with "Group 1"; except lets a group be checked against all but itself.
bool Server::NameTaken(const std::wstring& name, const Group* except) const {
    for (const auto& [handle, group] : groups_)
        if (group.get() != except && CompareStringOrdinal(group->Name().c_str(), -1, name.c_str(), -1, TRUE) ==
                                         CSTR_EQUAL)
            return true;
    return false;
}

// nextName_ only grows, so a name a client took explicitly is skipped: if "Group 1" is taken, the
// call moves on to "Group 2".
std::wstring Server::UniqueName() {
    for (;;) {
        std::wstring name = L"Group " + std::to_wstring(nextName_++);
        if (!NameTaken(name, nullptr)) return name;
    }
}

// Handles come from a counter that only increases, so a removed group's handle is never reused and
// the map's order is creation order.
OPCHANDLE Server::Adopt(Group* group) {
    const OPCHANDLE handle = nextGroup_++;
    group->SetServerHandle(handle);
    groups_.emplace(handle, Ptr<Group>(group, false));
    return handle;
}

// ---- IOPCServer ----

STDMETHODIMP Server::AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                              LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID, OPCHANDLE* phServerGroup,
                              DWORD* pRevisedUpdateRate, REFIID riid, LPUNKNOWN* ppUnk) {
    return Guarded([&]() -> HRESULT {
        if (!phServerGroup || !pRevisedUpdateRate || !ppUnk) return E_POINTER;
        *ppUnk = nullptr;
        *phServerGroup = 0;
        *pRevisedUpdateRate = 0;
        // A null deadband pointer means 0; the negated test also rejects NaN, which fails both
        // comparisons.
        const FLOAT deadband = pPercentDeadband ? *pPercentDeadband : 0.0f;
        if (!(deadband >= 0.0f && deadband <= 100.0f)) return E_INVALIDARG;
        // A null or empty name gets a generated one; an explicit name must be unused, even
        // differing only in case.
        std::wstring name = szName && *szName ? std::wstring(szName) : UniqueName();
        if (NameTaken(name, nullptr)) return kDuplicateName;
        LONG bias = 0;
        // Without a bias from the client the group takes the bias of the local time zone.
        if (pTimeBias) {
            bias = *pTimeBias;
        } else {
            TIME_ZONE_INFORMATION zone{};
            GetTimeZoneInformation(&zone);
            bias = zone.Bias;
        }
        const DWORD revised = Group::ReviseRate(dwRequestedUpdateRate);
        auto* group = new Group(this, flavor_, std::move(name), bActive, revised, hClientGroup, bias, deadband,
                                dwLCID);
        // The group is in the table before QueryInterface; if the requested interface is refused
        // the entry is erased again and no handle is reported.
        const OPCHANDLE handle = Adopt(group);
        const HRESULT hr = group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
        if (FAILED(hr)) {
            groups_.erase(handle);
            return hr;
        }
        *phServerGroup = handle;
        *pRevisedUpdateRate = revised;
        // A rate changed by ReviseRate still succeeds but reports the warning code, with the
        // revised rate written out.
        return revised == dwRequestedUpdateRate ? S_OK : kUnsupportedRate;
    });
}

STDMETHODIMP Server::GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) {
    // An unknown locale fails before the string pointer is touched beyond being nulled; the lookup
    // itself ignores the locale.
    if (!KnownLocale(dwLocale)) {
        if (ppString) *ppString = nullptr;
        return E_INVALIDARG;
    }
    return GetErrorString(dwError, ppString);
}

STDMETHODIMP Server::GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
    return Guarded([&]() -> HRESULT {
        if (!ppUnk) return E_POINTER;
        *ppUnk = nullptr;
        if (!szName) return E_INVALIDARG;
        // Unlike NameTaken, this match is case-sensitive; a name that is not found gives
        // E_INVALIDARG.
        for (const auto& [handle, group] : groups_)
            if (group->Name() == szName) return group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
        return E_INVALIDARG;
    });
}

STDMETHODIMP Server::GetStatus(OPCSERVERSTATUS** ppServerStatus) {
    return Guarded([&]() -> HRESULT {
        if (!ppServerStatus) return E_POINTER;
        auto* status = TaskArray<OPCSERVERSTATUS>(1);
        if (!status) return E_OUTOFMEMORY;
        status->ftStartTime = started_;
        status->ftCurrentTime = Now();
        // The last update time is reported as the current time.
        status->ftLastUpdateTime = status->ftCurrentTime;
        status->dwServerState = OPC_STATUS_RUNNING;
        // Counts every group this server holds.
        status->dwGroupCount = static_cast<DWORD>(groups_.size());
        status->dwBandWidth = 0xFFFFFFFF;
        if (flavor_ == Flavor::Da30) {
            status->wMajorVersion = 3;
            status->wMinorVersion = 0;
            status->wBuildNumber = 12;
        } else {
            status->wMajorVersion = 1;
            status->wMinorVersion = 0;
            status->wBuildNumber = 1;
        }
        status->szVendorInfo = TaskString(L"Vela test double");
        *ppServerStatus = status;
        return S_OK;
    });
}

STDMETHODIMP Server::RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) {
    return Guarded([&]() -> HRESULT {
        auto found = groups_.find(hServerGroup);
        if (found == groups_.end()) return E_INVALIDARG;
        Ptr<Group> group = std::move(found->second);
        groups_.erase(found);
        // The group leaves the table and is detached regardless of bForce; bForce only changes the
        // return code.
        group->Detach();
        Group* raw = group.get();
        // The extra reference lets the table's reference drop first; Release then returns how many
        // references others still hold. With a client still holding one interface, left is 1 and
        // the result is kInUse unless forced.
        raw->AddRef();
        group.Reset();
        const ULONG left = raw->Release();
        return left > 0 && !bForce ? kInUse : S_OK;
    });
}

STDMETHODIMP Server::CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) {
    return Guarded([&]() -> HRESULT {
        if (!ppUnk) return E_POINTER;
        *ppUnk = nullptr;
        // Only private scopes list anything; a public-only scope gets an empty enumerator and
        // S_FALSE.
        const bool privateOnes = dwScope == OPC_ENUM_PRIVATE_CONNECTIONS || dwScope == OPC_ENUM_ALL_CONNECTIONS ||
                                 dwScope == OPC_ENUM_PRIVATE || dwScope == OPC_ENUM_ALL;
        // Checked after privateOnes is computed but before anything is built, so an out-of-range
        // scope leaves *ppUnk null.
        if (dwScope < OPC_ENUM_PRIVATE_CONNECTIONS || dwScope > OPC_ENUM_ALL) return E_INVALIDARG;
        size_t count = 0;
        if (riid == IID_IEnumString) {
            std::vector<std::wstring> names;
            if (privateOnes)
                for (const auto& [handle, group] : groups_) names.push_back(group->Name());
            count = names.size();
            *ppUnk = static_cast<IEnumString*>(new StringEnumerator(std::move(names)));
        } else if (riid == IID_IEnumUnknown) {
            std::vector<Ptr<IUnknown>> objects;
            if (privateOnes)
                for (const auto& [handle, group] : groups_)
                    objects.emplace_back(static_cast<IOPCItemMgt*>(group.get()), true);
            count = objects.size();
            *ppUnk = static_cast<IEnumUnknown*>(new UnknownEnumerator(std::move(objects)));
        } else {
            return E_NOINTERFACE;
        }
        // S_FALSE signals an empty enumerator, which is still returned to the caller.
        return count ? S_OK : S_FALSE;
    });
}

// ---- IOPCCommon ----

STDMETHODIMP Server::SetLocaleID(LCID dwLcid) {
    if (!KnownLocale(dwLcid)) return E_INVALIDARG;
    // Any accepted locale is stored as 0x409.
    locale_ = 0x409;
    return S_OK;
}

STDMETHODIMP Server::GetLocaleID(LCID* pdwLcid) {
    if (!pdwLcid) return E_POINTER;
    *pdwLcid = locale_;
    return S_OK;
}

STDMETHODIMP Server::QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) {
    if (!pdwCount || !pdwLcid) return E_POINTER;
    *pdwLcid = TaskArray<LCID>(1);
    if (!*pdwLcid) {
        *pdwCount = 0;
        return E_OUTOFMEMORY;
    }
    **pdwLcid = 0x409;
    *pdwCount = 1;
    return S_OK;
}

STDMETHODIMP Server::GetErrorString(HRESULT dwError, LPWSTR* ppString) {
    return Guarded([&]() -> HRESULT {
        if (!ppString) return E_POINTER;
        *ppString = nullptr;
        const std::wstring text = ErrorText(dwError);
        // Codes with no known text fail rather than return an empty string.
        if (text.empty()) return E_INVALIDARG;
        *ppString = TaskString(text);
        return *ppString ? S_OK : E_OUTOFMEMORY;
    });
}

STDMETHODIMP Server::SetClientName(LPCWSTR szName) {
    return Guarded([&]() -> HRESULT {
        clientName_ = szName ? szName : L"";
        return S_OK;
    });
}

// ---- IConnectionPointContainer ----

STDMETHODIMP Server::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    if (ppEnum) *ppEnum = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP Server::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    // Only IOPCShutdown is offered; any other interface id gets CONNECT_E_NOCONNECTION.
    if (riid != IID_IOPCShutdown) return CONNECT_E_NOCONNECTION;
    *ppCP = &shutdownPoint_;
    shutdownPoint_.AddRef();
    return S_OK;
}

// Only Da30 servers are visited, as only they expose IConnectionPointContainer and so can have
// shutdown sinks.
void Server::RequestShutdownEverywhere(const wchar_t* reason) {
    // The live list is copied before any sink is called, so a server whose destructor erases
    // itself from that list during a callback does not disturb the loop.
    std::vector<Ptr<Server>> servers;
    for (Server* server : LiveServers())
        if (server->flavor_ == Flavor::Da30) servers.emplace_back(server, true);
    for (const auto& server : servers)
        for (const auto& sink : server->shutdownPoint_.Sinks<IOPCShutdown>()) sink->ShutdownRequest(reason);
}

}  // namespace vela::test_double
