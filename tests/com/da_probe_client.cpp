// A DA client that creates each virtual server named on its command line by ProgID, as a plant's
// client would, reads its status and one value, and lets it go: one line per server.
//   da_probe_client PROGID[=ITEM] ...   (ITEM: an item id to read)
//   da_probe_client PROGID~ITEM ...     (the item's data changes for 3 s at 200 ms instead)
#include <windows.h>
#include <objbase.h>
#include <ocidl.h>

#include <cstdio>
#include <string>

#include "opcda.h"
#include "tests/support/DaClientSupport.h"

using namespace vela::da_client;

namespace {

// The item's value as text through a private group, or the failure.
std::string ReadOne(IOPCServer* server, const std::wstring& item) {
    OPCHANDLE groupHandle = 0;
    DWORD revised = 0;
    ComPtr<IOPCItemMgt> items;
    // A private active group, named "probe", with a 1000 ms rate and client handle 1, asked
    // directly for IOPCItemMgt. If it fails, nothing else needs cleaning up.
    HRESULT hr = server->AddGroup(L"probe", TRUE, 1000, 1, nullptr, nullptr, 0, &groupHandle, &revised,
                                  IID_IOPCItemMgt, items.put_unknown());
    if (FAILED(hr)) return "AddGroup " + HrText(hr);
    OPCITEMDEF definition{};
    definition.szItemID = const_cast<LPWSTR>(item.c_str());
    definition.bActive = TRUE;
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    hr = items->AddItems(1, &definition, &results, &errors);
    std::string text;
    // errors[0] is read only when the call succeeded, because the || stops at a failed hr.
    if (FAILED(hr) || FAILED(errors[0])) {
        // Shows the item's own error when the call succeeded, and the call's HRESULT otherwise.
        text = "AddItems " + HrText(SUCCEEDED(hr) ? errors[0] : hr);
    } else {
        // Synchronous reads go through the same group object. A missing interface becomes
        // E_NOINTERFACE.
        ComPtr<IOPCSyncIO> sync = items.As<IOPCSyncIO>(IID_IOPCSyncIO);
        OPCITEMSTATE* states = nullptr;
        HRESULT* readErrors = nullptr;
        OPCHANDLE handle = results[0].hServer;
        // OPC_DS_DEVICE asks for a device read rather than the server's cache.
        hr = sync ? sync->Read(OPC_DS_DEVICE, 1, &handle, &states, &readErrors) : E_NOINTERFACE;
        if (SUCCEEDED(hr)) {
            VARIANT shown;
            VariantInit(&shown);
            // The value is turned into text for printing. If that conversion fails, the line shows
            // "(no text)" instead of a failure.
            text = SUCCEEDED(VariantChangeType(&shown, &states[0].vDataValue, 0, VT_BSTR)) ? Narrow(shown.bstrVal)
                                                                                             : "(no text)";
            char quality[32];
            std::snprintf(quality, sizeof(quality), " quality 0x%02X", states[0].wQuality);
            text += quality;
            VariantClear(&shown);
            // The returned value and both arrays belong to the caller and are freed here, on the
            // successful read path only.
            VariantClear(&states[0].vDataValue);
            CoTaskMemFree(states);
            CoTaskMemFree(readErrors);
        } else {
            text = "Read " + HrText(hr);
        }
    }
    if (results) CoTaskMemFree(results);
    if (errors) CoTaskMemFree(errors);
    // The group interface is released before the unforced RemoveGroup, so this client holds no
    // reference to the group when it is removed.
    items.Reset();
    server->RemoveGroup(groupHandle, FALSE);
    return text;
}

// Counts the item's data changes and keeps the last one's value and quality.
class ChangeCounter : public DataCallbackBase {
public:
    STDMETHODIMP OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE*, VARIANT* values,
                              WORD* qualities, FILETIME*, HRESULT*) override {
        // One callback may carry several items. Each adds one change, and the last one's value and
        // quality win.
        for (DWORD i = 0; i < count; ++i) {
            ++changes;
            VARIANT shown;
            VariantInit(&shown);
            last = SUCCEEDED(VariantChangeType(&shown, &values[i], 0, VT_BSTR)) ? Narrow(shown.bstrVal) : "(no text)";
            VariantClear(&shown);
            lastQuality = qualities[i];
        }
        return S_OK;
    }
    int changes = 0;
    std::string last;
    WORD lastQuality = 0;
};

