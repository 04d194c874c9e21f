// A client of the DA test double's two classes, out of process through the proxy/stub DLL: one
// synchronous read each, the DA 1.0 data stream through IDataObject, DA 3.0 browsing in pages
// and data callbacks through IOPCDataCallback. Prints "RESULT: PASSED" or "RESULT: FAILED".
//   da_double_smoke.exe       (the double and the proxy DLL registered beforehand)
#include <windows.h>
#include <objbase.h>
#include <ocidl.h>
#include <olectl.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "opccomn.h"
#include "opcda.h"
#include "tests/support/DaClientSupport.h"

using namespace vela::da_client;

namespace {

// Every failed Check adds one; wmain turns the total into the result line and exit code.
int g_failures = 0;

// Flushes after each line so progress is visible even if a later COM call hangs.
void Check(bool ok, const std::string& what) {
    std::printf("%s  %s\n", ok ? "ok     " : "FAILED ", what.c_str());
    std::fflush(stdout);
    if (!ok) ++g_failures;
}

constexpr HRESULT kUnknownItemId = static_cast<HRESULT>(0xC0040007);
constexpr HRESULT kInvalidPid = static_cast<HRESULT>(0xC0040203);
constexpr HRESULT kInvalidContinuationPoint = static_cast<HRESULT>(0xC0040403);

// ---- one group with items, for both classes ----
struct Group {
    // Holds the group's interface; it has to be released before a non-forced RemoveGroup can
    // return S_OK.
    ComPtr<IOPCItemMgt> items;
    OPCHANDLE hServerGroup = 0;
    std::vector<OPCHANDLE> handles;  // server handles, in the order added
};

// Requests a 100 ms rate and gives items client handles 100, 101, ... in order, so the second item
// always carries client handle 101, which the sinks watch.
bool MakeGroup(IOPCServer* server, const wchar_t* name, OPCHANDLE clientGroup,
               const std::vector<std::wstring>& itemIds, Group& group) {
    DWORD revised = 0;
    HRESULT hr = server->AddGroup(name, TRUE, 100, clientGroup, nullptr, nullptr, 0x409, &group.hServerGroup,
                                  &revised, IID_IOPCItemMgt, group.items.put_unknown());
    if (FAILED(hr)) {
        std::printf("        AddGroup %s\n", HrText(hr).c_str());
        return false;
    }
    std::vector<OPCITEMDEF> defs(itemIds.size());
    for (size_t i = 0; i < itemIds.size(); ++i) {
        defs[i].szItemID = const_cast<LPWSTR>(itemIds[i].c_str());
        defs[i].bActive = TRUE;
        defs[i].hClient = static_cast<OPCHANDLE>(100 + i);
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    hr = group.items->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors);
    // A failing item ends the loop, so handles then holds only the items up to and including the
    // first failure.
    bool ok = SUCCEEDED(hr) && results && errors;
    for (size_t i = 0; ok && i < defs.size(); ++i) {
        if (FAILED(errors[i])) {
            std::printf("        AddItems %s: %s\n", Narrow(itemIds[i]).c_str(), HrText(errors[i]).c_str());
            ok = false;
        }
        group.handles.push_back(results[i].hServer);
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return ok;
}

// The value of the group's first item through IOPCSyncIO, as a double.
bool ReadFirst(const Group& group, double& value, WORD& quality) {
    // Needs exactly S_OK, a per-item S_OK and a VT_R8 value; any other type counts as failure.
    auto sync = group.items.As<IOPCSyncIO>(IID_IOPCSyncIO);
    if (!sync) return false;
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    OPCHANDLE handle = group.handles.at(0);
    const HRESULT hr = sync->Read(OPC_DS_DEVICE, 1, &handle, &states, &errors);
    bool ok = hr == S_OK && states && errors && errors[0] == S_OK && states[0].vDataValue.vt == VT_R8;
    if (ok) {
        value = states[0].vDataValue.dblVal;
        quality = states[0].wQuality;
    }
    // Only one item was read, so only the first state's variant needs clearing before the arrays
    // are freed.
    if (states) VariantClear(&states[0].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
    return ok;
}

// ---- DA 1.0: the stream through IAdviseSink ----
class StreamSink final : public IAdviseSink {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IAdviseSink) {
            *object = static_cast<IAdviseSink*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }
    // Counts every call and refuses calls without an HGLOBAL medium; the data is copied out before
    // the unlock so parsing never touches the locked block.
    STDMETHODIMP_(void) OnDataChange(FORMATETC* format, STGMEDIUM* medium) override {
        ++calls;
        if (!format || !medium || medium->tymed != TYMED_HGLOBAL || !medium->hGlobal) {
            ++refused;
            return;
        }
        // GlobalSize can exceed what the server wrote; Parse therefore bounds itself by the
        // header's own dwSize within the copy.
        const SIZE_T size = GlobalSize(medium->hGlobal);
        const void* data = GlobalLock(medium->hGlobal);
        if (!data) {
            ++refused;
            return;
        }
        std::vector<BYTE> copy(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
        GlobalUnlock(medium->hGlobal);
        // The time format carries the larger item header with a timestamp; any other format is
        // parsed with the shorter one.
        Parse(copy, format->cfFormat == timeFormat);
    }
    STDMETHODIMP_(void) OnViewChange(DWORD, LONG) override {}
    STDMETHODIMP_(void) OnRename(IMoniker*) override {}
    STDMETHODIMP_(void) OnSave() override {}
    STDMETHODIMP_(void) OnClose() override {}

    // The registered id of OPCSTMFORMATDATATIME, compared with the format of each call.
    CLIPFORMAT timeFormat = 0;
    int calls = 0;
    // Counted only for streams whose every entry passed the bounds checks.
    int streams = 0;  // taken
    int refused = 0;  // dropped as malformed
    std::set<LONG> counts;  // values of the item with client handle countHandle
    OPCHANDLE countHandle = 0;

private:
    // Every offset and size checked against the stream's own length before it is read.
    void Parse(const std::vector<BYTE>& bytes, bool withTime) {
        // Too short for the group header: refused without reading any field.
        if (bytes.size() < sizeof(OPCGROUPHEADER)) {
            ++refused;
            return;
        }
        OPCGROUPHEADER header;
        std::memcpy(&header, bytes.data(), sizeof header);
        // The entry size decides where entry i starts: header size plus i times this size.
        const size_t itemHeader = withTime ? sizeof(OPCITEMHEADER1) : sizeof(OPCITEMHEADER2);
        // Compares the count against a quotient instead of multiplying, so a huge dwItemCount
        // cannot overflow; with a 20-byte header, 12-byte entries and dwSize 68, at most 4 entries
        // are allowed.
        if (header.dwSize > bytes.size() || header.dwItemCount > (header.dwSize - sizeof header) / itemHeader) {
            ++refused;
            return;
        }
        std::vector<std::pair<OPCHANDLE, LONG>> values;
        for (DWORD i = 0; i < header.dwItemCount; ++i) {
            OPCITEMHEADER2 item;  // the leading fields of both layouts
            std::memcpy(&item, bytes.data() + sizeof header + i * itemHeader, sizeof item);
            // The value must start after the header, lie inside dwSize and leave room for a whole
            // VARIANT: with dwSize 100, an offset of 90 leaves 10 bytes and the stream is refused.
            if (item.dwValueOffset < sizeof header || item.dwValueOffset > header.dwSize ||
                header.dwSize - item.dwValueOffset < sizeof(VARIANT)) {
                ++refused;  // the whole stream goes
                return;
            }
            VARIANT value;
            // Only the VARIANT's bytes are copied, so only VT_I4 values, which hold no pointer,
            // are taken.
            std::memcpy(&value, bytes.data() + item.dwValueOffset, sizeof value);
            if (value.vt == VT_I4) values.emplace_back(item.hClient, value.lVal);
        }
        // Values are gathered first and recorded only after every entry passed, so a stream
        // refused midway adds nothing to counts.
        ++streams;
        for (const auto& [handle, value] : values)
            if (handle == countHandle) counts.insert(value);
    }
    // Starts at 1: the creator owns that reference and drops it with Release.
    LONG refs_ = 1;
};

void Da10() {
    std::printf("== DA 1.0 test double\n");
    ComPtr<IOPCServer> server;
    HRESULT hr = CreateServerByProgId(L"Vela.TestDouble.DA10", IID_IOPCServer, server.put_void());
    Check(SUCCEEDED(hr) && server, "created Vela.TestDouble.DA10 out of process (" + HrText(hr) + ")");
    if (!server) return;
    // The DA 1.0 flavor must hide the DA 3.0 interfaces.
    Check(!server.As<IOPCCommon>(IID_IOPCCommon) && !server.As<IConnectionPointContainer>(IID_IConnectionPointContainer),
          "it has neither IOPCCommon nor IConnectionPointContainer");
    OPCSERVERSTATUS* status = nullptr;
    hr = server->GetStatus(&status);
    Check(SUCCEEDED(hr) && status && status->wMajorVersion == 1 && status->szVendorInfo &&
              std::wstring(status->szVendorInfo) == L"Vela test double",
          "GetStatus: version 1, vendor text");
    // Both the vendor string and the status block are task memory owned by the caller.
    if (status) CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);

    // browsing by walking down
    auto browser = server.As<IOPCBrowseServerAddressSpace>(IID_IOPCBrowseServerAddressSpace);
    Check(static_cast<bool>(browser), "IOPCBrowseServerAddressSpace");
    if (browser) {
        // The DA 1.0 browser moves only step by step, so a jump to a full path is expected to
        // fail.
        Check(browser->ChangeBrowsePosition(OPC_BROWSE_TO, L"Plant.Tank1") == E_INVALIDARG,
              "OPC_BROWSE_TO is refused with E_INVALIDARG");
        const bool down = browser->ChangeBrowsePosition(OPC_BROWSE_DOWN, L"Plant") == S_OK &&
                          browser->ChangeBrowsePosition(OPC_BROWSE_DOWN, L"Tank1") == S_OK;
        std::vector<std::string> leaves;
        ComPtr<IEnumString> names;
        // L* is a name filter; only leaves of Plant.Tank1 starting with L are expected.
        if (down && SUCCEEDED(browser->BrowseOPCItemIDs(OPC_LEAF, L"L*", VT_EMPTY, 0, names.put()))) {
            LPOLESTR name = nullptr;
            ULONG fetched = 0;
            while (names->Next(1, &name, &fetched) == S_OK && fetched == 1) {
                leaves.push_back(Narrow(name));
                CoTaskMemFree(name);
            }
        }
        Check(leaves.size() == 1 && leaves[0] == "Level", "down to Plant.Tank1, leaves matching L*: Level");
        LPWSTR id = nullptr;
        hr = browser->GetItemID(const_cast<LPWSTR>(L"Level"), &id);
        Check(hr == S_OK && id && std::wstring(id) == L"Plant.Tank1.Level",
              "GetItemID(Level) = " + Narrow(id));
        CoTaskMemFree(id);
    }

    Group group;
    // Client group handle 7; the Count item gets client handle 101.
    if (!MakeGroup(server.get(), L"smoke10", 7, {L"Plant.Tank1.Level", L"Plant.Tank1.Count"}, group)) {
        Check(false, "group with Plant.Tank1.Level and Count");
        return;
    }
    double level = 0;
    WORD quality = 0;
    Check(ReadFirst(group, level, quality) && level == 12.5 && quality == 0xC0,
          "sync read Plant.Tank1.Level = 12.5, quality 0xC0");

    auto data = group.items.As<IDataObject>(IID_IDataObject);
    Check(static_cast<bool>(data), "the group's IDataObject");
    if (!data) return;
    auto* sink = new StreamSink;
    // A registered clipboard format name maps to the same id in both processes, so the server's
    // format matches this value.
    sink->timeFormat = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATDATATIME"));
    // 101 is the client handle MakeGroup gave Plant.Tank1.Count, the second item.
    sink->countHandle = 101;
    FORMATETC format{sink->timeFormat, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    DWORD connection = 0;
    // ADVF_PRIMEFIRST asks for a first stream at once instead of waiting for a change.
    hr = data->DAdvise(&format, ADVF_PRIMEFIRST, sink, &connection);
    Check(hr == S_OK && connection != 0, "DAdvise OPCSTMFORMATDATATIME (" + HrText(hr) + ")");
    if (SUCCEEDED(hr)) {
        // Three distinct Count values show the stream kept arriving while Count changed.
        PumpUntil([&] { return sink->counts.size() >= 3; }, 10000);
        Check(sink->counts.size() >= 3,
              "streams with Count changing: " + std::to_string(sink->streams) + " streams, " +
                  std::to_string(sink->counts.size()) + " Count values, " + std::to_string(sink->refused) +
                  " refused");
        auto async = group.items.As<IOPCAsyncIO>(IID_IOPCAsyncIO);
        DWORD transaction = 0;
        HRESULT* errors = nullptr;
        OPCHANDLE handle = group.handles[0];
        // connection + 1000 is never the advise connection, so the server must answer
        // CONNECT_E_NOCONNECTION.
        hr = async ? async->Read(connection + 1000, OPC_DS_DEVICE, 1, &handle, &transaction, &errors) : E_NOINTERFACE;
        CoTaskMemFree(errors);
        Check(hr == CONNECT_E_NOCONNECTION, "IOPCAsyncIO::Read with a wrong connection: " + HrText(hr));
        data->DUnadvise(connection);
    }
    // Drops the creator's reference; DUnadvise has already run when the advise succeeded.
    sink->Release();

    // the hostile item's entry points past the stream: the stream is dropped whole
    Group hostile;
    if (MakeGroup(server.get(), L"hostile10", 8, {L"Hostile.BadOffset"}, hostile)) {
        auto hostileData = hostile.items.As<IDataObject>(IID_IDataObject);
        auto* bad = new StreamSink;
        bad->timeFormat = sink->timeFormat;
        DWORD badConnection = 0;
        // Advise flags 0: no priming stream, only regular updates.
        if (hostileData && SUCCEEDED(hostileData->DAdvise(&format, 0, bad, &badConnection))) {
            PumpUntil([&] { return bad->calls >= 2; }, 5000);
            // Every call must be refused, as the hostile item's value offset points past the
            // stream.
            Check(bad->calls >= 2 && bad->refused == bad->calls,
                  "Hostile.BadOffset: " + std::to_string(bad->calls) + " streams, all with an offset past the end");
            hostileData->DUnadvise(badConnection);
        } else {
            Check(false, "DAdvise on the hostile group");
        }
        bad->Release();
        // Forced, since hostile.items still holds the group; a non-forced call would report it in
        // use.
        server->RemoveGroup(hostile.hServerGroup, TRUE);
    }
    // Every reference into the group goes first, so the server's Release count in RemoveGroup
    // reaches zero and a non-forced call returns S_OK.
    data = ComPtr<IDataObject>();
    group.items = ComPtr<IOPCItemMgt>();
    Check(server->RemoveGroup(group.hServerGroup, FALSE) == S_OK, "RemoveGroup");
}

// ---- DA 3.0 ----
class Callback final : public DataCallbackBase {
public:
    // Callbacks for other groups only count and return S_OK; the others are scanned for the Count
    // handle and for the marker handle below.
    STDMETHODIMP OnDataChange(DWORD, OPCHANDLE hGroup, HRESULT, HRESULT, DWORD count, OPCHANDLE* handles,
                              VARIANT* values, WORD*, FILETIME*, HRESULT*) override {
        ++calls;
        // groupHandle is the client group handle given to AddGroup, so calls carrying any other
        // handle belong to a group this client did not create.
        if (hGroup != groupHandle) {
            ++foreignGroup;  // not ours: ignored
            return S_OK;
        }
        for (DWORD i = 0; i < count; ++i) {
            // Entries with this handle are counted and otherwise skipped.
            if (handles[i] == 0xDEADBEEF) {
                ++foreignHandle;
                continue;
            }
            if (handles[i] == countHandle && values[i].vt == VT_I4) counts.insert(values[i].lVal);
        }
        return S_OK;
    }
    OPCHANDLE groupHandle = 0;
    OPCHANDLE countHandle = 0;
    int calls = 0;
    int foreignGroup = 0;
    int foreignHandle = 0;
    std::set<LONG> counts;
};

class ShutdownSink final : public IOPCShutdown {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IOPCShutdown) {
            *object = static_cast<IOPCShutdown*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }
    // Counts requests and keeps the latest reason.
    STDMETHODIMP ShutdownRequest(LPCWSTR szReason) override {
        ++requests;
        reason = Narrow(szReason);
        return S_OK;
    }
    int requests = 0;
    std::string reason;

private:
    LONG refs_ = 1;
};

// Frees each element's strings and property list, clearing each property's variant, then the
// array; a null array with a nonzero count frees nothing.
void FreeElements(OPCBROWSEELEMENT* elements, DWORD count) {
    for (DWORD i = 0; elements && i < count; ++i) {
        CoTaskMemFree(elements[i].szName);
        CoTaskMemFree(elements[i].szItemID);
        for (DWORD p = 0; p < elements[i].ItemProperties.dwNumProperties; ++p) {
            OPCITEMPROPERTY& property = elements[i].ItemProperties.pItemProperties[p];
            CoTaskMemFree(property.szItemID);
            CoTaskMemFree(property.szDescription);
            VariantClear(&property.vValue);
        }
        CoTaskMemFree(elements[i].ItemProperties.pItemProperties);
    }
    CoTaskMemFree(elements);
}

struct BrowseResult {
    HRESULT hr = S_OK;
    int calls = 0;
    std::vector<std::string> names;
    std::vector<DWORD> flags;
    // Counts property id 2 entries that came back with a value.
    int propertiesWithValues = 0;
};

// All children of the item, following continuation points.
BrowseResult BrowseAll(IOPCBrowse* browse, const wchar_t* itemId, bool properties) {
    BrowseResult result;
    LPWSTR point = nullptr;
    do {
        BOOL more = FALSE;
        DWORD count = 0;
        OPCBROWSEELEMENT* elements = nullptr;
        // every pointer non-null, also the empty property list: the proxy takes them as references
        DWORD noProperties = 0;
        result.hr = browse->Browse(const_cast<LPWSTR>(itemId), &point, 0, OPC_BROWSE_FILTER_ALL,
                                   const_cast<LPWSTR>(L""), const_cast<LPWSTR>(L""), properties, properties, 0,
                                   &noProperties, &more, &count, &elements);
        ++result.calls;
        // On failure the loop stops, keeping the failing HRESULT and the calls made so far.
        if (FAILED(result.hr)) break;
        for (DWORD i = 0; i < count; ++i) {
            result.names.push_back(Narrow(elements[i].szName));
            result.flags.push_back(elements[i].dwFlagValue);
            const OPCITEMPROPERTIES& set = elements[i].ItemProperties;
            for (DWORD p = 0; p < set.dwNumProperties; ++p)
                if (set.pItemProperties[p].dwPropertyID == 2 && set.pItemProperties[p].vValue.vt != VT_EMPTY)
                    ++result.propertiesWithValues;
        }
        FreeElements(elements, count);
    } while (point && *point && result.calls < 20);
    CoTaskMemFree(point);
    return result;
}

// Joins with commas: {"a","b"} gives "a,b".
std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
    return text;
}

void Da30() {
    std::printf("== DA 3.0 test double\n");
    ComPtr<IOPCServer> server;
    HRESULT hr = CreateServerByProgId(L"Vela.TestDouble.DA30", IID_IOPCServer, server.put_void());
    Check(SUCCEEDED(hr) && server, "created Vela.TestDouble.DA30 out of process (" + HrText(hr) + ")");
    if (!server) return;
    // The DA 3.0 flavor must hide the DA 1.0 browse interface.
    Check(!server.As<IOPCBrowseServerAddressSpace>(IID_IOPCBrowseServerAddressSpace),
          "it has no IOPCBrowseServerAddressSpace");
    auto common = server.As<IOPCCommon>(IID_IOPCCommon);
    Check(common && common->SetClientName(L"double smoke") == S_OK, "IOPCCommon::SetClientName");

    auto browse = server.As<IOPCBrowse>(IID_IOPCBrowse);
    Check(static_cast<bool>(browse), "IOPCBrowse");
    if (browse) {
        BrowseResult root = BrowseAll(browse.get(), L"", false);
        if (FAILED(root.hr)) std::printf("        Browse: %s\n", HrText(root.hr).c_str());
        // The root must come in exactly two pages, its first element having children and its
        // second being an item.
        Check(root.hr == S_OK && Joined(root.names) == "Plant,Hostile.Handles,Control.Shutdown" && root.calls == 2 &&
                  root.flags[0] == OPC_BROWSE_HASCHILDREN && root.flags[1] == OPC_BROWSE_ISITEM,
              "browse the root in " + std::to_string(root.calls) + " pages: " + Joined(root.names));
        BrowseResult plant = BrowseAll(browse.get(), L"Plant", false);
        Check(plant.hr == S_OK && Joined(plant.names) == "Tank1,Tank2,Secret" && plant.calls == 2,
              "browse Plant in " + std::to_string(plant.calls) + " pages: " + Joined(plant.names));
        // With properties requested, each of the 8 children of Plant.Tank1 must carry a value for
        // property 2, over 4 pages.
        BrowseResult tank = BrowseAll(browse.get(), L"Plant.Tank1", true);
        Check(tank.hr == S_OK && tank.names.size() == 8 && tank.calls == 4 && tank.propertiesWithValues == 8,
              "browse Plant.Tank1 with all properties and values: " + Joined(tank.names) + " (" +
                  std::to_string(tank.propertiesWithValues) + " values)");

        // a point it never gave
        LPWSTR point = static_cast<LPWSTR>(CoTaskMemAlloc(32));
        std::wcscpy(point, L"CP00BOGUS");
        BOOL more = FALSE;
        DWORD count = 0;
        DWORD noProperties = 0;
        OPCBROWSEELEMENT* elements = nullptr;
        LPWSTR empty = const_cast<LPWSTR>(L"");
        hr = browse->Browse(const_cast<LPWSTR>(L"Plant"), &point, 0, OPC_BROWSE_FILTER_ALL, empty, empty, FALSE,
                            FALSE, 0, &noProperties, &more, &count, &elements);
        FreeElements(elements, count);
        CoTaskMemFree(point);
        Check(hr == kInvalidContinuationPoint, "a foreign continuation point: " + HrText(hr));
        // A null point starts a new browse rather than continuing one.
        point = nullptr;
        hr = browse->Browse(const_cast<LPWSTR>(L"No.Such"), &point, 0, OPC_BROWSE_FILTER_ALL, empty, empty, FALSE,
                            FALSE, 0, &noProperties, &more, &count, &elements);
        CoTaskMemFree(point);
        Check(hr == kUnknownItemId, "browse an unknown item: " + HrText(hr));

        LPWSTR ids[] = {const_cast<LPWSTR>(L"Plant.Tank1.Level"), const_cast<LPWSTR>(L"No.Such")};
        // The test expects property 1 as a VT_I2 holding VT_R8, property 2 as a VT_R8 value and
        // 999 refused with kInvalidPid.
        DWORD propertyIds[] = {1, 2, 999};
        OPCITEMPROPERTIES* properties = nullptr;
        // S_FALSE, not S_OK, is required because some entries fail.
        hr = browse->GetProperties(2, ids, TRUE, 3, propertyIds, &properties);
        bool ok = hr == S_FALSE && properties && properties[0].dwNumProperties == 3 &&
                  properties[0].pItemProperties[0].vValue.vt == VT_I2 &&
                  properties[0].pItemProperties[0].vValue.iVal == VT_R8 &&
                  properties[0].pItemProperties[1].vValue.vt == VT_R8 &&
                  properties[0].pItemProperties[2].hrErrorID == kInvalidPid && properties[1].hrErrorID == kUnknownItemId;
        Check(ok, "GetProperties: type and value of Level, 999 refused, an unknown item refused (" + HrText(hr) + ")");
        // Both items' entries are freed; the unknown item is expected to carry no properties.
        for (DWORD i = 0; properties && i < 2; ++i) {
            for (DWORD p = 0; p < properties[i].dwNumProperties; ++p) {
                CoTaskMemFree(properties[i].pItemProperties[p].szItemID);
                CoTaskMemFree(properties[i].pItemProperties[p].szDescription);
                VariantClear(&properties[i].pItemProperties[p].vValue);
            }
            CoTaskMemFree(properties[i].pItemProperties);
        }
        CoTaskMemFree(properties);
    }

    Group group;
    // Client handles 100, 101 and 102, so Count again has 101.
    if (!MakeGroup(server.get(), L"smoke30", 9, {L"Plant.Tank1.Level", L"Plant.Tank1.Count", L"Hostile.Handles"},
                   group)) {
        Check(false, "group with Plant.Tank1.Level, Count and Hostile.Handles");
        return;
    }
    double level = 0;
    WORD quality = 0;
    Check(ReadFirst(group, level, quality) && level == 12.5 && quality == 0xC0,
          "sync read Plant.Tank1.Level = 12.5, quality 0xC0");

    // WriteVQT keeps the quality given
    auto sync2 = group.items.As<IOPCSyncIO2>(IID_IOPCSyncIO2);
    if (sync2) {
        OPCITEMVQT vqt{};
        vqt.vDataValue.vt = VT_R8;
        vqt.vDataValue.dblVal = 12.5;
        vqt.bQualitySpecified = TRUE;
        vqt.wQuality = 0x40;
        OPCHANDLE handle = group.handles[0];
        HRESULT* errors = nullptr;
        hr = sync2->WriteVQT(1, &handle, &vqt, &errors);
        CoTaskMemFree(errors);
        const bool kept = hr == S_OK && ReadFirst(group, level, quality) && quality == 0x40;
        Check(kept, "WriteVQT with quality 0x40 given, read back " + std::to_string(quality));
        // Writes the original quality back so the item reads as before.
        vqt.wQuality = 0xC0;
        sync2->WriteVQT(1, &handle, &vqt, &errors);
        CoTaskMemFree(errors);
    } else {
        Check(false, "IOPCSyncIO2");
    }

    auto container = group.items.As<IConnectionPointContainer>(IID_IConnectionPointContainer);
    ComPtr<IConnectionPoint> point;
    if (container) container->FindConnectionPoint(IID_IOPCDataCallback, point.put());
    auto* callback = new Callback;
    // 9 is the client group handle given to AddGroup for smoke30.
    callback->groupHandle = 9;
    callback->countHandle = 101;
    DWORD cookie = 0;
    hr = point ? point->Advise(callback, &cookie) : E_NOINTERFACE;
    Check(hr == S_OK, "IOPCDataCallback advised (" + HrText(hr) + ")");
    if (SUCCEEDED(hr)) {
        // Waits for both signals, as the foreign-group calls may arrive later than the Count
        // changes.
        PumpUntil([&] { return callback->counts.size() >= 3 && callback->foreignGroup > 0; }, 10000);
        Check(callback->counts.size() >= 3,
              "OnDataChange with Count changing: " + std::to_string(callback->calls) + " calls, " +
                  std::to_string(callback->counts.size()) + " Count values");
        Check(callback->foreignHandle > 0 && callback->foreignGroup > 0,
              "Hostile.Handles: " + std::to_string(callback->foreignHandle) + " entries for 0xDEADBEEF, " +
                  std::to_string(callback->foreignGroup) + " calls for another group (ignored)");
        point->Unadvise(cookie);
    }
    // Drops the creator's reference after Unadvise.
    callback->Release();

    // writing true to Control.Shutdown asks every listening client to let go, after the write
    Group control;
    // The shutdown connection point is on the server itself, not on a group.
    auto serverPoints = server.As<IConnectionPointContainer>(IID_IConnectionPointContainer);
    ComPtr<IConnectionPoint> shutdownPoint;
    if (serverPoints) serverPoints->FindConnectionPoint(IID_IOPCShutdown, shutdownPoint.put());
    auto* shutdown = new ShutdownSink;
    DWORD shutdownCookie = 0;
    // The control group is created only once the shutdown sink is advised.
    if (shutdownPoint && shutdownPoint->Advise(shutdown, &shutdownCookie) == S_OK &&
        MakeGroup(server.get(), L"control", 10, {L"Control.Shutdown"}, control)) {
        auto sync = control.items.As<IOPCSyncIO>(IID_IOPCSyncIO);
        VARIANT on;
        VariantInit(&on);
        on.vt = VT_BOOL;
        on.boolVal = VARIANT_TRUE;
        OPCHANDLE handle = control.handles[0];
        HRESULT* errors = nullptr;
        hr = sync ? sync->Write(1, &handle, &on, &errors) : E_NOINTERFACE;
        CoTaskMemFree(errors);
        // Sampled straight after Write returns: the request must come later, through the message
        // pump, not during the call.
        const bool beforeReturn = shutdown->requests > 0;
        PumpUntil([&] { return shutdown->requests > 0; }, 5000);
        // Exactly one request with the expected reason.
        Check(hr == S_OK && !beforeReturn && shutdown->requests == 1 && shutdown->reason == "test double shutting down",
              "Control.Shutdown: ShutdownRequest(\"" + shutdown->reason + "\") after the write returned");
        shutdownPoint->Unadvise(shutdownCookie);
        // The interface is released first, then the group is removed with force.
        control.items = ComPtr<IOPCItemMgt>();
        server->RemoveGroup(control.hServerGroup, TRUE);
    } else {
        Check(false, "IOPCShutdown advised and a group with Control.Shutdown");
    }
    shutdown->Release();
    // Every reference into smoke30 is released so the non-forced RemoveGroup returns S_OK rather
    // than the in-use code.
    point = ComPtr<IConnectionPoint>();
    container = ComPtr<IConnectionPointContainer>();
    sync2 = ComPtr<IOPCSyncIO2>();
    group.items = ComPtr<IOPCItemMgt>();
    Check(server->RemoveGroup(group.hServerGroup, FALSE) == S_OK, "RemoveGroup");
}

}  // namespace

int wmain() {
    // A single-threaded apartment, so callbacks arrive through the message loop the waits pump.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        std::printf("RESULT: FAILED (CoInitializeEx)\n");
        return 1;
    }
    Da10();
    Da30();
    CoUninitialize();
    // The failure count is printed only in the failed form; the extra argument goes unused on
    // success.
    std::printf(g_failures == 0 ? "RESULT: PASSED\n" : "RESULT: FAILED (%d checks)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
