/*
 * Keeps an OPC DA group on the server and the callback objects that bring its asynchronous results
 * back. AddGroup adds the group through the connection's IOPCServer and takes the newest sync and
 * async interfaces the group offers. It subscribes either a TVelaDataCallback by connection point
 * (DA 2.0 or higher) or a TVelaAdviseSink on IDataObject (DA 1.0 streams). Callbacks run on COM
 * threads and reach the group only through a shared TComGroupLink, whose group pointer the
 * destructor clears; WithGroup hands the work to the owner's main thread when there is one. Items
 * are known to the server by client handles from HandleOf, and results are applied to the item
 * records and posted to the owner as lists. lastTransaction_ and lastServerTask_ track the latest
 * asynchronous call, so that CancelLastAsyncCall can cancel it.
 */
#include "com/ComGroup.h"

#include <ocidl.h>

#include <cstdio>

#include "base/OleVariant.h"
#include "com/FileTimes.h"
#include "toolkit/VelaClient.h"
#include "toolkit/VelaMessages.h"

namespace vela::com {

namespace {

// One counter for every asynchronous call of the process.
std::atomic<uint32_t> transactionCounter{0};
// Pre-increment, so the first id is 1; ClearTaskId reads 0 as no transaction at all.
uint32_t NextTransaction() { return ++transactionCounter; }

// More entries than any server sends in one callback: a count beyond it is a lie.
constexpr DWORD kMaxCallbackEntries = 1u << 22;

// Each format is registered once, on first use, as a thread-safe static. Registering the same name
// again yields the same id, so comparing an advise's cfFormat with these values works.
CLIPFORMAT StreamFormat(bool withTime) {
    static const CLIPFORMAT withTimeFormat = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATDATATIME"));
    static const CLIPFORMAT plainFormat = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATDATA"));
    return withTime ? withTimeFormat : plainFormat;
}

CLIPFORMAT WriteCompleteFormat() {
    static const CLIPFORMAT format = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATWRITECOMPLETE"));
    return format;
}

// Null when the owner is not a TdHandleComponent; WithGroup then runs the work directly on the
// calling thread.
MainThreadDispatcher* DispatcherOf(TVelaComponent* owner) {
    auto* handler = dynamic_cast<TdHandleComponent*>(owner);
    return handler ? handler->MainThread() : nullptr;
}

// Runs the work with the group on the owning thread (at once when called there, or when there
// is no owning thread to hand it to).
void WithGroup(const std::shared_ptr<TComGroupLink>& link, std::function<void(TVelaCOMGroup&)> work) {
    // The link's lock is held while the group is checked and while work runs directly, so the
    // group's destructor, which takes the same lock, waits for work in progress.
    std::unique_lock lock(link->lock);
    if (!link->group) return;
    MainThreadDispatcher* mainThread = link->mainThread;  // valid while the group is
    if (mainThread && !mainThread->IsMainThread()) {
        // The posted copy holds the link by shared_ptr and checks the group again under the lock,
        // because the group may be destroyed before the main thread gets to it.
        mainThread->Post([link, work = std::move(work)] {
            std::lock_guard held(link->lock);
            if (link->group) work(*link->group);
        });
        return;
    }
    work(*link->group);
}

// Per-item error arrays from the server are COM task memory.
void FreeErrors(HRESULT* errors) { CoTaskMemFree(errors); }

// A value this client cannot hold is not passed on as good.
void MarkUnconvertible(TVelaItemData& item) {
    item.FQuality = 0;
    item.FLastError = kDispEBadVarType;
}

// Reads a callback's memory block with `read`: false when it cannot be locked, else true with
// the reading in `out` or, when it did not read, the reason in `problem`.
template <typename T, typename Read>
bool ReadBlock(HGLOBAL memory, const Read& read, T& out, std::string& problem) {
    // Returns false only when the block cannot be locked. A std::exception from the reader goes
    // into problem and leaves out untouched, and the block is unlocked in every case that locked
    // it.
    const void* bytes = GlobalLock(memory);
    if (!bytes) return false;
    try {
        out = read(std::span(static_cast<const uint8_t*>(bytes), GlobalSize(memory)));
    } catch (const std::exception& error) {
        problem = error.what();
    }
    GlobalUnlock(memory);
    return true;
}

// Each item's result: false when any failed. A failed item gets its code as last error.
template <typename OnItem>
bool PerItemResults(TVelaItemList& items, const HRESULT* errors, OnItem onItem) {
    // Without an errors array every item is treated as E_FAIL. A failing code keeps its signed
    // 32-bit value, so E_FAIL, 0x80004005, becomes -2147467259. The index is passed on so callers
    // can read their own result arrays.
    bool allGood = true;
    for (size_t i = 0; i < items.Count(); ++i) {
        TVelaItemData& item = items[i];
        const HRESULT code = errors ? errors[i] : E_FAIL;
        const bool ok = SUCCEEDED(code);
        item.FLastError = ok ? 0 : static_cast<int64_t>(static_cast<int32_t>(code));
        if (!ok) allGood = false;
        onItem(item, ok, i);
    }
    return allGood;
}

// The format must hold one %s; longer results are cut at 1023 characters.
std::string ItemText(const char* format, const std::string& itemId) {
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, format, itemId.c_str());
    return buffer;
}

}  // namespace

// ---- base ----

TVelaCOMDAComponent::TVelaCOMDAComponent(TVelaCOMDAConnection& connection)
    : TVelaIntfComponent(connection.TVelaIntfComponent::Owner()), connectionRef_(&connection),
      connection_(connection) {}

// ---- IOPCDataCallback ----

