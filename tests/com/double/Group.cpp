/*
 * Implements one group of an OPC server, in a 1.0 flavor (IDataObject streams and IOPCAsyncIO) or
 * a 3.0 flavor (IOPCDataCallback connection point and IOPCAsyncIO2/3). items_ maps server handles
 * to GroupItems that point at address-space nodes; synchronous calls read and write those nodes at
 * once. Asynchronous calls check their handles, queue a Pending job under a transaction id, and
 * TickAll later runs the queued jobs and, once per update rate, pushes changed values. A change is
 * found by comparing each item's sentVersion with its node's version. Items with special roles
 * produce malformed streams or misaddressed callbacks, so a client's handling of them can be
 * checked.
 */
#include "tests/com/double/Group.h"

#include <algorithm>

#include "tests/com/double/Enumerators.h"
#include "tests/com/double/Server.h"

namespace vela::test_double {

namespace {

// The client handle SendDataChange appends, next to the client's own handles, for an entry whose
// role is HostileHandles.
constexpr OPCHANDLE kForeignHandle = 0xDEADBEEF;
// What the second, misaddressed callback adds to the hostile item's value.
constexpr LONG kForeignOffset = 1000000;

// Holds every group that has been constructed and not yet destroyed: the constructor appends, the
// destructor erases and TickAll walks the list. A function-local static is built on first use, so
// the order of static initialisation plays no part.
std::vector<Group*>& LiveGroups() {
    static std::vector<Group*> groups;
    return groups;
}

// Registering a name that is already registered returns the same id, so the client and this server
// agree on the number for each stream format.
CLIPFORMAT ClipboardFormat(const wchar_t* name) {
    return static_cast<CLIPFORMAT>(RegisterClipboardFormatW(name));
}
CLIPFORMAT DataFormat() {
    // Registered on the first call and cached; DAdvise and QueryGetData compare incoming cfFormat
    // values against it.
    static const CLIPFORMAT format = ClipboardFormat(L"OPCSTMFORMATDATA");
    return format;
}
CLIPFORMAT DataTimeFormat() {
    static const CLIPFORMAT format = ClipboardFormat(L"OPCSTMFORMATDATATIME");
    return format;
}
CLIPFORMAT WriteCompleteFormat() {
    static const CLIPFORMAT format = ClipboardFormat(L"OPCSTMFORMATWRITECOMPLETE");
    return format;
}

// Rounds up to a multiple of 8: 13 becomes 16, 16 stays 16 and 0 stays 0. SendStream places each
// VARIANT at such an offset.
size_t Align8(size_t offset) { return (offset + 7) & ~static_cast<size_t>(7); }

// A value the stream can carry by itself: no pointers but the string it spells out.
bool StreamableType(VARTYPE vt) {
    // Arrays and by-reference values hold pointers into this process, so a byte copy of the
    // VARIANT would carry addresses the receiver cannot follow.
    if (vt & (VT_ARRAY | VT_BYREF)) return false;
    // These types hold interface or record pointers as well. VT_BSTR passes this test, but
    // SendStream handles strings before it asks.
    return vt != VT_UNKNOWN && vt != VT_DISPATCH && vt != VT_RECORD && vt != VT_VARIANT;
}

}  // namespace

Group::Group(Server* server, Flavor flavor, std::wstring name, BOOL active, DWORD rate, OPCHANDLE hClientGroup,
             LONG timeBias, FLOAT deadband, DWORD lcid)
    : server_(server),
      flavor_(flavor),
      name_(std::move(name)),
      active_(active),
      rate_(rate),
      hClientGroup_(hClientGroup),
      timeBias_(timeBias),
      deadband_(deadband),
      lcid_(lcid),
      callbackPoint_(this, IID_IOPCDataCallback, 1) {
    // Registration makes the group visible to TickAll as soon as it exists, before any item is
    // added.
    LiveGroups().push_back(this);
}

Group::~Group() {
    auto& live = LiveGroups();
    // The group is unregistered first, so a TickAll started from inside a sink's release cannot
    // reach it.
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
    // the sinks' releases call out: nothing of this group is reachable by then
    auto advises = std::move(advises_);
    advises_.clear();
    advises.clear();
    // Connection-point sinks are let go last, after the advise sinks.
    callbackPoint_.Clear();
}

STDMETHODIMP Group::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The flavor decides the interface set. Da30 groups expose SyncIO2, AsyncIO2, AsyncIO3 and the
    // connection point container; other flavors expose IOPCAsyncIO and IDataObject instead.
    // IUnknown, ItemMgt, GroupStateMgt and SyncIO are offered by every flavor.
    const bool da30 = flavor_ == Flavor::Da30;
    if (riid == IID_IUnknown || riid == IID_IOPCItemMgt)
        *object = static_cast<IOPCItemMgt*>(this);
    else if (riid == IID_IOPCGroupStateMgt)
        *object = static_cast<IOPCGroupStateMgt*>(this);
    else if (riid == IID_IOPCSyncIO)
        *object = static_cast<IOPCSyncIO*>(static_cast<IOPCSyncIO2*>(this));
    else if (!da30 && riid == IID_IOPCAsyncIO)
        *object = static_cast<IOPCAsyncIO*>(this);
    else if (!da30 && riid == IID_IDataObject)
        *object = static_cast<IDataObject*>(this);
    else if (da30 && riid == IID_IOPCSyncIO2)
        *object = static_cast<IOPCSyncIO2*>(this);
    else if (da30 && riid == IID_IOPCAsyncIO2)
        *object = static_cast<IOPCAsyncIO2*>(static_cast<IOPCAsyncIO3*>(this));
    else if (da30 && riid == IID_IOPCAsyncIO3)
        *object = static_cast<IOPCAsyncIO3*>(this);
    else if (da30 && riid == IID_IConnectionPointContainer)
        *object = static_cast<IConnectionPointContainer*>(this);
    else
        return E_NOINTERFACE;
    // A reference is added only on success, so a failed query leaves the count unchanged and
    // *object null.
    AddRef();
    return S_OK;
}

// Returns a pointer into items_, so callers use it before anything adds or removes items.
GroupItem* Group::FindItem(OPCHANDLE handle) {
    auto found = items_.find(handle);
    return found == items_.end() ? nullptr : &found->second;
}

// Setting sentVersion to 0 makes the next Changes(false) report every active, readable item whose
// node version is not 0.
void Group::MarkAllUnsent() {
    for (auto& [handle, item] : items_) item.sentVersion = 0;
}

// ---- IOPCItemMgt ----

HRESULT Group::CheckItem(const OPCITEMDEF& def, Node*& node) const {
    // The checks run in the order empty ID, unknown ID, unconvertible type, and the first failure
    // wins. node is null on kInvalidItemId and kUnknownItemId, and on kBadType it already points
    // at the found node.
    node = nullptr;
    if (!def.szItemID || !*def.szItemID) return kInvalidItemId;
    node = AddressSpace::Get().FindItem(def.szItemID, flavor_);
    if (!node) return kUnknownItemId;
    if (!CanConvert(*node, def.vtRequestedDataType)) return kBadType;
    return S_OK;
}

