/*
 * Keeps an XML-DA group entirely on the client. Items are tracked by decimal text handles, reads
 * and writes go out as single Read and Write requests on the calling thread, and an active group
 * with data-change callbacks becomes a server subscription. After a successful Subscribe,
 * TakeSubscribeReply starts a detached poll thread. That thread sends SubscriptionPolledRefresh
 * calls with its own connection data and the shared server clock, and hands values back through
 * the owner's dispatcher or under the group lock. A lost subscription marks every item bad and
 * starts a retry thread with growing pauses. Group and threads share a TPollShared whose group
 * pointer StopPollThread nulls, so late deliveries are dropped.
 */
#include "xml/da/XmlDaGroup.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <map>
#include <utility>

#include "toolkit/VelaClient.h"
#include "toolkit/VelaExceptions.h"
#include "toolkit/VelaMessages.h"
#include "xml/XmlDaCodes.h"
#include "xml/da/XmlDaProperties.h"

namespace vela::xml {

namespace {

constexpr uint16_t kQualityOutOfService = 0x1C;
// Pauses before a lost subscription is made again: the update rate but at least a second,
// doubled while attempts fail, at most 10 s; a subscription that lived a minute starts afresh.
constexpr int32_t kFirstRetryMs = 1000, kLongestRetryMs = 10000;
constexpr auto kRetryForgottenAfter = std::chrono::minutes(1);
// Lower bound for the poll interval: an update rate of 0 or below still leaves 50 ms between
// polls.
constexpr int32_t kShortestPollMs = 50;
constexpr int32_t kOpcEInvalidHandle = static_cast<int32_t>(0xC0040001);
constexpr int32_t kOpcEBadType = static_cast<int32_t>(0xC0040004);
constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);
constexpr int32_t kOpcEWriteOnly = static_cast<int32_t>(0xC0040408);

// The items of one request by the handles sent for them: a reply touches only these, each once,
// and what it leaves out is known afterwards.
class AskedItems {
public:
    // HandleOf gives the same item the same handle, so an item listed twice is held once and
    // emplace ignores the second Add.
    void Add(const std::string& handle, const TVelaItemDataPtr& item) { items_.emplace(handle, item); }
    // The item of a reply entry, or nothing for a handle not asked or already answered.
    TVelaItemDataPtr Take(const std::string& handle) {
        const auto found = items_.find(handle);
        // The slot is cleared rather than erased, which marks it answered. A second reply entry
        // with the same handle gets nullptr, and FailUnanswered skips it.
        return found == items_.end() ? nullptr : std::exchange(found->second, nullptr);
    }
    // Gives each item left without an answer a failure; false when there was one.
    bool FailUnanswered(bool badQuality) {
        // True only when every asked item got an entry, and also true for an empty request.
        bool all = true;
        for (auto& [handle, item] : items_) {
            if (!item) continue;
            item->FLastError = kEFail;
            if (badQuality) item->FQuality = 0;
            all = false;
        }
        return all;
    }

private:
    std::map<std::string, TVelaItemDataPtr> items_;
};

// The entries of the first item list of a reply (none when it has no list).
template <typename List>
const std::vector<ItemValue>& FirstItems(const std::vector<List>& lists) {
    // A static empty vector lets callers loop over a reply that has no list without holding a
    // dangling reference.
    static const std::vector<ItemValue> none;
    return lists.empty() ? none : lists[0].Items;
}

// Each AddGroup takes a distinct group handle from here, starting at 0x1000. fetch_add keeps
// concurrent calls from getting the same value.
std::atomic<int32_t> nextGroupIdentity{0x1000};

// The live poll threads of the process, so that tests and shutdown can wait for them.
struct PollThreadCount {
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
};
PollThreadCount& PollThreads() {
    static PollThreadCount* count = new PollThreadCount;  // outlives threads still ending at exit
    return *count;
}

std::string RequestTypeText(const TVelaItemData& item) {
    // An item with no requested type gets an empty type text, leaving the type to the server.
    return item.FRequestDatatype != vtEMPTY ? ReqTypeText(item.FRequestDatatype) : std::string();
}

// The request entry of an item: its path and name from the item id, its handle, its type.
template <typename Entry>
void FillItemEntry(Entry& entry, const TVelaItemData& item, std::string handle) {
    auto [path, name] = SplitItemId(item.FItemID);
    entry.ItemPath = std::move(path);
    entry.ItemName = std::move(name);
    entry.ClientItemHandle = std::move(handle);
    entry.ReqType = RequestTypeText(item);
}

}  // namespace

