/*
 * Declares each OPC XML-DA request, reply and nested part as a struct deriving from TRemotable.
 * Each struct has a kClassName and a static Fields template that hands every member, under its XML
 * name and in XML order, to a visitor's Attr, Elem or Time. The visitor decides the direction, so
 * one field list serves both for writing requests and for reading replies. EnumNames
 * specializations give each enum's text by enumerator index, plus the value to use for text not in
 * the list. The request functions at the end pair each request type with its response type, and
 * the conversions in XmlDaCodes.cpp also rely on the enum orders here.
 */
#pragma once
// The OPC XML-DA 1.0 messages as this client writes and reads them: one class per request,
// reply and part, each with its field list (names and order are those of the XML), and one
// request function per method.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/DateTime.h"
#include "base/Variant.h"
#include "xml/Soap.h"

namespace vela::xml {

inline constexpr std::string_view kXmlDaNamespace = "http://opcfoundation.org/webservices/XMLDA/1.0/";

// EnumNames<serverState>::names is indexed by this order and ServerStateToDa adds 1 to it, so a
// new state belongs at the end of both lists.
enum class serverState { running, failed, noConfig, suspended, test, commFault };
// Must keep the order of EnumNames<qualityBits>::names and of kQualities in XmlDaCodes.cpp, which
// QualityToDa indexes with this value.
enum class qualityBits {
    good, bad, badConfigurationError, badNotConnected, badDeviceFailure, badSensorFailure, badLastKnownValue,
    badCommFailure, badOutOfService, badWaitingForInitialData, uncertain, uncertainLastUsableValue,
    uncertainSensorNotAccurate, uncertainEUExceeded, uncertainSubNormal, goodLocalOverride
};
enum class browseFilter { all, branch, item };
enum class interfaceVersion { XML_DA_Version_1_0 };

// Text that names no state reads as failed, so a reply with an unrecognised ServerState is never
// taken as running.
template <>
struct EnumNames<serverState> {
    static constexpr std::array<std::string_view, 6> names{"running", "failed", "noConfig", "suspended", "test",
                                                           "commFault"};
    static constexpr serverState unknown = serverState::failed;
};
template <>
struct EnumNames<qualityBits> {
    static constexpr std::array<std::string_view, 16> names{
        "good", "bad", "badConfigurationError", "badNotConnected", "badDeviceFailure", "badSensorFailure",
        "badLastKnownValue", "badCommFailure", "badOutOfService", "badWaitingForInitialData", "uncertain",
        "uncertainLastUsableValue", "uncertainSensorNotAccurate", "uncertainEUExceeded", "uncertainSubNormal",
        "goodLocalOverride"};
    // A quality this client does not know is not taken for a good one.
    static constexpr qualityBits unknown = qualityBits::badConfigurationError;
    static constexpr bool kNeverWritten = true;
};
template <>
struct EnumNames<browseFilter> {
    static constexpr std::array<std::string_view, 3> names{"all", "branch", "item"};
    // Unknown BrowseFilter text falls back to all, the widest filter.
    static constexpr browseFilter unknown = browseFilter::all;
};
template <>
struct EnumNames<interfaceVersion> {
    static constexpr std::array<std::string_view, 1> names{"XML_DA_Version_1_0"};
    static constexpr interfaceVersion unknown = interfaceVersion::XML_DA_Version_1_0;
};

// Base of every message and part; a writer leaves out any object whose SkipObject is set, whatever
// its other fields hold.
struct TRemotable {
    bool SkipObject = false;  // the writer leaves the object out
};

// Optional header of Read, Write, Subscribe and SubscriptionPolledRefresh. Of its Return flags
// only ReturnErrorText starts true, so error text is requested unless a caller clears it.
struct RequestOptions : TRemotable {
    static constexpr std::string_view kClassName = "RequestOptions";
    DateTime RequestDeadline = 0;
    bool ReturnErrorText = true, ReturnDiagnosticInfo = false, ReturnItemTime = false, ReturnItemPath = false,
         ReturnItemName = false;
    std::string ClientRequestHandle, LocaleID;
    // Fields is the only list the visitor sees. A member added to a struct but not listed here
    // never reaches or leaves the XML, and the order of the calls sets the order in the XML.
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Time("RequestDeadline", s.RequestDeadline, true);
        v.Attr("ReturnErrorText", s.ReturnErrorText);
        v.Attr("ReturnDiagnosticInfo", s.ReturnDiagnosticInfo);
        v.Attr("ReturnItemTime", s.ReturnItemTime);
        v.Attr("ReturnItemPath", s.ReturnItemPath);
        v.Attr("ReturnItemName", s.ReturnItemName);
        v.Attr("ClientRequestHandle", s.ClientRequestHandle);
        v.Attr("LocaleID", s.LocaleID);
    }
};