// Shared by AddItems (add true) and ValidateItems (add false). Both check every definition and
// report canonical type and access rights; only add assigns a server handle and stores a
// GroupItem.
HRESULT Group::ItemResults(DWORD count, OPCITEMDEF* defs, bool add, OPCITEMRESULT** results, HRESULT** errors) {
    if (!results || !errors) return E_POINTER;
    *results = nullptr;
    *errors = nullptr;
    if (count == 0 || !defs) return E_INVALIDARG;
    // Both arrays go to the caller, who frees them with CoTaskMemFree; if either allocation fails,
    // both are freed here.
    auto* out = TaskArray<OPCITEMRESULT>(count);
    auto* codes = TaskArray<HRESULT>(count);
    if (!out || !codes) {
        CoTaskMemFree(out);
        CoTaskMemFree(codes);
        return E_OUTOFMEMORY;
    }
    // A bad definition does not stop the loop. With three definitions where the second has an
    // unknown ID, items 1 and 3 are added, the codes are S_OK, kUnknownItemId, S_OK, and the call
    // returns S_FALSE.
    bool failed = false;
    for (DWORD i = 0; i < count; ++i) {
        Node* node = nullptr;
        codes[i] = CheckItem(defs[i], node);
        if (FAILED(codes[i])) {
            failed = true;
            continue;
        }
        if (add) {
            GroupItem item;
            // Server handles come from a counter that only goes up, so a removed item's handle is
            // not handed out again by this group.
            item.hServer = nextItem_++;
            item.hClient = defs[i].hClient;
            item.node = node;
            item.active = defs[i].bActive != FALSE;
            item.requested = defs[i].vtRequestedDataType;
            // Adding the same item ID twice gives two entries with different server handles.
            items_[item.hServer] = item;
            out[i].hServer = item.hServer;
        }
        // Filled in for validation too, so ValidateItems reports type and rights without adding
        // anything.
        out[i].vtCanonicalDataType = node->type;
        out[i].dwAccessRights = node->access;
    }
    *results = out;
    *errors = codes;
    return failed ? S_FALSE : S_OK;
}

STDMETHODIMP Group::AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                             HRESULT** ppErrors) {
    return Guarded([&] { return ItemResults(dwCount, pItemArray, true, ppAddResults, ppErrors); });
}

STDMETHODIMP Group::ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL /*bBlobUpdate*/,
                                  OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) {
    return Guarded([&] { return ItemResults(dwCount, pItemArray, false, ppValidationResults, ppErrors); });
}

namespace {
// Runs one step per handle, collecting the results into a task array; S_FALSE when one failed.
template <typename Step>
HRESULT PerHandle(DWORD count, const OPCHANDLE* handles, HRESULT** errors, Step step) {
    // When count is zero or handles is null, *errors is left null and E_INVALIDARG is returned
    // before any step runs.
    if (!errors) return E_POINTER;
    *errors = nullptr;
    if (count == 0 || !handles) return E_INVALIDARG;
    auto* codes = TaskArray<HRESULT>(count);
    if (!codes) return E_OUTOFMEMORY;
    bool failed = false;
    for (DWORD i = 0; i < count; ++i) {
        // Every handle gets its step, even after a failure. Only FAILED codes turn the result into
        // S_FALSE; a step that itself returns S_FALSE counts as success.
        codes[i] = step(i, handles[i]);
        failed = failed || FAILED(codes[i]);
    }
    *errors = codes;
    // On S_FALSE the caller still receives the errors array and must free it.
    return failed ? S_FALSE : S_OK;
}
}  // namespace

STDMETHODIMP Group::RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) {
    return Guarded([&] {
        return PerHandle(dwCount, phServer, ppErrors, [&](DWORD, OPCHANDLE handle) -> HRESULT {
            // erase returns the number of entries removed, so an unknown handle gives
            // kInvalidHandle. The same handle listed twice in one call fails the second time.
            return items_.erase(handle) ? S_OK : kInvalidHandle;
        });
    });
}

STDMETHODIMP Group::SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) {
    return Guarded([&] {
        return PerHandle(dwCount, phServer, ppErrors, [&](DWORD, OPCHANDLE handle) -> HRESULT {
            GroupItem* item = FindItem(handle);
            if (!item) return kInvalidHandle;
            if (bActive && !item->active) item->sentVersion = 0;  // sent afresh at the next update
            item->active = bActive != FALSE;
            return S_OK;
        });
    });
}

STDMETHODIMP Group::SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient, HRESULT** ppErrors) {
    return Guarded([&]() -> HRESULT {
        // A null client-handle array is rejected before any handle is looked at.
        if (!phClient) return E_INVALIDARG;
        return PerHandle(dwCount, phServer, ppErrors, [&](DWORD i, OPCHANDLE handle) -> HRESULT {
            GroupItem* item = FindItem(handle);
            if (!item) return kInvalidHandle;
            // phClient is indexed by the same i as phServer, so the two arrays pair up by
            // position.
            item->hClient = phClient[i];
            return S_OK;
        });
    });
}

STDMETHODIMP Group::SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                                 HRESULT** ppErrors) {
    return Guarded([&]() -> HRESULT {
        if (!pRequestedDatatypes) return E_INVALIDARG;
        return PerHandle(dwCount, phServer, ppErrors, [&](DWORD i, OPCHANDLE handle) -> HRESULT {
            GroupItem* item = FindItem(handle);
            if (!item) return kInvalidHandle;
            // The conversion is checked against the item's node; a refused type leaves the
            // previous requested type in place.
            if (!CanConvert(*item->node, pRequestedDatatypes[i])) return kBadType;
            item->requested = pRequestedDatatypes[i];
            return S_OK;
        });
    });
}

STDMETHODIMP Group::CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) {
    return Guarded([&]() -> HRESULT {
        if (!ppUnk) return E_POINTER;
        *ppUnk = nullptr;
        if (riid != IID_IEnumOPCItemAttributes) return E_NOINTERFACE;
        // With no items the call returns S_FALSE and *ppUnk stays null, so callers must test the
        // pointer as well as the code.
        if (items_.empty()) return S_FALSE;
        // Each item's attributes are copied out, so a later AddItems or RemoveItems does not
        // change what the enumerator lists.
        std::vector<ItemAttributes> list;
        for (const auto& [handle, item] : items_) {
            ItemAttributes entry;
            entry.itemId = item.node->itemId;
            entry.active = item.active ? TRUE : FALSE;
            entry.hClient = item.hClient;
            entry.hServer = handle;
            entry.access = item.node->access;
            entry.requested = item.requested;
            entry.canonical = item.node->type;
            list.push_back(std::move(entry));
        }
        *ppUnk = static_cast<IEnumOPCItemAttributes*>(new ItemAttributesEnumerator(std::move(list)));
        return S_OK;
    });
}

// ---- IOPCGroupStateMgt ----

STDMETHODIMP Group::GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                             FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                             OPCHANDLE* phServerGroup) {
    return Guarded([&]() -> HRESULT {
        if (!pUpdateRate || !pActive || !ppName || !pTimeBias || !pPercentDeadband || !pLCID || !phClientGroup ||
            !phServerGroup)
            return E_POINTER;
        *ppName = TaskString(name_);
        if (!*ppName) return E_OUTOFMEMORY;
        *pUpdateRate = rate_;
        *pActive = active_;
        *pTimeBias = timeBias_;
        *pPercentDeadband = deadband_;
        *pLCID = lcid_;
        *phClientGroup = hClientGroup_;
        *phServerGroup = hServerGroup_;
        return S_OK;
    });
}