// Read under the lock, but the value may be stale as soon as it is returned.
int PollThreadsRunning() {
    std::lock_guard lock(PollThreads().lock);
    return PollThreads().running;
}

bool WaitForPollThreads(std::chrono::milliseconds timeout) {
    std::unique_lock lock(PollThreads().lock);
    // Returns false when the timeout passes with threads still running, and returns at once when
    // none run. The predicate also covers spurious wakeups.
    return PollThreads().changed.wait_for(lock, timeout, [] { return PollThreads().running == 0; });
}

// ---- the poll thread ----

namespace {

// The share holds a copy of the group's lock handle and a raw group pointer that only
// StopPollThread clears. The count rises here before any thread exists, and RunCounted lowers it
// on every path.
std::shared_ptr<TPollShared> NewPollShared(TVelaXMLGroup& group) {
    auto shared = std::make_shared<TPollShared>();
    shared->groupLock = group.Lock();
    shared->group = &group;
    std::lock_guard lock(PollThreads().lock);
    ++PollThreads().running;
    return shared;
}

void PollThreadEnded() {
    std::lock_guard lock(PollThreads().lock);
    --PollThreads().running;
    PollThreads().changed.notify_all();
}

// Hands work to the group's owning thread (or runs it under the group's lock when there is none).
auto Deliverer(const std::shared_ptr<TPollShared>& shared, MainThreadDispatcher* mainThread) {
    // Each call wraps the work so it runs under the group's lock and only while the group is still
    // attached. With a dispatcher the work is posted to run later on the owning thread; without
    // one it runs at once on the poll thread.
    return [shared, mainThread](std::function<void(TVelaXMLGroup&)> work) {
        auto run = [shared, work = std::move(work)] {
            std::lock_guard lock(*shared->groupLock);
            if (!shared->group) return;  // detached: what it received is dropped
            work(*shared->group);
        };
        if (mainThread) {
            mainThread->Post(std::move(run));
        } else {
            run();
        }
    };
}

// Runs the body on a thread nobody waits for, counted among the poll threads (NewPollShared
// counted it) until the body and all it holds (a transport) are gone.
template <typename Body>
void RunCounted(Body body) {
    // If std::thread cannot start, the count raised by NewPollShared is lowered and the error
    // passes to the caller.
    try {
        std::thread([body = std::move(body)]() mutable {
            {
                // The body is moved into a local in an inner scope, so its captures, such as the
                // connection data, are destroyed before PollThreadEnded lowers the count.
                // WaitForPollThreads therefore returns only after they are gone.
                Body run = std::move(body);
                try {
                    run();
                } catch (...) {
                    // an escaping error ends the thread
                }
            }
            PollThreadEnded();
        }).detach();
    } catch (...) {
        PollThreadEnded();  // no thread: nothing else would end the count
        throw;
    }
}

}  // namespace

// Waits out the pause, cut short when StopPollThread sets cancelEvent, then makes one Subscribe
// call with its own connection data. The reply, or an empty optional after any std::exception,
// goes to RetryAnswered. A termination during the pause or the call drops the result.
std::shared_ptr<TPollShared> TVelaPollRefresh::StartRetry(TVelaXMLGroup& group, int32_t pauseMs,
                                                          xml::Subscribe request, std::unique_ptr<TdSOAPData> data,
                                                          MainThreadDispatcher* mainThread) {
    auto shared = NewPollShared(group);
    RunCounted([shared, pauseMs, request = std::move(request), data = std::move(data),
                deliver = Deliverer(shared, mainThread)] {
        shared->cancelEvent.WaitFor(std::chrono::milliseconds(pauseMs));
        if (shared->terminated) return;
        // the call is made here, so that a server that does not answer holds up no one
        auto reply = std::make_shared<std::optional<SubscribeResponse>>();
        try {
            *reply = RequestSubscribe(*data, request);
        } catch (const std::exception&) {
        }
        if (!shared->terminated) deliver([reply](TVelaXMLGroup& target) { target.RetryAnswered(*reply); });
    });
    return shared;
}

