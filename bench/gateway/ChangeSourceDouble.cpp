/*
 * Stands in for a remote data server inside the gateway's process. A connection class registered
 * for the coXML connection type takes an update period from a URL, and each group it creates runs
 * a producer thread that rewrites its items' values round robin and posts them to the group's
 * owner as data-change messages. A group takes the connection's period as it stands when the group
 * is created: 100 ms until Connect sets one. Item list, active flag and stop flag are shared
 * between toolkit calls and the producer thread under one mutex. Process-wide counters and a
 * thread-id list let the benchmark read totals and find the producers.
 */
#include "bench/gateway/ChangeSourceDouble.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "toolkit/ConnectionRegistry.h"
#include "toolkit/OPCResultTexts.h"
#include "toolkit/VelaDAClient.h"
#include "toolkit/VelaExceptions.h"

namespace vela::bench {
namespace {

// Connect requires this prefix and reads the period from the digits right after it;
// ChangeSourceUrl builds URLs the same way.
constexpr char kScheme[] = "testdouble-changes://every/";
constexpr uint32_t kGoodQuality = 0xC0;     // the DA form: records of this connection type hold it
constexpr int16_t kCanonicalType = vtI4;
constexpr int32_t kReadWrite = 3;
// Upper bound of the producer's tick; a period shorter than this shortens the tick to the period.
constexpr int kTickMs = 10;

// Totals since process start, added to by every producer thread and read by ChangeSourceCounts
// without taking a lock.
std::atomic<uint64_t> producedChanges{0};
std::atomic<uint64_t> postedMessages{0};

// Guards the list from LiveThreadIds, to which each producer adds its own id on start and from
// which it removes the id on exit.
std::mutex threadIdsMutex;
std::vector<unsigned long>& LiveThreadIds() {
    static std::vector<unsigned long> ids;
    return ids;
}

class DoubleConnection;

class DoubleGroup final : public TVelaIntfComponent, public IVelaGroup {
public:
    DoubleGroup(TVelaComponent* owner, int periodMs) : TVelaIntfComponent(owner), periodMs_(periodMs) {}
    ~DoubleGroup() override { Stop(); }

    int32_t QueryInterface(const VelaGuid& iid, void** object) override {
        return AnswerQuery(static_cast<IVelaGroup*>(this), iid == IID_IVelaGroup || iid == IID_IVelaUnknown, object);
    }
    uint32_t AddRef() override { return AddRefImpl(); }
    uint32_t Release() override { return ReleaseImpl(); }