// "N changes, last VALUE quality 0xQQ" of the item's data changes for 3 s, or the failure.
std::string WatchOne(IOPCServer* server, const std::wstring& item) {
    OPCHANDLE groupHandle = 0;
    DWORD revised = 0;
    ComPtr<IOPCItemMgt> items;
    HRESULT hr = server->AddGroup(L"watch", TRUE, 200, 1, nullptr, nullptr, 0, &groupHandle, &revised,
                                  IID_IOPCItemMgt, items.put_unknown());
    if (FAILED(hr)) return "AddGroup " + HrText(hr);
    // The sink is given back with Release after Unadvise, not deleted, because it is a
    // reference-counted COM object.
    auto* sink = new ChangeCounter;
    std::string text;
    ComPtr<IConnectionPointContainer> container = items.As<IConnectionPointContainer>(IID_IConnectionPointContainer);
    ComPtr<IConnectionPoint> point;
    if (container) container->FindConnectionPoint(IID_IOPCDataCallback, point.put());
    DWORD cookie = 0;
    // The static_cast hands over the IOPCDataCallback view of the sink. A missing connection point
    // becomes E_NOINTERFACE.
    hr = point ? point->Advise(static_cast<IOPCDataCallback*>(sink), &cookie) : E_NOINTERFACE;
    if (FAILED(hr)) text = "Advise " + HrText(hr);
    OPCITEMDEF definition{};
    definition.szItemID = const_cast<LPWSTR>(item.c_str());
    definition.bActive = TRUE;
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    // Each later step runs only while text is still empty, so the first failure becomes the
    // result.
    if (text.empty()) {
        hr = items->AddItems(1, &definition, &results, &errors);
        if (FAILED(hr) || FAILED(errors[0])) text = "AddItems " + HrText(SUCCEEDED(hr) ? errors[0] : hr);
    }
    if (text.empty()) {
        // Callbacks into this apartment-threaded client arrive only while the thread pumps
        // messages, so the wait pumps instead of sleeping.
        PumpFor(3000);
        char quality[32];
        std::snprintf(quality, sizeof(quality), " quality 0x%02X", sink->lastQuality);
        text = std::to_string(sink->changes) + " changes, last " + sink->last + quality;
    }
    // cookie is non-zero only when Advise succeeded.
    if (cookie) point->Unadvise(cookie);
    if (results) CoTaskMemFree(results);
    if (errors) CoTaskMemFree(errors);
    sink->Release();
    point.Reset();
    container.Reset();
    items.Reset();
    server->RemoveGroup(groupHandle, FALSE);
    return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::printf("usage: da_probe_client PROGID[=ITEM|~ITEM] ...\n");
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int failures = 0;
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        // The first '=' or '~' splits the argument. For example, "A.B.1~C" gives ProgID "A.B.1",
        // item "C" and watch mode. With no separator, item is empty and only the status is
        // printed.
        const size_t equals = argument.find_first_of(L"=~");
        const bool watch = equals != std::wstring::npos && argument[equals] == L'~';
        const std::wstring progId = argument.substr(0, equals);
        const std::wstring item = equals == std::wstring::npos ? L"" : argument.substr(equals + 1);
        ComPtr<IOPCServer> server;
        const HRESULT hr = CreateServerByProgId(progId.c_str(), IID_IOPCServer, server.put_void());
        if (FAILED(hr) || !server) {
            std::printf("PROBE %s: %s\n", Narrow(progId).c_str(), HrText(hr).c_str());
            // A server that cannot be created counts as a failure, and its remaining steps are
            // skipped.
            ++failures;
            continue;
        }
        OPCSERVERSTATUS* status = nullptr;
        const HRESULT statusHr = server->GetStatus(&status);
        std::string line = "PROBE " + Narrow(progId) + ": created";
        if (SUCCEEDED(statusHr) && status) {
            line += ", state " + std::to_string(status->dwServerState) + ", vendor " + Narrow(status->szVendorInfo);
            // The vendor string is a separate allocation and is freed before the status block that
            // points to it.
            CoTaskMemFree(status->szVendorInfo);
            CoTaskMemFree(status);
        } else {
            line += ", GetStatus " + HrText(statusHr);
            // A failed status counts toward the exit code. A failed read or watch is only printed.
            ++failures;
        }
        if (!item.empty() && watch) line += ", " + Narrow(item) + ": " + WatchOne(server.get(), item);
        else if (!item.empty()) line += ", " + Narrow(item) + " = " + ReadOne(server.get(), item);
        std::printf("%s\n", line.c_str());
    }
    CoUninitialize();
    // Exit code 0 when every server was created and answered its status, 1 otherwise, and 2 for
    // the usage message.
    return failures == 0 ? 0 : 1;
}
