#pragma once
// A DA group on a classic DA server, with the objects through which the server reports data
// changes and completions: IOPCDataCallback (DA 2.0 and 3.0) or the DA 1.0 data stream
// through IAdviseSink. The server's callbacks arrive on threads of the COM runtime (or on the
// owning thread in its own apartment); what they carry is checked against what this group
// sent, copied, and applied to the item records on the owning thread.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/MainThread.h"
#include "com/ComConnection.h"
#include "com/Da10Stream.h"
#include "toolkit/VelaInterfaces.h"
#include "toolkit/VelaItemData.h"

namespace vela::com {

class TVelaCOMGroup;

// One entry of a data change or read completion, copied out of the server's arrays.
struct TComItemChange {
    uint32_t clientHandle = 0;
    uint16_t quality = 0;
    FILETIME time{};
    HRESULT error = S_OK;
    Variant value;
    bool valueOk = true;  // false: the value could not be taken over
};

// What a callback object knows of its group: the group while it lives. The group lets go of
// it at removal; a late callback then finds nothing.
struct TComGroupLink {
    std::mutex lock;
    TVelaCOMGroup* group = nullptr;
    MainThreadDispatcher* mainThread = nullptr;
};

// The base of the group and the browsers: the connection that owns them.
class TVelaCOMDAComponent : public TVelaIntfComponent {
public:
    explicit TVelaCOMDAComponent(TVelaCOMDAConnection& connection);
    TVelaCOMDAConnection& Connection() const { return connection_; }

private:
    VelaPtr<IVelaDAConnection> connectionRef_;  // keeps the connection as long as the component
    TVelaCOMDAConnection& connection_;
};

class TVelaDataCallback final : public IOPCDataCallback {
public:
    explicit TVelaDataCallback(std::shared_ptr<TComGroupLink> link) : link_(std::move(link)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE OnDataChange(DWORD transactionId, OPCHANDLE group, HRESULT masterQuality,
                                           HRESULT masterError, DWORD count, OPCHANDLE* clientHandles,
                                           VARIANT* values, WORD* qualities, FILETIME* times,
                                           HRESULT* errors) override;
    HRESULT STDMETHODCALLTYPE OnReadComplete(DWORD transactionId, OPCHANDLE group, HRESULT masterQuality,
                                             HRESULT masterError, DWORD count, OPCHANDLE* clientHandles,
                                             VARIANT* values, WORD* qualities, FILETIME* times,
                                             HRESULT* errors) override;
    HRESULT STDMETHODCALLTYPE OnWriteComplete(DWORD transactionId, OPCHANDLE group, HRESULT masterError,
                                              DWORD count, OPCHANDLE* clientHandles, HRESULT* errors) override;
    HRESULT STDMETHODCALLTYPE OnCancelComplete(DWORD transactionId, OPCHANDLE group) override;

    DWORD Cookie = 0;
    HRESULT RetCode = E_FAIL;  // 0 while advised

private:
    HRESULT Changes(DWORD transactionId, OPCHANDLE group, DWORD count, OPCHANDLE* clientHandles, VARIANT* values,
                    WORD* qualities, FILETIME* times, HRESULT* errors, const char* what);

    std::atomic<ULONG> refs_{0};
    std::shared_ptr<TComGroupLink> link_;
};

// The platform's advise sink; the data change is handed to VelaOnDataChange.
class TVelaAdviseSinkCustom : public IAdviseSink {
public:
    virtual ~TVelaAdviseSinkCustom() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override;
    void STDMETHODCALLTYPE OnDataChange(FORMATETC* format, STGMEDIUM* medium) override;
    void STDMETHODCALLTYPE OnViewChange(DWORD, LONG) override {}
    void STDMETHODCALLTYPE OnRename(IMoniker*) override {}
    void STDMETHODCALLTYPE OnSave() override {}
    void STDMETHODCALLTYPE OnClose() override {}

protected:
    virtual void VelaOnDataChange(CLIPFORMAT format, HGLOBAL memory) = 0;

private:
    std::atomic<ULONG> refs_{0};
};

// The DA 1.0 sink: reads the OPC data stream.
class TVelaAdviseSink final : public TVelaAdviseSinkCustom {
public:
    // A sink advised at once on the group's data object (format with times, prime first);
    // RetCode tells whether the advise was taken.
    static ComRef<TVelaAdviseSink> Create(std::shared_ptr<TComGroupLink> link, IDataObject* data);
    // The same sink for write completions, which DA 1.0 servers send in a format of their own.
    void AdviseWriteComplete(IDataObject* data);
    void UnAdvise(IDataObject* data);
    // The connection an asynchronous write names: the write-completion advise where there is one.
    DWORD WriteConnection() const { return WriteRetCode == S_OK ? WriteCookie : Cookie; }

    DWORD Cookie = 0;
    HRESULT RetCode = E_FAIL;  // 0 while advised
    DWORD WriteCookie = 0;
    HRESULT WriteRetCode = E_FAIL;

protected:
    void VelaOnDataChange(CLIPFORMAT format, HGLOBAL memory) override;

private:
    void OnWriteComplete(HGLOBAL memory);
    explicit TVelaAdviseSink(std::shared_ptr<TComGroupLink> link) : link_(std::move(link)) {}