STDMETHODIMP Group::SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                             LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup) {
    return Guarded([&]() -> HRESULT {
        // Every input pointer is optional, and a null one leaves that setting unchanged; only the
        // revised-rate output is required.
        if (!pRevisedUpdateRate) return E_POINTER;
        // The negated range test also rejects NaN: 150.0 and NaN give E_INVALIDARG, while 0.0 and
        // 100.0 pass. The check comes before any change, so a rejected call alters nothing.
        if (pPercentDeadband && !(*pPercentDeadband >= 0.0f && *pPercentDeadband <= 100.0f)) return E_INVALIDARG;
        HRESULT result = S_OK;
        if (pRequestedUpdateRate) {
            // The revised rate is stored. When it differs from the request, the call still applies
            // every other setting but returns kUnsupportedRate.
            rate_ = ReviseRate(*pRequestedUpdateRate);
            if (rate_ != *pRequestedUpdateRate) result = kUnsupportedRate;
            // Resetting nextUpdate_ to 0 makes the next TickAll update at once under the new rate.
            nextUpdate_ = 0;
        }
        if (pActive) {
            // Only a change from inactive to active marks items unsent, so the next update sends
            // every active item's value. Setting active on an already active group sends nothing
            // extra.
            if (*pActive && !active_) {
                MarkAllUnsent();
                nextUpdate_ = 0;
            }
            active_ = *pActive ? TRUE : FALSE;
        }
        if (pTimeBias) timeBias_ = *pTimeBias;
        if (pPercentDeadband) deadband_ = *pPercentDeadband;
        if (pLCID) lcid_ = *pLCID;
        if (phClientGroup) hClientGroup_ = *phClientGroup;
        *pRevisedUpdateRate = rate_;
        return result;
    });
}

STDMETHODIMP Group::SetName(LPCWSTR szName) {
    return Guarded([&]() -> HRESULT {
        if (!szName || !*szName) return E_INVALIDARG;
        // Without a server, no name check is made.
        if (server_ && server_->NameTaken(szName, this)) return kDuplicateName;
        name_ = szName;
        return S_OK;
    });
}

STDMETHODIMP Group::CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
    return Guarded([&]() -> HRESULT {
        if (!ppUnk) return E_POINTER;
        *ppUnk = nullptr;
        if (!server_) return E_FAIL;
        // A null or empty name asks the server for one through UniqueName; either way the name is
        // checked against the names already taken.
        std::wstring name = szName && *szName ? std::wstring(szName) : server_->UniqueName();
        if (server_->NameTaken(name, nullptr)) return kDuplicateName;
        // a clone starts inactive, with the same items
        auto* clone = new Group(server_, flavor_, std::move(name), FALSE, rate_, hClientGroup_, timeBias_, deadband_,
                                lcid_);
        // Items are copied whole, node pointers and client handles included. The handle counter is
        // copied too, so the clone's server handles match the original's and new ones continue
        // from the same number.
        clone->items_ = items_;
        clone->nextItem_ = nextItem_;
        // The clone's items start unsent.
        clone->MarkAllUnsent();
        // The clone is adopted before the query. If the requested interface is refused, the clone
        // is removed from the server again, so it is not left behind unreachable.
        server_->Adopt(clone);
        const HRESULT hr = clone->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
        if (FAILED(hr)) server_->RemoveGroup(clone->ServerHandle(), TRUE);
        return hr;
    });
}

// ---- reading and writing ----

Entry Group::ReadEntry(const GroupItem& item, bool fromCache) const {
    // Client handle, role and stamp are filled even on failure, so the senders still see a failed
    // item's role and timestamp.
    Entry entry;
    entry.hClient = item.hClient;
    entry.role = item.node->role;
    entry.stamp = item.node->stamp;
    // An unreadable node gives kBadRights with bad quality and no converted value; a failed
    // conversion gives kBadType in the same way.
    if (!item.node->Readable()) {
        entry.error = kBadRights;
        entry.quality = kQualityBad;
        return entry;
    }
    if (!ConvertedValue(*item.node, item.requested, entry.value.get())) {
        entry.error = kBadType;
        entry.quality = kQualityBad;
        return entry;
    }
    entry.quality = item.node->quality;
    // Cache reads report out-of-service quality when either the group or the item is inactive,
    // while device reads keep the node's quality. An active item in an inactive group, read from
    // cache, gets kQualityOutOfService with its value still filled.
    if (fromCache && (!active_ || !item.active)) entry.quality = kQualityOutOfService;
    return entry;
}

HRESULT Group::WriteOne(OPCHANDLE handle, const VARIANT& value, const WORD* quality, const FILETIME* stamp) {
    GroupItem* item = FindItem(handle);
    if (!item) return kInvalidHandle;
    Node& node = *item->node;
    // Rights are checked here as well, so queued writes check them again when they run.
    if (!(node.access & OPC_WRITEABLE)) return kBadRights;
    const HRESULT hr = AddressSpace::Get().Write(node, value, quality, stamp);
    // After a successful write of true to a Shutdown-role node, the shutdown is requested in a
    // deferred step rather than inside this call. That step writes false back, so a later true
    // starts another shutdown.
    if (SUCCEEDED(hr) && node.role == Role::Shutdown && node.value.boolVal != VARIANT_FALSE) {
        // The node is captured rather than the group item, so the step does not depend on this
        // group's items_.
        Node* control = &node;
        Defer([control] {
            Server::RequestShutdownEverywhere(L"test double shutting down");
            VARIANT off;
            VariantInit(&off);
            off.vt = VT_BOOL;
            off.boolVal = VARIANT_FALSE;
            AddressSpace::Get().Write(*control, off, nullptr, nullptr);
        });
    }
    return hr;
}

STDMETHODIMP Group::Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                         HRESULT** ppErrors) {
    return Guarded([&]() -> HRESULT {
        if (!ppItemValues || !ppErrors) return E_POINTER;
        *ppItemValues = nullptr;
        *ppErrors = nullptr;
        // The source is checked before the count and handles.
        if (dwSource != OPC_DS_CACHE && dwSource != OPC_DS_DEVICE) return E_INVALIDARG;
        if (dwCount == 0 || !phServer) return E_INVALIDARG;
        // states is allocated before PerHandle so each step can fill its own slot; if PerHandle
        // fails outright, states is freed and nothing is returned.
        auto* states = TaskArray<OPCITEMSTATE>(dwCount);
        if (!states) return E_OUTOFMEMORY;
        const HRESULT hr = PerHandle(dwCount, phServer, ppErrors, [&](DWORD i, OPCHANDLE handle) -> HRESULT {
            const GroupItem* item = FindItem(handle);
            if (!item) return kInvalidHandle;
            // For kBadRights or kBadType the entry's client handle, stamp and bad quality are
            // still copied into the slot.
            Entry entry = ReadEntry(*item, dwSource == OPC_DS_CACHE);
            states[i].hClient = entry.hClient;
            states[i].ftTimeStamp = entry.stamp;
            states[i].wQuality = entry.quality;
            // The converted value goes into the caller's slot, and the caller then owns it.
            entry.value.MoveTo(&states[i].vDataValue);
            return entry.error;
        });
        if (FAILED(hr)) {
            CoTaskMemFree(states);
            return hr;
        }
        *ppItemValues = states;
        return hr;
    });
}

