/*
 * Implements the XML-DA connection. ConnectBase trims the URL and stores it with the xml-* options
 * under settingsLock_. GetConnectData builds a TdSOAPData with its transport from those settings
 * and keeps it until DisconnectBase drops it, while CopyConnectData hands other threads a separate
 * record of the same settings. TVelaXMLDAConnection checks the server with GetStatus on Connect
 * and on each timer tick, and feeds every reply time into a shared TServerClock, which then
 * estimates the server's time from the local clock. RegisterXMLConnection publishes factories for
 * connections, groups, browsers and the server enumerator under coXML.
 */
#include "xml/da/XmlDaConnection.h"

#include "base/Text.h"
#include "toolkit/ConnectionOptions.h"
#include "toolkit/ConnectionRegistry.h"
#include "toolkit/OPCResultTexts.h"
#include "toolkit/VelaExceptions.h"
#include "xml/XmlDaCodes.h"
#include "xml/da/XmlDaBrowser.h"
#include "xml/da/XmlDaGroup.h"

namespace vela::xml {

// ---- TVelaXMLConnection ----

TVelaXMLConnection::TVelaXMLConnection(TVelaComponent* owner) : TVelaIntfComponent(owner) {}

TVelaXMLConnection::~TVelaXMLConnection() = default;

void TVelaXMLConnection::ConnectBase(const std::string& clientName, const std::string& url, const TStrings& options,
                                     const std::string& computer) {
    // Blank-only text counts as empty, so a URL of spaces fails here and never reaches the
    // transport.
    const std::string trimmed(TrimBlanks(url));
    if (trimmed.empty())
        throw EOPCServerException("first define target URL\r\ne.g. http://localhost:8080/xmlda");
    // GetConnectData and CopyConnectData take the same lock to read these fields, so a reader
    // never sees half of a reconnect's settings.
    std::lock_guard lock(settingsLock_);
    FComputer = computer;
    FServerName = trimmed;
    FClientName = clientName;
    FUser = OptionValue(options, "xml-user");
    FPassword = OptionValue(options, "xml-pass");
    FProxy = OptionValue(options, "xml-proxy");
    // Lower-cased, so any letter case in the option gives the same poster name.
    FPosterName = AsciiLower(OptionValue(options, "xml-postby"));
    // Only the exact text "0" turns self-signed acceptance off; any other value, such as "1" or
    // "no", gives 1.
    FSelfSigned = OptionValue(options, "xml-selfsigned") == "0" ? 0 : 1;
}

// The settings stay, and the next GetConnectData builds a fresh record and transport from them.
void TVelaXMLConnection::DisconnectBase() { FCData.reset(); }

namespace {
// Agent is cleared on each fill, so a reused record keeps nothing from an earlier fill.
void FillConnectData(TdSOAPData& data, const std::string& url, const std::string& proxy, const std::string& user,
                     const std::string& password, const std::string& posterName, int32_t selfSigned) {
    data.URL = url;
    data.NameSpace = std::string(kXmlDaNamespace);
    data.Agent.clear();
    data.Proxy = proxy;
    data.User = user;
    data.Pass = password;
    data.PosterName = posterName;
    data.Selfsigned = selfSigned;
}
}  // namespace

// The cached record is refilled from the current settings on every call, so a reconnect to another
// URL takes effect on the next request.
TdSOAPData& TVelaXMLConnection::GetConnectData() {
    std::lock_guard lock(settingsLock_);
    if (!FCData) FCData = std::make_unique<TdSOAPData>();
    FillConnectData(*FCData, FServerName, FProxy, FUser, FPassword, FPosterName, FSelfSigned);
    try {
        FCData->EnsurePoster();
    } catch (...) {
        // A record whose transport could not be made is discarded, so the next call starts from a
        // new one.
        FCData.reset();
        throw;
    }
    return *FCData;
}

// EnsurePoster is not called, so the receiving thread makes its own transport and shares none with
// FCData.
std::unique_ptr<TdSOAPData> TVelaXMLConnection::CopyConnectData() {
    std::lock_guard lock(settingsLock_);
    auto copy = std::make_unique<TdSOAPData>();
    FillConnectData(*copy, FServerName, FProxy, FUser, FPassword, FPosterName, FSelfSigned);
    return copy;
}

// ---- TVelaXMLDAConnection ----

TVelaXMLDAConnection::TVelaXMLDAConnection(TVelaComponent* owner, bool designMode)
    : TVelaXMLConnection(owner), designMode_(designMode), clock_(std::make_shared<TServerClock>()) {}

TVelaXMLDAConnection::~TVelaXMLDAConnection() = default;

// Any id other than the three connection interfaces reaches AnswerQuery with known set to false.
int32_t TVelaXMLDAConnection::QueryInterface(const VelaGuid& iid, void** object) {
    const bool known = iid == IID_IVelaUnknown || iid == IID_IVelaConnection || iid == IID_IVelaDAConnection;
    return AnswerQuery<IVelaDAConnection>(this, known, object);
}

void TVelaXMLDAConnection::Connect(const std::string& clientName, const std::string& server, int32_t,
                                   const TStrings& options, const std::string& computer) {
    // The settings must be stored first, because GetServerInfo reads the URL through
    // GetConnectData. The clock reset drops the reference taken from an earlier server, and a
    // GetStatus that fails makes Connect throw.
    ConnectBase(clientName, server, options, computer);
    clock_->Reset();
    TServerStateRecord status;
    GetServerInfo(status, 1);
}

void TVelaXMLDAConnection::Disconnect() { DisconnectBase(); }

// Changes only the name sent as ClientRequestHandle in later GetStatus requests, and always
// reports success.
bool TVelaXMLDAConnection::SetClientName(const std::string& name) {
    std::lock_guard lock(settingsLock_);
    FClientName = name;
    return true;
}

// In design mode the server is not polled and the connection counts as alive. Otherwise a
// GetStatus failing with any std::exception gives false instead of escaping the timer.
bool TVelaXMLDAConnection::DoTimer() {
    if (designMode_) return true;
    try {
        TServerStateRecord status;
        GetServerInfo(status, 0);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string TVelaXMLDAConnection::GetErrorString(int32_t code) { return OPCResultTextOrUnknown(code); }

// Throws when the reply lacks its result block or its status block. Current and last-update time
// both take the reply time, and fields that XML-DA status does not carry get fixed values.
void TVelaXMLDAConnection::GetServerInfo(TServerStateRecord& status, int32_t options) {
    GetStatus request;
    request.LocaleID = "en";
    request.ClientRequestHandle = ClientName();
    const GetStatusResponse reply = RequestGetStatus(GetConnectData(), request, options);
    if (!reply.GetStatusResult || !reply.Status)
        throw EOPCServerException("wrong result from OPC Server (GetStatus)");
    // Every status reply renews the server-time reference.
    FeedServerTime(*reply.GetStatusResult);
    status.Starttime = reply.Status->StartTime;
    status.Currenttime = reply.GetStatusResult->ReplyTime;
    status.LastUpdateTime = reply.GetStatusResult->ReplyTime;
    status.ServerState = ServerStateToDa(reply.GetStatusResult->ServerState);
    status.StatusInfo = reply.Status->StatusInfo;
    status.VendorInfo = reply.Status->VendorInfo;
    status.Version = reply.Status->ProductVersion;
    status.BuildNumber = "0";
    status.GroupCount = 0;
    status.BandWidth = 0;
    status.MajorVersion = 0;
    status.MinorVersion = 0;
}

// Each call makes a new browser bound to this connection.
VelaPtr<IVelaBrowser> TVelaXMLDAConnection::CreateBrowser() {
    return VelaPtr<IVelaBrowser>(new TVelaXMLDABrowser(*this));
}

void TVelaXMLDAConnection::FeedServerTime(const ReplyBase& reply) { clock_->Feed(reply.ReplyTime); }

DateTime TVelaXMLDAConnection::ServerNow() const { return clock_->Now(); }

// ---- TServerClock ----

void TServerClock::Reset() {
    std::lock_guard lock(lock_);
    serverTime_ = localTime_ = 0;
}

// A zero reply time means the reply carried none, and the reference is left as it is.
void TServerClock::Feed(DateTime replyTime) {
    if (replyTime == 0) return;
    std::lock_guard lock(lock_);
    // each reply renews the reference, so that a server clock that was wrong or was set since
    // does not put every hold time off for the rest of the connection
    serverTime_ = replyTime;
    localTime_ = NowLocal();
}

// Before any reply, localTime_ is 0 and the local clock is returned. After one, the result is the
// last server time plus the local time elapsed since it. For example, server 10.000 taken at local
// 9.000 gives 10.002 at local 9.002.
DateTime TServerClock::Now() const {
    std::lock_guard lock(lock_);
    const DateTime now = NowLocal();
    if (localTime_ == 0) return now;
    return serverTime_ + (now - localTime_);
}

// ---- registration ----

bool RegisterXMLConnection() {
    TIFRegisterClass record;
    record.Connectiontype = coXML;
    record.IFCreateServerBrowser = [] { return VelaPtr<IVelaServerBrowser>(new tVelaXMLServerBrowser()); };
    record.IFCreateGroup = [](IVelaConnection& connection) {
        // The group needs the concrete connection for its settings copies and its clock, so any
        // other connection type is rejected.
        auto* owner = dynamic_cast<TVelaXMLDAConnection*>(connection.GetObject());
        if (!owner) throw EOPCException("not an XML-DA connection");
        return VelaPtr<IVelaGroup>(new TVelaXMLGroup(*owner));
    };
    record.IFCreateBrowser = [](IVelaDAConnection& connection) { return connection.CreateBrowser(); };
    // An XML-DA server name is its URL, with no class id: the caption is the name itself and the
    // class id is empty.
    record.IFGetServerNames = [](const std::string& serverName, std::string& caption, std::string& classId) {
        caption = serverName;
        classId.clear();
    };
    record.IFCreateDAServer = [](TVelaComponent* owner, bool designMode) {
        return VelaPtr<IVelaDAConnection>(new TVelaXMLDAConnection(owner, designMode));
    };
    return RegisterConnectionClass(std::move(record));
}

// ---- the server enumerator ----

int32_t tVelaXMLServerBrowser::QueryInterface(const VelaGuid& iid, void** object) {
    return AnswerQuery<IVelaServerBrowser>(this, iid == IID_IVelaUnknown || iid == IID_IVelaServerBrowser, object);
}

void tVelaXMLServerBrowser::execute(tVelaServerSet, const std::string&, const tVelaAddServerEvent&, int32_t,
                                    const std::string&) {
    throw EOPCServerListException("Not implemented yet");
}

}  // namespace vela::xml