std::shared_ptr<TPollShared> TVelaPollRefresh::Start(TVelaXMLGroup& group, std::unique_ptr<TdSOAPData> data,
                                                     std::shared_ptr<TServerClock> clock,
                                                     MainThreadDispatcher* mainThread, const Settings& settings) {
    auto shared = NewPollShared(group);
    RunCounted([shared, data = std::move(data), clock = std::move(clock), settings,
                deliver = Deliverer(shared, mainThread)] {
        // With neither wait time nor hold time set, the thread pauses a full interval after each
        // reply. Otherwise polls start at fixed steps from the previous start, and the server is
        // asked to hold the reply.
        const bool byUpdateRate = settings.waitTime < 1 && settings.holdTime < 1;
        const int64_t waitPlusHold = int64_t{settings.waitTime} + settings.holdTime;
        // Twice wait plus hold, kept between 10000 and INT32_MAX, or -1 when the sum is 0 or less.
        // For example, wait 2000 plus hold 1000 gives 6000, raised to 10000, and 8000 plus 4000
        // gives 24000. The 64-bit sum keeps two large int32 values from overflowing.
        const int32_t timeout =
            waitPlusHold <= 0 ? -1 : static_cast<int32_t>(std::clamp<int64_t>(2 * waitPlusHold, 10000, INT32_MAX));
        // A server that answers at once is still asked no faster than the group's rate.
        const auto interval = std::chrono::milliseconds(std::max(settings.updateRate, kShortestPollMs));
        // Starting one interval in the past lets the first poll in fixed-step mode go out without
        // a wait.
        auto lastPoll = std::chrono::steady_clock::now() - interval;
        bool lost = false;
        try {
            while (!shared->terminated) {
                const auto now = std::chrono::steady_clock::now();
                const auto next = byUpdateRate ? now + interval : lastPoll + interval;
                if (next > now)
                    shared->cancelEvent.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(next - now));
                if (shared->terminated) break;
                lastPoll = std::chrono::steady_clock::now();
                SubscriptionPolledRefresh request;
                request.Options.emplace();
                request.Options->ReturnErrorText = false;
                request.Options->ReturnItemTime = true;
                request.ServerSubHandles.push_back(settings.subscriptionHandle);
                // The hold time is sent as an absolute server time: the clock's estimate plus
                // holdTime divided by the milliseconds in a day. For example, 1000 ms adds 1/86400
                // of a day.
                if (!byUpdateRate) request.HoldTime = clock->Now() + settings.holdTime / 86400000.0;
                request.WaitTime = settings.waitTime;
                std::optional<SubscriptionPolledRefreshResponse> reply;
                try {
                    reply = RequestPolledRefresh(*data, request, timeout);
                } catch (const std::exception&) {
                    // no reply: the subscription counts as lost
                }
                // Checked again because StopPollThread may have run while the request was out. In
                // that case nothing is delivered, not even a loss.
                if (shared->terminated) break;
                // A failed call and a server that no longer knows the handle both end the loop as
                // a lost subscription.
                if (!reply || !reply->InvalidServerSubHandles.empty()) {
                    lost = true;
                    break;
                }
                // Poll replies renew the shared server-time reference that later hold times are
                // based on.
                if (reply->SubscriptionPolledRefreshResult) clock->Feed(reply->SubscriptionPolledRefreshResult->ReplyTime);
                // A reply with no changed items posts nothing.
                if (FirstItems(reply->RItemList).empty()) continue;
                // Values wait in one slot until the owning thread takes them: a busy owner gets the
                // latest of each item, not a queue that grows with every poll.
                bool post = false;
                {
                    std::lock_guard lock(shared->pendingLock);
                    for (ItemValue& value : reply->RItemList[0].Items)
                        if (!settings.handles || settings.handles->contains(value.ClientItemHandle))
                            shared->pending.insert_or_assign(value.ClientItemHandle, std::move(value));
                    // Only the first batch since the last take posts a delivery. Later batches
                    // join the pending map and go out with that same delivery.
                    post = !std::exchange(shared->pendingPosted, true);
                }
                if (post) {
                    // The delivery empties the whole map and clears pendingPosted under
                    // pendingLock, so a batch arriving after it posts a new delivery.
                    deliver([shared](TVelaXMLGroup& target) {
                        std::vector<ItemValue> values;
                        {
                            std::lock_guard taken(shared->pendingLock);
                            values.reserve(shared->pending.size());
                            for (auto& [handle, value] : shared->pending) values.push_back(std::move(value));
                            shared->pending.clear();
                            shared->pendingPosted = false;
                        }
                        target.ApplyPolledValues(values);
                    });
                }
            }
        } catch (...) {
            lost = !shared->terminated;  // a poll that cannot go on: the group must hear of it
        }
        if (lost) {
            // Set before the notice, so anything that checks this share afterwards sees the thread
            // as ended.
            shared->terminated = true;
            deliver([](TVelaXMLGroup& target) { target.SubscriptionLost(); });
        }
    });
    return shared;
}