STDMETHODIMP Group::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors) {
    return Guarded([&]() -> HRESULT {
        // Values are written one at a time in handle order; a failure on one handle does not undo
        // the writes before it.
        if (!pItemValues) return E_INVALIDARG;
        return PerHandle(dwCount, phServer, ppErrors, [&](DWORD i, OPCHANDLE handle) {
            return WriteOne(handle, pItemValues[i], nullptr, nullptr);
        });
    });
}

STDMETHODIMP Group::ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* /*pdwMaxAge*/, VARIANT** ppvValues,
                               WORD** ppwQualities, FILETIME** ppftTimeStamps, HRESULT** ppErrors) {
    return Guarded([&]() -> HRESULT {
        if (!ppvValues || !ppwQualities || !ppftTimeStamps || !ppErrors) return E_POINTER;
        *ppvValues = nullptr;
        *ppwQualities = nullptr;
        *ppftTimeStamps = nullptr;
        *ppErrors = nullptr;
        if (dwCount == 0 || !phServer) return E_INVALIDARG;
        auto* values = TaskArray<VARIANT>(dwCount);
        auto* qualities = TaskArray<WORD>(dwCount);
        auto* stamps = TaskArray<FILETIME>(dwCount);
        if (!values || !qualities || !stamps) {
            CoTaskMemFree(values);
            CoTaskMemFree(qualities);
            CoTaskMemFree(stamps);
            return E_OUTOFMEMORY;
        }
        // the values are always fresh: any age is met
        const HRESULT hr = PerHandle(dwCount, phServer, ppErrors, [&](DWORD i, OPCHANDLE handle) -> HRESULT {
            const GroupItem* item = FindItem(handle);
            if (!item) return kInvalidHandle;
            // fromCache false: these reads report the node's own quality even when the group or
            // item is inactive.
            Entry entry = ReadEntry(*item, false);
            qualities[i] = entry.quality;
            stamps[i] = entry.stamp;
            entry.value.MoveTo(&values[i]);
            return entry.error;
        });
        if (FAILED(hr)) {
            CoTaskMemFree(values);
            CoTaskMemFree(qualities);
            CoTaskMemFree(stamps);
            return hr;
        }
        *ppvValues = values;
        *ppwQualities = qualities;
        *ppftTimeStamps = stamps;
        return hr;
    });
}

STDMETHODIMP Group::WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT, HRESULT** ppErrors) {
    return Guarded([&]() -> HRESULT {
        if (!pItemVQT) return E_INVALIDARG;
        return PerHandle(dwCount, phServer, ppErrors, [&](DWORD i, OPCHANDLE handle) {
            const OPCITEMVQT& vqt = pItemVQT[i];
            // Quality and timestamp are passed only when flagged as specified, and null pointers
            // otherwise.
            return WriteOne(handle, vqt.vDataValue, vqt.bQualitySpecified ? &vqt.wQuality : nullptr,
                            vqt.bTimeStampSpecified ? &vqt.ftTimeStamp : nullptr);
        });
    });
}

// ---- asynchronous calls: queued, answered from the main loop ----

HRESULT Group::Queue(Pending job, DWORD* id) {
    // Transaction ids start at 1 and skip 0 after wrapping, since 0 is what the async calls leave
    // in their out parameter when nothing is queued. With nextId_ at 0xFFFFFFFF, the job gets that
    // id, nextId_ wraps to 0, and the next call bumps it to 1.
    if (nextId_ == 0) ++nextId_;
    job.id = nextId_++;
    *id = job.id;
    pending_.push_back(std::move(job));
    return S_OK;
}

// Returns a pointer into advises_. Callers that call out copy the Advise first, because a sink can
// DAdvise or DUnadvise during the call and change the vector.
const Group::Advise* Group::FindAdvise(DWORD cookie) const {
    for (const Advise& advise : advises_)
        if (advise.cookie == cookie) return &advise;
    return nullptr;
}

// True when any advise carries data, that is, anything but write-complete.
bool Group::HasDataAdvise() const {
    for (const Advise& advise : advises_)
        if (advise.format != Format::WriteComplete) return true;
    return false;
}

namespace {
// Checks the handles of an asynchronous read or write: the errors and the handles to do.
template <typename Check>
HRESULT SortHandles(DWORD count, const OPCHANDLE* handles, HRESULT** errors, std::vector<DWORD>& good,
                    Check check) {
    // good collects indices into the caller's arrays, not handles, so the writes can pair each
    // handle with its value by position.
    return PerHandle(count, handles, errors, [&](DWORD i, OPCHANDLE handle) -> HRESULT {
        const HRESULT hr = check(handle);
        if (SUCCEEDED(hr)) good.push_back(i);
        return hr;
    });
}
}  // namespace

STDMETHODIMP Group::Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                         DWORD* pTransactionID, HRESULT** ppErrors) {
    return Guarded([&]() -> HRESULT {
        if (!pTransactionID || !ppErrors) return E_POINTER;
        *pTransactionID = 0;
        *ppErrors = nullptr;
        const Advise* advise = FindAdvise(dwConnection);
        // The connection must be a data advise; a write-complete connection cannot carry read
        // results.
        if (!advise || advise->format == Format::WriteComplete) return CONNECT_E_NOCONNECTION;
        if (dwSource != OPC_DS_CACHE && dwSource != OPC_DS_DEVICE) return E_INVALIDARG;
        std::vector<DWORD> good;
        const HRESULT hr = SortHandles(dwCount, phServer, ppErrors, good, [&](OPCHANDLE handle) -> HRESULT {
            const GroupItem* item = FindItem(handle);
            if (!item) return kInvalidHandle;
            return item->node->Readable() ? S_OK : kBadRights;
        });
        // If every handle fails, nothing is queued and the transaction id stays 0. Handles {valid,
        // unknown} give S_FALSE, errors {S_OK, kInvalidHandle}, and a job for the first handle
        // only.
        if (FAILED(hr) || good.empty()) return hr;
        Pending job;
        job.job = Job::Read10;
        job.cookie = dwConnection;
        job.fromCache = dwSource == OPC_DS_CACHE;
        for (DWORD i : good) job.handles.push_back(phServer[i]);
        // Queue's own S_OK is dropped so that an S_FALSE from SortHandles reaches the caller.
        Queue(std::move(job), pTransactionID);
        return hr;
    });
}

