/*
 * Declares the object behind one OPC DA group: its item list, its state, synchronous and
 * asynchronous reads and writes, and the two ways it reports data to a client. Items sit in a map
 * keyed by the server handle the group issues. Each item records which value version was last
 * sent, so an update can carry only the items that changed. Asynchronous requests become Pending
 * jobs in a queue, which the main loop's timer drains through TickAll. A DA 1.0 client gets data
 * through IDataObject advises, and a DA 3.0 client through the callback connection point.
 */
#pragma once
// A group of either class: the DA 1.0 data stream through IDataObject, or the DA 2.0/3.0 callback
// through its connection point, never both.
#include <deque>
#include <map>

#include "tests/com/double/AddressSpace.h"
#include "tests/com/double/ConnectionPoint.h"

namespace vela::test_double {

class Server;

// An owned VARIANT that copies.
class Var {
public:
    // VariantInit leaves v_ as VT_EMPTY, so VariantCopy and VariantClear always have a valid
    // VARIANT to work on.
    Var() { VariantInit(&v_); }
    // VariantCopy takes a non-const source, hence the cast; the copy is deep, so BSTRs and arrays
    // are duplicated rather than shared.
    explicit Var(const VARIANT& from) : Var() { VariantCopy(&v_, const_cast<VARIANT*>(&from)); }
    Var(const Var& other) : Var() { VariantCopy(&v_, const_cast<VARIANT*>(&other.v_)); }
    Var& operator=(const Var& other) {
        // VariantCopy clears the destination before copying, so without the self-check a
        // self-assignment would free the value it was about to copy.
        if (this != &other) VariantCopy(&v_, const_cast<VARIANT*>(&other.v_));
        return *this;
    }
    // Frees whatever v_ holds, such as a BSTR, an interface reference or a SAFEARRAY.
    ~Var() { VariantClear(&v_); }
    VARIANT* get() { return &v_; }
    const VARIANT& operator*() const { return v_; }
    // Hands the value over to *to (which holds none) and keeps nothing.
    void MoveTo(VARIANT* to) {
        *to = v_;
        // Resetting v_ to VT_EMPTY keeps the destructor from freeing what *to now owns.
        VariantInit(&v_);
    }

private:
    VARIANT v_;
};

// One item added to a group, stored under its server handle.
struct GroupItem {
    OPCHANDLE hServer = 0;
    OPCHANDLE hClient = 0;
    Node* node = nullptr;
    bool active = false;
    VARTYPE requested = VT_EMPTY;
    // Because 0 means "unsent", a version that has actually been sent must be nonzero.
    uint64_t sentVersion = 0;  // 0: send at the next update
};

// One item's entry in a data change or a read result.
struct Entry {
    OPCHANDLE hClient = 0;
    Var value;
    WORD quality = kQualityGood;
    FILETIME stamp{};
    HRESULT error = S_OK;
    Role role = Role::None;
};

// Every listed interface is a separate base, so QueryInterface has to static_cast this to the base
// that matches the requested IID; the vtable pointers differ.
class Group final : public RefCounted,
                    public IOPCItemMgt,
                    public IOPCGroupStateMgt,
                    public IOPCSyncIO2,
                    public IOPCAsyncIO,
                    public IOPCAsyncIO3,
                    public IDataObject,
                    public IConnectionPointContainer {
public:
    Group(Server* server, Flavor flavor, std::wstring name, BOOL active, DWORD rate, OPCHANDLE hClientGroup,
          LONG timeBias, FLOAT deadband, DWORD lcid);
    ~Group() override;

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
    VELA_DOUBLE_REFCOUNT

    // IOPCItemMgt
    STDMETHODIMP AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                          HRESULT** ppErrors) override;
    STDMETHODIMP ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                               OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) override;
    STDMETHODIMP RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override;
    STDMETHODIMP SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) override;
    STDMETHODIMP SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                  HRESULT** ppErrors) override;
    STDMETHODIMP SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                              HRESULT** ppErrors) override;
    STDMETHODIMP CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) override;

    // IOPCGroupStateMgt
    STDMETHODIMP GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                          FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                          OPCHANDLE* phServerGroup) override;
    STDMETHODIMP SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive, LONG* pTimeBias,
                          FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup) override;
    STDMETHODIMP SetName(LPCWSTR szName) override;
    STDMETHODIMP CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;

    // IOPCSyncIO, IOPCSyncIO2
    STDMETHODIMP Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                      HRESULT** ppErrors) override;
    STDMETHODIMP Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors) override;
    STDMETHODIMP ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge, VARIANT** ppvValues,
                            WORD** ppwQualities, FILETIME** ppftTimeStamps, HRESULT** ppErrors) override;
    STDMETHODIMP WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT, HRESULT** ppErrors) override;

    // IOPCAsyncIO (DA 1.0)
    STDMETHODIMP Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                      DWORD* pTransactionID, HRESULT** ppErrors) override;
    STDMETHODIMP Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                       DWORD* pTransactionID, HRESULT** ppErrors) override;
    STDMETHODIMP Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID) override;
    STDMETHODIMP Cancel(DWORD dwTransactionID) override;

    // IOPCAsyncIO2, IOPCAsyncIO3
    STDMETHODIMP Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                      HRESULT** ppErrors) override;
    STDMETHODIMP Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                       DWORD* pdwCancelID, HRESULT** ppErrors) override;
    STDMETHODIMP Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) override;
    STDMETHODIMP Cancel2(DWORD dwCancelID) override;
    STDMETHODIMP SetEnable(BOOL bEnable) override;
    STDMETHODIMP GetEnable(BOOL* pbEnable) override;
    STDMETHODIMP ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge, DWORD dwTransactionID,
                            DWORD* pdwCancelID, HRESULT** ppErrors) override;
    STDMETHODIMP WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT, DWORD dwTransactionID,
                          DWORD* pdwCancelID, HRESULT** ppErrors) override;
    STDMETHODIMP RefreshMaxAge(DWORD dwMaxAge, DWORD dwTransactionID, DWORD* pdwCancelID) override;

    // IDataObject (DA 1.0)
    STDMETHODIMP GetData(FORMATETC* format, STGMEDIUM* medium) override;
    STDMETHODIMP GetDataHere(FORMATETC* format, STGMEDIUM* medium) override;
    STDMETHODIMP QueryGetData(FORMATETC* format) override;
    STDMETHODIMP GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) override;
    STDMETHODIMP SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override;
    STDMETHODIMP EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) override;
    STDMETHODIMP DAdvise(FORMATETC* format, DWORD advf, IAdviseSink* sink, DWORD* connection) override;
    STDMETHODIMP DUnadvise(DWORD connection) override;
    STDMETHODIMP EnumDAdvise(IEnumSTATDATA** advises) override;

    // IConnectionPointContainer (DA 3.0)
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    const std::wstring& Name() const { return name_; }
    OPCHANDLE ServerHandle() const { return hServerGroup_; }
    void SetServerHandle(OPCHANDLE handle) { hServerGroup_ = handle; }
    DWORD Rate() const { return rate_; }
    // After Detach the group must not reach back into its server; server_ is then null.
    void Detach() { server_ = nullptr; }
    // Every group's updates and queued work, from the main loop's timer.
    static void TickAll(ULONGLONG nowMs);
    // The rate a group gets for a requested one.
    static DWORD ReviseRate(DWORD requested) { return requested < 100 ? 100 : requested; }