// ---- the group ----

TVelaXMLGroup::TVelaXMLGroup(TVelaXMLDAConnection& connection)
    : TVelaIntfComponent(connection.Owner()), connectionRef_(&connection), connection_(connection) {}

// Stopping under the group lock detaches the share. A delivery waiting for that lock then finds no
// group and drops its work.
TVelaXMLGroup::~TVelaXMLGroup() {
    std::lock_guard lock(*lock_);
    StopPollThread();
}

int32_t TVelaXMLGroup::QueryInterface(const VelaGuid& iid, void** object) {
    return AnswerQuery<IVelaGroup>(this, iid == IID_IVelaUnknown || iid == IID_IVelaGroup, object);
}

// Returns nullptr when the owner is not a TdHandleComponent, and deliveries then run on the poll
// thread.
MainThreadDispatcher* TVelaXMLGroup::MainThread() const {
    auto* handler = dynamic_cast<TdHandleComponent*>(Owner());
    return handler ? handler->MainThread() : nullptr;
}

// Only records the settings and hands out a new group handle. No request goes to the server, no
// subscription starts, any earlier item list is dropped, and the caller's updateRate is left as
// passed.
void TVelaXMLGroup::AddGroup(int32_t& serverHandle, const std::string& name, int32_t clientHandle, bool active,
                             float deadBand, int32_t timeBias, int32_t localeId, int32_t& updateRate,
                             bool createOnDatachange, int32_t holdTime, int32_t waitTime) {
    std::lock_guard lock(*lock_);
    FName = name;
    FId = clientHandle;
    FClientHandle = clientHandle;
    FActive = active;
    FDeadBand = deadBand;
    FTimeBias = timeBias;
    FLocaleid = localeId;
    FUpDateRate = updateRate;
    FWaitTime = waitTime;
    FHoldTime = holdTime;
    FUseCallback = createOnDatachange;
    FItems.clear();
    FActiveCount = 0;
    FServerHandle = nextGroupIdentity.fetch_add(1);
    serverHandle = FServerHandle;
}

// A handle of -1 means the group was already removed, so a second call does nothing. On server
// shutdown only the poll thread stops; otherwise the subscription is also cancelled at the server.
// Items are released on both paths, also when the cancel request throws.
void TVelaXMLGroup::RemoveGroup(bool serverShutdown, int32_t& serverHandle) {
    std::lock_guard lock(*lock_);
    if (serverHandle == -1) return;
    serverHandle = -1;
    FServerHandle = -1;
    FId = -1;
    const auto release = [this] {
        for (const auto& item : FItems) ForgetItem(*item);
        FItems.clear();
        FActiveCount = 0;
    };
    try {
        if (serverShutdown) {
            StopPollThread();
        } else {
            CancelSubscription();
        }
    } catch (...) {
        release();
        throw;
    }
    release();
}

void TVelaXMLGroup::GetState(TVelaGroupStateRec& state) {
    std::lock_guard lock(*lock_);
    state.UpdateRate = FUpDateRate;
    state.IsActive = FActive;
    state.Name = FName;
    state.TimeBias = FTimeBias;
    state.DeadBand = FDeadBand;
    state.LocaleId = FLocaleid;
    state.ClientHandle = FClientHandle;
    state.ServerHandle = FServerHandle;
    state.Holdtime = FHoldTime;
    state.Waittime = FWaitTime;
    state.GroupState = 0;
}

// Every change rebuilds the subscription, which an active group requests anew with the new
// settings.
void TVelaXMLGroup::SetState(int32_t& updateRate, bool active, int32_t timeBias, float deadBand, int32_t localeId,
                             int32_t clientHandle, int32_t holdTime, int32_t waitTime) {
    std::lock_guard lock(*lock_);
    // Cancelling must come before the fields change: CancelSubscription decides on the current
    // FActive, so deactivating the group still cancels the subscription at the server.
    CancelSubscription();
    FActive = active;
    FDeadBand = deadBand;
    FTimeBias = timeBias;
    FLocaleid = localeId;
    FUpDateRate = updateRate;
    FClientHandle = clientHandle;
    FHoldTime = holdTime;
    FWaitTime = waitTime;
    if (FActive) SubscribeOrRetry();
}

// Reads nothing directly. It rebuilds the subscription, whose reply carries values that are posted
// as a data change.
void TVelaXMLGroup::Refresh(int32_t) {
    std::lock_guard lock(*lock_);
    CancelSubscription();
    if (FActive) SubscribeOrRetry();
}