HRESULT TVelaDataCallback::QueryInterface(REFIID iid, void** object) {
    // Same pattern as the shutdown notice: only IUnknown and IOPCDataCallback are answered.
    if (!object) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IOPCDataCallback)) {
        *object = static_cast<IOPCDataCallback*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// Deletes itself at zero; AddGroup creates it with new.
ULONG TVelaDataCallback::Release() {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
}

// Shared body of data change and read completion. It returns S_OK in every case and swallows
// exceptions, so nothing crosses the COM boundary.
HRESULT TVelaDataCallback::Changes(DWORD transactionId, OPCHANDLE group, DWORD count, OPCHANDLE* clientHandles,
                                   VARIANT* values, WORD* qualities, FILETIME* times, HRESULT* errors,
                                   const char* what) {
    try {
        {
            std::lock_guard lock(link_->lock);
            // The group argument is the client handle given to AddGroup (gid_). After RemoveGroup
            // gid_ is -1, so late callbacks are dropped here without a log line.
            if (!link_->group || static_cast<int32_t>(group) != link_->group->GId()) return S_OK;
        }
        std::string problem;
        // The cap keeps a corrupt count from sizing a huge vector; non-empty callbacks must bring
        // all five arrays.
        if (count > kMaxCallbackEntries)
            problem = "more entries than possible";
        else if (count > 0 && (!clientHandles || !values || !qualities || !times || !errors))
            problem = "missing arrays";
        if (!problem.empty()) {
            WithGroup(link_, [text = std::string(what) + " dropped: " + problem](TVelaCOMGroup& g) {
                g.LogBadCallback(text);
            });
            return S_OK;
        }
        // Everything is copied out here, because the server's arrays are valid only during this
        // call.
        std::vector<TComItemChange> changes(count);
        for (DWORD i = 0; i < count; ++i) {
            TComItemChange& change = changes[i];
            change.clientHandle = clientHandles[i];
            change.quality = qualities[i];
            change.time = times[i];
            change.error = errors[i];
            try {
                // A value that cannot be converted is flagged instead of failing the whole
                // callback.
                change.value = FromOleVariant(values[i]);
            } catch (const std::exception&) {
                change.valueOk = false;
            }
        }
        // The copies are applied on the owning thread, under the group's own lock, by
        // ApplyChanges.
        WithGroup(link_, [transactionId, changes = std::move(changes)](TVelaCOMGroup& g) mutable {
            g.ApplyChanges(transactionId, changes);
        });
    } catch (...) {
    }
    return S_OK;
}

// The master quality and master error are not used; per-item values carry everything applied.
HRESULT TVelaDataCallback::OnDataChange(DWORD transactionId, OPCHANDLE group, HRESULT, HRESULT, DWORD count,
                                        OPCHANDLE* clientHandles, VARIANT* values, WORD* qualities, FILETIME* times,
                                        HRESULT* errors) {
    return Changes(transactionId, group, count, clientHandles, values, qualities, times, errors, "data change");
}

HRESULT TVelaDataCallback::OnReadComplete(DWORD transactionId, OPCHANDLE group, HRESULT, HRESULT, DWORD count,
                                          OPCHANDLE* clientHandles, VARIANT* values, WORD* qualities,
                                          FILETIME* times, HRESULT* errors) {
    // the data-change path clears the transaction as well
    return Changes(transactionId, group, count, clientHandles, values, qualities, times, errors, "read completion");
}

// Same checks as Changes: a wrong group is dropped silently, bad arrays are logged and dropped,
// and the pairs are copied before the server's arrays go away.
HRESULT TVelaDataCallback::OnWriteComplete(DWORD transactionId, OPCHANDLE group, HRESULT, DWORD count,
                                           OPCHANDLE* clientHandles, HRESULT* errors) {
    try {
        {
            std::lock_guard lock(link_->lock);
            if (!link_->group || static_cast<int32_t>(group) != link_->group->GId()) return S_OK;
        }
        if (count > kMaxCallbackEntries || (count > 0 && (!clientHandles || !errors))) {
            WithGroup(link_, [](TVelaCOMGroup& g) { g.LogBadCallback("write completion dropped: bad arrays"); });
            return S_OK;
        }
        std::vector<std::pair<uint32_t, HRESULT>> results;
        results.reserve(count);
        for (DWORD i = 0; i < count; ++i) results.emplace_back(clientHandles[i], errors[i]);
        WithGroup(link_, [transactionId, results = std::move(results)](TVelaCOMGroup& g) {
            g.ApplyWriteComplete(transactionId, results);
        });
    } catch (...) {
    }
    return S_OK;
}

// Clears the tracked call, so a later cancel does not name a task that is already done.
HRESULT TVelaDataCallback::OnCancelComplete(DWORD transactionId, OPCHANDLE) {
    try {
        WithGroup(link_, [transactionId](TVelaCOMGroup& g) { g.ClearTaskId(transactionId); });
    } catch (...) {
    }
    return S_OK;
}

// ---- IAdviseSink ----

HRESULT TVelaAdviseSinkCustom::QueryInterface(REFIID iid, void** object) {
    // Answers only IUnknown and IAdviseSink.
    if (!object) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IAdviseSink)) {
        *object = static_cast<IAdviseSink*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG TVelaAdviseSinkCustom::Release() {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
}

// Only an HGLOBAL medium with a handle is read; anything else is ignored. The method returns void,
// so every exception is swallowed here.
void TVelaAdviseSinkCustom::OnDataChange(FORMATETC* format, STGMEDIUM* medium) {
    try {
        if (!format || !medium || medium->tymed != TYMED_HGLOBAL || !medium->hGlobal) return;
        VelaOnDataChange(format->cfFormat, medium->hGlobal);
    } catch (...) {
    }
}

// Advises the timed stream format with ADVF_PRIMEFIRST, which asks the server for the current data
// right away. The sink is returned even when the advise failed; RetCode then holds the failure
// code, and AddGroup raises it.
ComRef<TVelaAdviseSink> TVelaAdviseSink::Create(std::shared_ptr<TComGroupLink> link, IDataObject* data) {
    ComRef<TVelaAdviseSink> sink(new TVelaAdviseSink(std::move(link)));
    FORMATETC format{StreamFormat(true), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    DWORD cookie = 0;
    const HRESULT result = data ? data->DAdvise(&format, ADVF_PRIMEFIRST, sink.get(), &cookie) : E_NOINTERFACE;
    sink->RetCode = SUCCEEDED(result) ? S_OK : result;
    sink->Cookie = cookie;
    return sink;
}

// A second, separate advise for write completions, with its own cookie and code. A failure is kept
// in WriteRetCode and not raised.
void TVelaAdviseSink::AdviseWriteComplete(IDataObject* data) {
    FORMATETC format{WriteCompleteFormat(), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    DWORD cookie = 0;
    const HRESULT result = data ? data->DAdvise(&format, 0, this, &cookie) : E_NOINTERFACE;
    WriteRetCode = SUCCEEDED(result) ? S_OK : result;
    WriteCookie = cookie;
}

// Each advise is undone only if it succeeded. Both codes then become E_FAIL, so a second call
// unadvises nothing.
void TVelaAdviseSink::UnAdvise(IDataObject* data) {
    if (RetCode == S_OK && data) data->DUnadvise(Cookie);
    RetCode = E_FAIL;
    if (WriteRetCode == S_OK && data) data->DUnadvise(WriteCookie);
    WriteRetCode = E_FAIL;
}

// Dispatches by format: write completion, timed stream, untimed stream; any other format is
// ignored. A removed group (GId -1) is skipped before parsing.
void TVelaAdviseSink::VelaOnDataChange(CLIPFORMAT format, HGLOBAL memory) {
    if (format == WriteCompleteFormat()) {
        OnWriteComplete(memory);
        return;
    }
    bool withTime;
    if (format == StreamFormat(true))
        withTime = true;
    else if (format == StreamFormat(false))
        withTime = false;
    else
        return;
    {
        std::lock_guard lock(link_->lock);
        if (!link_->group || link_->group->GId() == -1) return;
    }
    std::string problem;
    Da10Stream stream;
    const auto read = [withTime](std::span<const uint8_t> bytes) { return ReadDa10Stream(bytes, withTime); };
    // The block belongs to the callback, so it is parsed on this thread and only the parsed copy
    // travels to the owning thread.
    if (!ReadBlock(memory, read, stream, problem)) return;
    if (!problem.empty()) {
        WithGroup(link_, [problem](TVelaCOMGroup& g) { g.LogBadCallback("data stream dropped: " + problem); });
        return;
    }
    WithGroup(link_, [stream = std::move(stream), withTime](TVelaCOMGroup& g) mutable { g.ApplyStream(stream, withTime); });
}

// The group id in the stream is checked on the owning thread, against the group's current GId.
void TVelaAdviseSink::OnWriteComplete(HGLOBAL memory) {
    std::string problem;
    Da10WriteStream stream;
    if (!ReadBlock(memory, ReadDa10WriteStream, stream, problem)) return;
    if (!problem.empty()) {
        WithGroup(link_, [problem](TVelaCOMGroup& g) { g.LogBadCallback("write completion dropped: " + problem); });
        return;
    }
    WithGroup(link_, [stream = std::move(stream)](TVelaCOMGroup& g) {
        if (stream.clientGroup != static_cast<uint32_t>(g.GId())) {
            g.LogBadCallback("write completion for group " + std::to_string(stream.clientGroup) + " dropped");
            return;
        }
        std::vector<std::pair<uint32_t, HRESULT>> results;
        results.reserve(stream.items.size());
        for (const auto& [handle, error] : stream.items) results.emplace_back(handle, static_cast<HRESULT>(error));
        g.ApplyWriteComplete(stream.transactionId, results);
    });
}

// ---- the group ----

TVelaCOMGroup::TVelaCOMGroup(TVelaCOMDAConnection& connection)
    : TVelaCOMDAComponent(connection), link_(std::make_shared<TComGroupLink>()) {
    // The link gets the group and the owner's main-thread dispatcher once, at construction;
    // callbacks read both from it.
    link_->group = this;
    link_->mainThread = DispatcherOf(TVelaIntfComponent::Owner());
}

// Removes the group on the server while either the interface or the server handle is still there.
// Then the link is cleared under its lock, so work already queued or arriving later finds no
// group. Taking that lock also waits for work that WithGroup is running at the moment.
TVelaCOMGroup::~TVelaCOMGroup() {
    try {
        int32_t handle = serverHandle_;
        if (FIGroup || handle != -1) RemoveGroup(false, handle);
    } catch (...) {
    }
    std::lock_guard lock(link_->lock);
    link_->group = nullptr;
    link_->mainThread = nullptr;
}

// Answers the toolkit's unknown and group ids with IVelaGroup.
int32_t TVelaCOMGroup::QueryInterface(const VelaGuid& iid, void** object) {
    return AnswerQuery<IVelaGroup>(this, iid == IID_IVelaUnknown || iid == IID_IVelaGroup, object);
}

// Transaction 0 is a plain data change from no call. A DA 2.0 or 3.0 call is matched by the id
// this client sent (lastTransaction_). A DA 1.0 call leaves lastTransaction_ at 0 and is matched
// by the server's task id: after a DA 1.0 read with server id 57, a stream with transaction 57
// clears lastServerTask_.
void TVelaCOMGroup::ClearTaskId(uint32_t transactionId) {
    if (transactionId == 0) return;  // plain data changes
    uint32_t sent = transactionId;
    if (lastTransaction_.compare_exchange_strong(sent, 0)) {
        lastServerTask_ = 0;
        return;
    }
    // a DA 1.0 server reports the id it gave; a DA 2.0 or 3.0 one the id it was given
    if (lastTransaction_.load() != 0) return;
    uint32_t expected = transactionId;
    lastServerTask_.compare_exchange_strong(expected, 0);
}

// For DA 2.0 or 3.0 the cancel id is kept only if no completion has already cleared
// lastTransaction_. A DA 1.0 call (transaction 0) always keeps it.
void TVelaCOMGroup::TakeCancelId(uint32_t transaction, uint32_t id) {
    // a completion may have come while the call was out (in the caller's own apartment)
    if (transaction == 0 || lastTransaction_.load() == transaction) lastServerTask_ = id;
}

// Reuses the item's handle when the entry still points to the same live item. A stale entry, for
// an item that is gone and whose address was reused, is erased first.
uint32_t TVelaCOMGroup::HandleOf(const TVelaItemDataPtr& item) {
    if (auto it = handles_.find(item.get()); it != handles_.end()) {
        if (auto found = items_.find(it->second); found != items_.end() && found->second.lock() == item)
            return it->second;
        handles_.erase(it);
    }
    // New handles count up from nextHandle_. At 0xFFFFFFFF the next value wraps to 0, which is
    // skipped, so handle 1 follows if it is free.
    uint32_t handle = nextHandle_;
    while (handle == 0 || items_.count(handle)) ++handle;  // 0 is no handle; skip those in use after a wrap
    nextHandle_ = handle + 1;
    items_[handle] = item;
    handles_[item.get()] = handle;
    return handle;
}

// 0 for an item this group never gave a handle.
uint32_t TVelaCOMGroup::ClientHandleOf(const TVelaItemData& item) const {
    auto it = handles_.find(&item);
    return it == handles_.end() ? 0 : it->second;
}

// Null for an unknown handle and for an item that no longer exists.
TVelaItemDataPtr TVelaCOMGroup::ItemOf(uint32_t handle) const {
    auto it = items_.find(handle);
    return it == items_.end() ? nullptr : it->second.lock();
}

// Removes the item from both maps, so its handle can no longer be resolved.
void TVelaCOMGroup::ForgetItem(const TVelaItemData& item) {
    if (auto it = handles_.find(&item); it != handles_.end()) {
        items_.erase(it->second);
        handles_.erase(it);
    }
}

// Without an owner the list is simply destroyed.
void TVelaCOMGroup::PostList(int32_t msgId, std::unique_ptr<TVelaItemList> list, int64_t param) {
    if (TVelaComponent* owner = TVelaIntfComponent::Owner()) owner->PostMsg(msgId, std::move(list), param);
}

// Every bad callback becomes one log message at severity 2, naming the group's id.
void TVelaCOMGroup::LogBadCallback(const std::string& text) {
    TVelaComponent* owner = TVelaIntfComponent::Owner();
    if (!owner) return;
    auto message = std::make_unique<TVelaLogMsg>();
    message->LogTime = NowLocal();
    message->LogSeverity = 2;
    message->Msg = "Server callback of group " + std::to_string(GId()) + ": " + text;
    owner->PostMsg(kMsgLog, std::move(message), 0);
}

// Runs on the owning thread, under lock_. The transaction is cleared first. Unknown handles are
// counted and logged once, and the list is posted even when it is empty.
void TVelaCOMGroup::ApplyChanges(uint32_t transactionId, std::vector<TComItemChange>& changes) {
    std::lock_guard lock(lock_);
    ClearTaskId(transactionId);
    auto list = std::make_unique<TVelaItemList>();
    size_t unknown = 0;
    for (TComItemChange& change : changes) {
        TVelaItemDataPtr item = ItemOf(change.clientHandle);
        if (!item) {
            ++unknown;
            continue;
        }
        list->Add(item);
        item->IncrementChangeCount();
        item->FQuality = change.quality;
        // Quality is stored, but value, timestamp and error are left as they were.
        if (!change.valueOk) {
            MarkUnconvertible(*item);
            continue;
        }
        item->FValue = std::move(change.value);
        item->FTimeStamp = LocalFromFileTime(change.time);
        // The HRESULT is kept as its signed 32-bit value.
        item->FLastError = static_cast<int32_t>(change.error);
    }
    if (unknown > 0) LogBadCallback(std::to_string(unknown) + " entries for item handles this group never gave dropped");
    PostList(kMsgDataChange, std::move(list), GId());
}

// A nonzero code sets quality 0 and counts as failed. With three results, one failed and one with
// an unknown handle, the list holds two items, FTag and the message parameter are 1, and one log
// line is written.
void TVelaCOMGroup::ApplyWriteComplete(uint32_t transactionId,
                                       const std::vector<std::pair<uint32_t, HRESULT>>& results) {
    std::lock_guard lock(lock_);
    ClearTaskId(transactionId);
    auto list = std::make_unique<TVelaItemList>();
    int32_t failed = 0;
    size_t unknown = 0;
    for (const auto& [handle, error] : results) {
        TVelaItemDataPtr item = ItemOf(handle);
        if (!item) {
            ++unknown;
            continue;
        }
        item->FLastError = static_cast<int32_t>(error);
        if (error != 0) {
            item->FQuality = 0;
            ++failed;
        }
        list->Add(item);
    }
    if (unknown > 0) LogBadCallback(std::to_string(unknown) + " write results for item handles this group never gave dropped");
    list->FTag = failed;
    PostList(kMsgWriteComplete, std::move(list), failed);
}

// Checks the group first, then clears the transaction even when the stream reports failure; a
// failed status applies nothing. The list is posted only when it is not empty.
void TVelaCOMGroup::ApplyStream(Da10Stream& stream, bool withTime) {
    std::lock_guard lock(lock_);
    if (stream.clientGroup != static_cast<uint32_t>(GId())) {
        LogBadCallback("data stream for group " + std::to_string(stream.clientGroup) + " dropped");
        return;
    }
    ClearTaskId(stream.transactionId);
    if (FAILED(stream.status)) return;
    auto list = std::make_unique<TVelaItemList>();
    size_t unknown = 0;
    for (Da10StreamItem& entry : stream.items) {
        TVelaItemDataPtr item = ItemOf(entry.clientHandle);
        if (!item) {
            ++unknown;
            continue;
        }
        list->Add(item);
        // counted like every other data change: the gateway forwards changed items only
        item->IncrementChangeCount();
        // Only bits 0xC0 of the quality are kept: 0xD8 becomes 0xC0.
        item->FQuality = entry.quality & 0xC0;
        if (entry.unsupportedType) {
            MarkUnconvertible(*item);
            continue;
        }
        item->FValue = std::move(entry.value);
        // Only the timed format carries a timestamp, passed as its low and high 32 bits.
        if (withTime)
            item->FTimeStamp =
                com::LocalFromFileTime(static_cast<uint32_t>(entry.fileTime), static_cast<uint32_t>(entry.fileTime >> 32));
    }
    if (unknown > 0) LogBadCallback(std::to_string(unknown) + " stream entries for item handles this group never gave dropped");
    if (!list->Empty()) PostList(kMsgDataChange, std::move(list), GId());
}

// ---- creation and removal ----

void TVelaCOMGroup::AddGroup(int32_t& serverHandle, const std::string& name, int32_t clientHandle, bool active,
                             float deadBand, int32_t timeBias, int32_t localeId, int32_t& updateRate,
                             bool createOnDatachange, int32_t, int32_t) {
    std::lock_guard lock(lock_);
    // Set to -1 first, so a throw anywhere below leaves the caller without a server handle.
    serverHandle = -1;
    lastServerTask_ = 0;
    ComRef<IOPCServer> server = Connection().ServerIF();
    const std::wstring wideName = Wide(name);
    LONG bias = timeBias;
    FLOAT band = deadBand;
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    IUnknown* group = nullptr;  // an IOPCItemMgt, as asked
    const HRESULT added = server->AddGroup(wideName.c_str(), active ? TRUE : FALSE, static_cast<DWORD>(updateRate),
                                           static_cast<OPCHANDLE>(clientHandle), &bias, &band,
                                           static_cast<DWORD>(localeId), &handle, &revised, IID_IOPCItemMgt, &group);
    // Whatever pointer came back is taken over, and dropped again when the call failed.
    FIGroup = ComRef<IOPCItemMgt>::Attach(static_cast<IOPCItemMgt*>(group));
    if (FAILED(added)) FIGroup.reset();
    // Raises the server's failure; a success without a group raises below.
    OleCheck(added);
    if (!FIGroup) throw EOPCGroupException("The OPC server made no group");
    serverHandle = static_cast<int32_t>(handle);
    serverHandle_ = serverHandle;
    // May be empty; SetName, GetState and SetState check it.
    FIGroupState = FIGroup.Query<IOPCGroupStateMgt>(IID_IOPCGroupStateMgt);
    // With DA2InterfacesOnly set, the DA 3.0 interfaces are never asked for. IOPCSyncIO is asked
    // only when IOPCSyncIO2 is missing, and the async interfaces are asked newest first.
    const bool da2Only = ComSettings().DA2InterfacesOnly;
    if (!da2Only) FISyncIO2 = FIGroup.Query<IOPCSyncIO2>(IID_IOPCSyncIO2);
    if (!FISyncIO2) FISyncIO = FIGroup.Query<IOPCSyncIO>(IID_IOPCSyncIO);
    if (!da2Only) FIAsyncIO3 = FIGroup.Query<IOPCAsyncIO3>(IID_IOPCAsyncIO3);
    if (!FIAsyncIO3) {
        FIAsyncIO2 = FIGroup.Query<IOPCAsyncIO2>(IID_IOPCAsyncIO2);
        if (!FIAsyncIO2) FIAsyncIO = FIGroup.Query<IOPCAsyncIO>(IID_IOPCAsyncIO);
    }
    // The update rate the server granted is written back to the caller.
    updateRate = static_cast<int32_t>(revised);
    // the group handle the callbacks must carry, known before the first of them
    gid_ = clientHandle;
    // No subscription at all unless asked. A DA 2.0 or higher server is tried by connection point,
    // and any failure there falls back to the DA 1.0 IDataObject advise.
    if (createOnDatachange) {
        if (Connection().Version2orHigher()) {
            ComRef<TVelaDataCallback> callback(new TVelaDataCallback(link_));
            ComRef<IConnectionPointContainer> container =
                FIGroup.Query<IConnectionPointContainer>(IID_IConnectionPointContainer);
            ComRef<IConnectionPoint> point;
            HRESULT result =
                container ? container->FindConnectionPoint(IID_IOPCDataCallback, point.put()) : E_NOINTERFACE;
            if (SUCCEEDED(result) && !point) result = E_NOINTERFACE;
            DWORD cookie = 0;
            if (SUCCEEDED(result)) result = point->Advise(static_cast<IOPCDataCallback*>(callback.get()), &cookie);
            if (SUCCEEDED(result)) {
                callback->RetCode = S_OK;
                callback->Cookie = cookie;
                FIDataChange = callback;
            }
        }
        if (!FIDataChange) {
            ComRef<IDataObject> data = FIGroup.Query<IDataObject>(IID_IDataObject);
            ComRef<TVelaAdviseSink> sink = TVelaAdviseSink::Create(link_, data.get());
            // Raises with the group already added and FIGroup held, so the destructor's
            // RemoveGroup still removes it.
            if (sink->RetCode != S_OK) RaiseComError(sink->RetCode);
            // without it a DA 1.0 server's asynchronous writes would never be reported done
            sink->AdviseWriteComplete(data.get());
            FIAdviseSink = sink;
        }
    }
}

// Leaves FIGroup and the subscriptions to RemoveGroup, which needs them to unadvise.
void TVelaCOMGroup::ReleaseInterfaces() {
    FISyncIO.reset();
    FISyncIO2.reset();
    FIAsyncIO.reset();
    FIAsyncIO2.reset();
    FIAsyncIO3.reset();
    FIGroupState.reset();
}

void TVelaCOMGroup::RemoveGroup(bool serverShutdown, int32_t& serverHandle) {
    // The calls to the server are made without the group's lock: a server may wait in an
    // unadvise for a callback of its own, which waits for that lock.
    std::unique_lock lock(lock_);
    // Interfaces, subscriptions and handles are taken out under the lock. gid_ becomes -1, so
    // callbacks that arrive from now on are dropped by their group check.
    ReleaseInterfaces();
    ComRef<TVelaDataCallback> callback = std::move(FIDataChange);
    ComRef<TVelaAdviseSink> sink = std::move(FIAdviseSink);
    ComRef<IOPCItemMgt> group = std::move(FIGroup);
    // On server shutdown the handle is cleared before it is read, so no RemoveGroup call is sent
    // to the server.
    if (serverShutdown) serverHandle = -1;
    const int32_t handle = serverHandle;
    serverHandle = -1;
    serverHandle_ = -1;
    gid_ = -1;
    lock.unlock();
    // Unadvised only while the advise is in force; failures are swallowed, because removal goes on
    // regardless.
    if (callback && callback->RetCode == S_OK) {
        try {
            ComRef<IConnectionPointContainer> container =
                group.Query<IConnectionPointContainer>(IID_IConnectionPointContainer);
            ComRef<IConnectionPoint> point;
            if (container && SUCCEEDED(container->FindConnectionPoint(IID_IOPCDataCallback, point.put())) && point)
                point->Unadvise(callback->Cookie);
        } catch (...) {
        }
        callback->RetCode = E_FAIL;
    }
    if (sink) {
        try {
            ComRef<IDataObject> data = group.Query<IDataObject>(IID_IDataObject);
            sink->UnAdvise(data.get());
        } catch (...) {
        }
    }
    // This client's reference is released before the removal, which is not forced and so should
    // not find it still held.
    group.reset();
    if (handle != -1) {
        try {
            Connection().ServerIF()->RemoveGroup(static_cast<OPCHANDLE>(handle), FALSE);
        } catch (...) {
        }
    }
}

// ---- state ----

void TVelaCOMGroup::SetName(const std::string& name) {
    // Does nothing when the group has no state interface.
    std::lock_guard lock(lock_);
    if (FIGroupState) OleCheck(FIGroupState->SetName(Wide(name).c_str()));
}

// The name is freed before OleCheck, so raising does not leak it. Fields with no counterpart in
// this binding are set to 0.
void TVelaCOMGroup::GetState(TVelaGroupStateRec& state) {
    std::lock_guard lock(lock_);
    if (!FIGroupState) throw EOPCGroupException("Group not on the OPC server");
    DWORD rate = 0, locale = 0;
    BOOL active = FALSE;
    LPWSTR name = nullptr;
    LONG bias = 0;
    FLOAT band = 0;
    OPCHANDLE client = 0, server = 0;
    const HRESULT result = FIGroupState->GetState(&rate, &active, &name, &bias, &band, &locale, &client, &server);
    const std::string text = Narrow(name);
    CoTaskMemFree(name);
    OleCheck(result);
    state.UpdateRate = static_cast<int32_t>(rate);
    state.IsActive = active != FALSE;
    state.Name = text;
    state.TimeBias = bias;
    state.DeadBand = band;
    state.LocaleId = static_cast<int32_t>(locale);
    state.ClientHandle = static_cast<int32_t>(client);
    state.ServerHandle = static_cast<int32_t>(server);
    state.Holdtime = state.Waittime = state.GroupState = 0;
}

// The revised rate is written back to the caller. gid_ follows the new client handle only while
// the group exists, and callbacks must carry that handle from now on.
void TVelaCOMGroup::SetState(int32_t& updateRate, bool active, int32_t timeBias, float deadBand, int32_t localeId,
                             int32_t clientHandle, int32_t, int32_t) {
    std::lock_guard lock(lock_);
    if (!FIGroupState) return;
    DWORD rate = static_cast<DWORD>(updateRate), revised = 0, locale = static_cast<DWORD>(localeId);
    BOOL isActive = active ? TRUE : FALSE;
    LONG bias = timeBias;
    FLOAT band = deadBand;
    OPCHANDLE client = static_cast<OPCHANDLE>(clientHandle);
    OleCheck(FIGroupState->SetState(&rate, &revised, &isActive, &bias, &band, &locale, &client));
    updateRate = static_cast<int32_t>(revised);
    if (gid_ != -1) gid_ = clientHandle;
}

// ---- items ----

std::vector<OPCHANDLE> TVelaCOMGroup::ServerHandles(const TVelaItemList& items) const {
    // Handles come in list order, so per-item results line up with the list's indexes.
    std::vector<OPCHANDLE> handles;
    handles.reserve(items.Count());
    for (const auto& item : items) handles.push_back(static_cast<OPCHANDLE>(item->FServerHandle));
    return handles;
}

namespace {

// Raises on the first item with no server handle (-1).
void RequireOnServer(const TVelaItemList& items) {
    for (const auto& item : items)
        if (item->FServerHandle == -1)
            throw EOPCGroupException(ItemText("Item %s not exists on OPC server", item->FItemID));
}

}  // namespace

// add selects AddItems; otherwise ValidateItems checks the items without a blob and without adding
// them. No item may already have a server handle. Client handles are assigned by HandleOf before
// the call. The result is true only when every item succeeded.
bool TVelaCOMGroup::AddItems(TVelaItemList& items, bool add) {
    std::lock_guard lock(lock_);
    if (items.Empty()) return false;
    for (const auto& item : items)
        if (item->FServerHandle != -1)
            throw EOPCGroupException(ItemText("Item %s already exists on OPC server", item->FItemID));
    if (!FIGroup) return false;
    const size_t count = items.Count();
    // The wide strings live in these vectors, so the pointers in each OPCITEMDEF stay valid
    // through the call.
    std::vector<std::wstring> paths(count), ids(count);
    std::vector<OPCITEMDEF> definitions(count);
    for (size_t i = 0; i < count; ++i) {
        const TVelaItemDataPtr& item = items.At(i);
        paths[i] = Wide(item->FAccessPath);
        ids[i] = Wide(item->FItemID);
        OPCITEMDEF& definition = definitions[i];
        definition.szAccessPath = paths[i].data();
        definition.szItemID = ids[i].data();
        definition.bActive = item->FIsActive ? TRUE : FALSE;
        definition.hClient = HandleOf(item);
        definition.dwBlobSize = 0;
        definition.pBlob = nullptr;
        definition.vtRequestedDataType = static_cast<VARTYPE>(item->FRequesttype);
        definition.wReserved = 0;
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT call = add ? FIGroup->AddItems(static_cast<DWORD>(count), definitions.data(), &results, &errors)
                             : FIGroup->ValidateItems(static_cast<DWORD>(count), definitions.data(), FALSE, &results,
                                                      &errors);
    // Frees each result's blob, then both arrays; reached on every exit below.
    const auto release = [&] {
        if (results)
            for (size_t i = 0; i < count; ++i) CoTaskMemFree(results[i].pBlob);
        CoTaskMemFree(results);
        FreeErrors(errors);
    };
    try {
        OleCheck(call);
    } catch (...) {
        release();
        // When the whole call fails, the client handles just given out are taken back.
        if (add)
            for (const auto& item : items) ForgetItem(*item);
        throw;
    }
    if (!results || !errors) {
        release();
        return false;
    }
    const bool answer = PerItemResults(items, errors, [&](TVelaItemData& item, bool ok, size_t i) {
        if (!ok) {
            if (add) ForgetItem(item);
            return;
        }
        // Validation gives no server handle; only canonical type and access rights are taken from
        // it.
        if (add) item.FServerHandle = static_cast<int32_t>(results[i].hServer);
        item.FCanonicalDatatype = results[i].vtCanonicalDataType;
        item.FAccessRights = static_cast<int32_t>(results[i].dwAccessRights);
    });
    // Validated items never reach the server, so their client handles are dropped again.
    if (!add)
        for (const auto& item : items)
            if (item->FServerHandle == -1) ForgetItem(*item);
    release();
    return answer;
}

bool TVelaCOMGroup::RemoveItems(bool serverShutdown, TVelaItemList& items) {
    std::lock_guard lock(lock_);
    if (items.Empty()) return false;
    // After a server shutdown nothing is sent; items only lose their handles, and the result is
    // false.
    if (serverShutdown) {
        for (const auto& item : items) {
            item->FServerHandle = -1;
            ForgetItem(*item);
        }
        return false;
    }
    // Every item must be on the server, or the whole call raises before anything is sent.
    RequireOnServer(items);
    if (!FIGroup) return false;
    std::vector<OPCHANDLE> handles = ServerHandles(items);
    HRESULT* errors = nullptr;
    const HRESULT call = FIGroup->RemoveItems(static_cast<DWORD>(handles.size()), handles.data(), &errors);
    // Handles are dropped whatever the server answered.
    for (const auto& item : items) {
        item->FServerHandle = -1;
        ForgetItem(*item);
    }
    bool allGood = true;
    for (size_t i = 0; i < items.Count(); ++i) {
        // Without a per-item array the call's own result stands for every item, and a failed call
        // does not raise here.
        const HRESULT code = errors ? errors[i] : call;
        items[i].FLastError = SUCCEEDED(code) ? 0 : static_cast<int64_t>(static_cast<int32_t>(code));
        if (FAILED(code)) allGood = false;
    }
    FreeErrors(errors);
    return allGood;
}

// All items must be on the server. FIsActive changes only for items the server accepted, and hold
// frees the errors even when OleCheck raises.
bool TVelaCOMGroup::SetActiveState(TVelaItemList& items, bool active) {
    std::lock_guard lock(lock_);
    if (items.Empty()) return false;
    RequireOnServer(items);
    if (!FIGroup) return false;
    std::vector<OPCHANDLE> handles = ServerHandles(items);
    HRESULT* errors = nullptr;
    const HRESULT call =
        FIGroup->SetActiveState(static_cast<DWORD>(handles.size()), handles.data(), active ? TRUE : FALSE, &errors);
    std::unique_ptr<HRESULT, void (*)(HRESULT*)> hold(errors, FreeErrors);
    OleCheck(call);
    return PerItemResults(items, errors, [&](TVelaItemData& item, bool ok, size_t) {
        if (ok) item.FIsActive = active;
    });
}

// The server handles are not checked first, and FRequesttype is sent as it stands; only FLastError
// records the outcome.
bool TVelaCOMGroup::SetDatatypes(TVelaItemList& items) {
    std::lock_guard lock(lock_);
    if (items.Empty() || !FIGroup) return false;
    std::vector<OPCHANDLE> handles = ServerHandles(items);
    std::vector<VARTYPE> types;
    for (const auto& item : items) types.push_back(static_cast<VARTYPE>(item->FRequesttype));
    HRESULT* errors = nullptr;
    const HRESULT call = FIGroup->SetDatatypes(static_cast<DWORD>(handles.size()), handles.data(), types.data(), &errors);
    std::unique_ptr<HRESULT, void (*)(HRESULT*)> hold(errors, FreeErrors);
    OleCheck(call);
    return PerItemResults(items, errors, [](TVelaItemData&, bool, size_t) {});
}

// Enumerates the group's items, asking for at most as many records as the list holds. Records are
// matched by client handle, not by position, and a record whose handle is unknown is skipped.
bool TVelaCOMGroup::GetEUInfos(TVelaItemList& items) {
    std::lock_guard lock(lock_);
    if (items.Empty() || !FIGroup) return false;
    ComRef<IUnknown> unknown;
    if (FIGroup->CreateEnumerator(IID_IEnumOPCItemAttributes, unknown.put()) != S_OK || !unknown) return false;
    ComRef<IEnumOPCItemAttributes> attributes = unknown.Query<IEnumOPCItemAttributes>(IID_IEnumOPCItemAttributes);
    if (!attributes) return false;
    OPCITEMATTRIBUTES* records = nullptr;
    ULONG fetched = 0;
    const HRESULT result = attributes->Next(static_cast<ULONG>(items.Count()), &records, &fetched);
    // S_FALSE: fewer than asked (items that did not make it onto the server), still good ones
    const bool answer = (result == S_OK || result == S_FALSE) && records;
    for (ULONG i = 0; answer && i < fetched && i < items.Count(); ++i) {
        OPCITEMATTRIBUTES& record = records[i];
        if (TVelaItemDataPtr item = ItemOf(record.hClient)) {
            item->FEUType = static_cast<int32_t>(record.dwEUType);
            try {
                item->FEUInfo = FromOleVariant(record.vEUInfo);
            } catch (const std::exception&) {
                // An EU info that cannot be converted becomes Null instead of failing the loop.
                item->FEUInfo = Variant::Null();
            }
        }
    }
    if (records) {
        // everything the server sent is freed, also beyond what was asked
        for (ULONG i = 0; i < fetched; ++i) {
            CoTaskMemFree(records[i].szAccessPath);
            CoTaskMemFree(records[i].szItemID);
            CoTaskMemFree(records[i].pBlob);
            VariantClear(&records[i].vEUInfo);
        }
        CoTaskMemFree(records);
    }
    return answer;
}

// ---- reads, writes, refresh ----

bool TVelaCOMGroup::SyncRead(TVelaItemList& items, bool fromCache) {
    std::lock_guard lock(lock_);
    // IOPCSyncIO2 is preferred and used through its IOPCSyncIO base, whose Read both offer.
    IOPCSyncIO* io = FISyncIO2 ? static_cast<IOPCSyncIO*>(FISyncIO2.get()) : FISyncIO.get();
    if (!io || items.Empty()) return false;
    std::vector<OPCHANDLE> handles = ServerHandles(items);
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT call = io->Read(fromCache ? OPC_DS_CACHE : OPC_DS_DEVICE, static_cast<DWORD>(handles.size()),
                                  handles.data(), &states, &errors);
    // Each returned value is cleared before the arrays are freed.
    const auto release = [&] {
        if (states)
            for (size_t i = 0; i < handles.size(); ++i) VariantClear(&states[i].vDataValue);
        CoTaskMemFree(states);
        FreeErrors(errors);
    };
    try {
        OleCheck(call);
    } catch (...) {
        release();
        throw;
    }
    const bool answer = PerItemResults(items, errors, [&](TVelaItemData& item, bool ok, size_t i) {
        // A failed item gets quality 0 and keeps its value and timestamp.
        if (!ok || !states) {
            item.FQuality = 0;
            return;
        }
        item.FQuality = states[i].wQuality;
        try {
            item.FValue = FromOleVariant(states[i].vDataValue);
        } catch (const std::exception&) {
            // An unconvertible value is flagged, but its timestamp is still taken below.
            MarkUnconvertible(item);
        }
        item.FTimeStamp = LocalFromFileTime(states[i].ftTimeStamp);
    });
    release();
    return answer;
}

bool TVelaCOMGroup::AsyncRead(TVelaItemList& items) {
    std::lock_guard lock(lock_);
    // IOPCAsyncIO3 is used through its IOPCAsyncIO2 base. A DA 1.0 read also needs the advise
    // sink, because its Read names the sink's connection.
    IOPCAsyncIO2* io2 = FIAsyncIO3 ? static_cast<IOPCAsyncIO2*>(FIAsyncIO3.get()) : FIAsyncIO2.get();
    const bool da1 = !io2 && FIAsyncIO && FIAdviseSink;
    if ((!io2 && !da1) || items.Empty()) return false;
    const uint32_t transaction = NextTransaction();
    lastServerTask_ = 0;
    // 0 for DA 1.0, so ClearTaskId matches the server's task id instead.
    lastTransaction_ = io2 ? transaction : 0;
    std::vector<OPCHANDLE> handles = ServerHandles(items);
    HRESULT* errors = nullptr;
    DWORD id = 0;
    const HRESULT call =
        io2 ? io2->Read(static_cast<DWORD>(handles.size()), handles.data(), transaction, &id, &errors)
            : FIAsyncIO->Read(FIAdviseSink->Cookie, OPC_DS_DEVICE, static_cast<DWORD>(handles.size()),
                              handles.data(), &id, &errors);
    std::unique_ptr<HRESULT, void (*)(HRESULT*)> hold(errors, FreeErrors);
    TakeCancelId(io2 ? transaction : 0, id);
    OleCheck(call);
    // These codes only say whether the server accepted each item; the values come later through
    // the callbacks.
    return PerItemResults(items, errors, [](TVelaItemData& item, bool ok, size_t) {
        if (!ok) item.FQuality = 0;
    });
}

// Called with lock_ held by SyncWrite or AsyncWrite. The nested Clear destructor clears every
// record's value on any exit, a throw included.
bool TVelaCOMGroup::WriteVQT(TVelaItemList& items, bool async) {
    if (items.Empty()) return false;
    const uint32_t transaction = async ? NextTransaction() : 0;
    std::vector<OPCHANDLE> handles = ServerHandles(items);
    std::vector<OPCITEMVQT> records(items.Count());
    struct Clear {
        std::vector<OPCITEMVQT>& records;
        ~Clear() {
            for (auto& record : records) VariantClear(&record.vDataValue);
        }
    } clear{records};
    for (size_t i = 0; i < items.Count(); ++i) {
        TVelaItemData& item = items[i];
        OPCITEMVQT& record = records[i];
        VariantInit(&record.vDataValue);
        ToOleVariant(item.FWantValue, &record.vDataValue);
        // A negative FWantQuality sends no quality: 192 sends 0xC0, and -1 sends none.
        record.bQualitySpecified = item.FWantQuality >= 0 ? TRUE : FALSE;
        record.wQuality = static_cast<WORD>(item.FWantQuality & 0xFFFF);
        // Only a positive timestamp is sent.
        record.bTimeStampSpecified = item.FWantTimeStamp > 0 ? TRUE : FALSE;
        if (record.bTimeStampSpecified) record.ftTimeStamp = FileTimeOfLocal(item.FWantTimeStamp);
    }
    lastServerTask_ = 0;
    lastTransaction_ = transaction;
    HRESULT* errors = nullptr;
    DWORD id = 0;
    const HRESULT call = async ? FIAsyncIO3->WriteVQT(static_cast<DWORD>(handles.size()), handles.data(),
                                                      records.data(), transaction, &id, &errors)
                               : FISyncIO2->WriteVQT(static_cast<DWORD>(handles.size()), handles.data(),
                                                     records.data(), &errors);
    std::unique_ptr<HRESULT, void (*)(HRESULT*)> hold(errors, FreeErrors);
    // A synchronous write has no task to cancel.
    if (async) TakeCancelId(transaction, id);
    OleCheck(call);
    return PerItemResults(items, errors, [](TVelaItemData& item, bool ok, size_t) {
        if (!ok) item.FQuality = 0;
    });
}

bool TVelaCOMGroup::SyncWrite(TVelaItemList& items) {
    std::lock_guard lock(lock_);
    // IOPCSyncIO2 writes through WriteVQT; a server with only IOPCSyncIO gets plain values.
    if (FISyncIO2) return WriteVQT(items, false);
    if (!FISyncIO) return false;
    std::vector<OPCHANDLE> handles = ServerHandles(items);
    std::vector<OleVariant> values(items.Count());
    for (size_t i = 0; i < items.Count(); ++i) ToOleVariant(items[i].FWantValue, values[i].get());
    std::vector<VARIANT> raw;
    for (auto& value : values) raw.push_back(*value);  // shallow: the OleVariants keep ownership
    HRESULT* errors = nullptr;
    const HRESULT call = FISyncIO->Write(static_cast<DWORD>(handles.size()), handles.data(), raw.data(), &errors);
    std::unique_ptr<HRESULT, void (*)(HRESULT*)> hold(errors, FreeErrors);
    OleCheck(call);
    return PerItemResults(items, errors, [](TVelaItemData& item, bool ok, size_t) {
        if (ok) {
            // A successful write takes the wanted value as the current one with quality 0xC0; the
            // timestamp is unchanged.
            item.FQuality = 0xC0;
            item.FValue = item.FWantValue;
        } else {
            item.FQuality = 0;
        }
    });
}

bool TVelaCOMGroup::AsyncWrite(TVelaItemList& items) {
    std::lock_guard lock(lock_);
    // IOPCAsyncIO3 writes through WriteVQT; otherwise IOPCAsyncIO2, or DA 1.0 with the sink's
    // write connection.
    if (FIAsyncIO3) return WriteVQT(items, true);
    const bool da1 = !FIAsyncIO2 && FIAsyncIO && FIAdviseSink;
    if (!FIAsyncIO2 && !da1) return false;
    const uint32_t transaction = NextTransaction();
    lastServerTask_ = 0;
    lastTransaction_ = FIAsyncIO2 ? transaction : 0;
    std::vector<OPCHANDLE> handles = ServerHandles(items);
    std::vector<OleVariant> values(items.Count());
    for (size_t i = 0; i < items.Count(); ++i) ToOleVariant(items[i].FWantValue, values[i].get());
    std::vector<VARIANT> raw;
    for (auto& value : values) raw.push_back(*value);
    HRESULT* errors = nullptr;
    DWORD id = 0;
    const HRESULT call = FIAsyncIO2 ? FIAsyncIO2->Write(static_cast<DWORD>(handles.size()), handles.data(),
                                                        raw.data(), transaction, &id, &errors)
                                    : FIAsyncIO->Write(FIAdviseSink->WriteConnection(), static_cast<DWORD>(handles.size()),
                                                       handles.data(), raw.data(), &id, &errors);
    std::unique_ptr<HRESULT, void (*)(HRESULT*)> hold(errors, FreeErrors);
    TakeCancelId(FIAsyncIO2 ? transaction : 0, id);
    OleCheck(call);
    // Without a per-item array the call's success stands for all items, and no item is touched.
    if (!errors) return true;
    return PerItemResults(items, errors, [](TVelaItemData& item, bool ok, size_t) {
        if (!ok) item.FQuality = 0;
    });
}

// DA 3.0 passes maxAge as it is. The older interfaces read from the device for 0 and from the
// cache for anything else. Results arrive as data-change callbacks carrying the transaction.
void TVelaCOMGroup::Refresh(int32_t maxAge) {
    std::lock_guard lock(lock_);
    const bool da1 = !FIAsyncIO3 && !FIAsyncIO2 && FIAsyncIO && FIAdviseSink;
    if (!FIAsyncIO3 && !FIAsyncIO2 && !da1) return;
    const uint32_t transaction = NextTransaction();
    lastTransaction_ = da1 ? 0 : transaction;
    const OPCDATASOURCE source = maxAge == 0 ? OPC_DS_DEVICE : OPC_DS_CACHE;
    DWORD id = 0;
    HRESULT call;
    if (FIAsyncIO3)
        call = FIAsyncIO3->RefreshMaxAge(static_cast<DWORD>(maxAge), transaction, &id);
    else if (FIAsyncIO2)
        call = FIAsyncIO2->Refresh2(source, transaction, &id);
    else
        call = FIAsyncIO->Refresh(FIAdviseSink->Cookie, source, &id);
    TakeCancelId(da1 ? 0 : transaction, id);
    OleCheck(call);
}

void TVelaCOMGroup::CancelLastAsyncCall() {
    std::lock_guard lock(lock_);
    // The exchange takes and clears the task in one step, so a completion racing this call cannot
    // make it cancel twice.
    const uint32_t task = lastServerTask_.exchange(0);
    lastTransaction_ = 0;
    // Nothing is outstanding, so nothing is sent.
    if (task == 0) return;
    if (FIAsyncIO3)
        OleCheck(FIAsyncIO3->Cancel2(task));
    else if (FIAsyncIO2)
        OleCheck(FIAsyncIO2->Cancel2(task));
    else if (FIAsyncIO)
        OleCheck(FIAsyncIO->Cancel(task));
}

}  // namespace vela::com