    // Always reports server handle 1. The client handle is kept to tag posted changes, and
    // activating the group starts the producer.
    void AddGroup(int32_t& serverHandle, const std::string&, int32_t clientHandle, bool active, float, int32_t,
                  int32_t, int32_t&, bool, int32_t, int32_t) override {
        serverHandle = 1;
        clientHandle_ = clientHandle;
        SetActive(active);
    }
    // Joins the producer; stopping_ is never cleared afterwards, so this group posts no more
    // changes.
    void RemoveGroup(bool, int32_t& serverHandle) override {
        Stop();
        serverHandle = -1;
    }
    void SetName(const std::string&) override {}
    void GetState(TVelaGroupStateRec& state) override {
        state.ServerHandle = 1;
        state.ClientHandle = clientHandle_;
        state.IsActive = active_;
    }
    void SetState(int32_t&, bool active, int32_t, float, int32_t, int32_t clientHandle, int32_t, int32_t) override {
        clientHandle_ = clientHandle;
        SetActive(active);
    }
    bool SyncWrite(TVelaItemList& items) override { return Accept(items); }
    bool AsyncWrite(TVelaItemList& items) override { return Accept(items); }
    bool AsyncRead(TVelaItemList& items) override { return Accept(items); }
    bool SyncRead(TVelaItemList& items, bool) override { return Accept(items); }
    bool GetEUInfos(TVelaItemList& items) override {
        for (const auto& item : items) item->FEUType = 0;
        return true;
    }
    void CancelLastAsyncCall() override {}
    void Refresh(int32_t) override {}
    // Gives every item the fixed type, access rights, good quality and value 0. Only when add is
    // true are server handles handed out, counting up from 1, and the items kept for the producer;
    // with add false the items are filled in but not kept.
    bool AddItems(TVelaItemList& items, bool add) override {
        for (const auto& item : items) {
            item->FLastError = 0;
            item->FCanonicalDatatype = kCanonicalType;
            item->FAccessRights = kReadWrite;
            item->FQuality = kGoodQuality;
            item->FValue = Variant(int32_t{0});
            if (add) item->FServerHandle = nextHandle_++;
        }
        if (!add) return true;
        // The lock is needed only for the list, which the producer thread walks while it holds the
        // same mutex.
        std::lock_guard lock(mutex_);
        for (const auto& item : items) items_.push_back(item);
        return true;
    }
    // Items are matched by object identity, not by server handle, so an item that was never added
    // is simply not found; every listed item gets server handle -1 either way.
    bool RemoveItems(bool, TVelaItemList& items) override {
        std::unordered_set<const TVelaItemData*> gone;
        for (const auto& item : items) {
            gone.insert(item.get());
            item->FServerHandle = -1;
        }
        std::lock_guard lock(mutex_);
        std::erase_if(items_, [&gone](const TVelaItemDataPtr& item) { return gone.count(item.get()) > 0; });
        return true;
    }
    bool SetActiveState(TVelaItemList&, bool) override { return true; }
    bool SetDatatypes(TVelaItemList&) override { return true; }
    TVelaIntfComponent* GetObject() override { return this; }

private:
    // Reads and writes only clear each item's error and report success; values change solely in
    // the producer thread.
    static bool Accept(TVelaItemList& items) {
        for (const auto& item : items) item->FLastError = 0;
        return true;
    }

    // Starts the producer on the first activation only. Deactivating leaves the thread running but
    // idle, because Produce skips ticks while active_ is false.
    void SetActive(bool active) {
        {
            std::lock_guard lock(mutex_);
            active_ = active;
        }
        if (active && !thread_.joinable()) thread_ = std::thread([this] { Produce(); });
    }

