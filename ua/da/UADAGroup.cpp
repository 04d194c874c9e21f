/*
 * Maps an OPC DA style group onto a UA subscription. The group's update rate, active flag and
 * deadband become the subscription's publishing interval, publishing mode and monitored-item
 * filters. Its items become monitored items on the Value attribute (13) of node ids parsed from
 * the item ids. fSubId carries the group's state: kNoSubscription means none, 0 marks a group
 * created without data change, whose items are only read and written directly, and other values
 * are the server's subscription id registered with the connection. Items and monitored items are
 * linked through client handles kept in two maps. Calls beyond the server's per-call operation
 * limits are split into slices, and asynchronous reads and writes finish in a callback that posts
 * kMsgDataChange or kMsgWriteComplete to the owner.
 */
#include "ua/da/UADAGroup.h"

#include <cmath>
#include <optional>

#include "toolkit/VelaExceptions.h"
#include "toolkit/VelaClient.h"
#include "toolkit/VelaMessages.h"
#include "toolkit/OPCResultTexts.h"
#include "ua/da/UADAConnection.h"
#include "ua/da/UADAMapping.h"
#include "ua/uaStatusCodes.h"
#include "ua/uaStructureBase.h"
#include "ua/uaVariantConvert.h"

namespace vela::ua {
namespace {

constexpr uint32_t kBadNodeIdInvalid = 0x80330000;
constexpr uint32_t kBadTimeout = 0x800A0000;
constexpr uint32_t kBadSubscriptionIdInvalid = 0x80280000;
constexpr uint32_t kDataChangeNotification = 811, kStatusChangeNotification = 820;

// Whether reading an item's value failed for the item itself. Any other status, Uncertain or
// Bad, is the value's quality: the item stands. A write-only item cannot be read but stands.
bool IsItemError(uint32_t valueStatus, int32_t accessRights) {
    // Masking keeps the code and drops the low 16 bits, so 0x803A0042 compares as 0x803A0000.
    const uint32_t code = valueStatus & 0xFFFF0000u;
    // NotReadable or UserAccessDenied is an item error only when the access level lacks the bit of
    // value 2, which the comment above ties to a writable item. With access level 2 the item
    // stands; ReadItems passes 0, so there any such status is an error.
    if (code == 0x803A0000u || code == 0x801F0000u) return (accessRights & 2) == 0;  // NotReadable, UserAccessDenied
    return IsValueReadFailure(valueStatus);
}

// An item id that is not a node id text is sent as the null node; the item gets
// BadNodeIdInvalid instead of the server's answer.
std::optional<uaNodeId> TryParse(const std::string& itemId) {
    try {
        // Any std::exception from parsing becomes nullopt, not only a malformed text.
        return TVelaUAClient::ParseNodeId(itemId);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

uaReadValueId ValueOf(const std::string& itemId, uint32_t attribute) {
    uaReadValueId id;
    id.fNodeId = TryParse(itemId).value_or(uaNodeId());
    id.fAttributeId = attribute;
    return id;
}

// For example, a revised interval of 250.5 gives 250 and 251.5 gives 252.
int32_t Rounded(double interval) { return static_cast<int32_t>(std::nearbyint(interval)); }  // half to even

Variant ToItemValue(const std::optional<uaVariant>& value) {
    try {
        // A value that cannot be converted becomes an empty variant, so the read still succeeds
        // for the item.
        return value ? ToVariant(*value) : Variant();
    } catch (const std::exception&) {
        return Variant();
    }
}

// A ByteString counts as an array. Extension objects count only when asked: ReadItems asks, the
// attribute read does not.
bool IsArrayValue(const uaVariant& value, bool extensionObjects) {
    return value.IsArray() || value.fType.fBuildInType == bit_ByteString ||
           (extensionObjects && value.fType.fBuildInType == bit_ExtensionObject);
}

// Slices of at most `per` items, all in one when per is 0: servers cap the operations per call.
std::vector<TVelaItemList> Slices(const TVelaItemList& items, size_t per) {
    // For example, 250 items with per 100 give slices of 100, 100 and 50. With per 0, or 80 items
    // with per 100, the list comes back as its only slice.
    if (per == 0 || items.Count() <= per) return {items};
    std::vector<TVelaItemList> slices;
    const auto& all = items.Items();
    for (size_t at = 0; at < all.size(); at += per)
        slices.emplace_back(std::vector<TVelaItemDataPtr>(all.begin() + static_cast<ptrdiff_t>(at),
                                                          all.begin() + static_cast<ptrdiff_t>(std::min(at + per, all.size()))));
    return slices;
}

// Runs the operation once per slice when the list is beyond the limit; nothing when it is not.
template <typename Operation>
std::optional<bool> SplitCall(TVelaItemList& items, uint32_t limit, Operation operation) {
    // nullopt tells the caller to make the call itself. Because operation(slice) is evaluated
    // before && ok, every slice runs even after one has failed.
    if (limit == 0 || items.Count() <= limit) return std::nullopt;
    bool ok = true;
    for (TVelaItemList& slice : Slices(items, limit)) ok = operation(slice) && ok;
    return ok;
}

}  // namespace

// Types not listed map to 24.
int32_t VariantTypeToUAType(VarType type) {
    switch (type) {
        case vtEMPTY: case vtNULL: case vtUNKNOWN: return 0;
        case vtI2: return 4;
        case vtI4: return 6;
        case vtR4: return 10;
        case vtR8: case vtCY: return 11;
        case vtDATE: return 13;
        case vtBSTR: case vtDISPATCH: case vtERROR: case 256: case 258: return 12;
        case vtBOOL: return 1;
        case vtI1: return 2;
        case vtUI1: return 3;
        case vtUI2: return 5;
        case vtUI4: return 7;
        case vtI8: case vtUI8: return 8;
        default: return 24;
    }
}

TVelaUADAGroup::TVelaUADAGroup(TVelaUADAConnection& connection)
    : TVelaIntfComponent(connection.Owner()), connectionRef_(static_cast<IVelaDAConnection*>(&connection)),
      connection_(connection) {}

TVelaUADAGroup::~TVelaUADAGroup() {
    // The subscription is unregistered from the connection so that a group being destroyed is no
    // longer found there by id.
    if (ValidSubscription()) connection_.UnregisterSubscription(fSubId, this);
}

int32_t TVelaUADAGroup::QueryInterface(const VelaGuid& iid, void** object) {
    // Only IVelaGroup and the base interface ids are answered.
    return AnswerQuery(static_cast<IVelaGroup*>(this), iid == IID_IVelaGroup || iid == IID_IVelaUnknown, object);
}

TVelaUAClient& TVelaUADAGroup::Client() const { return connection_.Client(); }

void TVelaUADAGroup::CheckValidSubscription() const {
    if (!ValidSubscription()) throw EOPCGroupException("The subscription id is not valid.");
}

// ---------------------------------------------------------------- the group and its subscription

void TVelaUADAGroup::AddGroup(int32_t& serverHandle, const std::string& name, int32_t clientHandle, bool active,
                              float deadBand, int32_t timeBias, int32_t localeId, int32_t& updateRate,
                              bool createOnDatachange, int32_t, int32_t) {
    serverHandle = FServerHandle = connection_.NextGroupHandle();
    FName = name;
    FActive = active;
    FDeadBand = deadBand;
    FTimeBias = timeBias;
    FLocaleid = localeId;
    FUpdateRate = updateRate;
    fOnDatachange = createOnDatachange;
    FVelaId = clientHandle;
    fGroupState = 0;
    fLastAsyncRequestId = 0;
    // The binding default stands until the server revises it in CreateSubscriptionStep.
    FMaxKeepAliveCount = UABindingSettings::keepAliveCount;
    fSubId = kNoSubscription;
    FActiveCount = 0;
    fSequenceNo = 0;
    // Without data change no subscription is created. fSubId 0 lets AddItems keep items locally
    // and read them directly.
    if (!createOnDatachange) {
        fSubId = 0;
        return;
    }
    Subscribe(updateRate, active);
    // updateRate now holds the server's revised interval, and it also reaches the caller through
    // the reference.
    if (ValidSubscription()) FUpdateRate = updateRate;
    connection_.UpdateActiveGroups();
    // Publishing starts once at least one active group exists.
    if (connection_.ActiveGroups() > 0) connection_.DoPublish();
}

void TVelaUADAGroup::Subscribe(int32_t& updateRate, bool active) {
    fSubId = CreateSubscriptionStep(updateRate, active);
    if (ValidSubscription()) connection_.RegisterSubscription(fSubId, this);
}

uint32_t TVelaUADAGroup::CreateSubscriptionStep(int32_t& updateRate, bool active) {
    uaCreateSubscription call(&Client().Requests());
    auto& request = *call.Request;
    request.fRequestedPublishingInterval = updateRate;
    request.fRequestedLifetimeCount = UABindingSettings::lifetimeCount;
    request.fRequestedMaxKeepAliveCount = UABindingSettings::keepAliveCount;
    request.fMaxNotificationsPerPublish = UABindingSettings::notificationsPerPublish;
    request.fPublishingEnabled = active;
    request.fPriority = UABindingSettings::priority;
    call.RunSync();
    // With no response the caller's updateRate is left unchanged and the group has no
    // subscription.
    if (!call.Response) return kNoSubscription;
    FMaxKeepAliveCount = call.Response->fRevisedMaxKeepAliveCount;
    updateRate = Rounded(call.Response->fRevisedPublishingInterval);
    return call.Response->fSubscriptionId;
}

void TVelaUADAGroup::GetState(TVelaGroupStateRec& state) {
    state.UpdateRate = FUpdateRate;
    state.IsActive = FActive;
    state.Name = FName;
    state.TimeBias = FTimeBias;
    state.DeadBand = FDeadBand;
    state.LocaleId = FLocaleid;
    state.ClientHandle = FClientHandle;
    state.ServerHandle = FServerHandle;
    state.Holdtime = FHoldTime;
    state.Waittime = FWaitTime;
    state.GroupState = fGroupState;
}

void TVelaUADAGroup::SetState(int32_t& updateRate, bool active, int32_t timeBias, float deadBand, int32_t localeId,
                              int32_t clientHandle, int32_t holdTime, int32_t waitTime) {
    FTimeBias = timeBias;
    FLocaleid = localeId;
    FClientHandle = clientHandle;
    FHoldTime = holdTime;
    FWaitTime = waitTime;
    // A group without a subscription subscribes here first. updateRate then equals FUpdateRate and
    // active equals FActive, so both server calls below are skipped.
    if (!ValidSubscription()) {
        Subscribe(updateRate, active);
        FUpdateRate = updateRate;
        FActive = active;
    }
    if (updateRate != FUpdateRate) {
        uaModifySubscription call(&Client().Requests());
        auto& request = *call.Request;
        request.fSubscriptionId = fSubId;
        request.fRequestedPublishingInterval = updateRate;
        request.fRequestedLifetimeCount = UABindingSettings::lifetimeCount;
        // The keep-alive count last revised by the server is sent back, so a rate change does not
        // reset it to the binding default.
        request.fRequestedMaxKeepAliveCount = FMaxKeepAliveCount;
        request.fMaxNotificationsPerPublish = UABindingSettings::notificationsPerPublish;
        request.fPriority = UABindingSettings::priority;
        call.RunSync();
        if (call.Response) {
            FMaxKeepAliveCount = call.Response->fRevisedMaxKeepAliveCount;
            // Both the member and the caller's variable get the revised rate, rounded.
            FUpdateRate = updateRate = Rounded(call.Response->fRevisedPublishingInterval);
        }
    }
    FDeadBand = deadBand;
    if (active != FActive) {
        uaSetPublishingMode call(&Client().Requests());
        call.Request->fPublishingEnabled = active;
        call.Request->fSubscriptionIds = {fSubId};
        call.RunSync();
        // FActive follows the request only when the server answered.
        if (call.Response) FActive = active;
    }
    connection_.UpdateActiveGroups();
    if (connection_.ActiveGroups() > 0) connection_.DoPublish();
}

void TVelaUADAGroup::RemoveGroup(bool serverShutdown, int32_t& serverHandle) {
    // A server handle of -1 means the group was already removed.
    if (serverHandle == -1) return;
    // The server is asked to delete only when it is reachable and the client is not disconnecting.
    // fSubId 0 never had a subscription to delete.
    if (!serverShutdown && fSubId != 0 && Client().Active() && !Client().Requests().Disconnecting()) {
        try {
            DeleteSubscriptionStep();
        } catch (...) {
            // A failed delete still clears the local state, so the group counts as removed before
            // the error propagates.
            fSubId = kNoSubscription;
            FServerHandle = serverHandle = -1;
            FVelaId = -1;
            throw;
        }
    }
    // Reached with a valid id when deletion was skipped, for example on server shutdown.
    if (ValidSubscription()) connection_.UnregisterSubscription(fSubId, this);
    FServerHandle = serverHandle = -1;
    FVelaId = -1;
    fSubId = kNoSubscription;
    FActiveCount = 0;
    fLastAsyncRequestId = 0;
    connection_.UpdateActiveGroups();
}

void TVelaUADAGroup::DeleteSubscriptionStep() {
    if (!ValidSubscription()) return;
    const uint32_t id = fSubId;
    // On every exit from this function, thrown or not, fSubId becomes kNoSubscription.
    struct Invalidate {
        std::atomic<uint32_t>& subscription;
        ~Invalidate() { subscription = kNoSubscription; }
    } invalidate{fSubId};
    uaDeleteSubscriptions call(&Client().Requests());
    call.Request->fSubscriptionIds = {id};
    // The subscription is unregistered and active groups recounted before the request is sent, so
    // the group is off the connection even if the delete fails.
    connection_.UnregisterSubscription(id, this);
    connection_.UpdateActiveGroups();
    call.RunSync();
    if (!call.Response || call.Response->fResults.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, "UA Error ($%x) %s", id, "wrong status result");
        throw uaConnectionException(text);
    }
    const uint32_t result = call.Response->fResults[0];
    // BadSubscriptionIdInvalid is accepted because the subscription is then already gone on the
    // server.
    if (result != 0 && result != kBadSubscriptionIdInvalid) throw uaRequestDispatcher::CreateException(result);
}

void TVelaUADAGroup::CancelLastAsyncCall() {
    CheckValidSubscription();
    // A request id of 0 means there is no outstanding asynchronous call to cancel.
    if (fLastAsyncRequestId > 0) Client().Requests().CancelRequest(fLastAsyncRequestId);
}

// Data types cannot be set on a UA group; this only checks the subscription and reports false.
bool TVelaUADAGroup::SetDatatypes(TVelaItemList&) {
    CheckValidSubscription();
    return false;
}

// ---------------------------------------------------------------- items

uint32_t TVelaUADAGroup::HandleOf(const TVelaItemDataPtr& item) {
    // handles_ maps an item record's address to its handle, and items_ maps the handle to a weak
    // reference. Expired records are detected without keeping them alive.
    std::lock_guard lock(handlesLock_);
    auto found = handles_.find(item.get());
    if (found != handles_.end()) {
        if (!items_[found->second].expired()) return found->second;
        // The stale handle is dropped and a fresh one issued, so late notifications for the old
        // handle find nothing.
        items_.erase(found->second);  // a new record at the address of a freed one
    }
    // Handles only increase and are never reused within a group.
    const uint32_t handle = nextHandle_++;
    handles_[item.get()] = handle;
    items_[handle] = item;
    return handle;
}

TVelaItemDataPtr TVelaUADAGroup::ItemOf(uint32_t handle) {
    std::lock_guard lock(handlesLock_);
    auto found = items_.find(handle);
    // An unknown or expired handle gives null.
    return found == items_.end() ? nullptr : found->second.lock();
}

void TVelaUADAGroup::ForgetItem(const TVelaItemData& item) {
    std::lock_guard lock(handlesLock_);
    auto found = handles_.find(&item);
    if (found == handles_.end()) return;
    items_.erase(found->second);
    handles_.erase(found);
}

bool TVelaUADAGroup::AddItems(TVelaItemList& items, bool add) {
    if (items.Empty()) return false;
    // The whole call is refused before any change when even one item already has a server handle.
    for (const auto& item : items)
        if (item->FServerHandle != -1)
            throw EOPCGroupException("Item " + item->FItemID + " already exists on OPC server");
    if (!ValidSubscription()) return false;
    if (fSubId == 0) {
        // Without a subscription the client handle stands in as the server handle.
        for (const auto& item : items) item->FServerHandle = static_cast<int32_t>(HandleOf(item));
        ReadItemAttributes(items);
        return true;
    }
    ReadItemAttributes(items);
    // With add false only the attributes are read; no monitored items are created.
    if (!add) return true;
    if (auto split = SplitCall(items, connection_.OperationLimits().maxMonitoredItemsPerCall,
                               [&](TVelaItemList& slice) { return CreateMonitoredItems(slice); }))
        return *split;
    return CreateMonitoredItems(items);
}

bool TVelaUADAGroup::CreateMonitoredItems(TVelaItemList& items) {
    uaCreateMonitoredItems call(&Client().Requests());
    call.Request->fSubscriptionId = fSubId;
    call.Request->fTimestampsToReturn.fValue = 2;  // Both
    for (const auto& item : items) {
        uaMonitoredItemCreateRequest create;
        create.fItemToMonitor = ValueOf(item->FItemID, 13);
        create.fMonitoringMode.fValue = item->FIsActive ? 2 : 0;  // Reporting : Disabled
        auto& parameters = create.fRequestedParameters;
        parameters.fClientHandle = HandleOf(item);
        parameters.fSamplingInterval = item->FSamplerate;
        parameters.fQueueSize = 1;
        parameters.fDiscardOldest = false;
        // An item deadband of -1 means the group's deadband applies.
        const float deadband = item->FDeadBand == -1.0f ? FDeadBand : item->FDeadBand;
        // A filter is added only for a deadband beyond 1e-5 in magnitude and a base datatype from
        // 2 to 11. A deadband of 0.5 on an item of type 11 gets a filter; on an item of type 12 it
        // does not.
        if (std::fabs(deadband) > 0.00001f && item->fBaseDatatype >= 2 && item->fBaseDatatype <= 11) {
            auto filter = std::make_shared<uaDataChangeFilter>();
            filter->fTrigger.fValue = 1;  // StatusValue
            filter->fDeadbandType = static_cast<uint32_t>(UABindingSettings::deadbandType.load());
            filter->fDeadbandValue = deadband;
            parameters.fFilter.fEncoding = uaExtensionObject::eo_EncodeableObject;
            parameters.fFilter.fObject = std::move(filter);
        }
        call.Request->fItemsToCreate.push_back(std::move(create));
    }
    call.RunSync();
    // One result per item is required, since results are matched to items by position.
    if (!call.Response || call.Response->fResults.size() != items.Count())
        throw EOPCGroupException("Error creating OPC groups: ");
    bool ok = true;
    for (size_t i = 0; i < items.Count(); ++i) {
        const auto& result = call.Response->fResults[i];
        items[i].FServerHandle = static_cast<int32_t>(result.fMonitoredItemId);
        // An item id that did not parse was sent as the null node, so it reports BadNodeIdInvalid
        // whatever the server answered.
        items[i].FLastError = TryParse(items[i].FItemID) ? result.fStatusCode : kBadNodeIdInvalid;
        if (items[i].FLastError != 0) ok = false;
    }
    return ok;
}

void TVelaUADAGroup::ReadItemAttributes(TVelaItemList& items) {
    // Five attributes are read per item, so a slice holds maxNodesPerRead / 5 items. A limit of
    // 1000 gives 200 items; a limit of 0 to 4 gives 0, meaning one slice of all.
    for (TVelaItemList& slice : Slices(items, connection_.OperationLimits().maxNodesPerRead / 5))
        ReadAttributesOf(slice);
}

void TVelaUADAGroup::ReadAttributesOf(TVelaItemList& items) {
    static constexpr uint32_t kAttributes[] = {4, 18, 14, 15, 13};  // DisplayName .. Value
    uaRead call(&Client().Requests());
    call.Request->fMaxAge = 0;
    call.Request->fTimestampsToReturn.fValue = connection_.TimestampsToReturn();
    for (const auto& item : items)
        for (uint32_t attribute : kAttributes) call.Request->fNodesToRead.push_back(ValueOf(item->FItemID, attribute));
    call.RunSync();
    if (!call.Response) return;
    const auto& results = call.Response->fResults;
    // The loop stops at the shorter of the item count and the complete groups of five in the
    // answer.
    for (size_t i = 0; i < items.Count() && (i + 1) * 5 <= results.size(); ++i) {
        TVelaItemData& item = items[i];
        const uaDataValue* v = &results[i * 5];
        if (!TryParse(item.FItemID)) {
            item.FLastError = kBadNodeIdInvalid;
            continue;
        }
        // A failed display name read, such as an unknown node, marks the item and skips its
        // remaining attributes.
        if (v[0].fStatusCode != 0) {
            item.FLastError = v[0].fStatusCode;
            continue;
        }
        if (v[0].fValue)
            if (const auto* name = ScalarIf<uaLocalizedText>(v[0].fValue->fScalar)) item.fItemName = name->fText;
        // The access rights stay 0 when the access level is missing or not a byte.
        item.FAccessRights = 0;
        if (v[1].fStatusCode == 0 && v[1].fValue)
            if (const auto* level = std::get_if<uint8_t>(&v[1].fValue->fScalar)) item.FAccessRights = *level;
        if (v[2].fStatusCode == 0) {
            item.FCanonicalDatatype = 0;
            if (v[2].fValue)
                if (const auto* type = std::get_if<uaNodeId>(&v[2].fValue->fScalar))
                    if (const auto* number = std::get_if<uint32_t>(&type->fValue))
                        item.FCanonicalDatatype = static_cast<int32_t>(*number);
        }
        if (v[3].fStatusCode == 0 && v[3].fValue)
            if (const auto* rank = std::get_if<int32_t>(&v[3].fValue->fScalar); rank && *rank >= 0) item.FIsArray = true;
        if (v[4].fValue) {
            item.FIsArray = IsArrayValue(*v[4].fValue, false);
            item.fBaseDatatype = v[4].fValue->fType.fBuildInType;
            item.FValue = ToItemValue(v[4].fValue);
            item.FQuality = v[4].fStatusCode;
            item.FTimeStamp = connection_.ItemTimeStamp(v[4]);
        } else {
            // Without a value the base type falls back to the data type's numeric id when that is
            // at most 25. A data type id of 300 gives 0.
            item.fBaseDatatype = item.FCanonicalDatatype <= 25 ? item.FCanonicalDatatype : 0;
            item.FQuality = v[4].fStatusCode;
        }
        item.FLastError = IsItemError(v[4].fStatusCode, item.FAccessRights) ? v[4].fStatusCode : 0;
    }
}

bool TVelaUADAGroup::RemoveItems(bool serverShutdown, TVelaItemList& items) {
    // In these cases the items are only forgotten locally, with no server call, and false is
    // returned.
    if (!ValidSubscription() || fSubId == 0 || serverShutdown || connection_.WantDisconnect()) {
        for (const auto& item : items) ForgetItem(*item);
        return false;
    }
    if (items.Empty()) return true;
    if (auto split = SplitCall(items, connection_.OperationLimits().maxMonitoredItemsPerCall,
                               [&](TVelaItemList& slice) { return RemoveItems(false, slice); }))
        return *split;
    uaDeleteMonitoredItems call(&Client().Requests());
    call.Request->fSubscriptionId = fSubId;
    for (const auto& item : items) call.Request->fMonitoredItemIds.push_back(static_cast<uint32_t>(item->FServerHandle));
    // Handles are forgotten before the request, so notifications arriving during it no longer find
    // these items.
    for (const auto& item : items) ForgetItem(*item);
    try {
        call.RunSync();
    } catch (...) {
        // A failed or unanswered delete leaves the subscription marked invalid locally.
        fSubId = kNoSubscription;
        throw;
    }
    if (!call.Response) {
        fSubId = kNoSubscription;
        return false;
    }
    for (uint32_t code : call.Response->fResults)
        if (code != 0) return false;
    return true;
}

bool TVelaUADAGroup::SetActiveState(TVelaItemList& items, bool active) {
    CheckValidSubscription();
    if (auto split = SplitCall(items, connection_.OperationLimits().maxMonitoredItemsPerCall,
                               [&](TVelaItemList& slice) { return SetActiveState(slice, active); }))
        return *split;
    uaSetMonitoringMode call(&Client().Requests());
    call.Request->fSubscriptionId = fSubId;
    call.Request->fMonitoringMode.fValue = active ? 2 : 0;
    for (const auto& item : items) call.Request->fMonitoredItemIds.push_back(static_cast<uint32_t>(item->FServerHandle));
    call.RunSync();
    if (!call.Response) return false;
    bool ok = true;
    // Results are matched to items by position. Items without a result keep their state.
    for (size_t i = 0; i < call.Response->fResults.size() && i < items.Count(); ++i) {
        const uint32_t code = call.Response->fResults[i];
        if (code != 0) {
            items[i].FLastError = code;
            ok = false;
        } else {
            items[i].FIsActive = active;
        }
    }
    return ok;
}

// ---------------------------------------------------------------- reads and writes

bool TVelaUADAGroup::ReadItems(TVelaItemList& items, bool asynchronous) {
    CheckValidSubscription();
    // Asynchronous reads are not split: they go out as one request whatever the limit.
    if (!asynchronous)
        if (auto split = SplitCall(items, connection_.OperationLimits().maxNodesPerRead,
                                   [&](TVelaItemList& slice) { return ReadItems(slice, false); }))
            return *split;
    uaRead call(&Client().Requests());
    call.Request->fMaxAge = 0;
    call.Request->fTimestampsToReturn.fValue = connection_.TimestampsToReturn();
    for (const auto& item : items) call.Request->fNodesToRead.push_back(ValueOf(item->FItemID, 13));
    if (asynchronous) {
        // The copied list shares the item records, so the callback updates the caller's items in
        // place.
        auto list = std::make_shared<TVelaItemList>(items.Items());
        VelaPtr<IVelaGroup> self(this);  // the group stays until the answer is handled
        call.RunAsync(list, Client().Requests().fTimeout,
                      [self, list](uint32_t, std::unique_ptr<TuaObj> response, const std::any&) {
                          auto& group = *static_cast<TVelaUADAGroup*>(self.get());
                          auto* read = dynamic_cast<uaReadResponse*>(response.get());
                          // A response of another type, or a timeout, leaves read null. Each item
                          // then gets kBadTimeout as its quality.
                          if (read && read->fResults.size() != list->Count())
                              throw Exception("Response has not the right length");
                          for (size_t i = 0; i < list->Count(); ++i) {
                              TVelaItemData& item = (*list)[i];
                              if (!read) {  // timed out: the items report it
                                  item.FQuality = kBadTimeout;
                                  continue;
                              }
                              const uaDataValue& value = read->fResults[i];
                              item.FValue = ToItemValue(value.fValue);
                              item.FQuality = value.fStatusCode;
                              item.FTimeStamp = group.connection_.ItemTimeStamp(value);
                          }
                          if (group.Owner())
                              group.Owner()->PostMsg(kMsgDataChange, std::make_unique<TVelaItemList>(*list), group.FVelaId);
                      });
        return true;
    }
    call.RunSync();
    if (!call.Response) return false;
    bool ok = true;
    const auto& results = call.Response->fResults;
    for (size_t i = 0; i < items.Count() && i < results.size(); ++i) {
        TVelaItemData& item = items[i];
        const uaDataValue& value = results[i];
        if (value.fValue) {
            item.FValue = ToItemValue(value.fValue);
            item.fBaseDatatype = value.fValue->fType.fBuildInType;
            item.FIsArray = IsArrayValue(*value.fValue, true);
        } else {
            item.FValue = Variant();
        }
        item.FQuality = value.fStatusCode;
        item.FLastError = IsItemError(value.fStatusCode, 0) ? value.fStatusCode : 0;  // a read needs read access
        item.FTimeStamp = connection_.ItemTimeStamp(value);
        if (item.FLastError != 0) ok = false;
    }
    return ok;
}

uaDataValue TVelaUADAGroup::WriteValueOf(const TVelaItemData& item) {
    uaDataValue value;
    int32_t type = item.fBaseDatatype;
    // Without a known base type, the UA type comes from the wanted value's variant type, with the
    // flag bits above 0xFFF masked off.
    if (type < 1) type = VariantTypeToUAType(item.FWantValue.Type() & 0xFFF);
    if (type != bit_ExtensionObject) {
        value.fValue = CreateUaVariant(item.FWantValue, static_cast<uaBuildInType>(type));
    } else {
        // the body's bytes, refused before anything is read: a scalar would wipe the structure,
        // a number beyond a byte corrupt it
        uaByteString bytes = BytesOf(item.FWantValue);
        // The current value is read first so that only its body is replaced and the rest of the
        // extension object is sent back unchanged.
        const auto current = Client().ReadNodeAttributes({TVelaUAClient::ParseNodeId(item.FItemID)}, {13}, 3);
        if (current.empty() || !current[0].fValue || current[0].fValue->IsArray())
            throw Exception("Item " + item.FItemID + ": the current extension object cannot be read");
        uaVariant object = *current[0].fValue;
        auto* body = ScalarIf<uaExtensionObject>(object.fScalar);
        if (!body) throw Exception("Item " + item.FItemID + ": the value is not an extension object");
        // The decoded object is dropped so that the binary body is what gets encoded.
        body->fObject.reset();
        body->fEncoding = uaExtensionObject::eo_BinaryBody;
        body->fBinaryBody = std::move(bytes);
        value.fValue = std::move(object);
    }
    // A negative wanted quality or timestamp means none is sent.
    if (item.FWantQuality >= 0) value.fStatusCode = static_cast<uint32_t>(item.FWantQuality);
    if (connection_.ServerTimeStamp() && item.FWantTimeStamp >= 0) value.fServerTimestamp = item.FWantTimeStamp;
    return value;
}

// The OPC result of a value that cannot become the node's type; such an item is not written.
static int32_t ConversionResult(const VariantError& error) {
    // An overflow maps to a range error; any other conversion failure maps to a bad type.
    return error.Code() == kDispEOverflow ? kOpcERange : kOpcEBadType;
}

bool TVelaUADAGroup::WriteItems(TVelaItemList& items, bool asynchronous) {
    CheckValidSubscription();
    if (!asynchronous)
        if (auto split = SplitCall(items, connection_.OperationLimits().maxNodesPerWrite,
                                   [&](TVelaItemList& slice) { return WriteItems(slice, false); }))
            return *split;
    uaWrite call(&Client().Requests());
    // per item: its place in the request, or -1 when its value could not be converted
    std::vector<int> sent(items.Count(), -1);
    std::vector<int32_t> refused(items.Count(), 0);
    for (size_t i = 0; i < items.Count(); ++i) {
        uaWriteValue write;
        write.fNodeId = TryParse(items[i].FItemID).value_or(uaNodeId());
        write.fAttributeId = 13;
        try {
            write.fValue = WriteValueOf(items[i]);
        } catch (const VariantError& e) {
            refused[i] = ConversionResult(e);
            continue;
        } catch (const uaConversionError&) {  // text that is no GUID, node id, ...
            refused[i] = kOpcEBadType;
            continue;
        }
        // For items A, B and C where B is refused, sent becomes 0, -1 and 1, and the request holds
        // only A and C.
        sent[i] = static_cast<int>(call.Request->fNodesToWrite.size());
        call.Request->fNodesToWrite.push_back(std::move(write));
    }
    // sent and refused are captured by copy, so the asynchronous callback still has them after
    // WriteItems returns.
    const auto resultOf = [sent, refused](size_t i, const std::vector<uint32_t>* results, uint32_t otherwise) {
        if (sent[i] < 0) return static_cast<uint32_t>(refused[i]);
        return results ? (*results)[static_cast<size_t>(sent[i])] : otherwise;
    };
    // the toolkit's own refusals are HRESULTs, the server's results UA status codes
    const auto errorOf = [sent, refused](size_t i, uint32_t code) -> int64_t {
        return sent[i] < 0 ? refused[i] : static_cast<int64_t>(code);
    };
    const size_t sentCount = call.Request->fNodesToWrite.size();
    if (asynchronous && sentCount == 0) {  // nothing for the server: the completion comes at once
        fLastAsyncRequestId = 0;  // a cancel has nothing of this write to cancel
        for (size_t i = 0; i < items.Count(); ++i) {
            items[i].FQuality = static_cast<uint32_t>(refused[i]);
            items[i].FLastError = refused[i];
        }
        if (Owner())
            Owner()->PostMsg(kMsgWriteComplete, std::make_unique<TVelaItemList>(items.Items()),
                             static_cast<int64_t>(items.Count()));
        return true;
    }
    if (asynchronous) {
        // The request handle is kept so that CancelLastAsyncCall can cancel this write.
        fLastAsyncRequestId = call.Request->fRequestHeader.fRequestHandle;
        auto list = std::make_shared<TVelaItemList>(items.Items());
        VelaPtr<IVelaGroup> self(this);
        call.RunAsync(list, Client().Requests().fTimeout,
                      [self, list, resultOf, errorOf, sentCount](uint32_t, std::unique_ptr<TuaObj> response, const std::any&) {
                          auto& group = *static_cast<TVelaUADAGroup*>(self.get());
                          auto* written = dynamic_cast<uaWriteResponse*>(response.get());
                          if (written && written->fResults.size() != sentCount)
                              throw Exception("Response has not the right length");
                          int64_t failed = 0;
                          for (size_t i = 0; i < list->Count(); ++i) {
                              // With no write response, sent items get kBadTimeout while refused
                              // items keep their own code.
                              const uint32_t code = resultOf(i, written ? &written->fResults : nullptr, kBadTimeout);
                              (*list)[i].FQuality = code;
                              (*list)[i].FLastError = errorOf(i, code);
                              // The number of failed items is posted as the message parameter.
                              if (code != 0) ++failed;
                          }
                          if (group.Owner())
                              group.Owner()->PostMsg(kMsgWriteComplete, std::make_unique<TVelaItemList>(*list), failed);
                      });
        return true;
    }
    std::vector<uint32_t> results;
    // When every item was refused, no request is sent and results stays empty. resultOf never
    // indexes it, because every sent entry is -1.
    if (sentCount > 0) {
        call.RunSync();
        if (!call.Response) {
            // no answer: the refused items still say why they were not sent
            for (size_t i = 0; i < items.Count(); ++i)
                if (sent[i] < 0) {
                    items[i].FQuality = static_cast<uint32_t>(refused[i]);
                    items[i].FLastError = refused[i];
                }
            return false;
        }
        results = call.Response->fResults;
        // Results are matched to the request by position, so a count that differs cannot be mapped
        // back to items.
        if (results.size() != sentCount) throw Exception("Response has not the right length");
    }
    bool ok = true;
    for (size_t i = 0; i < items.Count(); ++i) {
        const uint32_t code = resultOf(i, &results, 0);
        items[i].FQuality = code;
        items[i].FLastError = errorOf(i, code);
        if (code != 0) ok = false;
    }
    return ok;
}

// ---------------------------------------------------------------- notifications

void TVelaUADAGroup::ProcessNotification(const uaNotificationMessage& message) {
    // Notifications are ignored for a group created without data change.
    if (message.fNotificationData.empty() || !fOnDatachange) return;
    fSequenceNo = message.fSequenceNumber;
    for (const auto& data : message.fNotificationData) {
        const uint32_t type = data.ObjectNumber();
        // Status-change notifications are skipped. Any type other than data change aborts the
        // whole message.
        if (type == kStatusChangeNotification) continue;
        if (type != kDataChangeNotification)
            throw EOPCGroupException("unknown group notification: " + std::to_string(type));
        uaDataChangeNotification changes;
        TExtensionObjReader::ReadObject(data, changes);
        auto list = std::make_unique<TVelaItemList>();
        for (const auto& change : changes.fMonitoredItems) {
            // Handles of forgotten or freed items are skipped.
            TVelaItemDataPtr item = ItemOf(change.fClientHandle);
            if (!item) continue;  // removed while the notification was under way
            try {
                item->FValue = change.fValue.fValue ? ToVariant(*change.fValue.fValue) : Variant();
            } catch (const std::exception& e) {
                // A value that cannot be converted is logged and cleared, but the item is still
                // reported with its quality.
                connection_.Log(3, 0x803C0000, e.what());
                item->FValue = Variant();
            }
            item->FQuality = change.fValue.fStatusCode;
            item->FTimeStamp = connection_.ItemTimeStamp(change.fValue);
            item->FLastError = 0;
            item->IncrementChangeCount();
            list->Add(std::move(item));
        }
        // A data change is posted only when at least one item remains and the group has not been
        // removed, which leaves FVelaId at -1.
        if (!list->Empty() && FVelaId != -1 && Owner()) Owner()->PostMsg(kMsgDataChange, std::move(list), FVelaId);
    }
}

}  // namespace vela::ua