private:
    // Which of the DA 1.0 stream formats an advise asked for: values only, values with timestamps,
    // or write completions.
    enum class Format { Data, DataTime, WriteComplete };
    // One DAdvise registration; cookie is the number handed back to the client and later given to
    // DUnadvise and matched by FindAdvise.
    struct Advise {
        DWORD cookie = 0;
        Format format = Format::Data;
        FORMATETC etc{};
        Ptr<IAdviseSink> sink;
    };
    // WriteVQT lets a client give a quality, a timestamp, both or neither, so each is stored with
    // a flag saying whether it was specified.
    struct QualityTime {
        bool hasQuality = false;
        WORD quality = 0;
        bool hasStamp = false;
        FILETIME stamp{};
    };
    // The 10 jobs complete through an advise sink and the 30 jobs through the callback, so the
    // kind decides the reporting path.
    enum class Job { Read10, Refresh10, Write10, Read30, Refresh30, Write30 };
    // Holds copies of the handles and values, so the job can run on a later tick after the
    // client's arrays are gone.
    struct Pending {
        Job job = Job::Read10;
        DWORD id = 0;        // the transaction id (1.0) or cancel id (3.0) handed out
        DWORD clientId = 0;  // the client's transaction id (3.0)
        DWORD cookie = 0;    // the advise connection (1.0)
        bool fromCache = false;
        std::vector<OPCHANDLE> handles;
        std::vector<Var> values;
        std::vector<QualityTime> qualityTime;  // beside values, for WriteVQT
    };

    GroupItem* FindItem(OPCHANDLE handle);
    HRESULT CheckItem(const OPCITEMDEF& def, Node*& node) const;
    HRESULT ItemResults(DWORD count, OPCITEMDEF* defs, bool add, OPCITEMRESULT** results, HRESULT** errors);
    Entry ReadEntry(const GroupItem& item, bool fromCache) const;
    // A null quality or stamp means the caller did not specify one.
    HRESULT WriteOne(OPCHANDLE handle, const VARIANT& value, const WORD* quality, const FILETIME* stamp);
    // Entries of the active items that changed (or all active ones) and marks them sent.
    std::vector<Entry> Changes(bool all);
    void Update();
    // Takes the job by value because it is taken out of pending_ before it runs.
    void RunPending(Pending job);
    void SendStream(const Advise& advise, DWORD transaction, const std::vector<Entry>& entries);
    void SendWriteComplete(DWORD transaction, const std::vector<std::pair<OPCHANDLE, HRESULT>>& results);
    void SendDataChange(DWORD transaction, const std::vector<Entry>& entries, bool read);
    const Advise* FindAdvise(DWORD cookie) const;
    bool HasDataAdvise() const;
    // Queues the job and writes the id handed out to the client into *id.
    HRESULT Queue(Pending job, DWORD* id);
    void MarkAllUnsent();

    Server* server_;  // cleared when the server goes first
    Flavor flavor_;
    std::wstring name_;
    BOOL active_;
    DWORD rate_;
    OPCHANDLE hClientGroup_;
    OPCHANDLE hServerGroup_ = 0;
    LONG timeBias_;
    FLOAT deadband_;
    DWORD lcid_;
    // Set through SetEnable and read back through GetEnable.
    BOOL enabled_ = TRUE;
    std::map<OPCHANDLE, GroupItem> items_;
    // Starting at 1 keeps 0, the default in GroupItem, from ever being a real server handle.
    OPCHANDLE nextItem_ = 1;
    // The tick time at which the next periodic update is due; 0 makes the first tick due at once.
    ULONGLONG nextUpdate_ = 0;
    std::vector<Advise> advises_;
    // The DA 3.0 connection point through which callback clients are reached.
    ConnectionPoint callbackPoint_;
    std::deque<Pending> pending_;
    // Starts at 1, so 0 is never handed out as a transaction or cancel id.
    DWORD nextId_ = 1;
};

}  // namespace vela::test_double
