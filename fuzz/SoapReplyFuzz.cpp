// Replies of an XML-DA server are untrusted: whatever arrives must become a response object or
// one of the reader's errors (no crash, no hang, no huge allocation), and the codes the client
// derives from a response must not fail either.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xml/Soap.h"
#include "xml/XmlDaCodes.h"
#include "xml/XmlDaMessages.h"

namespace {

using namespace vela::xml;

template <typename Response>
void ReadAs(TdSOAPReader& reader, const XmlElement& method) {
    Response response;
    try {
        reader.ReadObject(method, response);
    } catch (const vela::Exception&) {
    }
}

void Derive(const ItemValue& item) {
    (void)ItemValueQuality(item);
    (void)ResultIdToCode(item.ResultID);
    (void)SplitItemId(item.ItemName);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    TdSOAPReader reader;
    const XmlElement* method = nullptr;
    try {
        method = &reader.ReadMethod(bytes);
    } catch (const vela::Exception&) {
        return 0;
    } catch (const XmlError&) {
        return 0;
    }
    // every response type over the same element: a server may answer with any of them
    ReadAs<GetStatusResponse>(reader, *method);
    ReadAs<WriteResponse>(reader, *method);
    ReadAs<SubscribeResponse>(reader, *method);
    ReadAs<SubscriptionCancelResponse>(reader, *method);
    ReadAs<BrowseResponse>(reader, *method);
    GetPropertiesResponse properties;
    try {
        reader.ReadObject(*method, properties);
        for (const auto& list : properties.PropertyLists)
            for (const auto& property : list.Properties) (void)PropertyNameToId(property.Name);
    } catch (const vela::Exception&) {
    }
    ReadResponse read;
    try {
        reader.ReadObject(*method, read);
        for (const auto& list : read.RItemList)
            for (const auto& item : list.Items) Derive(item);
    } catch (const vela::Exception&) {
    }
    SubscriptionPolledRefreshResponse refresh;
    try {
        reader.ReadObject(*method, refresh);
        for (const auto& list : refresh.RItemList)
            for (const auto& item : list.Items) Derive(item);
    } catch (const vela::Exception&) {
    }
    return 0;
}
