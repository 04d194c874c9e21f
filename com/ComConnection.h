#pragma once
// The classic DA binding of the client toolkit: a connection to an OPC DA 1.0, 2.0 or 3.0
// server over COM, local or (by computer name) remote, named by ProgID or class-id text.
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "com/ComSupport.h"
#include "opccomn.h"
#include "opcda.h"
#include "toolkit/VelaInterfaces.h"

// The platform headers above map these names to their A/W functions; the toolkit's members
// keep them, also where the toolkit's headers came first.
#ifdef GetObject
#undef GetObject
#endif
#ifdef SetComputerName
#undef SetComputerName
#endif

namespace vela::com {

class TVelaCOMConnection;

// The server's shutdown notice. The server calls it on a thread of the COM runtime; it only
// posts to the client's queue, and does nothing once its connection has let it go.
class TVelaShutdownEvent final : public IOPCShutdown {
public:
    explicit TVelaShutdownEvent(TVelaComponent* owner) : owner_(owner) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE ShutdownRequest(LPCWSTR reason) override;

    // 0 while the advise is in force; else the failed advise's code, or E_FAIL when none was
    // made or the server announced its shutdown.
    std::atomic<HRESULT> RetCode{E_FAIL};
    DWORD Cookie = 0;
    // The connection no longer wants notices.
    void Detach();
    // The server has announced its shutdown.
    bool Announced() const { return announced_; }

private:
    std::atomic<ULONG> refs_{0};
    std::atomic<bool> announced_{false};
    std::mutex lock_;
    TVelaComponent* owner_;
};

// One server object and what the connection keeps of it.
class TVelaCOMConnection : public TVelaIntfComponent {
public:
    explicit TVelaCOMConnection(TVelaComponent* owner);
    ~TVelaCOMConnection() override;

    // The server object's interface as valid in the calling thread, or nothing.
    ComRef<IUnknown> OPCServer();
    // Its IOPCServer; raises EOPCServerException "Not connected to server" without one.
    ComRef<IOPCServer> ServerIF();
    ComRef<IOPCCommon> GetCommonIF();
    bool Version2orHigher();
    bool Version3();
    bool Active() const { return FActive; }
    const std::string& ServerName() const { return FServerName; }

protected:
    void ConnectBase(const std::string& clientName, const std::string& server, int32_t delay,
                     const std::string& computer);
    void Activate();
    void Deactivate();
    // What a subclass holds of the server, released first at deactivation.
    virtual void ReleaseServerInterfaces() {}
    void Cleanup();
    int32_t ServerTypeBase();

    ComRef<IUnknown> FIServer;
    ComRef<IOPCCommon> FICommon;
    ComRef<TVelaShutdownEvent> FShutDown;
    std::string FServerName;
    std::string FComputerName;
    bool FActive = false;
    int32_t FDelay = 0;
    int32_t FVersion2orHigher = -1;
    std::string FClientName;
    bool FMultiThread;
    std::unique_ptr<TGIP> FSharedServer;
    bool commonAsked_ = false;
};

class TVelaCOMDAConnection final : public TVelaCOMConnection, public IVelaDAConnection {
public:
    TVelaCOMDAConnection(TVelaComponent* owner, bool designMode);
    ~TVelaCOMDAConnection() override;

    // IVelaUnknown
    int32_t QueryInterface(const VelaGuid& iid, void** object) override;
    uint32_t AddRef() override { return AddRefImpl(); }
    uint32_t Release() override { return ReleaseImpl(); }
    // IVelaConnection
    void Connect(const std::string& clientName, const std::string& server, int32_t connectDelay,
                 const TStrings& options, const std::string& computer) override;
    void Disconnect() override { Deactivate(); }
    int32_t GetLocaleId() override;
    bool SetOption(const std::string&, const std::string&) override { return false; }
    void SetLocaleId(int32_t localeId) override;
    int32_t ServerType() override { return ServerTypeBase(); }
    TVelaIntfComponent* GetObject() override { return this; }
    tVelaConnectionType Connectiontype() override { return coCOM; }
    bool SetClientName(const std::string& name) override;
    bool DoTimer() override;
    // IVelaDAConnection
    std::string GetErrorString(int32_t code) override;
    std::string ErrorIDToString(int32_t code) override;
    bool QueryAvailableProperties(TVelaPropertyRequests& items, const TStrings& propertyIds, bool raiseErrors,
                                  bool withValues) override;
    std::string LookupItemId(const std::string& itemId, int32_t propertyId) override;
    void GetServerInfo(TServerStateRecord& status, int32_t options) override;
    VelaPtr<IVelaBrowser> CreateBrowser() override;

    // The property interfaces, asked for while missing; empty when the server has none.
    ComRef<IOPCItemProperties> ItemPropertiesIF();
    ComRef<IOPCBrowse> BrowseIF();

private:
    void ReleaseServerInterfaces() override;
    void QueryProperties2(TVelaPropertyRequests& items, const TStrings& propertyIds, bool raiseErrors,
                          bool withValues, bool& result);
    void QueryProperties3(TVelaPropertyRequests& items, const TStrings& propertyIds, bool withValues);
    // The server's status structure, checked; the caller frees it with FreeStatus.
    OPCSERVERSTATUS* FetchStatus();

    ComRef<IOPCItemProperties> FIItemProps;
    std::unique_ptr<TGIP> FSharedItemProps;
    ComRef<IOPCBrowse> FIIProps3;
    std::unique_ptr<TGIP> FSharedIProps3;
};

// Registers the classic DA binding in the toolkit's registry under coCOM; false when a record
// for coCOM is there already.
bool RegisterCOMConnection();

// IFGetServerNames of the binding: the caption and class-id text for a ProgID or class-id text.
void COMServerNames(const std::string& name, std::string& caption, std::string& classId);

}  // namespace vela::com