bool TVelaXMLGroup::AddItems(TVelaItemList& items, bool) {
    std::lock_guard lock(*lock_);
    // All items are checked before any is added, so one item already placed in a group leaves this
    // group unchanged.
    for (const auto& item : items.Items())
        if (item->FServerHandle != -1)
            throw EOPCItemException("Item " + item->FItemID + " already exists on OPC server");
    for (const auto& item : items.Items()) {
        FItems.push_back(item);
        item->FServerHandle = FServerHandle;
        HandleOf(item);
    }
    CountActive();
    // The subscription is rebuilt to include the new items, and an inactive group returns true
    // without sending a request.
    CancelSubscription();
    return FActive ? SubscribeOrRetry() : true;
}

bool TVelaXMLGroup::RemoveItems(bool serverShutdown, TVelaItemList& items) {
    std::lock_guard lock(*lock_);
    bool activeRemoved = false;
    for (const auto& item : items.Items()) {
        // Items that are not in this group are skipped.
        const auto found = std::find(FItems.begin(), FItems.end(), item);
        if (found == FItems.end()) continue;
        activeRemoved = activeRemoved || item->FIsActive;
        FItems.erase(found);
        item->FServerHandle = -1;
        ForgetItem(*item);
    }
    CountActive();
    // Only removing an active item changes the subscribed set, so only then is the subscription
    // rebuilt. On server shutdown no request is sent.
    if (activeRemoved && !serverShutdown) {
        CancelSubscription();
        if (FActive) SubscribeOrRetry();
    }
    return true;
}

bool TVelaXMLGroup::SetActiveState(TVelaItemList& items, bool active) {
    std::lock_guard lock(*lock_);
    // Every item must be in the group before any state changes.
    for (const auto& item : items.Items())
        if (std::find(FItems.begin(), FItems.end(), item) == FItems.end())
            throw EOPCItemException("item not exists in list");
    for (const auto& item : items.Items()) item->FIsActive = active;
    CountActive();
    CancelSubscription();
    if (FActive) SubscribeOrRetry();
    return true;
}

bool TVelaXMLGroup::GetEUInfos(TVelaItemList& items) { return FetchEUInfos(connection_, items); }

void TVelaXMLGroup::CountActive() {
    FActiveCount = static_cast<int32_t>(std::count_if(FItems.begin(), FItems.end(), [](const auto& i) { return i->FIsActive; }));
}

// ---- item handles ----

std::string TVelaXMLGroup::HandleOf(const TVelaItemDataPtr& item) {
    // Handles are per-group counters sent as decimal text, and an item keeps its handle until
    // ForgetItem, so repeated requests reuse it. items_ holds weak references, so the handle of a
    // destroyed item resolves to nothing.
    auto found = handles_.find(item.get());
    if (found == handles_.end()) {
        const uint64_t handle = nextHandle_++;
        found = handles_.emplace(item.get(), handle).first;
        items_[handle] = item;
    }
    return std::to_string(found->second);
}

TVelaItemDataPtr TVelaXMLGroup::ItemOf(const std::string& handle) {
    uint64_t number = 0;
    // Only text that is wholly a decimal number parses. Text such as "12x" or "-3", or a number
    // never handed out, gives nullptr.
    const auto [end, ec] = std::from_chars(handle.data(), handle.data() + handle.size(), number);
    if (ec != std::errc() || end != handle.data() + handle.size()) return nullptr;
    const auto found = items_.find(number);
    return found == items_.end() ? nullptr : found->second.lock();
}

// Removes both directions of the mapping, and ignores an item that was never given a handle.
void TVelaXMLGroup::ForgetItem(const TVelaItemData& item) {
    const auto found = handles_.find(&item);
    if (found == handles_.end()) return;
    items_.erase(found->second);
    handles_.erase(found);
}

void TVelaXMLGroup::StoreItemValue(TVelaItemData& item, const ItemValue& value) {
    item.FValue = value.Value;
    // The reply's type becomes the canonical type only when the item asked for no type and has
    // none yet, so the first value received fixes it.
    if (item.FRequestDatatype == vtEMPTY && item.FCanonicalDatatype == 0) item.FCanonicalDatatype = value.Value.Type();
    item.FTimeStamp = value.Timestamp;
    item.FQuality = ItemValueQuality(value);
}

