/*
 * Answers OPC DA item-property queries for a batch of items by asking an OPC UA server.
 * QueryDAProperties first reduces the requested ids with IdsToAnswer, and NeedsOf turns them into
 * the node attributes and HasProperty children to fetch. It then runs up to three exchanges: a
 * browse-path translation to find property nodes, one Read of attributes and property values, and
 * a late Read of values for items whose type depends on their value. Each exchange goes through
 * RunInParts, which splits operations to the server's limits and records the failing status in a
 * shared variable. ItemQuery keeps, per item, where its answers sit in the result vectors, and
 * Answer turns them into that item's property list.
 */
#include "ua/da/UADAProperties.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "base/Exception.h"
#include "ua/da/UADAMapping.h"
#include "ua/uaBinaryEncoder.h"
#include "ua/uaStatusCodes.h"
#include "ua/uaVariantConvert.h"

namespace vela::ua {
namespace {

using uaTranslateBrowsePaths =
    TuaServiceCall<uaTranslateBrowsePathsToNodeIdsRequest, uaTranslateBrowsePathsToNodeIdsResponse>;

// Status codes this file assigns itself when the server gives none; each has the top bit set, so
// IsBad counts it as bad.
constexpr uint32_t kBadUnexpectedError = 0x80010000u;
constexpr uint32_t kBadDecodingError = 0x80070000u;
constexpr uint32_t kBadServerNotConnected = 0x800D0000u;
constexpr uint32_t kBadNodeIdInvalid = 0x80330000u;
constexpr uint32_t kBadAttributeIdInvalid = 0x80350000u;
// Numeric namespace-0 reference type followed by the browse paths; subtypes are included as well.
constexpr uint32_t kHasProperty = 46;
// Timestamps setting for reads that carry no item value; see ReadAll.
constexpr int32_t kNoTimestamps = 3;
// Marks an index slot that was not read; it is the largest size_t, so it never equals a real index
// into the results.
constexpr size_t kNone = static_cast<size_t>(-1);

// Only the top bit decides: good and uncertain codes both pass as not bad.
bool IsBad(uint32_t status) { return (status & 0x80000000u) != 0; }
// The unsigned code is reinterpreted as int32 before DAErrorOf, so bad codes reach it as negative
// numbers.
int64_t OpcCodeOf(uint32_t status) { return DAErrorOf(static_cast<int32_t>(status)); }

// Faults that mean "fewer operations per call".
bool TooMuchAtOnce(uint32_t code) { return code == 0x80100000u || code == 0x80B90000u || code == 0x80080000u; }

// Attributes of the item's node that properties come from.
enum Attribute : size_t {
    // The order is the index into kAttributeIds, Needs::attribute and ItemQuery::attribute;
    // kAttributes counts the six members.
    aValueRank, aDataType, aValue, aUserAccessLevel, aMinimumSamplingInterval, aDescription, kAttributes
};
// Each entry is the attribute id read for the enum member at the same position, so both lists must
// keep one order.
constexpr std::array<uint32_t, kAttributes> kAttributeIds{15, 14, 13, 18, 19, 5};

// Properties of the node (HasProperty targets with these namespace-0 browse names).
enum Property : size_t {
    // The order indexes kPropertyNames, Needs::property, Needs::propertyValue and
    // ItemQuery::propertyNode alike.
    pEURange, pEngineeringUnits, pInstrumentRange, pEnumStrings, pTrueState, pFalseState, kProperties
};
constexpr std::array<const char*, kProperties> kPropertyNames{"EURange",     "EngineeringUnits", "InstrumentRange",
                                                              "EnumStrings", "TrueState",        "FalseState"};

// Every DA property id this file can answer; an empty request gets all sixteen in this order, and
// ids not listed here are dropped.
constexpr std::array<int32_t, 16> kAllIds{kDAPropCanonicalType,    kDAPropValue,       kDAPropQuality,
                                          kDAPropTimestamp,        kDAPropAccessRights, kDAPropScanRate,
                                          kDAPropEUType,           kDAPropEUInfo,       kDAPropEngineeringUnits,
                                          kDAPropDescription,      kDAPropHighEU,       kDAPropLowEU,
                                          kDAPropHighIR,           kDAPropLowIR,        kDAPropCloseLabel,
                                          kDAPropOpenLabel};

// The ids to answer: the known ones of the request, each once, in the request's order.
std::vector<int32_t> IdsToAnswer(const std::vector<int32_t>& requested) {
    // An empty request means every known id.
    if (requested.empty()) return {kAllIds.begin(), kAllIds.end()};
    std::vector<int32_t> ids;
    // Example: {kDAPropValue, 9999, kDAPropValue, kDAPropQuality} gives {kDAPropValue,
    // kDAPropQuality}, because the unknown 9999 and the repeated id are skipped.
    for (int32_t id : requested)
        if (std::find(kAllIds.begin(), kAllIds.end(), id) != kAllIds.end() &&
            std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    return ids;
}

// What the ids take from the server.
struct Needs {
    // Which attributes of each item's node are read in step 2.
    std::array<bool, kAttributes> attribute{};
    std::array<bool, kProperties> property{};       // whether the node has it
    std::array<bool, kProperties> propertyValue{};  // and its value
    // Set when a canonical VARTYPE must be worked out; it enables the late-value step in
    // QueryDAProperties.
    bool canonicalType = false;
    // Decides whether the browse-path exchange runs at all.
    bool AnyProperty() const { return std::find(property.begin(), property.end(), true) != property.end(); }
};

// With withValues false only the existence of properties is answered, so property values and the
// item value stay unread; attributes are still read, because FromAttribute leaves a property out
// when its attribute is missing.
Needs NeedsOf(const std::vector<int32_t>& ids, bool withValues) {
    Needs needs;
    // Fill uses this attribute's status to tell a variable from another node or from a failed
    // item.
    needs.attribute[aValueRank] = true;  // every variable has it: the node is one, or no item
    const auto property = [&](Property p, bool value) {
        needs.property[p] = true;
        // The OR keeps a value need set by an earlier id, e.g. EUInfo then EUType still reads the
        // EURange value.
        needs.propertyValue[p] = needs.propertyValue[p] || (value && withValues);
    };
    for (int32_t id : ids) switch (id) {
            case kDAPropCanonicalType:
            case kDAPropValue:
                // Both need DataType because the canonical VARTYPE is derived from it; Value also
                // needs the value itself, but only with values.
                needs.attribute[aDataType] = needs.canonicalType = true;
                if (id == kDAPropValue && withValues) needs.attribute[aValue] = true;
                break;
            case kDAPropQuality:
            // Quality and Timestamp come only with the value, so it is read for them only when
            // values are wanted.
            case kDAPropTimestamp: needs.attribute[aValue] = needs.attribute[aValue] || withValues; break;
            case kDAPropAccessRights: needs.attribute[aUserAccessLevel] = true; break;
            case kDAPropScanRate: needs.attribute[aMinimumSamplingInterval] = true; break;
            case kDAPropDescription: needs.attribute[aDescription] = true; break;
            // EUType only tells which of EURange and EnumStrings exists, so neither value is read
            // for it.
            case kDAPropEUType:
                property(pEURange, false);
                property(pEnumStrings, false);
                break;
            case kDAPropEUInfo:
                property(pEURange, true);
                property(pEnumStrings, true);
                break;
            case kDAPropEngineeringUnits: property(pEngineeringUnits, true); break;
            case kDAPropHighEU:
            case kDAPropLowEU: property(pEURange, true); break;
            case kDAPropHighIR:
            case kDAPropLowIR: property(pInstrumentRange, true); break;
            case kDAPropCloseLabel: property(pTrueState, true); break;
            case kDAPropOpenLabel: property(pFalseState, true); break;
            default: break;
        }
    return needs;
}

// One item on its way through the calls: where its answers are in the results.
struct ItemQuery {
    // The caller's list; written by Answer, or by Fail when an exchange fails.
    TVelaItemProperties* list = nullptr;
    // Empty when the item id does not parse; every exchange skips such an item and Fill answers it
    // BadNodeIdInvalid.
    std::optional<uaNodeId> node;
    std::array<size_t, kAttributes> attribute;  // index into the read results, kNone when not read
    // Set by FindProperties for each needed property the node turned out to have.
    std::array<std::optional<uaNodeId>, kProperties> propertyNode;
    // Index into the step-2 read results, kNone when the property's value was not read.
    std::array<size_t, kProperties> propertyValue;
    // Index into the late vector of step 3, kNone when not read there.
    size_t lateValue = kNone;  // the value read afterwards for a type the value decides

    // Index slots start as kNone; property nodes start as empty optionals by default.
    ItemQuery() {
        attribute.fill(kNone);
        propertyValue.fill(kNone);
    }
};

// Runs a service over many operations in as few calls as the server takes: at most `limit` per
// call (0: no limit), halved while the server finds a call too large. fill(request, at, count)
// puts operations [at, at + count) into a call, take(response, count) keeps its results and
// says whether they fit. failure: the status that failed the exchange, when it fails.
template <typename Call, typename Fill, typename Take>
void RunInParts(uaRequestDispatcher& requests, size_t total, uint32_t limit, uint32_t& failure, Fill fill, Take take) {
    // Operations per call; a limit of 0 sends everything in one call until the server objects.
    size_t per = limit == 0 ? total : limit;
    for (size_t at = 0; at < total;) {
        // Example: total 10 and per 4 give calls of 4, 4 and 2.
        const size_t count = std::min(per, total - at);
        // A fresh call per part, so a retry after halving starts from an empty request.
        Call call(&requests);
        fill(*call.Request, at, count);
        try {
            call.RunSync();
        } catch (const std::exception&) {
            // Example: a failing part of 5 sets per to 3 and retries from the same `at`; halving
            // goes on down to 1, where the error is rethrown, and per stays reduced for later
            // parts.
            if (TooMuchAtOnce(call.Error) && count > 1) {
                per = (count + 1) / 2;
                continue;
            }
            // failure keeps the call's own error, or a generic one when the call failed without a
            // status; the exception then reaches QueryDAProperties.
            failure = call.Error != 0 ? call.Error : kBadUnexpectedError;
            throw;
        }
        if (!call.Response) {
            failure = kBadServerNotConnected;
            throw Exception("UA Error " + call.Name() + ": no response or not connected");
        }
        // The callers' precomputed indexes assume one result per operation, so a length mismatch
        // fails the whole exchange.
        if (!take(*call.Response, count)) {
            failure = kBadUnexpectedError;
            throw Exception("UA Error " + call.Name() + ": the response has not the right length");
        }
        // at moves on only once a part's results were taken.
        at += count;
    }
}

// timestamps: what the values need (neither, 3, when no item value is among the nodes).
void ReadAll(TVelaUADAConnection& connection, const std::vector<uaReadValueId>& nodes, int32_t timestamps,
             std::vector<uaDataValue>& results, uint32_t& failure) {
    // Results are appended in the order of nodes, so the position a caller gave a read is its
    // index in results.
    RunInParts<uaRead>(
        connection.Client().Requests(), nodes.size(), connection.OperationLimits().maxNodesPerRead, failure,
        [&](uaReadRequest& request, size_t at, size_t count) {
            // A max age of 0 asks the server for current values rather than cached ones.
            request.fMaxAge = 0;
            request.fTimestampsToReturn.fValue = timestamps;
            request.fNodesToRead.assign(nodes.begin() + static_cast<ptrdiff_t>(at),
                                        nodes.begin() + static_cast<ptrdiff_t>(at + count));
        },
        [&](uaReadResponse& response, size_t count) {
            // A short or long reply would shift every later index, so it is refused.
            if (response.fResults.size() != count) return false;
            std::move(response.fResults.begin(), response.fResults.end(), std::back_inserter(results));
            return true;
        });
}

// Finds the properties the ids need for every item in one exchange.
void FindProperties(TVelaUADAConnection& connection, std::vector<ItemQuery>& queries, const Needs& needs,
                    uint32_t& failure) {
    // paths and owners run in parallel: owners[k] names the item and property that path k asks
    // about.
    std::vector<uaBrowsePath> paths;
    std::vector<std::pair<size_t, Property>> owners;
    for (size_t i = 0; i < queries.size(); ++i) {
        if (!queries[i].node) continue;
        // One single-hop HasProperty path per item and needed property; 3 items and 2 needed
        // properties give 6 paths.
        for (size_t p = 0; p < kProperties; ++p) {
            if (!needs.property[p]) continue;
            uaBrowsePath path;
            path.fStartingNode = *queries[i].node;
            uaRelativePathElement element;
            element.fReferenceTypeId = uaNodeId(kHasProperty);
            element.fIncludeSubtypes = true;
            element.fTargetName.fName = kPropertyNames[p];
            path.fRelativePath.fElements.push_back(std::move(element));
            paths.push_back(std::move(path));
            owners.emplace_back(i, static_cast<Property>(p));
        }
    }
    // next counts taken results across parts, so owners stays aligned when the paths are split; a
    // retried part never reaches take and so never advances it.
    size_t next = 0;
    RunInParts<uaTranslateBrowsePaths>(
        connection.Client().Requests(), paths.size(), 0, failure,
        [&](uaTranslateBrowsePathsToNodeIdsRequest& request, size_t at, size_t count) {
            request.fBrowsePaths.assign(paths.begin() + static_cast<ptrdiff_t>(at),
                                        paths.begin() + static_cast<ptrdiff_t>(at + count));
        },
        [&](uaTranslateBrowsePathsToNodeIdsResponse& response, size_t count) {
            if (response.fResults.size() != count) return false;
            for (const auto& result : response.fResults) {
                const auto [item, property] = owners[next++];
                if (IsBad(result.fStatusCode)) continue;  // BadNoMatch: the node has none
                // Only a fully resolved target on this server with no namespace URI is used; the
                // first such target wins.
                for (const auto& target : result.fTargets)
                    if (target.fRemainingPathIndex == 0xFFFFFFFFu && target.fTargetId.fServerIndex == 0 &&
                        target.fTargetId.fNamespaceUri.empty()) {
                        queries[item].propertyNode[property] = target.fTargetId.fNodeId;
                        break;
                    }
            }
            return true;
        });
}

// Null when the value is absent, is an array, or holds another type than T.
template <typename T>
const T* ScalarOf(const uaDataValue& value) {
    if (!value.fValue || value.fValue->IsArray()) return nullptr;
    return ScalarIf<T>(value.fValue->fScalar);
}

// The body of a structure that has no class of its own here (Range, EUInformation).
const uaByteString* BodyOf(const uaDataValue& value) {
    // Only binary-encoded extension objects give a body; other encodings give null, and the
    // property then fails with BadDecodingError.
    const auto* object = ScalarOf<uaExtensionObject>(value);
    return object && object->fEncoding == uaExtensionObject::eo_BinaryBody ? &object->fBinaryBody : nullptr;
}

// Range: low, high.
std::optional<std::pair<double, double>> RangeOf(const uaDataValue& value) {
    // Decoded in the structure's field order, low then high; a body too short makes the decoder
    // throw, which becomes nullopt.
    const uaByteString* body = BodyOf(value);
    if (!body) return std::nullopt;
    try {
        TuaBinaryDecoder decoder(*body);
        double low = 0, high = 0;
        decoder.Read(low);
        decoder.Read(high);
        return std::make_pair(low, high);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// EUInformation: the display name's text.
std::optional<std::string> UnitNameOf(const uaDataValue& value) {
    // namespaceUri and unitId are read only to move the decoder on to the display name.
    const uaByteString* body = BodyOf(value);
    if (!body) return std::nullopt;
    try {
        TuaBinaryDecoder decoder(*body);
        std::string namespaceUri;
        int32_t unitId = 0;
        uaLocalizedText displayName;
        decoder.Read(namespaceUri);
        decoder.Read(unitId);
        decoder.Read(displayName);
        return displayName.fText;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Accepts a LocalizedText or String scalar; a null variant gives an empty text, while arrays and
// other types give nullopt.
std::optional<std::string> TextOf(const uaDataValue& value) {
    if (!value.fValue || value.fValue->IsArray()) return std::nullopt;
    if (!value.fValue->HasValue()) return std::string();  // a null text
    if (const auto* text = ScalarIf<uaLocalizedText>(value.fValue->fScalar)) return text->fText;
    if (const auto* text = std::get_if<std::string>(&value.fValue->fScalar)) return *text;
    return std::nullopt;
}

// Needs an array whose every element is a LocalizedText; a single other element fails the whole,
// else the texts form a BSTR array.
std::optional<Variant> TextsOf(const uaDataValue& value) {
    if (!value.fValue || !value.fValue->IsArray()) return std::nullopt;
    std::vector<Variant> texts;
    texts.reserve(value.fValue->fArray.size());
    for (const auto& element : value.fValue->fArray) {
        const auto* text = ScalarIf<uaLocalizedText>(element);
        if (!text) return std::nullopt;
        texts.emplace_back(text->fText);
    }
    return Variant::FromElements(vtBSTR, texts);
}

// Whether the node's value, not its data type, settles the VARTYPE (abstract and unknown types,
// value ranks that allow scalars and arrays).
bool TypeFollowsValue(const uaNodeId& dataType, int32_t valueRank) {
    // Asks DAVarTypeOf with three different value types; if the answer changes with them, the data
    // type and rank alone do not settle the VARTYPE, and for a fixed type all three agree and this
    // gives false.
    const VarType scalar = DAVarTypeOf(dataType, valueRank, vtI4);
    return scalar != DAVarTypeOf(dataType, valueRank, vtBSTR) ||
           scalar != DAVarTypeOf(dataType, valueRank, static_cast<VarType>(vtArray | vtI4));
}

// Replaces the whole list with one entry of id 0 that carries the status; used for items that
// failed as a whole.
void Fail(TVelaItemProperties& list, uint32_t status) {
    list.Clear();
    TVelaItemProperty& failure = list.Add();
    failure.FId = 0;
    failure.FStatusCode = OpcCodeOf(status);
    failure.FDescription = Statuscodes::ToString(status);
    failure.FValue = Variant();
}

// Fills one item's list from the answers.
class Answer {
public:
    // Holds references to the query and the result vectors, which must outlive it;
    // QueryDAProperties builds one per item and fills it at once.
    Answer(TVelaUADAConnection& connection, const ItemQuery& query, const std::vector<uaDataValue>& results,
           const std::vector<uaDataValue>& late, bool withValues)
        : connection_(connection), query_(query), results_(results), late_(late), withValues_(withValues) {}

    // false when the item failed as a whole
    bool Fill(const std::vector<int32_t>& ids) {
        // Order matters: node check, then the ValueRank probe, then Prepare, then one Add per id
        // in the answered order.
        TVelaItemProperties& list = *query_.list;
        list.Clear();
        if (!query_.node) {
            Fail(list, kBadNodeIdInvalid);
            return false;
        }
        const uaDataValue* probe = Attr(aValueRank);
        if (!probe || IsBad(probe->fStatusCode)) {
            // BadAttributeIdInvalid on ValueRank means a node that is not a variable: the list
            // stays empty and the item still counts as answered; any other bad status fails it.
            if (!probe || probe->fStatusCode != kBadAttributeIdInvalid) {
                Fail(list, probe ? probe->fStatusCode : kBadUnexpectedError);
                return false;
            }
            return true;  // a node, but no variable: no item properties
        }
        Prepare();
        for (int32_t id : ids) Add(list, id);
        return true;
    }

private:
    // Null when the attribute was not requested for this item.
    const uaDataValue* Attr(Attribute a) const {
        return query_.attribute[a] != kNone ? &results_[query_.attribute[a]] : nullptr;
    }
    const uaDataValue* PropertyValue(Property p) const {
        return query_.propertyValue[p] != kNone ? &results_[query_.propertyValue[p]] : nullptr;
    }
    // The value read in step 2 if any, else the late one from step 3, else null.
    const uaDataValue* Value() const {
        if (const uaDataValue* value = Attr(aValue)) return value;
        return query_.lateValue != kNone ? &late_[query_.lateValue] : nullptr;
    }

    // Computes the state every Add uses: value rank (-1 when unreadable), data type, converted
    // value, canonical type and EU type.
    void Prepare() {
        if (const uaDataValue* rank = Attr(aValueRank))
            if (const auto* number = ScalarOf<int32_t>(*rank)) valueRank_ = *number;
        if (const uaDataValue* type = Attr(aDataType); type && !IsBad(type->fStatusCode))
            if (const auto* id = ScalarOf<uaNodeId>(*type)) dataType_ = *id;
        value_ = Value();
        // Uses IsValueReadFailure, not IsBad, so a value whose status is not a read failure is
        // still converted.
        if (value_ && !IsValueReadFailure(value_->fStatusCode)) {
            try {
                itemValue_ = ToVariant(value_->fValue);
            } catch (const std::exception&) {
                valueConverts_ = false;
            }
        }
        const VarType valueType = itemValue_.IsNull() ? vtEMPTY : itemValue_.Type();
        // With a data type the canonical type comes from DAVarTypeOf, which may use the value's
        // type; without one it is the value's own type, and with neither it stays vtEMPTY.
        canonical_ = dataType_ ? DAVarTypeOf(*dataType_, valueRank_, valueType) : valueType;
        // 1 when EURange exists, else 2 when EnumStrings exists, else 0; EURange wins when a node
        // has both.
        euType_ = query_.propertyNode[pEURange] ? 1 : query_.propertyNode[pEnumStrings] ? 2 : 0;
    }

    // An attribute's property: left out when the node lacks the attribute, failed when it
    // cannot be read; else the value made by `make`.
    template <typename Make>
    void FromAttribute(TVelaItemProperties& list, int32_t id, Attribute a, Make make) {
        const uaDataValue* read = Attr(a);
        // Not requested, or the node lacks the attribute: the property is left out of the list.
        if (!read || read->fStatusCode == kBadAttributeIdInvalid) return;
        TVelaItemProperty& property = Start(list, id);
        if (IsBad(read->fStatusCode)) {
            property.FStatusCode = OpcCodeOf(read->fStatusCode);
        } else if (withValues_) {
            if (auto value = make(*read)) property.FValue = std::move(*value);
            else property.FStatusCode = OpcCodeOf(kBadDecodingError);
        }
    }

    // A property node's property: left out when the node has none; failed when its value
    // cannot be read or is no value of the expected structure.
    template <typename Make>
    void FromProperty(TVelaItemProperties& list, int32_t id, Property p, Make make) {
        // No property node means the property is left out; without values, or when the value was
        // not read, the entry keeps an empty value.
        if (!query_.propertyNode[p]) return;
        TVelaItemProperty& property = Start(list, id);
        if (!withValues_) return;
        const uaDataValue* read = PropertyValue(p);
        if (!read) return;
        if (IsBad(read->fStatusCode)) property.FStatusCode = OpcCodeOf(read->fStatusCode);
        else if (auto value = make(*read)) property.FValue = std::move(*value);
        else property.FStatusCode = OpcCodeOf(kBadDecodingError);
    }

    // The item's value and what comes with it (value, quality, timestamp).
    template <typename Make>
    void FromValue(TVelaItemProperties& list, int32_t id, Make make) {
        // The entry is always added, even with no value read; a read failure sets only its status,
        // else timestamp, quality and the value from make are set.
        TVelaItemProperty& property = Start(list, id);
        if (!withValues_ || !value_) return;
        if (IsValueReadFailure(value_->fStatusCode)) {
            property.FStatusCode = OpcCodeOf(value_->fStatusCode);
            return;
        }
        property.FTimeStamp = connection_.ItemTimeStamp(*value_);
        property.FQuality = DAQualityOf(value_->fStatusCode);
        property.FValue = make();
    }

    // Appends an entry with the id's default description and type; callers change the last entry
    // afterwards, which is valid because Start has just appended it.
    TVelaItemProperty& Start(TVelaItemProperties& list, int32_t id) const {
        TVelaItemProperty& property = list.Add();
        property.FId = id;
        property.FStatusCode = 0;
        property.FDescription = DAPropertyDescription(id);
        property.FDataType = DAPropertyType(id);
        property.FValue = Variant();
        return property;
    }

    void Add(TVelaItemProperties& list, int32_t id) {
        switch (id) {
            case kDAPropCanonicalType:
                FromAttribute(list, id, aDataType, [&](const uaDataValue&) -> std::optional<Variant> {
                    return Variant(static_cast<int16_t>(canonical_));
                });
                break;
            case kDAPropValue:
                FromValue(list, id, [&] { return itemValue_; });
                // The value entry carries the canonical type when one was found.
                list[list.Count() - 1].FDataType = canonical_ != vtEMPTY ? canonical_ : DAPropertyType(id);
                // A value that was read but did not convert gets BadDecodingError unless a
                // read-failure status is already set.
                if (!valueConverts_ && list[list.Count() - 1].FStatusCode == 0)
                    list[list.Count() - 1].FStatusCode = OpcCodeOf(kBadDecodingError);
                break;
            case kDAPropQuality:
                // value_ is non-null here because FromValue calls make only after checking it.
                FromValue(list, id, [&] { return Variant(static_cast<int16_t>(DAQualityOf(value_->fStatusCode))); });
                break;
            case kDAPropTimestamp:
                FromValue(list, id, [&] { return Variant::FromDate(connection_.ItemTimeStamp(*value_)); });
                break;
            case kDAPropAccessRights:
                FromAttribute(list, id, aUserAccessLevel, [](const uaDataValue& read) -> std::optional<Variant> {
                    const auto* level = ScalarOf<uint8_t>(read);
                    if (!level) return std::nullopt;
                    return Variant(static_cast<int32_t>(DAAccessRightsOf(*level)));
                });
                break;
            case kDAPropScanRate:
                FromAttribute(list, id, aMinimumSamplingInterval,
                              [](const uaDataValue& read) -> std::optional<Variant> {
                                  const auto* interval = ScalarOf<double>(read);
                                  if (!interval) return std::nullopt;
                                  // The sampling interval double is narrowed to float for the DA
                                  // scan rate.
                                  return Variant(static_cast<float>(*interval));
                              });
                break;
            case kDAPropEUType: {
                // EUType is always listed; its value is euType_ when values are wanted.
                TVelaItemProperty& property = Start(list, id);
                if (withValues_) property.FValue = Variant(static_cast<int32_t>(euType_));
                break;
            }
            case kDAPropEUInfo: AddEUInfo(list); break;
            case kDAPropEngineeringUnits:
                FromProperty(list, id, pEngineeringUnits, [](const uaDataValue& read) -> std::optional<Variant> {
                    auto name = UnitNameOf(read);
                    if (!name) return std::nullopt;
                    return Variant(std::move(*name));
                });
                break;
            case kDAPropDescription:
                FromAttribute(list, id, aDescription, [](const uaDataValue& read) -> std::optional<Variant> {
                    auto text = TextOf(read);
                    if (!text) return std::nullopt;
                    return Variant(std::move(*text));
                });
                break;
            case kDAPropHighEU:
            case kDAPropLowEU:
            case kDAPropHighIR:
            case kDAPropLowIR: {
                // Example: an EURange of {0, 100} gives HighEU 100 and LowEU 0.
                const bool high = id == kDAPropHighEU || id == kDAPropHighIR;
                const Property p = id == kDAPropHighEU || id == kDAPropLowEU ? pEURange : pInstrumentRange;
                FromProperty(list, id, p, [high](const uaDataValue& read) -> std::optional<Variant> {
                    const auto range = RangeOf(read);
                    if (!range) return std::nullopt;
                    return Variant(high ? range->second : range->first);
                });
                break;
            }
            case kDAPropCloseLabel:
            case kDAPropOpenLabel:
                FromProperty(list, id, id == kDAPropCloseLabel ? pTrueState : pFalseState,
                             [](const uaDataValue& read) -> std::optional<Variant> {
                                 auto text = TextOf(read);
                                 if (!text) return std::nullopt;
                                 return Variant(std::move(*text));
                             });
                break;
            default: break;
        }
    }

    // Analog items: {low, high} of the EU range; enumerated items: the state texts; else Empty.
    void AddEUInfo(TVelaItemProperties& list) {
        // Neither EURange nor EnumStrings exists: an empty EUInfo entry is added.
        if (euType_ == 0) {
            Start(list, kDAPropEUInfo);
            return;
        }
        if (euType_ == 1) {
            FromProperty(list, kDAPropEUInfo, pEURange, [](const uaDataValue& read) -> std::optional<Variant> {
                const auto range = RangeOf(read);
                if (!range) return std::nullopt;
                return Variant::FromElements(vtR8, {Variant(range->first), Variant(range->second)});
            });
            // Safe to change the last entry, since euType_ 1 means the EURange node exists and
            // FromProperty therefore appended one; the same holds for EnumStrings below.
            list[list.Count() - 1].FDataType = static_cast<int32_t>(vtArray | vtR8);
        } else {
            FromProperty(list, kDAPropEUInfo, pEnumStrings, [](const uaDataValue& read) { return TextsOf(read); });
            list[list.Count() - 1].FDataType = static_cast<int32_t>(vtArray | vtBSTR);
        }
    }

    TVelaUADAConnection& connection_;
    const ItemQuery& query_;
    const std::vector<uaDataValue>& results_;
    const std::vector<uaDataValue>& late_;
    const bool withValues_;
    // Empty when the DataType attribute was not read, was bad, or was no node id.
    std::optional<uaNodeId> dataType_;
    int32_t valueRank_ = -1;
    // Points into results_ or late_, so it lives only as long as those vectors.
    const uaDataValue* value_ = nullptr;
    Variant itemValue_ = Variant::Null();
    bool valueConverts_ = true;
    VarType canonical_ = vtEMPTY;
    int32_t euType_ = 0;
};

}  // namespace

// Returns true when no item failed as a whole; after an exchange failure every list gets Fail,
// then the error is rethrown when raiseErrors is set, else false is returned.
bool QueryDAProperties(TVelaUADAConnection& connection, TVelaPropertyRequests& items,
                       const std::vector<int32_t>& propertyIds, bool raiseErrors, bool withValues) {
    const std::vector<int32_t> ids = IdsToAnswer(propertyIds);
    const Needs needs = NeedsOf(ids, withValues);
    std::vector<ItemQuery> queries;
    queries.reserve(items.size());
    for (auto& item : items) {
        // Items without a list are skipped entirely, so every query has a list to write to.
        if (!item.properties) continue;
        ItemQuery& query = queries.emplace_back();
        query.list = item.properties;
        try {
            // A parse failure leaves node empty, which Fill answers as BadNodeIdInvalid.
            query.node = TVelaUAClient::ParseNodeId(item.itemId);
        } catch (const std::exception&) {
            // answered as an invalid item id
        }
    }

    std::vector<uaDataValue> results, late;
    // RunInParts sets this before it throws, and the catch below hands it to every item.
    uint32_t failure = 0;
    try {
        // 1. the properties of the nodes (only when an id needs one)
        if (needs.AnyProperty()) FindProperties(connection, queries, needs, failure);
        // 2. the attributes and the property values in one exchange
        std::vector<uaReadValueId> reads;
        // Returns the index the read will have in the results, since ReadAll appends in request
        // order.
        const auto read = [&reads](const uaNodeId& node, uint32_t attribute) {
            uaReadValueId value;
            value.fNodeId = node;
            value.fAttributeId = attribute;
            reads.push_back(std::move(value));
            return reads.size() - 1;
        };
        for (auto& query : queries) {
            if (!query.node) continue;
            for (size_t a = 0; a < kAttributes; ++a)
                if (needs.attribute[a]) query.attribute[a] = read(*query.node, kAttributeIds[a]);
            for (size_t p = 0; p < kProperties; ++p)
                if (needs.propertyValue[p] && query.propertyNode[p])
                    query.propertyValue[p] = read(*query.propertyNode[p], 13);
        }
        // Timestamps are asked for only when item values are among the reads.
        if (!reads.empty())
            ReadAll(connection, reads, needs.attribute[aValue] ? connection.TimestampsToReturn() : kNoTimestamps,
                    results, failure);
        // 3. the values of nodes whose value settles their type, when they were not read yet
        if (needs.canonicalType) {
            // reads is reused, so indexes returned by read count from 0 again and match late.
            reads.clear();
            std::vector<ItemQuery*> owners;
            for (auto& query : queries) {
                // Items whose value came in step 2 skip this; Value finds it there.
                if (!query.node || query.attribute[aValue] != kNone) continue;
                // These indexes are valid: canonicalType always marks DataType, ValueRank is
                // always read, and every item with a node had both read.
                const uaDataValue& type = results[query.attribute[aDataType]];
                const uaDataValue& rank = results[query.attribute[aValueRank]];
                const auto* dataType = ScalarOf<uaNodeId>(type);
                const auto* valueRank = ScalarOf<int32_t>(rank);
                if (IsBad(type.fStatusCode) || IsBad(rank.fStatusCode) || !dataType || !valueRank ||
                    !TypeFollowsValue(*dataType, *valueRank))
                    continue;
                read(*query.node, 13);
                owners.push_back(&query);
            }
            if (!reads.empty()) ReadAll(connection, reads, kNoTimestamps, late, failure);
            // The i-th owner gets the i-th late read, matching the order the reads were pushed.
            for (size_t i = 0; i < owners.size(); ++i) owners[i]->lateValue = i;
        }
    } catch (const std::exception&) {
        for (auto& query : queries) Fail(*query.list, failure != 0 ? failure : kBadUnexpectedError);
        if (raiseErrors) throw;
        return false;
    }

    bool allItems = true;
    for (const auto& query : queries)
        allItems = Answer(connection, query, results, late, withValues).Fill(ids) && allItems;
    return allItems;
}

}  // namespace vela::ua