// The optional first element of every reply here except SubscriptionCancelResponse; ServerState
// text it does not know reads as failed.
struct ReplyBase : TRemotable {
    static constexpr std::string_view kClassName = "ReplyBase";
    DateTime RcvTime = 0, ReplyTime = 0;
    std::string ClientRequestHandle, RevisedLocaleID;
    serverState ServerState = serverState::running;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Time("RcvTime", s.RcvTime, true);
        v.Time("ReplyTime", s.ReplyTime, true);
        v.Attr("ClientRequestHandle", s.ClientRequestHandle);
        v.Attr("RevisedLocaleID", s.RevisedLocaleID);
        v.Attr("ServerState", s.ServerState);
    }
};

// One entry of a reply's Errors list. ID holds a result name, qualified or not, that
// ResultIdToCode turns into a code; Text is visited as a child element, not an attribute.
struct OPCError : TRemotable {
    static constexpr std::string_view kClassName = "OPCError";
    std::string Text, ID;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Elem("Text", s.Text);
        v.Attr("ID", s.ID);
    }
};

// QualityField text this client does not know reads as badConfigurationError, never as good;
// QualityToDa turns the field into the DA quality byte.
struct OPCQuality : TRemotable {
    static constexpr std::string_view kClassName = "OPCQuality";
    qualityBits QualityField = qualityBits::good;
    std::string LimitField;
    int32_t VendorField = 0;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Attr("QualityField", s.QualityField);
        v.Attr("LimitField", s.LimitField);
        v.Attr("VendorField", s.VendorField);
    }
};

// Shared by read requests, write requests and all item replies, so which members matter depends on
// the message. Quality is optional, and ItemValueQuality reads its absence as good. ResultID is a
// result name for ResultIdToCode, and ReqType carries a qualified schema type name such as
// "xsd:int".
struct ItemValue : TRemotable {
    static constexpr std::string_view kClassName = "ItemValue";
    std::string DiagnosticInfo;
    Variant Value;
    std::optional<OPCQuality> Quality;
    std::string ItemPath, ItemName, ClientItemHandle;
    DateTime Timestamp = 0;
    std::string ResultID, ValueTypeQualifier, ReqType;
    int32_t MaxAge = 0;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Elem("DiagnosticInfo", s.DiagnosticInfo);
        v.Elem("Value", s.Value);
        v.Elem("Quality", s.Quality);
        v.Attr("ItemPath", s.ItemPath);
        v.Attr("ItemName", s.ItemName);
        v.Attr("ClientItemHandle", s.ClientItemHandle);
        v.Time("Timestamp", s.Timestamp, true);
        v.Attr("ResultID", s.ResultID);
        v.Attr("ValueTypeQualifier", s.ValueTypeQualifier);
        v.Attr("ReqType", s.ReqType);
        v.Attr("MaxAge", s.MaxAge);
    }
};

// One item of a GetProperties request: the same path and name pair that SplitItemId produces from
// a toolkit item id.
struct ItemIdentifier : TRemotable {
    static constexpr std::string_view kClassName = "ItemIdentifier";
    std::string ItemPath, ItemName;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Attr("ItemPath", s.ItemPath);
        v.Attr("ItemName", s.ItemName);
    }
};

// Name is a property name, possibly prefixed, which PropertyNameToId maps to an id; ResultID is a
// result name in the form ResultIdToCode reads.
struct ItemProperty : TRemotable {
    static constexpr std::string_view kClassName = "ItemProperty";
    std::string Name;
    Variant Value;
    std::string Description, ItemPath, ItemName, ResultID;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Attr("Name", s.Name);
        v.Elem("Value", s.Value);
        v.Attr("Description", s.Description);
        v.Attr("ItemPath", s.ItemPath);
        v.Attr("ItemName", s.ItemName);
        v.Attr("ResultID", s.ResultID);
    }
};