void TVelaXMLGroup::PostDataChange(std::unique_ptr<TVelaItemList> list) {
    // Nothing is posted for an empty list, for a removed group (FId is -1) or for a group without
    // an owner. Otherwise the list passes into the message.
    if (list->Empty() || FId == -1 || !Owner()) return;
    Owner()->PostMsg(kMsgDataChange, std::move(list), FId);
}

// ---- reads and writes ----

bool TVelaXMLGroup::ReadItems(TVelaItemList& items) {
    std::lock_guard lock(*lock_);
    if (items.Empty()) return true;
    Read request;
    request.Options.emplace();
    request.Options->ReturnErrorText = true;
    request.Options->ReturnItemTime = true;
    request.Options->ClientRequestHandle = std::to_string(FServerHandle);
    auto& list = request.ItemList.emplace_back();
    AskedItems asked;
    for (const auto& item : items.Items()) {
        const std::string handle = HandleOf(item);
        FillItemEntry(list.Items.emplace_back(), *item, handle);
        asked.Add(handle, item);
    }
    // Runs synchronously on the calling thread, under the group lock, with the connection's own
    // transport.
    ReadResponse reply = RequestRead(connection_.GetConnectData(), request);
    if (reply.ReadResult) connection_.FeedServerTime(*reply.ReadResult);
    bool ok = true;
    for (const ItemValue& value : FirstItems(reply.RItemList)) {
        const TVelaItemDataPtr item = asked.Take(value.ClientItemHandle);
        if (!item) continue;
        const int32_t code = ResultIdToCode(value.ResultID);
        // A negative code is a failure: the item gets quality 0 and keeps its old value.
        if (code < 0) {
            item->FQuality = 0;
            item->FLastError = code;
            ok = false;
            continue;
        }
        StoreItemValue(*item, value);
        item->FLastError = code;  // 0, or a success code such as S_CLAMP
    }
    // True only when every item was answered with a non-negative code. Unanswered items get kEFail
    // and quality 0.
    return asked.FailUnanswered(true) && ok;
}

bool TVelaXMLGroup::WriteItems(TVelaItemList& items) {
    std::lock_guard lock(*lock_);
    if (items.Empty()) return true;
    Write request;
    request.Options.emplace();
    request.Options->ReturnErrorText = true;
    request.Options->ReturnItemTime = true;
    request.Options->ClientRequestHandle = std::to_string(FServerHandle);
    // Asking for values on reply lets the stored value show what the server took, not only what
    // was sent.
    request.ReturnValuesOnReply = true;
    auto& list = request.ItemList.emplace_back();
    AskedItems asked;
    for (const auto& item : items.Items()) {
        ItemValue& entry = list.Items.emplace_back();
        const std::string handle = HandleOf(item);
        FillItemEntry(entry, *item, handle);
        asked.Add(handle, item);
        entry.Value = item->FWantValue;
        // With a requested type the value is converted first, except an empty or null value, which
        // goes as it is.
        if (item->FRequestDatatype != vtEMPTY && !item->FWantValue.IsEmpty() && !item->FWantValue.IsNull())
            entry.Value = item->FWantValue.ChangeType(item->FRequestDatatype);
    }
    WriteResponse reply = RequestWrite(connection_.GetConnectData(), request);
    if (reply.WriteResult) connection_.FeedServerTime(*reply.WriteResult);
    bool ok = true;
    for (const ItemValue& value : FirstItems(reply.RItemList)) {
        const TVelaItemDataPtr item = asked.Take(value.ClientItemHandle);
        if (!item) continue;
        const int32_t code = ResultIdToCode(value.ResultID);
        // written, though it cannot be read back: a success
        if (code < 0 && code != kOpcEWriteOnly) {
            item->FLastError = code;
            ok = false;
            continue;
        }
        const bool wantedEmpty = item->FWantValue.IsEmpty();
        // When the server returns no value, the wanted value is stored, so the item shows what was
        // sent.
        const Variant written = value.Value.IsEmpty() ? item->FWantValue : value.Value;
        ItemValue stored = value;
        stored.Value = written;
        StoreItemValue(*item, stored);
        // The error is kOpcEBadType when the wanted value was empty, otherwise a positive success
        // code or 0. So kOpcEWriteOnly, though negative, ends as 0 for a non-empty wanted value.
        item->FLastError = wantedEmpty ? kOpcEBadType : code > 0 ? code : 0;
        item->IncrementChangeCount();
    }
    // Unanswered items get kEFail but, unlike in a read, keep their quality.
    return asked.FailUnanswered(false) && ok;
}

// ---- the subscription ----