    std::shared_ptr<TComGroupLink> link_;
};

class TVelaCOMGroup final : public TVelaCOMDAComponent, public IVelaGroup {
public:
    explicit TVelaCOMGroup(TVelaCOMDAConnection& connection);
    ~TVelaCOMGroup() override;

    // IVelaUnknown
    int32_t QueryInterface(const VelaGuid& iid, void** object) override;
    uint32_t AddRef() override { return AddRefImpl(); }
    uint32_t Release() override { return ReleaseImpl(); }
    // IVelaGroup
    void RemoveGroup(bool serverShutdown, int32_t& serverHandle) override;
    void SetName(const std::string& name) override;
    void GetState(TVelaGroupStateRec& state) override;
    void SetState(int32_t& updateRate, bool active, int32_t timeBias, float deadBand, int32_t localeId,
                  int32_t clientHandle, int32_t holdTime, int32_t waitTime) override;
    bool SyncWrite(TVelaItemList& items) override;
    bool AsyncWrite(TVelaItemList& items) override;
    bool AsyncRead(TVelaItemList& items) override;
    bool SyncRead(TVelaItemList& items, bool fromCache) override;
    bool GetEUInfos(TVelaItemList& items) override;
    void CancelLastAsyncCall() override;
    void Refresh(int32_t maxAge) override;
    bool AddItems(TVelaItemList& items, bool add) override;
    bool RemoveItems(bool serverShutdown, TVelaItemList& items) override;
    bool SetActiveState(TVelaItemList& items, bool active) override;
    bool SetDatatypes(TVelaItemList& items) override;
    TVelaIntfComponent* GetObject() override { return this; }
    void AddGroup(int32_t& serverHandle, const std::string& name, int32_t clientHandle, bool active, float deadBand,
                  int32_t timeBias, int32_t localeId, int32_t& updateRate, bool createOnDatachange, int32_t holdTime,
                  int32_t waitTime) override;

    int32_t GId() const { return gid_.load(); }
    uint32_t LastServerTask() const { return lastServerTask_.load(); }
    // The transaction ends: no cancel for it any more. Matches the cancel id as well as the
    // transaction id sent, so that a finished call is not cancelled afterwards.
    void ClearTaskId(uint32_t transactionId);
    // What the group's callback objects hold of it (tests make callbacks of their own with it).
    const std::shared_ptr<TComGroupLink>& Link() const { return link_; }
    // The client handle the server knows an item record by; 0 when it has none.
    uint32_t ClientHandleOf(const TVelaItemData& item) const;
    bool HasDataCallback() const { return static_cast<bool>(FIDataChange); }
    bool HasAdviseSink() const { return static_cast<bool>(FIAdviseSink); }

    // --- on the owning thread, from the callbacks
    enum class ChangeKind { DataChange, ReadComplete };
    void ApplyChanges(uint32_t transactionId, std::vector<TComItemChange>& changes);
    void ApplyWriteComplete(uint32_t transactionId, const std::vector<std::pair<uint32_t, HRESULT>>& results);
    void ApplyStream(Da10Stream& stream, bool withTime);
    // Reports a callback that was dropped or trimmed to the client's log.
    void LogBadCallback(const std::string& text);

private:
    // The client handle for a record, made on first use.
    uint32_t HandleOf(const TVelaItemDataPtr& item);
    TVelaItemDataPtr ItemOf(uint32_t handle) const;
    void ForgetItem(const TVelaItemData& item);
    void ReleaseInterfaces();
    // Keeps the id to cancel an asynchronous call with (transaction 0: a DA 1.0 call).
    void TakeCancelId(uint32_t transaction, uint32_t id);
    bool WriteVQT(TVelaItemList& items, bool async);
    std::vector<OPCHANDLE> ServerHandles(const TVelaItemList& items) const;
    void PostList(int32_t msgId, std::unique_ptr<TVelaItemList> list, int64_t param);

    std::recursive_mutex lock_;
    std::shared_ptr<TComGroupLink> link_;
    ComRef<IOPCItemMgt> FIGroup;
    ComRef<TVelaDataCallback> FIDataChange;
    ComRef<TVelaAdviseSink> FIAdviseSink;
    ComRef<IOPCGroupStateMgt> FIGroupState;
    ComRef<IOPCSyncIO> FISyncIO;
    ComRef<IOPCSyncIO2> FISyncIO2;
    ComRef<IOPCAsyncIO2> FIAsyncIO2;
    ComRef<IOPCAsyncIO3> FIAsyncIO3;
    ComRef<IOPCAsyncIO> FIAsyncIO;
    std::atomic<uint32_t> lastServerTask_{0};
    // the transaction id sent with that call: DA 2.0 and 3.0 servers report it, not the cancel id
    std::atomic<uint32_t> lastTransaction_{0};
    std::atomic<int32_t> gid_{-1};
    int32_t serverHandle_ = -1;

    uint32_t nextHandle_ = 1;
    std::map<uint32_t, std::weak_ptr<TVelaItemData>> items_;
    std::map<const TVelaItemData*, uint32_t> handles_;
};

}  // namespace vela::com