STDMETHODIMP Group::Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                          DWORD* pTransactionID, HRESULT** ppErrors) {
    return Guarded([&]() -> HRESULT {
        if (!pTransactionID || !ppErrors) return E_POINTER;
        *pTransactionID = 0;
        *ppErrors = nullptr;
        // Any connection is accepted here, data or write-complete; results go to whichever
        // write-complete advise exists when the job runs.
        if (!FindAdvise(dwConnection)) return CONNECT_E_NOCONNECTION;
        if (!pItemValues) return E_INVALIDARG;
        std::vector<DWORD> good;
        const HRESULT hr = SortHandles(dwCount, phServer, ppErrors, good, [&](OPCHANDLE handle) -> HRESULT {
            const GroupItem* item = FindItem(handle);
            if (!item) return kInvalidHandle;
            return (item->node->access & OPC_WRITEABLE) ? S_OK : kBadRights;
        });
        if (FAILED(hr) || good.empty()) return hr;
        Pending job;
        job.job = Job::Write10;
        job.cookie = dwConnection;
        for (DWORD i : good) {
            job.handles.push_back(phServer[i]);
            // Each value is stored in the job at the same index as its handle.
            job.values.emplace_back(pItemValues[i]);
        }
        Queue(std::move(job), pTransactionID);
        return hr;
    });
}

STDMETHODIMP Group::Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID) {
    return Guarded([&]() -> HRESULT {
        if (!pTransactionID) return E_POINTER;
        *pTransactionID = 0;
        const Advise* advise = FindAdvise(dwConnection);
        if (!advise || advise->format == Format::WriteComplete) return CONNECT_E_NOCONNECTION;
        if (dwSource != OPC_DS_CACHE && dwSource != OPC_DS_DEVICE) return E_INVALIDARG;
        // E_FAIL when the group is inactive or no item is active, and then nothing is queued.
        const bool anyActive =
            std::any_of(items_.begin(), items_.end(), [](const auto& entry) { return entry.second.active; });
        if (!active_ || !anyActive) return E_FAIL;
        Pending job;
        job.job = Job::Refresh10;
        job.cookie = dwConnection;
        job.fromCache = dwSource == OPC_DS_CACHE;
        return Queue(std::move(job), pTransactionID);
    });
}

STDMETHODIMP Group::Cancel(DWORD dwTransactionID) {
    return Guarded([&]() -> HRESULT {
        // Only 1.0 jobs can be cancelled here, and only while they are still queued; once TickAll
        // has taken a job, the result is E_FAIL. No callback reports the cancellation, unlike
        // Cancel2.
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
            if (it->id == dwTransactionID &&
                (it->job == Job::Read10 || it->job == Job::Refresh10 || it->job == Job::Write10)) {
                pending_.erase(it);
                return S_OK;
            }
        return E_FAIL;
    });
}

STDMETHODIMP Group::Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                         HRESULT** ppErrors) {
    return Guarded([&]() -> HRESULT {
        if (!pdwCancelID || !ppErrors) return E_POINTER;
        *pdwCancelID = 0;
        *ppErrors = nullptr;
        // 3.0 calls need a connected IOPCDataCallback sink; when the job runs, its results go to
        // every connected sink.
        if (!callbackPoint_.Connected()) return CONNECT_E_NOCONNECTION;
        std::vector<DWORD> good;
        const HRESULT hr = SortHandles(dwCount, phServer, ppErrors, good, [&](OPCHANDLE handle) -> HRESULT {
            const GroupItem* item = FindItem(handle);
            if (!item) return kInvalidHandle;
            return item->node->Readable() ? S_OK : kBadRights;
        });
        if (FAILED(hr) || good.empty()) return hr;
        Pending job;
        job.job = Job::Read30;
        // The client's transaction id travels in clientId and comes back in the callback. The
        // queued id returned through pdwCancelID is what Cancel2 matches.
        job.clientId = dwTransactionID;
        for (DWORD i : good) job.handles.push_back(phServer[i]);
        Queue(std::move(job), pdwCancelID);
        return hr;
    });
}

STDMETHODIMP Group::ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* /*pdwMaxAge*/, DWORD dwTransactionID,
                               DWORD* pdwCancelID, HRESULT** ppErrors) {
    // The age is ignored, and the call is served as a plain asynchronous Read.
    return Read(dwCount, phServer, dwTransactionID, pdwCancelID, ppErrors);
}

STDMETHODIMP Group::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                          DWORD* pdwCancelID, HRESULT** ppErrors) {
    return Guarded([&]() -> HRESULT {
        if (!pdwCancelID || !ppErrors) return E_POINTER;
        *pdwCancelID = 0;
        *ppErrors = nullptr;
        if (!callbackPoint_.Connected()) return CONNECT_E_NOCONNECTION;
        if (!pItemValues) return E_INVALIDARG;
        std::vector<DWORD> good;
        const HRESULT hr = SortHandles(dwCount, phServer, ppErrors, good, [&](OPCHANDLE handle) -> HRESULT {
            const GroupItem* item = FindItem(handle);
            if (!item) return kInvalidHandle;
            return (item->node->access & OPC_WRITEABLE) ? S_OK : kBadRights;
        });
        if (FAILED(hr) || good.empty()) return hr;
        Pending job;
        job.job = Job::Write30;
        job.clientId = dwTransactionID;
        for (DWORD i : good) {
            job.handles.push_back(phServer[i]);
            job.values.emplace_back(pItemValues[i]);
            // An empty QualityTime per value keeps qualityTime as long as values, so RunPending
            // indexes both alike.
            job.qualityTime.emplace_back();
        }
        Queue(std::move(job), pdwCancelID);
        return hr;
    });
}

STDMETHODIMP Group::WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT, DWORD dwTransactionID,
                             DWORD* pdwCancelID, HRESULT** ppErrors) {
    return Guarded([&]() -> HRESULT {
        if (!pdwCancelID || !ppErrors) return E_POINTER;
        *pdwCancelID = 0;
        *ppErrors = nullptr;
        if (!callbackPoint_.Connected()) return CONNECT_E_NOCONNECTION;
        if (!pItemVQT) return E_INVALIDARG;
        std::vector<DWORD> good;
        const HRESULT hr = SortHandles(dwCount, phServer, ppErrors, good, [&](OPCHANDLE handle) -> HRESULT {
            const GroupItem* item = FindItem(handle);
            if (!item) return kInvalidHandle;
            return (item->node->access & OPC_WRITEABLE) ? S_OK : kBadRights;
        });
        if (FAILED(hr) || good.empty()) return hr;
        Pending job;
        job.job = Job::Write30;
        job.clientId = dwTransactionID;
        for (DWORD i : good) {
            const OPCITEMVQT& vqt = pItemVQT[i];
            job.handles.push_back(phServer[i]);
            job.values.emplace_back(vqt.vDataValue);
            QualityTime extra;
            extra.hasQuality = vqt.bQualitySpecified != FALSE;
            extra.quality = vqt.wQuality;
            extra.hasStamp = vqt.bTimeStampSpecified != FALSE;
            extra.stamp = vqt.ftTimeStamp;
            job.qualityTime.push_back(extra);
        }
        Queue(std::move(job), pdwCancelID);
        return hr;
    });
}