std::optional<xml::Subscribe> TVelaXMLGroup::SubscribeRequest() {
    // No subscription is wanted without callbacks or without an active item, and callers treat
    // nullopt as nothing to do.
    if (!FUseCallback || FActiveCount == 0) return std::nullopt;
    xml::Subscribe request;
    request.Options.emplace();
    request.Options->ReturnErrorText = false;
    request.Options->ReturnItemTime = true;
    request.Options->ClientRequestHandle = std::to_string(FServerHandle);
    request.Options->LocaleID = "en";
    request.ReturnValuesOnReply = true;
    // The larger of the update rate and wait plus hold, plus 10000 ms, capped at INT32_MAX. For
    // example, rate 1000, wait 2000 and hold 3000 give 15000.
    request.SubscriptionPingRate = static_cast<int32_t>(
        std::min<int64_t>(std::max<int64_t>(FUpDateRate, int64_t{FWaitTime} + FHoldTime) + 10000, INT32_MAX));
    auto& list = request.ItemList.emplace_back();
    list.Deadband = FDeadBand;
    list.RequestedSamplingRate = FUpDateRate;
    list.EnableBuffering = false;
    for (const auto& item : FItems) {
        // Every item, active or not, is stamped with the current group handle, but only active
        // items are subscribed.
        item->FServerHandle = FServerHandle;
        if (!item->FIsActive) continue;
        SubscribeRequestItem& entry = list.Items.emplace_back();
        auto [path, name] = SplitItemId(item->FItemID);
        entry.ItemPath = std::move(path);
        entry.ItemName = std::move(name);
        entry.ClientItemHandle = HandleOf(item);
        entry.ReqType = RequestTypeText(*item);
    }
    return request;
}

bool TVelaXMLGroup::Subscribe() {
    std::optional<xml::Subscribe> request = SubscribeRequest();
    if (!request) return true;
    // Exceptions from the request pass to the caller, where SubscribeOrRetry may schedule a retry.
    SubscribeResponse reply = RequestSubscribe(connection_.GetConnectData(), *request);
    return TakeSubscribeReply(reply);
}

bool TVelaXMLGroup::SubscribeOrRetry() {
    try {
        return Subscribe();
    } catch (...) {
        // the server may be away for a while: the group keeps trying, as after a lost subscription
        if (FActive && FUseCallback && FActiveCount > 0 && FServerSubHandle.empty() && !FPollThread) ScheduleRetry();
        throw;
    }
}

bool TVelaXMLGroup::TakeSubscribeReply(SubscribeResponse& reply) {
    // A reply with no result block or no item list throws before any group state changes.
    if (!reply.SubscribeResult || reply.RItemList.empty())
        throw EOPCServerException("wrong result from OPC Server (Subscribe)");
    connection_.FeedServerTime(*reply.SubscribeResult);
    FServerSubHandle = reply.ServerSubHandle;
    // The time is kept so that a later loss can tell how long this subscription lived.
    lastSubscribed_ = std::chrono::steady_clock::now();
    bool ok = true;
    auto changed = std::make_unique<TVelaItemList>();
    for (const SubscribeItemValue& entry : reply.RItemList[0].Items) {
        // Entries without a value block, or with a handle that resolves to no item, are skipped.
        if (!entry.ItemValue_) continue;
        const ItemValue& value = *entry.ItemValue_;
        const TVelaItemDataPtr item = ItemOf(value.ClientItemHandle);
        if (!item) continue;
        item->IncrementChangeCount();
        const int32_t code = ResultIdToCode(value.ResultID);
        if (code < 0) {
            item->FQuality = 0;  // no value of a failed item is taken
            item->FLastError = code;
            ok = false;
        } else {
            StoreItemValue(*item, value);
            item->FLastError = code;  // also clears what a lost subscription left
            changed->Add(item);
        }
    }
    PostDataChange(std::move(changed));
    // In design mode no poll thread starts, so values arrive only with the subscribe reply.
    if (!connection_.DesignMode()) {
        TVelaPollRefresh::Settings settings;
        settings.subscriptionHandle = FServerSubHandle;
        settings.updateRate = FUpDateRate;
        settings.waitTime = FWaitTime;
        settings.holdTime = FHoldTime;
        // The poll thread gets a snapshot of the active handles and drops values for any others.
        auto handles = std::make_shared<std::set<std::string>>();
        for (const auto& item : FItems)
            if (item->FIsActive) handles->insert(HandleOf(item));
        settings.handles = std::move(handles);
        // Every path that reaches here has first stopped or released the previous thread, so this
        // assignment replaces no running one.
        FPollThread = TVelaPollRefresh::Start(*this, connection_.CopyConnectData(), connection_.Clock(), MainThread(),
                                              settings);
    }
    return ok;
}