    // Called from RemoveGroup and the destructor. The flag is set under the lock before notifying,
    // so the producer cannot miss the wake-up between checking the predicate and going to sleep.
    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // Each tick changes the next slice of the items, round robin, so that every item changes
    // once a period; a late tick is not made up for.
    void Produce() {
        // Registers this thread so that ChangeSourceThreadIds reports it while it runs.
        const unsigned long self = GetCurrentThreadId();
        {
            std::lock_guard lock(threadIdsMutex);
            LiveThreadIds().push_back(self);
        }
        // Example: a 100 ms period ticks every 10 ms, and a 4 ms period ticks every 4 ms.
        const int tickMs = std::min(kTickMs, periodMs_);
        size_t next = 0;
        // Fractional number of items owed but not yet changed, so that item counts that do not
        // divide evenly over the ticks still average out.
        double carry = 0;
        int32_t round = 0;
        auto due = std::chrono::steady_clock::now();
        // Held throughout except while waiting, so toolkit calls that change items_ or active_ run
        // between ticks.
        std::unique_lock lock(mutex_);
        for (;;) {
            // Deadlines advance in fixed steps from the start, so the time the loop body takes
            // does not make the ticks drift.
            due += std::chrono::milliseconds(tickMs);
            // With a predicate, wait_until returns true only when stopping_ is set, which ends the
            // loop; a timeout with the flag still clear returns false.
            if (wake_.wait_until(lock, due, [this] { return stopping_; })) break;
            const auto now = std::chrono::steady_clock::now();
            // When more than one tick behind, the schedule restarts from now instead of running
            // the missed ticks back to back.
            if (now > due + std::chrono::milliseconds(tickMs)) due = now;
            if (!active_ || items_.empty()) continue;
            const size_t count = items_.size();
            // Example: 1000 items, a 10 ms tick and a 100 ms period add 100 per tick, so each tick
            // takes 100 items and every item changes once in ten ticks. With 15 items each tick
            // adds 1.5, so ticks alternate between 1 and 2 items.
            carry += static_cast<double>(count) * tickMs / periodMs_;
            // The cap keeps one tick from visiting any item twice.
            const size_t take = std::min(count, static_cast<size_t>(carry));
            carry -= static_cast<double>(take);
            if (take == 0) continue;
            ++round;
            const DateTime stamp = NowLocal();
            auto list = std::make_unique<TVelaItemList>();
            list->Items().reserve(take);
            for (size_t k = 0; k < take; ++k, ++next) {
                const TVelaItemDataPtr& item = items_[next % count];
                // round grows with every producing tick, so an item's new value always differs
                // from the one it got the last time it was changed.
                item->FValue = Variant(static_cast<int32_t>(round + next % count));
                item->FQuality = kGoodQuality;
                item->FTimeStamp = stamp;
                item->FLastError = 0;
                item->IncrementChangeCount();
                list->Add(item);
            }
            // Indexing uses next % count, so the cursor stays in range even if items are removed
            // between ticks.
            next %= count;
            producedChanges += take;
            ++postedMessages;
            // The list is moved to the owner together with the group's client handle. With no
            // owner, the changes are still made and counted but not posted.
            if (Owner()) Owner()->PostMsg(kMsgDataChange, std::move(list), clientHandle_);
        }
        // Reached only after a stop; the id leaves the list before the thread ends, so a joined
        // group's thread is no longer reported.
        std::lock_guard ids(threadIdsMutex);
        std::erase(LiveThreadIds(), self);
    }

    const int periodMs_;
    int32_t clientHandle_ = 0;
    int32_t nextHandle_ = 1;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool active_ = false;
    bool stopping_ = false;
    std::vector<TVelaItemDataPtr> items_;
    std::thread thread_;
};

// Created through IFCreateDAServer. Apart from storing the period from the URL and the locale, it
// answers with fixed values.
class DoubleConnection final : public TVelaIntfComponent, public IVelaDAConnection {
public:
    explicit DoubleConnection(TVelaComponent* owner) : TVelaIntfComponent(owner) {}

    int periodMs() const { return periodMs_; }

    int32_t QueryInterface(const VelaGuid& iid, void** object) override {
        const bool known = iid == IID_IVelaDAConnection || iid == IID_IVelaConnection || iid == IID_IVelaUnknown;
        return AnswerQuery(static_cast<IVelaDAConnection*>(this), known, object);
    }
    uint32_t AddRef() override { return AddRefImpl(); }
    uint32_t Release() override { return ReleaseImpl(); }