STDMETHODIMP Group::Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) {
    return Guarded([&]() -> HRESULT {
        if (!pdwCancelID) return E_POINTER;
        *pdwCancelID = 0;
        if (!callbackPoint_.Connected()) return CONNECT_E_NOCONNECTION;
        if (dwSource != OPC_DS_CACHE && dwSource != OPC_DS_DEVICE) return E_INVALIDARG;
        const bool anyActive =
            std::any_of(items_.begin(), items_.end(), [](const auto& entry) { return entry.second.active; });
        // E_FAIL when the group is inactive or no item is active, as with the 1.0 Refresh.
        if (!active_ || !anyActive) return E_FAIL;
        Pending job;
        job.job = Job::Refresh30;
        job.clientId = dwTransactionID;
        job.fromCache = dwSource == OPC_DS_CACHE;
        return Queue(std::move(job), pdwCancelID);
    });
}

STDMETHODIMP Group::RefreshMaxAge(DWORD /*dwMaxAge*/, DWORD dwTransactionID, DWORD* pdwCancelID) {
    // The age is ignored; a device refresh is queued in its place.
    return Refresh2(OPC_DS_DEVICE, dwTransactionID, pdwCancelID);
}

STDMETHODIMP Group::Cancel2(DWORD dwCancelID) {
    return Guarded([&]() -> HRESULT {
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
            if (it->id == dwCancelID &&
                (it->job == Job::Read30 || it->job == Job::Refresh30 || it->job == Job::Write30)) {
                // The client's transaction id is saved before erase invalidates the iterator.
                const DWORD transaction = it->clientId;
                pending_.erase(it);
                // The deferred step holds its own reference, so the group outlives it, and
                // OnCancelComplete reaches the sinks after Cancel2 has returned.
                Ptr<Group> self(this, true);
                Defer([self, transaction] {
                    for (const auto& sink : self->callbackPoint_.Sinks<IOPCDataCallback>())
                        sink->OnCancelComplete(transaction, self->hClientGroup_);
                });
                return S_OK;
            }
        return E_FAIL;
    });
}

STDMETHODIMP Group::SetEnable(BOOL bEnable) {
    // enabled_ gates only the periodic OnDataChange in Update; queued reads, refreshes, writes and
    // cancels still call back when it is off.
    if (!callbackPoint_.Connected()) return CONNECT_E_NOCONNECTION;
    enabled_ = bEnable ? TRUE : FALSE;
    return S_OK;
}

STDMETHODIMP Group::GetEnable(BOOL* pbEnable) {
    if (!pbEnable) return E_POINTER;
    if (!callbackPoint_.Connected()) return CONNECT_E_NOCONNECTION;
    *pbEnable = enabled_;
    return S_OK;
}

// ---- IDataObject ----

