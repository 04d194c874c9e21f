/*
 * Each request function sends its message through SoapRequest, with the matching response type as
 * the template argument, and returns the parsed reply. All of them pass the process-wide
 * HttpTimeoutSetting() as the time-out except RequestPolledRefresh, whose caller supplies it. Only
 * RequestGetStatus passes caller options; the others pass 0.
 */
#include "xml/XmlDaMessages.h"

#include "xml/HttpProcessState.h"

namespace vela::xml {

GetStatusResponse RequestGetStatus(TdSOAPData& data, const GetStatus& request, int32_t options) {
    return SoapRequest<GetStatusResponse>(data, request, options, HttpTimeoutSetting());
}

ReadResponse RequestRead(TdSOAPData& data, const Read& request) {
    return SoapRequest<ReadResponse>(data, request, 0, HttpTimeoutSetting());
}

WriteResponse RequestWrite(TdSOAPData& data, const Write& request) {
    return SoapRequest<WriteResponse>(data, request, 0, HttpTimeoutSetting());
}

SubscribeResponse RequestSubscribe(TdSOAPData& data, const Subscribe& request) {
    return SoapRequest<SubscribeResponse>(data, request, 0, HttpTimeoutSetting());
}

// The caller's timeoutMs goes through unchanged in place of HttpTimeoutSetting().
SubscriptionPolledRefreshResponse RequestPolledRefresh(TdSOAPData& data, const SubscriptionPolledRefresh& request,
                                                       int32_t timeoutMs) {
    return SoapRequest<SubscriptionPolledRefreshResponse>(data, request, 0, timeoutMs);
}

SubscriptionCancelResponse RequestSubscriptionCancel(TdSOAPData& data, const SubscriptionCancel& request) {
    return SoapRequest<SubscriptionCancelResponse>(data, request, 0, HttpTimeoutSetting());
}

BrowseResponse RequestBrowse(TdSOAPData& data, const Browse& request) {
    return SoapRequest<BrowseResponse>(data, request, 0, HttpTimeoutSetting());
}

GetPropertiesResponse RequestGetProperties(TdSOAPData& data, const GetProperties& request) {
    return SoapRequest<GetPropertiesResponse>(data, request, 0, HttpTimeoutSetting());
}

}  // namespace vela::xml