struct GetStatus : TRemotable {
    static constexpr std::string_view kClassName = "GetStatus";
    std::string LocaleID, ClientRequestHandle;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Attr("LocaleID", s.LocaleID);
        v.Attr("ClientRequestHandle", s.ClientRequestHandle);
    }
};

// SupportedInterfaceVersions holds a single interfaceVersion, and that enum's only enumerator is
// also its value for unknown text, so any text reads as XML_DA_Version_1_0.
struct ServerStatus : TRemotable {
    static constexpr std::string_view kClassName = "ServerStatus";
    std::string StatusInfo, VendorInfo;
    std::vector<std::string> SupportedLocaleIDs;
    interfaceVersion SupportedInterfaceVersions = interfaceVersion::XML_DA_Version_1_0;
    DateTime StartTime = 0;
    std::string ProductVersion;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Elem("StatusInfo", s.StatusInfo);
        v.Elem("VendorInfo", s.VendorInfo);
        v.Elem("SupportedLocaleIDs", s.SupportedLocaleIDs);
        v.Elem("SupportedInterfaceVersions", s.SupportedInterfaceVersions);
        v.Time("StartTime", s.StartTime, true);
        v.Attr("ProductVersion", s.ProductVersion);
    }
};

// Both members are optional, so a reply that lacks either element leaves it empty, and callers
// must check before use.
struct GetStatusResponse : TRemotable {
    static constexpr std::string_view kClassName = "GetStatusResponse";
    std::optional<ReplyBase> GetStatusResult;
    std::optional<ServerStatus> Status;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Elem("GetStatusResult", s.GetStatusResult);
        v.Elem("Status", s.Status);
    }
};

// The list-level ItemPath, ReqType and MaxAge stand beside the same attributes on each ItemValue
// in Items.
struct ReadRequestItemList : TRemotable {
    static constexpr std::string_view kClassName = "ReadRequestItemList";
    std::string ItemPath, ReqType;
    int32_t MaxAge = 0;
    std::vector<ItemValue> Items;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Attr("ItemPath", s.ItemPath);
        v.Attr("ReqType", s.ReqType);
        v.Attr("MaxAge", s.MaxAge);
        v.Elem("Items", s.Items);
    }
};

// One Read can carry several item lists, each with its own list-level settings.
struct Read : TRemotable {
    static constexpr std::string_view kClassName = "Read";
    std::optional<RequestOptions> Options;
    std::vector<ReadRequestItemList> ItemList;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Elem("Options", s.Options);
        v.Elem("ItemList", s.ItemList);
    }
};

// The reply list type of both ReadResponse and WriteResponse.
struct ReplyItemList : TRemotable {
    static constexpr std::string_view kClassName = "ReplyItemList";
    std::string Reserved;
    std::vector<ItemValue> Items;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Attr("Reserved", s.Reserved);
        v.Elem("Items", s.Items);
    }
};

// Errors holds OPCError entries whose IDs ResultIdToCode converts in the same way as an item's
// ResultID.
struct ReadResponse : TRemotable {
    static constexpr std::string_view kClassName = "ReadResponse";
    std::optional<ReplyBase> ReadResult;
    std::vector<ReplyItemList> RItemList;
    std::vector<OPCError> Errors;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Elem("ReadResult", s.ReadResult);
        v.Elem("RItemList", s.RItemList);
        v.Elem("Errors", s.Errors);
    }
};

struct WriteRequestItemList : TRemotable {
    static constexpr std::string_view kClassName = "WriteRequestItemList";
    std::string ItemPath;
    std::vector<ItemValue> Items;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Attr("ItemPath", s.ItemPath);
        v.Elem("Items", s.Items);
    }
};

// Write items are ItemValue entries whose Value holds what to write, grouped into lists under a
// list-level ItemPath.
struct Write : TRemotable {
    static constexpr std::string_view kClassName = "Write";
    std::optional<RequestOptions> Options;
    std::vector<WriteRequestItemList> ItemList;
    bool ReturnValuesOnReply = false;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Elem("Options", s.Options);
        v.Elem("ItemList", s.ItemList);
        v.Attr("ReturnValuesOnReply", s.ReturnValuesOnReply);
    }
};