STDMETHODIMP Group::GetData(FORMATETC*, STGMEDIUM*) { return E_NOTIMPL; }
STDMETHODIMP Group::GetDataHere(FORMATETC*, STGMEDIUM*) { return E_NOTIMPL; }
STDMETHODIMP Group::GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) {
    // ptd is cleared so the caller is not left with a pointer it might try to free.
    if (out) out->ptd = nullptr;
    return E_NOTIMPL;
}
STDMETHODIMP Group::SetData(FORMATETC*, STGMEDIUM*, BOOL) { return E_NOTIMPL; }
STDMETHODIMP Group::EnumFormatEtc(DWORD, IEnumFORMATETC** formats) {
    if (formats) *formats = nullptr;
    return E_NOTIMPL;
}
STDMETHODIMP Group::EnumDAdvise(IEnumSTATDATA** advises) {
    if (advises) *advises = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP Group::QueryGetData(FORMATETC* format) {
    if (!format) return E_POINTER;
    const CLIPFORMAT cf = format->cfFormat;
    // Only the three stream formats are accepted, and only when HGLOBAL is among the requested
    // media.
    if (cf != DataFormat() && cf != DataTimeFormat() && cf != WriteCompleteFormat()) return DV_E_FORMATETC;
    return (format->tymed & TYMED_HGLOBAL) ? S_OK : DV_E_TYMED;
}

STDMETHODIMP Group::DAdvise(FORMATETC* format, DWORD advf, IAdviseSink* sink, DWORD* connection) {
    return Guarded([&]() -> HRESULT {
        if (!connection) return E_POINTER;
        *connection = 0;
        // *connection has already been zeroed, so every failure from here on leaves 0 there.
        if (!format || !sink) return E_POINTER;
        Advise advise;
        if (format->cfFormat == DataFormat())
            advise.format = Format::Data;
        else if (format->cfFormat == DataTimeFormat())
            advise.format = Format::DataTime;
        else if (format->cfFormat == WriteCompleteFormat())
            advise.format = Format::WriteComplete;
        else
            return DV_E_FORMATETC;
        if (!(format->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
        // One advise per format: a second Data advise gives CONNECT_E_ADVISELIMIT, though Data and
        // DataTime can exist side by side.
        for (const Advise& other : advises_)
            if (other.format == advise.format) return CONNECT_E_ADVISELIMIT;
        advise.cookie = NextCookie();
        // The stored FORMATETC is what each later OnDataChange receives. ptd belongs to the caller
        // and is dropped, and tymed is narrowed to HGLOBAL, the only medium sent.
        advise.etc = *format;
        advise.etc.ptd = nullptr;
        advise.etc.tymed = TYMED_HGLOBAL;
        // The sink is held in advises_ until DUnadvise or the destructor lets it go.
        advise.sink = Ptr<IAdviseSink>(sink, true);
        advises_.push_back(advise);
        *connection = advise.cookie;
        // Priming sends every active, readable item once with transaction id 0, and only on data
        // formats.
        if ((advf & ADVF_PRIMEFIRST) && advise.format != Format::WriteComplete) {
            // after DAdvise has returned: the client knows its connection by then
            Ptr<Group> self(this, true);
            const DWORD cookie = advise.cookie;
            Defer([self, cookie] {
                // The advise is looked up again by cookie, since it may have been removed by the
                // time the step runs.
                const Advise* target = self->FindAdvise(cookie);
                if (!target) return;
                const Advise copy = *target;
                const std::vector<Entry> entries = self->Changes(true);
                // Changes(true) also marks those items sent, so the next Update sends only later
                // changes.
                if (!entries.empty()) self->SendStream(copy, 0, entries);
            });
        }
        return S_OK;
    });
}

STDMETHODIMP Group::DUnadvise(DWORD connection) {
    return Guarded([&]() -> HRESULT {
        for (auto it = advises_.begin(); it != advises_.end(); ++it)
            if (it->cookie == connection) {
                // The sink is moved out before erase and released when gone leaves scope, so
                // anything its release does sees the advise already removed.
                Ptr<IAdviseSink> gone = std::move(it->sink);
                advises_.erase(it);
                return S_OK;
            }
        return OLE_E_NOCONNECTION;
    });
}

// ---- IConnectionPointContainer ----

STDMETHODIMP Group::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    if (ppEnum) *ppEnum = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP Group::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    // Only IOPCDataCallback has a connection point; every other interface gives
    // CONNECT_E_NOCONNECTION.
    if (riid != IID_IOPCDataCallback) return CONNECT_E_NOCONNECTION;
    *ppCP = &callbackPoint_;
    // The point is a member of this group, so the reference is taken on callbackPoint_ itself.
    callbackPoint_.AddRef();
    return S_OK;
}

// ---- sending ----

std::vector<Entry> Group::Changes(bool all) {
    // all true reports every active, readable item; false reports only those whose node version
    // differs from the one last sent. Each reported item records that version, so two calls to
    // Changes(false) in a row return nothing the second time unless a node changed in between.
    std::vector<Entry> entries;
    for (auto& [handle, item] : items_) {
        // Skipped items keep their sentVersion, so a change they miss is reported once they
        // qualify again.
        if (!item.active || !item.node->Readable()) continue;
        if (!all && item.sentVersion == item.node->version) continue;
        entries.push_back(ReadEntry(item, false));
        item.sentVersion = item.node->version;
    }
    return entries;
}

void Group::SendStream(const Advise& advise, DWORD transaction, const std::vector<Entry>& entries) {
    const bool withTime = advise.format == Format::DataTime;
    // DataTime streams use OPCITEMHEADER1, which has a timestamp; Data streams use OPCITEMHEADER2,
    // which has none.
    const size_t itemHeader = withTime ? sizeof(OPCITEMHEADER1) : sizeof(OPCITEMHEADER2);
    // The layout is the group header, one item header per entry, then the values, each VARIANT at
    // an 8-aligned offset with a string's length and characters right after its VARIANT. For one
    // I4 entry in a DataTime stream, the value sits at Align8(sizeof(OPCGROUPHEADER) +
    // sizeof(OPCITEMHEADER1)), and total adds sizeof(VARIANT) to that.
    size_t offset = sizeof(OPCGROUPHEADER) + entries.size() * itemHeader;
    std::vector<size_t> valueOffsets;
    for (const Entry& entry : entries) {
        if (entry.role == Role::BadOffset) {
            valueOffsets.push_back(0);  // its value is never written
            continue;
        }
        offset = Align8(offset);
        valueOffsets.push_back(offset);
        offset += sizeof(VARIANT);
        // A string adds a DWORD byte count, its bytes and room for one wide terminator;
        // GMEM_ZEROINIT makes that terminator zero already.
        if ((*entry.value).vt == VT_BSTR)
            offset += sizeof(DWORD) + SysStringByteLen((*entry.value).bstrVal) + sizeof(wchar_t);
    }
    const size_t total = offset;
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, total);
    // If allocation or locking fails, nothing is sent.
    if (!memory) return;
    auto* base = static_cast<BYTE*>(GlobalLock(memory));
    if (!base) {
        GlobalFree(memory);
        return;
    }
    auto* header = reinterpret_cast<OPCGROUPHEADER*>(base);
    // dwSize is the whole block, so a client can check every value offset against it.
    header->dwSize = static_cast<DWORD>(total);
    header->dwItemCount = static_cast<DWORD>(entries.size());
    header->hClientGroup = hClientGroup_;
    header->dwTransactionID = transaction;
    header->hrStatus = S_OK;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        // Any entry that is not good quality turns the group status into S_FALSE.
        if (entry.quality != kQualityGood) header->hrStatus = S_FALSE;
        BYTE* at = base + sizeof(OPCGROUPHEADER) + i * itemHeader;
        // the hostile item points well past the end of the stream
        const DWORD valueOffset = entry.role == Role::BadOffset ? static_cast<DWORD>(total + 64)
                                                                      : static_cast<DWORD>(valueOffsets[i]);
        if (withTime) {
            auto* item = reinterpret_cast<OPCITEMHEADER1*>(at);
            item->hClient = entry.hClient;
            item->dwValueOffset = valueOffset;
            item->wQuality = entry.quality;
            item->ftTimeStampItem = entry.stamp;
        } else {
            auto* item = reinterpret_cast<OPCITEMHEADER2*>(at);
            item->hClient = entry.hClient;
            item->dwValueOffset = valueOffset;
            item->wQuality = entry.quality;
        }
        if (entry.role == Role::BadOffset) continue;
        // Each value is written at the offset worked out in the first pass, so headers and values
        // agree.
        auto* value = reinterpret_cast<VARIANT*>(base + valueOffsets[i]);
        const VARIANT& source = *entry.value;
        if (source.vt == VT_BSTR) {
            value->vt = VT_BSTR;
            value->bstrVal = nullptr;  // the characters follow
            const DWORD bytes = SysStringByteLen(source.bstrVal);
            BYTE* text = base + valueOffsets[i] + sizeof(VARIANT);
            // The length goes first and then the bytes without a terminator; the zeroed block
            // supplies the terminator.
            CopyMemory(text, &bytes, sizeof bytes);
            if (bytes) CopyMemory(text + sizeof bytes, source.bstrVal, bytes);
        } else if (StreamableType(source.vt)) {
            // Other pointer-free types are copied as raw bytes; a value of any other type stays
            // all zero, which reads as VT_EMPTY.
            CopyMemory(value, &source, sizeof(VARIANT));
        }
    }
    // The block is unlocked before it is handed to the sink.
    GlobalUnlock(memory);
    FORMATETC format = advise.etc;
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = memory;
    medium.pUnkForRelease = nullptr;
    Ptr<IAdviseSink> sink = advise.sink;  // the client may unadvise during the call
    // The medium has no pUnkForRelease and the block is freed right after the call returns, so a
    // sink must copy what it needs during OnDataChange.
    sink->OnDataChange(&format, &medium);
    GlobalFree(memory);
}

void Group::SendWriteComplete(DWORD transaction, const std::vector<std::pair<OPCHANDLE, HRESULT>>& results) {
    const Advise* target = nullptr;
    // DAdvise allows one write-complete advise, so this finds at most one.
    for (const Advise& advise : advises_)
        if (advise.format == Format::WriteComplete) target = &advise;
    if (!target) return;
    // Copied so that a sink which unadvises during the call does not leave advise pointing at a
    // removed element.
    const Advise advise = *target;
    const size_t total = sizeof(OPCGROUPHEADERWRITE) + results.size() * sizeof(OPCITEMHEADERWRITE);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, total);
    if (!memory) return;
    auto* base = static_cast<BYTE*>(GlobalLock(memory));
    if (!base) {
        GlobalFree(memory);
        return;
    }
    auto* header = reinterpret_cast<OPCGROUPHEADERWRITE*>(base);
    header->dwItemCount = static_cast<DWORD>(results.size());
    header->hClientGroup = hClientGroup_;
    header->dwTransactionID = transaction;
    header->hrStatus = S_OK;
    auto* items = reinterpret_cast<OPCITEMHEADERWRITE*>(base + sizeof(OPCGROUPHEADERWRITE));
    for (size_t i = 0; i < results.size(); ++i) {
        items[i].hClient = results[i].first;
        items[i].dwError = results[i].second;
        // The status is S_FALSE when any item's code is not exactly S_OK, success codes such as
        // S_FALSE included.
        if (results[i].second != S_OK) header->hrStatus = S_FALSE;
    }
    GlobalUnlock(memory);
    FORMATETC format = advise.etc;
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = memory;
    advise.sink->OnDataChange(&format, &medium);
    GlobalFree(memory);
}