// Does not wait for the thread. It detaches the share, marks it terminated and wakes its wait, and
// the thread ends on its own; a request already out finishes, but its result is dropped.
void TVelaXMLGroup::StopPollThread() {
    if (!FPollThread) return;
    std::shared_ptr<TPollShared> thread = std::move(FPollThread);
    thread->group = nullptr;
    thread->terminated = true;
    thread->cancelEvent.Set();
}

void TVelaXMLGroup::CancelSubscription() {
    // Without a subscription handle only the local thread stops, which also ends a pending retry.
    // With one, the handle is cleared before the cancel request, so a request that fails still
    // leaves the group unsubscribed.
    if (!FUseCallback || !FActive || FServerSubHandle.empty()) {
        StopPollThread();
        return;
    }
    StopPollThread();
    SubscriptionCancel request;
    request.ServerSubHandle = std::exchange(FServerSubHandle, std::string());
    RequestSubscriptionCancel(connection_.GetConnectData(), request);
}

void TVelaXMLGroup::ApplyPolledValues(std::vector<ItemValue>& values) {
    std::lock_guard lock(*lock_);
    auto changed = std::make_unique<TVelaItemList>();
    for (const ItemValue& value : values) {
        const TVelaItemDataPtr item = ItemOf(value.ClientItemHandle);
        if (!item) continue;
        const int32_t code = ResultIdToCode(value.ResultID);
        if (code < 0) {
            // the item failed at the server: it turns bad and keeps its last value
            const uint16_t quality = value.Quality ? QualityToDa(value.Quality->QualityField) : 0;
            // A server quality is kept only below 0x40; anything higher becomes 0, so the item
            // stays bad.
            item->FQuality = quality < 0x40 ? quality : 0;
            item->FLastError = code;
        } else {
            StoreItemValue(*item, value);
            item->FLastError = code;
        }
        // Failed items are posted too, so the client sees the change in quality.
        item->IncrementChangeCount();
        changed->Add(item);
    }
    PostDataChange(std::move(changed));
}

void TVelaXMLGroup::SubscriptionLost() {
    std::lock_guard lock(*lock_);
    StopPollThread();
    FServerSubHandle.clear();
    // An inactive or empty group posts nothing and schedules no retry.
    if (!FActive || FItems.empty()) return;
    auto bad = std::make_unique<TVelaItemList>();
    for (const auto& item : FItems) {
        item->FQuality = kQualityOutOfService;
        item->FLastError = kOpcEInvalidHandle;
        item->IncrementChangeCount();
        bad->Add(item);
    }
    PostDataChange(std::move(bad));
    // a subscription that lived a while starts the pauses afresh
    if (std::chrono::steady_clock::now() - lastSubscribed_ > kRetryForgottenAfter) retryPauseMs_ = 0;
    ScheduleRetry();
}

void TVelaXMLGroup::ScheduleRetry() {
    std::optional<xml::Subscribe> request = SubscribeRequest();
    if (!request) return;
    // The first pause is the update rate held between 1000 and 10000 ms, and it doubles on each
    // further failure up to 10000. For example, rate 500 gives 1000, 2000, 4000, 8000, then 10000.
    const int32_t first = std::min(std::max(FUpDateRate, kFirstRetryMs), kLongestRetryMs);
    retryPauseMs_ = retryPauseMs_ == 0 ? first : std::min(retryPauseMs_ * 2, kLongestRetryMs);
    // Design mode still advances the pause but starts no thread.
    if (connection_.DesignMode()) return;
    FPollThread = TVelaPollRefresh::StartRetry(*this, retryPauseMs_, std::move(*request), connection_.CopyConnectData(),
                                               MainThread());
}

void TVelaXMLGroup::RetryAnswered(std::optional<SubscribeResponse>& reply) {
    std::lock_guard lock(*lock_);
    FPollThread.reset();  // the retry thread, done
    // The group may have changed while the retry ran. When no subscription is wanted any more, or
    // one already exists, the reply is ignored.
    if (!FUseCallback || !FActive || FActiveCount == 0 || !FServerSubHandle.empty()) return;
    try {
        if (reply) {
            TakeSubscribeReply(*reply);
            return;
        }
    } catch (const std::exception&) {
    }
    // Reached after a failed call or an unusable reply, and the next attempt waits longer.
    ScheduleRetry();
}

}  // namespace vela::xml
