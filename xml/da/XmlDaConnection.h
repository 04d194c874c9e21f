#pragma once
// The XML-DA binding of the client toolkit: the connection objects the registry creates for
// "http://" and "https://" server names. XML-DA has no server-side groups: a group lives in
// this client, and only a group that wants data changes becomes a subscription, polled by a
// thread of its own (XmlDaGroup.h). Everything else is a plain request and reply.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "toolkit/VelaInterfaces.h"
#include "xml/Soap.h"
#include "xml/XmlDaMessages.h"

namespace vela::xml {

// The server's clock as this client sees it: the first reply after a connect pairs the
// server's reply time with the local clock; the server's time now follows from that pair.
// Shared with the poll threads, which outlive nothing but may outlive their group.
class TServerClock {
public:
    void Reset();
    void Feed(DateTime replyTime);
    DateTime Now() const;

private:
    mutable std::mutex lock_;
    DateTime serverTime_ = 0, localTime_ = 0;
};

// The connection to one XML-DA server: settings, the server check, the transport.
class TVelaXMLConnection : public TVelaIntfComponent {
public:
    explicit TVelaXMLConnection(TVelaComponent* owner);
    ~TVelaXMLConnection() override;

    // The connection data with this connection's current settings, made (with its transport)
    // on first use. Used from the thread that owns the client.
    TdSOAPData& GetConnectData();
    // A copy of the settings for another thread, which makes its own transport.
    std::unique_ptr<TdSOAPData> CopyConnectData();
    const std::string& ClientName() const { return FClientName; }

protected:
    void ConnectBase(const std::string& clientName, const std::string& url, const TStrings& options,
                     const std::string& computer);
    void DisconnectBase();

    int32_t FLocaleId = 0;
    std::string FServerName, FClientName, FUser, FPassword, FProxy, FComputer, FPosterName;
    int32_t FSelfSigned = 1;
    std::unique_ptr<TdSOAPData> FCData;
    std::mutex settingsLock_;  // the settings copied for poll threads
};

class TVelaXMLDAConnection final : public TVelaXMLConnection, public IVelaDAConnection {
public:
    TVelaXMLDAConnection(TVelaComponent* owner, bool designMode);
    ~TVelaXMLDAConnection() override;

    // IVelaUnknown
    int32_t QueryInterface(const VelaGuid& iid, void** object) override;
    uint32_t AddRef() override { return AddRefImpl(); }
    uint32_t Release() override { return ReleaseImpl(); }
    // IVelaConnection
    void Connect(const std::string& clientName, const std::string& server, int32_t connectDelay,
                 const TStrings& options, const std::string& computer) override;
    void Disconnect() override;
    int32_t GetLocaleId() override { return FLocaleId; }
    bool SetOption(const std::string&, const std::string&) override { return false; }
    void SetLocaleId(int32_t) override {}
    int32_t ServerType() override { return 4; }
    TVelaIntfComponent* GetObject() override { return this; }
    tVelaConnectionType Connectiontype() override { return coXML; }
    bool SetClientName(const std::string& name) override;
    bool DoTimer() override;
    // IVelaDAConnection
    std::string GetErrorString(int32_t code) override;
    std::string ErrorIDToString(int32_t code) override { return GetErrorString(code); }
    bool QueryAvailableProperties(TVelaPropertyRequests& items, const TStrings& propertyIds, bool raiseErrors,
                                  bool withValues) override;
    std::string LookupItemId(const std::string&, int32_t) override { return {}; }
    void GetServerInfo(TServerStateRecord& status, int32_t options) override;
    VelaPtr<IVelaBrowser> CreateBrowser() override;

    bool DesignMode() const { return designMode_; }
    // Every reply block read after a connect: the first one sets the server-time reference.
    void FeedServerTime(const ReplyBase& reply);
    // The server's clock now, from the reference (the local clock before the first reply).
    DateTime ServerNow() const;
    const std::shared_ptr<TServerClock>& Clock() const { return clock_; }

private:
    bool designMode_;
    std::shared_ptr<TServerClock> clock_;
};

// XML-DA has no server discovery.
class tVelaXMLServerBrowser final : public TVelaIntfComponent, public IVelaServerBrowser {
public:
    tVelaXMLServerBrowser() : TVelaIntfComponent(nullptr) {}
    int32_t QueryInterface(const VelaGuid& iid, void** object) override;
    uint32_t AddRef() override { return AddRefImpl(); }
    uint32_t Release() override { return ReleaseImpl(); }
    void execute(tVelaServerSet serverTypes, const std::string& computer, const tVelaAddServerEvent& onAdd,
                 int32_t options, const std::string& proxy) override;
};

// Registers the XML-DA binding in the toolkit's registry under coXML; false when a record for
// coXML is there already.
bool RegisterXMLConnection();

}  // namespace vela::xml