    void Connect(const std::string&, const std::string& server, int32_t, const TStrings&,
                 const std::string&) override {
        // rfind at position 0 only tests whether server starts with the scheme.
        if (server.rfind(kScheme, 0) != 0) throw EOPCServerException("not a change-source URL: " + server);
        // sizeof counts kScheme's terminating zero, hence the minus one. atoi stops at the first
        // non-digit and gives 0 when there is none: ".../every/250" gives 250, while ".../every/"
        // gives 0, which the next line rejects.
        const int period = std::atoi(server.c_str() + sizeof(kScheme) - 1);
        if (period < 1) throw EOPCServerException("no period in " + server);
        periodMs_ = period;
    }
    void Disconnect() override {}
    int32_t GetLocaleId() override { return locale_; }
    bool SetOption(const std::string&, const std::string&) override { return false; }
    void SetLocaleId(int32_t localeId) override { locale_ = localeId; }
    int32_t ServerType() override { return 2; }
    TVelaIntfComponent* GetObject() override { return this; }
    tVelaConnectionType Connectiontype() override { return coXML; }
    bool SetClientName(const std::string&) override { return true; }
    bool DoTimer() override { return true; }
    std::string GetErrorString(int32_t code) override { return OPCResultTextOrUnknown(code); }
    std::string ErrorIDToString(int32_t code) override { return OPCResultTextOrUnknown(code); }
    // Every item exists: a read-write 32-bit integer.
    bool QueryAvailableProperties(TVelaPropertyRequests& items, const TStrings& propertyIds, bool,
                                  bool withValues) override {
        // Each request's property list is rebuilt from the requested ids. Only ids 1 and 5 are
        // answered, with the item type and the access rights; any other id, including a
        // non-numeric one that atoi turns into 0, gets an error status, while the call itself
        // still succeeds.
        for (TVelaPropertyRequest& request : items) {
            request.properties->Clear();
            for (const std::string& id : propertyIds) {
                TVelaItemProperty& property = request.properties->Add();
                property.FId = std::atoi(id.c_str());
                property.FStatusCode = 0;
                if (property.FId == 1) {
                    property.FDataType = vtI2;
                    if (withValues) property.FValue = Variant(kCanonicalType);
                } else if (property.FId == 5) {
                    property.FDataType = vtI4;
                    if (withValues) property.FValue = Variant(kReadWrite);
                } else {
                    property.FStatusCode = static_cast<int32_t>(0xC0040203);  // no such property
                }
            }
        }
        return true;
    }
    std::string LookupItemId(const std::string&, int32_t) override { return {}; }
    void GetServerInfo(TServerStateRecord& status, int32_t) override {
        status.ServerState = 1;
        status.VendorInfo = "change-source test double";
    }
    VelaPtr<IVelaBrowser> CreateBrowser() override { return {}; }

private:
    int periodMs_ = 100;
    int32_t locale_ = 0;
};

}  // namespace

// The inverse of the parsing in Connect: ChangeSourceUrl(100) gives the scheme followed by "100".
std::string ChangeSourceUrl(int periodMs) { return kScheme + std::to_string(periodMs); }

// Registers the factories for the coXML connection type. The group factory needs the period that
// only DoubleConnection carries, so it rejects connections of any other class.
bool RegisterChangeSourceDouble() {
    TIFRegisterClass record;
    record.Connectiontype = coXML;
    record.IFCreateGroup = [](IVelaConnection& connection) {
        // GetObject returns the connection's own object, so this cast succeeds only for a
        // DoubleConnection.
        auto* source = dynamic_cast<DoubleConnection*>(connection.GetObject());
        if (!source) throw EOPCException("not a change-source connection");
        // The group gets the connection's owner as its owner, and that is the component whose
        // PostMsg receives the producer's changes.
        return VelaPtr<IVelaGroup>(new DoubleGroup(source->Owner(), source->periodMs()));
    };
    record.IFCreateBrowser = [](IVelaDAConnection& connection) { return connection.CreateBrowser(); };
    // Server names pass through unchanged as captions, with no class id.
    record.IFGetServerNames = [](const std::string& serverName, std::string& caption, std::string& classId) {
        caption = serverName;
        classId.clear();
    };
    record.IFCreateDAServer = [](TVelaComponent* owner, bool) {
        return VelaPtr<IVelaDAConnection>(new DoubleConnection(owner));
    };
    return RegisterConnectionClass(std::move(record));
}

// The two counters are read one after the other, so the pair may straddle a tick.
ChangeSourceTotals ChangeSourceCounts() { return {producedChanges.load(), postedMessages.load()}; }

// Returns a copy taken under the lock, so the caller can use it while producers start and stop.
std::vector<unsigned long> ChangeSourceThreadIds() {
    std::lock_guard lock(threadIdsMutex);
    return LiveThreadIds();
}

}  // namespace vela::bench