struct WriteResponse : TRemotable {
    static constexpr std::string_view kClassName = "WriteResponse";
    std::optional<ReplyBase> WriteResult;
    std::vector<ReplyItemList> RItemList;
    std::vector<OPCError> Errors;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Elem("WriteResult", s.WriteResult);
        v.Elem("RItemList", s.RItemList);
        v.Elem("Errors", s.Errors);
    }
};

// Per-item settings for one subscription entry; SubscribeRequestItemList carries the same
// Deadband, RequestedSamplingRate and EnableBuffering at list level.
struct SubscribeRequestItem : TRemotable {
    static constexpr std::string_view kClassName = "SubscribeRequestItem";
    std::string ItemPath, ReqType, ItemName, ClientItemHandle;
    float Deadband = 0;
    int32_t RequestedSamplingRate = 0;
    bool EnableBuffering = false;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Attr("ItemPath", s.ItemPath);
        v.Attr("ReqType", s.ReqType);
        v.Attr("ItemName", s.ItemName);
        v.Attr("ClientItemHandle", s.ClientItemHandle);
        v.Attr("Deadband", s.Deadband);
        v.Attr("RequestedSamplingRate", s.RequestedSamplingRate);
        v.Attr("EnableBuffering", s.EnableBuffering);
    }
};

struct SubscribeRequestItemList : TRemotable {
    static constexpr std::string_view kClassName = "SubscribeRequestItemList";
    std::string ItemPath, ReqType;
    float Deadband = 0;
    int32_t RequestedSamplingRate = 0;
    bool EnableBuffering = false;
    std::vector<SubscribeRequestItem> Items;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Attr("ItemPath", s.ItemPath);
        v.Attr("ReqType", s.ReqType);
        v.Attr("Deadband", s.Deadband);
        v.Attr("RequestedSamplingRate", s.RequestedSamplingRate);
        v.Attr("EnableBuffering", s.EnableBuffering);
        v.Elem("Items", s.Items);
    }
};

struct Subscribe : TRemotable {
    static constexpr std::string_view kClassName = "Subscribe";
    std::optional<RequestOptions> Options;
    std::vector<SubscribeRequestItemList> ItemList;
    bool ReturnValuesOnReply = false;
    int32_t SubscriptionPingRate = 0;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Elem("Options", s.Options);
        v.Elem("ItemList", s.ItemList);
        v.Attr("ReturnValuesOnReply", s.ReturnValuesOnReply);
        v.Attr("SubscriptionPingRate", s.SubscriptionPingRate);
    }
};

// The member is named ItemValue_ because a member named ItemValue would change what that name
// means inside the class after std::optional<ItemValue> used it as the type, which C++ forbids;
// Fields still gives it the XML name "ItemValue".
struct SubscribeItemValue : TRemotable {
    static constexpr std::string_view kClassName = "SubscribeItemValue";
    std::optional<ItemValue> ItemValue_;
    int32_t RevisedSamplingRate = 0;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Elem("ItemValue", s.ItemValue_);
        v.Attr("RevisedSamplingRate", s.RevisedSamplingRate);
    }
};

struct SubscribeReplyItemList : TRemotable {
    static constexpr std::string_view kClassName = "SubscribeReplyItemList";
    int32_t RevisedSamplingRate = 0;
    std::vector<SubscribeItemValue> Items;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Attr("RevisedSamplingRate", s.RevisedSamplingRate);
        v.Elem("Items", s.Items);
    }
};

// ServerSubHandle is the handle that SubscriptionPolledRefresh.ServerSubHandles and
// SubscriptionCancel.ServerSubHandle later carry back to the server.
struct SubscribeResponse : TRemotable {
    static constexpr std::string_view kClassName = "SubscribeResponse";
    std::optional<ReplyBase> SubscribeResult;
    std::vector<SubscribeReplyItemList> RItemList;
    std::vector<OPCError> Errors;
    std::string ServerSubHandle;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Elem("SubscribeResult", s.SubscribeResult);
        v.Elem("RItemList", s.RItemList);
        v.Elem("Errors", s.Errors);
        v.Attr("ServerSubHandle", s.ServerSubHandle);
    }
};