void Group::SendDataChange(DWORD transaction, const std::vector<Entry>& entries, bool read) {
    std::vector<OPCHANDLE> handles;
    std::vector<VARIANT> values;  // shallow: the entries own them
    std::vector<WORD> qualities;
    std::vector<FILETIME> stamps;
    std::vector<HRESULT> errors;
    // Master quality becomes S_FALSE when any entry is not good quality, and master error when any
    // entry's error is not S_OK.
    HRESULT masterQuality = S_OK;
    HRESULT masterError = S_OK;
    const Entry* hostile = nullptr;
    const auto add = [&](OPCHANDLE handle, const Entry& entry) {
        handles.push_back(handle);
        values.push_back(*entry.value);
        qualities.push_back(entry.quality);
        stamps.push_back(entry.stamp);
        errors.push_back(entry.error);
        if (entry.quality != kQualityGood) masterQuality = S_FALSE;
        if (entry.error != S_OK) masterError = S_FALSE;
    };
    for (const Entry& entry : entries) {
        add(entry.hClient, entry);
        // Only data changes get the foreign entry, not read completions; with several
        // HostileHandles entries, the last one is used.
        if (!read && entry.role == Role::HostileHandles) hostile = &entry;
    }
    // a handle the client never gave, in the middle of a real change
    if (hostile) add(kForeignHandle, *hostile);
    const DWORD count = static_cast<DWORD>(handles.size());
    // Every connected sink receives the same arrays; Update passes 0 as the transaction.
    for (const auto& sink : callbackPoint_.Sinks<IOPCDataCallback>()) {
        if (read)
            sink->OnReadComplete(transaction, hClientGroup_, masterQuality, masterError, count, handles.data(),
                                 values.data(), qualities.data(), stamps.data(), errors.data());
        else
            sink->OnDataChange(transaction, hClientGroup_, masterQuality, masterError, count, handles.data(),
                               values.data(), qualities.data(), stamps.data(), errors.data());
    }
    if (!hostile) return;
    // then a change addressed to a group the client does not have, with a value it must not take
    OPCHANDLE handle = hostile->hClient;
    VARIANT wrong;
    VariantInit(&wrong);
    wrong.vt = VT_I4;
    // The wrong value is the hostile item's I4 value plus kForeignOffset, or kForeignOffset alone
    // for other types: 42 becomes 1000042.
    wrong.lVal = ((*hostile->value).vt == VT_I4 ? (*hostile->value).lVal : 0) + kForeignOffset;
    WORD quality = kQualityGood;
    FILETIME stamp = hostile->stamp;
    HRESULT error = S_OK;
    for (const auto& sink : callbackPoint_.Sinks<IOPCDataCallback>())
        sink->OnDataChange(0, hClientGroup_ ^ 0x5A5A0000u, S_OK, S_OK, 1, &handle, &wrong, &quality, &stamp, &error);
}

void Group::Update() {
    // Inactive groups send nothing, and their items keep their sentVersion until activation marks
    // them unsent.
    if (!active_) return;
    if (flavor_ == Flavor::Da10) {
        // A data advise is checked for before Changes is called, since Changes marks items sent
        // and those changes would otherwise be lost.
        if (!HasDataAdvise()) return;
        const std::vector<Entry> entries = Changes(false);
        if (entries.empty()) return;
        // advises_ is copied because a sink may add or remove advises during SendStream.
        const std::vector<Advise> targets = advises_;
        // The same entries go to each data advise, each with its own layout.
        for (const Advise& advise : targets)
            if (advise.format != Format::WriteComplete) SendStream(advise, 0, entries);
    } else {
        // 3.0 groups likewise need a connected, enabled sink before Changes marks anything sent.
        if (!callbackPoint_.Connected() || !enabled_) return;
        const std::vector<Entry> entries = Changes(false);
        if (!entries.empty()) SendDataChange(0, entries, false);
    }
}

void Group::RunPending(Pending job) {
    std::vector<Entry> entries;
    switch (job.job) {
        case Job::Read10:
        case Job::Read30:
            // Handles removed since the job was queued are skipped, so the callback may carry
            // fewer items than the request accepted.
            for (OPCHANDLE handle : job.handles)
                if (const GroupItem* item = FindItem(handle)) entries.push_back(ReadEntry(*item, job.fromCache));
            if (job.job == Job::Read30) {
                SendDataChange(job.clientId, entries, true);
            } else if (const Advise* advise = FindAdvise(job.cookie)) {
                const Advise copy = *advise;
                SendStream(copy, job.id, entries);
            }
            break;
        case Job::Refresh10:
        case Job::Refresh30:
            // A refresh sends every active, readable item and marks each one sent.
            entries = Changes(true);
            if (job.job == Job::Refresh30) {
                // 3.0 refreshes arrive through OnDataChange with the client's transaction id, not
                // through OnReadComplete.
                SendDataChange(job.clientId, entries, false);
            } else if (const Advise* advise = FindAdvise(job.cookie)) {
                const Advise copy = *advise;
                SendStream(copy, job.id, entries);
            }
            break;
        case Job::Write10:
        case Job::Write30: {
            std::vector<std::pair<OPCHANDLE, HRESULT>> results;
            for (size_t i = 0; i < job.handles.size(); ++i) {
                const GroupItem* item = FindItem(job.handles[i]);
                // Removed items are left out of the results.
                if (!item) continue;
                const OPCHANDLE client = item->hClient;
                // qualityTime is empty for 1.0 writes, so extra is null and no quality or stamp is
                // passed.
                const QualityTime* extra = i < job.qualityTime.size() ? &job.qualityTime[i] : nullptr;
                const HRESULT hr =
                    WriteOne(job.handles[i], *job.values[i], extra && extra->hasQuality ? &extra->quality : nullptr,
                             extra && extra->hasStamp ? &extra->stamp : nullptr);
                results.emplace_back(client, hr);
            }
            // 1.0 results go out as a write-complete stream under the queued job id.
            if (job.job == Job::Write10) {
                SendWriteComplete(job.id, results);
                break;
            }
            std::vector<OPCHANDLE> handles;
            std::vector<HRESULT> errors;
            HRESULT master = S_OK;
            for (const auto& [client, hr] : results) {
                handles.push_back(client);
                errors.push_back(hr);
                // Master is S_FALSE when any write returned anything but S_OK.
                if (hr != S_OK) master = S_FALSE;
            }
            for (const auto& sink : callbackPoint_.Sinks<IOPCDataCallback>())
                sink->OnWriteComplete(job.clientId, hClientGroup_, master, static_cast<DWORD>(handles.size()),
                                      handles.data(), errors.data());
            break;
        }
    }
}

void Group::TickAll(ULONGLONG nowMs) {
    // Each group gets its own reference first, so a callback that releases a group does not free
    // it mid-loop; groups created during the loop wait for the next tick.
    std::vector<Ptr<Group>> groups;
    for (Group* group : LiveGroups()) groups.emplace_back(group, true);
    for (const auto& group : groups) {
        // work queued while a callback runs waits for the next tick
        std::deque<Pending> jobs = std::move(group->pending_);
        group->pending_.clear();
        for (Pending& job : jobs) group->RunPending(std::move(job));
        // Updates run at most once per tick: nextUpdate_ becomes now plus the rate, so a group
        // with rate 500 ticked at 1000 next updates at 1500 or later, and a rate of 0 updates on
        // every tick.
        if (nowMs >= group->nextUpdate_) {
            group->nextUpdate_ = nowMs + group->rate_;
            group->Update();
        }
    }
}

}  // namespace vela::test_double
