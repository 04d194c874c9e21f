#pragma once
// A DA group on an XML-DA server. The group exists only in this client; reads and writes are
// Read and Write requests, and a group that wants data changes is one subscription, polled
// with SubscriptionPolledRefresh by a thread of its own.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Event.h"
#include "base/MainThread.h"
#include "toolkit/VelaInterfaces.h"
#include "toolkit/VelaItemData.h"
#include "xml/XmlDaMessages.h"
#include "xml/da/XmlDaConnection.h"

namespace vela::xml {

class TVelaXMLGroup;

// What a poll thread shares with its group. The thread never touches the group itself: what
// it receives is handed to the group's owning thread, which drops it once the thread has been
// detached from the group.
struct TPollShared {
    std::atomic<bool> terminated{false};
    Event cancelEvent{true, false};
    // The group's own lock, which outlives the group; group is read and cleared under it.
    std::shared_ptr<std::recursive_mutex> groupLock;
    TVelaXMLGroup* group = nullptr;
    // polled values not yet taken by the owning thread, the latest by item handle
    std::mutex pendingLock;
    std::map<std::string, ItemValue> pending;
    bool pendingPosted = false;
};

// One poll thread: runs on its own copy of the connection data (its own transport) until it
// is stopped or its subscription is lost; nobody waits for it.
class TVelaPollRefresh {
public:
    struct Settings {
        std::string subscriptionHandle;
        int32_t updateRate = 0, waitTime = 0, holdTime = 0;
        // the item handles of the subscription: entries for others are dropped at once
        std::shared_ptr<const std::set<std::string>> handles;
    };
    // Starts the thread.
    static std::shared_ptr<TPollShared> Start(TVelaXMLGroup& group, std::unique_ptr<TdSOAPData> data,
                                              std::shared_ptr<TServerClock> clock, MainThreadDispatcher* mainThread,
                                              const Settings& settings);
    // A thread that waits the pause (unless stopped), sends the Subscribe request on its own
    // transport and hands the reply (or its failure) to the group's owning thread; it stands in
    // the group's place of a poll thread meanwhile.
    static std::shared_ptr<TPollShared> StartRetry(TVelaXMLGroup& group, int32_t pauseMs, xml::Subscribe request,
                                                   std::unique_ptr<TdSOAPData> data,
                                                   MainThreadDispatcher* mainThread);
};

// The number of poll threads still running in the process, and a bounded wait for none.
int PollThreadsRunning();
bool WaitForPollThreads(std::chrono::milliseconds timeout);

class TVelaXMLGroup final : public TVelaIntfComponent, public IVelaGroup {
public:
    explicit TVelaXMLGroup(TVelaXMLDAConnection& connection);
    ~TVelaXMLGroup() override;

    // IVelaUnknown
    int32_t QueryInterface(const VelaGuid& iid, void** object) override;
    uint32_t AddRef() override { return AddRefImpl(); }
    uint32_t Release() override { return ReleaseImpl(); }
    // IVelaGroup
    void RemoveGroup(bool serverShutdown, int32_t& serverHandle) override;
    void SetName(const std::string& name) override { FName = name; }
    void GetState(TVelaGroupStateRec& state) override;
    void SetState(int32_t& updateRate, bool active, int32_t timeBias, float deadBand, int32_t localeId,
                  int32_t clientHandle, int32_t holdTime, int32_t waitTime) override;
    bool SyncWrite(TVelaItemList& items) override { return WriteItems(items); }
    bool AsyncWrite(TVelaItemList& items) override { return WriteItems(items); }
    bool AsyncRead(TVelaItemList& items) override { return ReadItems(items); }
    bool SyncRead(TVelaItemList& items, bool) override { return ReadItems(items); }
    bool GetEUInfos(TVelaItemList& items) override;
    void CancelLastAsyncCall() override {}
    void Refresh(int32_t maxAge) override;
    bool AddItems(TVelaItemList& items, bool add) override;
    bool RemoveItems(bool serverShutdown, TVelaItemList& items) override;
    bool SetActiveState(TVelaItemList& items, bool active) override;
    bool SetDatatypes(TVelaItemList&) override { return true; }
    TVelaIntfComponent* GetObject() override { return nullptr; }
    void AddGroup(int32_t& serverHandle, const std::string& name, int32_t clientHandle, bool active, float deadBand,
                  int32_t timeBias, int32_t localeId, int32_t& updateRate, bool createOnDatachange, int32_t holdTime,
                  int32_t waitTime) override;

    bool Subscribed() const { return !FServerSubHandle.empty(); }
    const std::string& ServerSubHandle() const { return FServerSubHandle; }
    bool PollThreadRunning() const { return FPollThread != nullptr; }
    const std::shared_ptr<std::recursive_mutex>& Lock() const { return lock_; }

    // --- on the owning thread, from what a poll thread received
    void ApplyPolledValues(std::vector<ItemValue>& values);
    // Turns the items bad and tries to subscribe again after a pause.
    void SubscriptionLost();
    // What a retry thread's Subscribe got: the reply, or nothing when the call failed.
    void RetryAnswered(std::optional<SubscribeResponse>& reply);
    // The pause before the next attempt to subscribe again (0: none planned).
    int32_t RetryPauseMs() const { return retryPauseMs_; }

private:
    bool ReadItems(TVelaItemList& items);
    bool WriteItems(TVelaItemList& items);
    bool Subscribe();
    // Subscribe for a call of the client: when it fails the group keeps trying on its own.
    bool SubscribeOrRetry();
    // The request for the group's active items; nothing when the group has none to subscribe.
    std::optional<xml::Subscribe> SubscribeRequest();
    // Takes the reply: handle, initial values, the poll thread. False when items failed.
    bool TakeSubscribeReply(SubscribeResponse& reply);
    void ScheduleRetry();
    void CancelSubscription();
    void StopPollThread();
    void CountActive();
    // The number that names an item record in requests, made on first use.
    std::string HandleOf(const TVelaItemDataPtr& item);
    TVelaItemDataPtr ItemOf(const std::string& handle);
    void ForgetItem(const TVelaItemData& item);
    // Puts a received value, time and quality into the record.
    void StoreItemValue(TVelaItemData& item, const ItemValue& value);
    void PostDataChange(std::unique_ptr<TVelaItemList> list);
    MainThreadDispatcher* MainThread() const;

    VelaPtr<IVelaDAConnection> connectionRef_;  // keeps the connection as long as the group
    TVelaXMLDAConnection& connection_;
    // The group's records against what its poll thread hands over; shared with that thread.
    std::shared_ptr<std::recursive_mutex> lock_ = std::make_shared<std::recursive_mutex>();

    std::string FName;
    int32_t FId = -1;
    bool FActive = false;
    float FDeadBand = 0;
    int32_t FTimeBias = 0, FLocaleid = 0, FUpDateRate = 0;
    std::vector<TVelaItemDataPtr> FItems;
    int32_t FClientHandle = 0, FServerHandle = -1;
    std::string FServerSubHandle;
    int32_t FActiveCount = 0;
    std::shared_ptr<TPollShared> FPollThread;
    int32_t FWaitTime = 0, FHoldTime = 0;
    bool FUseCallback = false;
    // a lost subscription is made again after a pause that grows while attempts fail
    int32_t retryPauseMs_ = 0;
    std::chrono::steady_clock::time_point lastSubscribed_{};

    uint64_t nextHandle_ = 1;
    std::map<uint64_t, std::weak_ptr<TVelaItemData>> items_;
    std::map<const TVelaItemData*, uint64_t> handles_;
};

}  // namespace vela::xml