// Polls several subscriptions in one call by their ServerSubHandles; HoldTime is an absolute
// DateTime, while WaitTime is a plain integer.
struct SubscriptionPolledRefresh : TRemotable {
    static constexpr std::string_view kClassName = "SubscriptionPolledRefresh";
    std::optional<RequestOptions> Options;
    std::vector<std::string> ServerSubHandles;
    DateTime HoldTime = 0;
    int32_t WaitTime = 0;
    bool ReturnAllItems = false;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Elem("Options", s.Options);
        v.Elem("ServerSubHandles", s.ServerSubHandles);
        v.Time("HoldTime", s.HoldTime, true);
        v.Attr("WaitTime", s.WaitTime);
        v.Attr("ReturnAllItems", s.ReturnAllItems);
    }
};

struct SubscribePolledRefreshReplyItemList : TRemotable {
    static constexpr std::string_view kClassName = "SubscribePolledRefreshReplyItemList";
    std::string SubscriptionHandle;
    std::vector<ItemValue> Items;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Attr("SubscriptionHandle", s.SubscriptionHandle);
        v.Elem("Items", s.Items);
    }
};

// Handles the server did not accept come back in InvalidServerSubHandles; DataBufferOverflow is a
// single flag for the whole reply.
struct SubscriptionPolledRefreshResponse : TRemotable {
    static constexpr std::string_view kClassName = "SubscriptionPolledRefreshResponse";
    std::optional<ReplyBase> SubscriptionPolledRefreshResult;
    std::vector<std::string> InvalidServerSubHandles;
    std::vector<SubscribePolledRefreshReplyItemList> RItemList;
    std::vector<OPCError> Errors;
    bool DataBufferOverflow = false;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Elem("SubscriptionPolledRefreshResult", s.SubscriptionPolledRefreshResult);
        v.Elem("InvalidServerSubHandles", s.InvalidServerSubHandles);
        v.Elem("RItemList", s.RItemList);
        v.Elem("Errors", s.Errors);
        v.Attr("DataBufferOverflow", s.DataBufferOverflow);
    }
};

struct SubscriptionCancel : TRemotable {
    static constexpr std::string_view kClassName = "SubscriptionCancel";
    std::string ServerSubHandle, ClientRequestHandle;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Attr("ServerSubHandle", s.ServerSubHandle);
        v.Attr("ClientRequestHandle", s.ClientRequestHandle);
    }
};

// The cancel reply has no ReplyBase member, only the echoed ClientRequestHandle.
struct SubscriptionCancelResponse : TRemotable {
    static constexpr std::string_view kClassName = "SubscriptionCancelResponse";
    std::string ClientRequestHandle;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Attr("ClientRequestHandle", s.ClientRequestHandle);
    }
};

// To continue a paged browse, ContinuationPoint is set to the value from the previous
// BrowseResponse; MaxElementsReturned bounds each page.
struct Browse : TRemotable {
    static constexpr std::string_view kClassName = "Browse";
    std::string LocaleID, ClientRequestHandle, ItemPath, ItemName, ContinuationPoint;
    int32_t MaxElementsReturned = 0;
    browseFilter BrowseFilter = browseFilter::all;
    std::string ElementNameFilter, VendorFilter;
    bool ReturnAllProperties = false, ReturnPropertyValues = false, ReturnErrorText = false;
    std::vector<std::string> PropertyNames;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Attr("LocaleID", s.LocaleID);
        v.Attr("ClientRequestHandle", s.ClientRequestHandle);
        v.Attr("ItemPath", s.ItemPath);
        v.Attr("ItemName", s.ItemName);
        v.Attr("ContinuationPoint", s.ContinuationPoint);
        v.Attr("MaxElementsReturned", s.MaxElementsReturned);
        v.Attr("BrowseFilter", s.BrowseFilter);
        v.Attr("ElementNameFilter", s.ElementNameFilter);
        v.Attr("VendorFilter", s.VendorFilter);
        v.Attr("ReturnAllProperties", s.ReturnAllProperties);
        v.Attr("ReturnPropertyValues", s.ReturnPropertyValues);
        v.Attr("ReturnErrorText", s.ReturnErrorText);
        v.Elem("PropertyNames", s.PropertyNames);
    }
};

