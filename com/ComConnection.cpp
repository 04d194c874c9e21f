/*
 * Connects to an OPC DA server over COM and keeps the server interfaces the rest of the binding
 * asks for. Activate resolves the server name to a class id and creates the object, in process or
 * as a local server, or on the named computer. It then waits FDelay milliseconds, asks for
 * IOPCCommon and, for a server with connection points, advises a TVelaShutdownEvent whose notice
 * posts kMsgServerShutdown to the owner. In multi-threaded mode the server object and the DA
 * property interfaces are also put in TGIP holders and fetched again through GetIntf on each call,
 * so each thread gets a pointer it can use. Cleanup undoes all this in a fixed order, and
 * RegisterCOMConnection files factories for the connection, groups and browsers under coCOM.
 */
#include "com/ComConnection.h"

#include <ocidl.h>

#include <cstdio>

#include "base/Text.h"
#include "com/ComBrowsers.h"
#include "com/ComGroup.h"
#include "com/ComServerBrowser.h"
#include "toolkit/ConnectionRegistry.h"
#include "toolkit/OPCResultTexts.h"
#include "toolkit/VelaClient.h"
#include "toolkit/VelaMessages.h"

namespace vela::com {

namespace {

// Message of every exception this file raises when no server interface is at hand.
constexpr const char* kNotConnected = "Not connected to server";

// Returns an owned copy, so a name made only of blanks compares equal to an empty string.
std::string Trim(const std::string& text) { return std::string(TrimBlanks(text)); }

}  // namespace

// ---- the shutdown notice ----

HRESULT TVelaShutdownEvent::QueryInterface(REFIID iid, void** object) {
    // A null out-pointer is refused before any interface is handed out.
    if (!object) return E_POINTER;
    // Both identities return the same IOPCShutdown pointer, so comparing the object's IUnknown
    // pointers gives a stable answer.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IOPCShutdown)) {
        *object = static_cast<IOPCShutdown*>(this);
        // A successful query adds a reference, which the caller gives back through Release.
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// Counts down atomically and deletes itself at zero, so the object must live on the heap; Activate
// creates it with new.
ULONG TVelaShutdownEvent::Release() {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
}

// Runs on a thread of the COM runtime; anything thrown is caught so that no C++ exception crosses
// the COM boundary, and the server always gets S_OK.
HRESULT TVelaShutdownEvent::ShutdownRequest(LPCWSTR) {
    try {
        // The same lock as Detach, so owner_ cannot be cleared between the null check and PostMsg.
        std::lock_guard lock(lock_);
        // the server's reason is not passed on: the client reports an empty one
        announced_ = true;
        RetCode = E_FAIL;  // the server is going: no unadvise afterwards
        // After Detach owner_ is null and the notice still sets announced_ and RetCode but posts
        // nothing.
        if (owner_) owner_->PostMsg(kMsgServerShutdown, nullptr, 0);
    } catch (...) {
    }
    return S_OK;
}

// Once this returns, no later ShutdownRequest can reach the owner.
void TVelaShutdownEvent::Detach() {
    std::lock_guard lock(lock_);
    owner_ = nullptr;
}

// ---- the connection ----

TVelaCOMConnection::TVelaCOMConnection(TVelaComponent* owner)
    : TVelaIntfComponent(owner), FMultiThread(ComSettings().COMMultiThreaded.load()) {}

// By now the derived part is gone, so Cleanup's call to ReleaseServerInterfaces reaches the empty
// base version. TVelaCOMDAConnection's destructor therefore runs Cleanup first. Nothing may escape
// a destructor, so any throw is swallowed.
TVelaCOMConnection::~TVelaCOMConnection() {
    try {
        Cleanup();
    } catch (...) {
    }
}

// Stores the connection parameters and resets the cached version answer to unknown (-1), so the
// next server is asked again. Activate returns at once while FActive is set.
void TVelaCOMConnection::ConnectBase(const std::string& clientName, const std::string& server, int32_t delay,
                                     const std::string& computer) {
    FClientName = clientName;
    FServerName = server;
    FComputerName = computer;
    FDelay = delay;
    FVersion2orHigher = -1;
    Activate();
}

// In multi-threaded mode each call fetches the interface again from FSharedServer and overwrites
// FIServer with it, so the pointer suits the calling thread. Without a holder (not connected) the
// result is empty. In single-threaded mode FIServer is returned as it is.
ComRef<IUnknown> TVelaCOMConnection::OPCServer() {
    if (FMultiThread) {
        if (!FSharedServer) return {};
        FIServer = FSharedServer->GetIntf<IUnknown>();
    }
    return FIServer;
}

// Queried afresh on each call; raises the same exception whether the server object or its
// IOPCServer is missing.
ComRef<IOPCServer> TVelaCOMConnection::ServerIF() {
    ComRef<IUnknown> server = OPCServer();
    if (!server) throw EOPCServerException(kNotConnected);
    ComRef<IOPCServer> opc = server.Query<IOPCServer>(IID_IOPCServer);
    if (!opc) throw EOPCServerException(kNotConnected);
    return opc;
}

// Asked once per connection. commonAsked_ is set only when a server object existed, so a call made
// before connecting is tried again later. A server without IOPCCommon leaves an empty answer that
// is remembered until Cleanup.
ComRef<IOPCCommon> TVelaCOMConnection::GetCommonIF() {
    if (!commonAsked_) {
        if (ComRef<IUnknown> server = OPCServer()) {
            FICommon = server.Query<IOPCCommon>(IID_IOPCCommon);
            commonAsked_ = true;
        }
    }
    return FICommon;
}

// A connection point container on the server object marks DA 2.0 or higher. The answer is cached
// as 1 or 0 (-1 means not yet asked), and a call without a server caches 0 until the next
// ConnectBase.
bool TVelaCOMConnection::Version2orHigher() {
    if (FVersion2orHigher < 0) {
        ComRef<IUnknown> server = OPCServer();
        FVersion2orHigher = server && server.Query<IConnectionPointContainer>(IID_IConnectionPointContainer) ? 1 : 0;
    }
    return FVersion2orHigher == 1;
}

// Not cached: IOPCBrowse is queried on every call.
bool TVelaCOMConnection::Version3() {
    ComRef<IUnknown> server = OPCServer();
    return server && server.Query<IOPCBrowse>(IID_IOPCBrowse);
}

// 3 when IOPCBrowse is there, else 2 with connection points, else 1.
int32_t TVelaCOMConnection::ServerTypeBase() {
    if (Version3()) return 3;
    return Version2orHigher() ? 2 : 1;
}

void TVelaCOMConnection::Activate() {
    if (FActive) return;
    // Releases whatever an earlier, failed activation left behind before a new server object is
    // made.
    Cleanup();
    CLSID clsid;
    if (!ResolveServerName(Trim(FServerName), clsid))
        throw EOPCServerException("Server name not found in registry or empty");
    ComRef<IUnknown> server;
    const std::string computer = Trim(FComputerName);
    // A computer name selects remote creation. The single MULTI_QI asks for IUnknown, and both the
    // call's result and the entry's own hr are checked, because the call can succeed while the
    // entry failed.
    if (!computer.empty()) {
        const std::wstring host = Wide(computer);
        COSERVERINFO info{};
        info.pwszName = const_cast<wchar_t*>(host.c_str());
        MULTI_QI query{&IID_IUnknown, nullptr, S_OK};
        const HRESULT result = CoCreateInstanceEx(clsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &query);
        if (FAILED(result)) RaiseComError(result);
        if (FAILED(query.hr)) RaiseComError(query.hr);
        server = ComRef<IUnknown>::Attach(query.pItf);
    } else {
        // Without a computer, an in-process or a local server is accepted.
        const HRESULT result = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                                IID_IUnknown, server.put_void());
        if (FAILED(result)) RaiseComError(result);
    }
    FIServer = server;
    // The holder is what lets OPCServer hand other threads a usable pointer.
    if (FMultiThread && server) FSharedServer = std::make_unique<TGIP>(server.get(), IID_IUnknown);
    // FDelay is in milliseconds and is spent before anything else is asked of the new server.
    if (FDelay > 0) Sleep(static_cast<DWORD>(FDelay));
    if (!FIServer) {
        char buffer[512];
        std::snprintf(buffer, sizeof buffer, "Unable to connect to OPC server %s", FServerName.c_str());
        throw EOPCServerException(buffer);
    }
    // FActive is set before the remaining steps, so GetCommonIF and the advise below already see a
    // connected object.
    FActive = true;
    GetCommonIF();
    // RetCode starts at E_FAIL, so Cleanup does not unadvise unless the advise below succeeds.
    FShutDown = ComRef<TVelaShutdownEvent>(new TVelaShutdownEvent(Owner()));
    FShutDown->RetCode = E_FAIL;
    // Only a DA 2.0 or higher server offers the shutdown connection point.
    if (Version2orHigher()) {
        ComRef<IConnectionPointContainer> container =
            OPCServer().Query<IConnectionPointContainer>(IID_IConnectionPointContainer);
        ComRef<IConnectionPoint> point;
        HRESULT result = container ? container->FindConnectionPoint(IID_IOPCShutdown, point.put()) : E_NOINTERFACE;
        // A success that yields no point counts as a missing interface.
        if (SUCCEEDED(result) && !point) result = E_NOINTERFACE;
        DWORD cookie = 0;
        if (SUCCEEDED(result)) result = point->Advise(static_cast<IOPCShutdown*>(FShutDown.get()), &cookie);
        // a notice that came while the advise was out stays in force
        FShutDown->RetCode = FShutDown->Announced() ? E_FAIL : SUCCEEDED(result) ? S_OK : result;
        // Kept for the Unadvise in Cleanup.
        FShutDown->Cookie = cookie;
    }
    // The client name is sent only when it is not blank; the server's answer is not checked.
    if (FICommon && !Trim(FClientName).empty()) FICommon->SetClientName(Wide(FClientName).c_str());
}

// FActive is cleared first, so a throw inside Cleanup still leaves the connection marked inactive.
void TVelaCOMConnection::Deactivate() {
    FActive = false;
    Cleanup();
}

// Subclass interfaces go first, then the shutdown sink, then IOPCCommon and the server. In
// multi-threaded mode FSharedServer is reset last but one, so OPCServer can still find the server
// for the Unadvise.
void TVelaCOMConnection::Cleanup() {
    ReleaseServerInterfaces();
    if (FShutDown) {
        // Detaching before the Unadvise means a notice that arrives during it posts nothing.
        FShutDown->Detach();
        // S_OK only while the advise is in force; a shutdown notice or a failed advise leaves
        // another code, and then no Unadvise is sent.
        if (FShutDown->RetCode == S_OK) {
            if (ComRef<IUnknown> server = OPCServer()) {
                ComRef<IConnectionPointContainer> container =
                    server.Query<IConnectionPointContainer>(IID_IConnectionPointContainer);
                ComRef<IConnectionPoint> point;
                if (container && SUCCEEDED(container->FindConnectionPoint(IID_IOPCShutdown, point.put())) && point)
                    point->Unadvise(FShutDown->Cookie);
            }
            // Marks the advise as gone, so no second Unadvise is attempted.
            FShutDown->RetCode = E_FAIL;
        }
        FShutDown.reset();
    }
    FICommon.reset();
    // Lets the next connection ask for IOPCCommon again.
    commonAsked_ = false;
    FSharedServer.reset();
    FIServer.reset();
}

// ---- the DA connection ----

TVelaCOMDAConnection::TVelaCOMDAConnection(TVelaComponent* owner, bool) : TVelaCOMConnection(owner) {}

// Runs Cleanup while the DA part still exists, so its ReleaseServerInterfaces override drops the
// property interfaces; the base destructor's Cleanup then finds nothing left.
TVelaCOMDAConnection::~TVelaCOMDAConnection() {
    try {
        Cleanup();
    } catch (...) {
    }
}

// All three toolkit ids are answered with the same IVelaDAConnection.
int32_t TVelaCOMDAConnection::QueryInterface(const VelaGuid& iid, void** object) {
    return AnswerQuery<IVelaDAConnection>(
        this, iid == IID_IVelaUnknown || iid == IID_IVelaConnection || iid == IID_IVelaDAConnection, object);
}

void TVelaCOMDAConnection::Connect(const std::string& clientName, const std::string& server, int32_t connectDelay,
                                   const TStrings&, const std::string& computer) {
    // The options list is ignored by this binding.
    ConnectBase(clientName, server, connectDelay, computer);
    // asked now, so that in multi-threaded mode both are registered from the connecting thread
    ItemPropertiesIF();
    BrowseIF();
}

// The shared holders go before the direct references.
void TVelaCOMDAConnection::ReleaseServerInterfaces() {
    FSharedItemProps.reset();
    FSharedIProps3.reset();
    FIItemProps.reset();
    FIIProps3.reset();
}

// The first call queries the server and, in multi-threaded mode, stores a TGIP; later calls in
// that mode fetch the interface through the holder. A server without the interface is asked again
// on every call, because FIItemProps stays empty.
ComRef<IOPCItemProperties> TVelaCOMDAConnection::ItemPropertiesIF() {
    if (!FIItemProps) {
        ComRef<IUnknown> server = OPCServer();
        FIItemProps = server.Query<IOPCItemProperties>(IID_IOPCItemProperties);
        if (FIItemProps && FMultiThread)
            FSharedItemProps = std::make_unique<TGIP>(FIItemProps.get(), IID_IOPCItemProperties);
    } else if (FMultiThread && FSharedItemProps) {
        FIItemProps = FSharedItemProps->GetIntf<IOPCItemProperties>();
    }
    return FIItemProps;
}

// Same scheme as ItemPropertiesIF, for the DA 3.0 browse interface.
ComRef<IOPCBrowse> TVelaCOMDAConnection::BrowseIF() {
    if (!FIIProps3) {
        ComRef<IUnknown> server = OPCServer();
        FIIProps3 = server.Query<IOPCBrowse>(IID_IOPCBrowse);
        if (FIIProps3 && FMultiThread) FSharedIProps3 = std::make_unique<TGIP>(FIIProps3.get(), IID_IOPCBrowse);
    } else if (FMultiThread && FSharedIProps3) {
        FIIProps3 = FSharedIProps3->GetIntf<IOPCBrowse>();
    }
    return FIIProps3;
}

// Raises when IOPCCommon is missing or the server's call fails.
int32_t TVelaCOMDAConnection::GetLocaleId() {
    ComRef<IOPCCommon> common = FICommon;
    if (!common) throw EOPCException(kNotConnected);
    LCID locale = 0;
    OleCheck(common->GetLocaleID(&locale));
    return static_cast<int32_t>(locale);
}

// Does nothing without IOPCCommon, and the server's answer is not checked.
void TVelaCOMDAConnection::SetLocaleId(int32_t localeId) {
    if (FICommon) FICommon->SetLocaleID(static_cast<LCID>(localeId));
}

// False for a blank name or without IOPCCommon; otherwise true only when the server answers
// exactly S_OK.
bool TVelaCOMDAConnection::SetClientName(const std::string& name) {
    if (!FICommon || Trim(name).empty()) return false;
    return FICommon->SetClientName(Wide(name).c_str()) == S_OK;
}

// On failure any structure the server still returned is freed before OleCheck raises. A success
// that returns no structure also raises. On success the caller owns the result.
OPCSERVERSTATUS* TVelaCOMDAConnection::FetchStatus() {
    ComRef<IOPCServer> server = ServerIF();
    OPCSERVERSTATUS* status = nullptr;
    const HRESULT result = server->GetStatus(&status);
    if (FAILED(result) && status) {
        CoTaskMemFree(status->szVendorInfo);
        CoTaskMemFree(status);
        status = nullptr;
    }
    OleCheck(result);
    if (!status) throw EOPCServerException(kNotConnected);
    return status;
}

namespace {

// Both the vendor string and the structure are COM task memory; null is ignored.
void FreeStatus(OPCSERVERSTATUS* status) {
    if (!status) return;
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
}

}  // namespace

// A status call used as a liveness probe: true when the server answered, false on any exception.
bool TVelaCOMDAConnection::DoTimer() {
    try {
        FreeStatus(FetchStatus());
        return true;
    } catch (...) {
        return false;
    }
}

// Every field is blanked first, so a throw from FetchStatus leaves an empty record and no values
// from before. The options argument is not used.
void TVelaCOMDAConnection::GetServerInfo(TServerStateRecord& status, int32_t) {
    status.Starttime = status.Currenttime = status.LastUpdateTime = 0;
    status.ServerState = status.GroupCount = 0;
    status.BandWidth = 0;
    status.MajorVersion = status.MinorVersion = 0;
    status.BuildNumber.clear();
    status.VendorInfo.clear();
    status.StatusInfo.clear();
    status.Version.clear();
    OPCSERVERSTATUS* reply = FetchStatus();
    // Frees the reply on every exit, including a throw below.
    std::unique_ptr<OPCSERVERSTATUS, void (*)(OPCSERVERSTATUS*)> hold(reply, FreeStatus);
    status.Starttime = LocalFromFileTime(reply->ftStartTime);
    status.Currenttime = LocalFromFileTime(reply->ftCurrentTime);
    status.LastUpdateTime = LocalFromFileTime(reply->ftLastUpdateTime);
    status.ServerState = static_cast<int32_t>(reply->dwServerState);
    status.GroupCount = static_cast<int32_t>(reply->dwGroupCount);
    status.BandWidth = reply->dwBandWidth;
    status.MajorVersion = reply->wMajorVersion;
    status.MinorVersion = reply->wMinorVersion;
    status.BuildNumber = std::to_string(reply->wBuildNumber);
    status.VendorInfo = Narrow(reply->szVendorInfo);
    status.StatusInfo = ServerStateText(coCOM, status.ServerState);
    // Joined from the parts: major 2, minor 5 and build 17 give "2.5.17".
    status.Version = std::to_string(status.MajorVersion) + "." + std::to_string(status.MinorVersion) + "." +
                     status.BuildNumber;
}

// Locale 0 is passed, and a failed lookup gives an empty string rather than an exception; only
// ServerIF raises, when not connected.
std::string TVelaCOMDAConnection::GetErrorString(int32_t code) {
    ComRef<IOPCServer> server = ServerIF();
    LPWSTR text = nullptr;
    const HRESULT result = server->GetErrorString(code, 0, &text);
    std::string answer = SUCCEEDED(result) ? Narrow(text) : std::string();
    CoTaskMemFree(text);
    return answer;
}

// Comes from the toolkit's table of result texts, and is empty for a code it does not know.
std::string TVelaCOMDAConnection::ErrorIDToString(int32_t code) { return OPCResultText(code).value_or(""); }

// Looks up one item and one property. The result is empty without the interface or when the call
// fails. A per-item code other than 0 is raised through OleCheck, and the returned string is freed
// whether the call succeeded or not.
std::string TVelaCOMDAConnection::LookupItemId(const std::string& itemId, int32_t propertyId) {
    ComRef<IOPCItemProperties> properties = ItemPropertiesIF();
    if (!properties) return {};
    std::wstring id = Wide(itemId);
    DWORD property = static_cast<DWORD>(propertyId);
    TaskMem<LPWSTR> newIds;
    TaskMem<HRESULT> errors;
    const HRESULT call = properties->LookupItemIDs(id.data(), 1, &property, newIds.put(), errors.put());
    std::string answer;
    if (newIds) {
        if (SUCCEEDED(call)) answer = Narrow(newIds[0]);
        CoTaskMemFree(newIds[0]);
    }
    if (FAILED(call)) return {};
    if (errors && errors[0] != 0) OleCheck(errors[0]);
    return answer;
}

// Gives the DA 2.0 browser when its interface exists, unless PreferDA3Browser is set and the
// server is type 3. With both interfaces and the setting off, the DA 2.0 browser is used. A type 3
// server without the DA 2.0 interface gets the DA 3.0 browser, and any other server raises.
VelaPtr<IVelaBrowser> TVelaCOMDAConnection::CreateBrowser() {
    ComRef<IUnknown> server = OPCServer();
    const bool hasDA2 = server && server.Query<IOPCBrowseServerAddressSpace>(IID_IOPCBrowseServerAddressSpace);
    const int32_t type = ServerType();
    if (hasDA2 && !(ComSettings().PreferDA3Browser && type == 3))
        return VelaPtr<IVelaBrowser>(new TVelaCOMDABrowser(*this));
    if (type == 3) return VelaPtr<IVelaBrowser>(new TVelaCOMDA3Browser(*this));
    throw EOPCBrowserException("Browser interface not found");
}

// ---- registration ----

void COMServerNames(const std::string& name, std::string& caption, std::string& classId) {
    // First guess by form: class-id text goes to classId, anything else to caption.
    caption.clear();
    classId.clear();
    GUID guid;
    const bool isGuidText = ParseGuidText(name, guid);
    if (isGuidText)
        classId = name;
    else
        caption = name;
    CLSID clsid;
    // A name the registry knows as a ProgID puts its class-id text into both outputs.
    if (!name.empty() && SUCCEEDED(CLSIDFromProgID(Wide(name).c_str(), &clsid))) {
        classId = GuidText(clsid);
        caption = classId;
    } else if (isGuidText) {
        LPOLESTR progId = nullptr;
        // For class-id text the registered ProgID becomes the caption, when there is one; freeing
        // a null result is allowed.
        if (SUCCEEDED(ProgIDFromCLSID(guid, &progId)) && progId) caption = Narrow(progId);
        CoTaskMemFree(progId);
    }
}

// The group factory accepts only connections whose object is a TVelaCOMDAConnection. The result is
// whatever RegisterConnectionClass returns for the record.
bool RegisterCOMConnection() {
    TIFRegisterClass record;
    record.Connectiontype = coCOM;
    record.IFCreateServerBrowser = [] { return VelaPtr<IVelaServerBrowser>(new TVelaCOMServerBrowser()); };
    record.IFCreateGroup = [](IVelaConnection& connection) {
        auto* owner = dynamic_cast<TVelaCOMDAConnection*>(connection.GetObject());
        if (!owner) throw EOPCException("not a classic DA connection");
        return VelaPtr<IVelaGroup>(new TVelaCOMGroup(*owner));
    };
    record.IFCreateBrowser = [](IVelaDAConnection& connection) { return connection.CreateBrowser(); };
    record.IFGetServerNames = COMServerNames;
    record.IFCreateDAServer = [](TVelaComponent* owner, bool designMode) {
        return VelaPtr<IVelaDAConnection>(new TVelaCOMDAConnection(owner, designMode));
    };
    return RegisterConnectionClass(std::move(record));
}

}  // namespace vela::com