struct BrowseElement : TRemotable {
    static constexpr std::string_view kClassName = "BrowseElement";
    std::string Name, ItemPath, ItemName;
    bool IsItem = false, HasChildren = false;
    std::vector<ItemProperty> Properties;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Attr("Name", s.Name);
        v.Attr("ItemPath", s.ItemPath);
        v.Attr("ItemName", s.ItemName);
        v.Attr("IsItem", s.IsItem);
        v.Attr("HasChildren", s.HasChildren);
        v.Elem("Properties", s.Properties);
    }
};

// MoreElements and ContinuationPoint tell whether a following Browse should resume, and from
// where.
struct BrowseResponse : TRemotable {
    static constexpr std::string_view kClassName = "BrowseResponse";
    std::optional<ReplyBase> BrowseResult;
    std::vector<BrowseElement> Elements;
    std::vector<OPCError> Errors;
    std::string ContinuationPoint;
    bool MoreElements = false;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Elem("BrowseResult", s.BrowseResult);
        v.Elem("Elements", s.Elements);
        v.Elem("Errors", s.Errors);
        v.Attr("ContinuationPoint", s.ContinuationPoint);
        v.Attr("MoreElements", s.MoreElements);
    }
};

// Items can be named at two levels: a list-level ItemPath and an ItemIDs list of path and name
// pairs; PropertyNames lists the properties wanted.
struct GetProperties : TRemotable {
    static constexpr std::string_view kClassName = "GetProperties";
    std::vector<ItemIdentifier> ItemIDs;
    std::vector<std::string> PropertyNames;
    std::string LocaleID, ClientRequestHandle, ItemPath;
    bool ReturnAllProperties = false, ReturnPropertyValues = false, ReturnErrorText = false;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Elem("ItemIDs", s.ItemIDs);
        v.Elem("PropertyNames", s.PropertyNames);
        v.Attr("LocaleID", s.LocaleID);
        v.Attr("ClientRequestHandle", s.ClientRequestHandle);
        v.Attr("ItemPath", s.ItemPath);
        v.Attr("ReturnAllProperties", s.ReturnAllProperties);
        v.Attr("ReturnPropertyValues", s.ReturnPropertyValues);
        v.Attr("ReturnErrorText", s.ReturnErrorText);
    }
};

// One reply list per requested item, with its own ResultID for a failure of that whole item.
struct PropertyReplyList : TRemotable {
    static constexpr std::string_view kClassName = "PropertyReplyList";
    std::string ItemPath, ItemName, ResultID;
    std::vector<ItemProperty> Properties;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Attr("ItemPath", s.ItemPath);
        v.Attr("ItemName", s.ItemName);
        v.Attr("ResultID", s.ResultID);
        v.Elem("Properties", s.Properties);
    }
};

struct GetPropertiesResponse : TRemotable {
    static constexpr std::string_view kClassName = "GetPropertiesResponse";
    std::optional<ReplyBase> GetPropertiesResult;
    std::vector<PropertyReplyList> PropertyLists;
    std::vector<OPCError> Errors;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v.Elem("GetPropertiesResult", s.GetPropertiesResult);
        v.Elem("PropertyLists", s.PropertyLists);
        v.Elem("Errors", s.Errors);
    }
};

// ---- the request functions: the process-wide HTTP time-out unless one is given ----

// options bit 0: a failure is not reported as a lost server.
GetStatusResponse RequestGetStatus(TdSOAPData& data, const GetStatus& request, int32_t options = 1);
// Each of these returns the parsed reply of one SOAP call and passes options 0, unlike
// RequestGetStatus, whose default of 1 keeps a failure from being reported as a lost server.
ReadResponse RequestRead(TdSOAPData& data, const Read& request);
WriteResponse RequestWrite(TdSOAPData& data, const Write& request);
SubscribeResponse RequestSubscribe(TdSOAPData& data, const Subscribe& request);
// The only request function whose time-out, in milliseconds, comes from the caller.
SubscriptionPolledRefreshResponse RequestPolledRefresh(TdSOAPData& data, const SubscriptionPolledRefresh& request,
                                                       int32_t timeoutMs);
SubscriptionCancelResponse RequestSubscriptionCancel(TdSOAPData& data, const SubscriptionCancel& request);
BrowseResponse RequestBrowse(TdSOAPData& data, const Browse& request);
GetPropertiesResponse RequestGetProperties(TdSOAPData& data, const GetProperties& request);

}  // namespace vela::xml
