/*
 * Shared COM helpers: error texts and exceptions built from HRESULTs, UTF-8 and UTF-16 conversion,
 * GUID text, file time conversion, the module settings object, and TGIP, which parks an interface
 * in the process-wide Global Interface Table. Error text comes from the OPC result table first,
 * then the system message, then a hex code. TGIP keeps a cookie and an interface id; SetIntf must
 * run before GetRaw, and a cookie of 0 means nothing is registered.
 */
#include "com/ComSupport.h"

#include <cassert>
#include <cwchar>
#include <mutex>

#include "base/Utf.h"
#include "com/FileTimes.h"
#include "com/OPCCodeNames.h"
#include "toolkit/OPCResultTexts.h"

namespace vela::com {

namespace {

std::string SystemMessage(HRESULT result) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer) text = WideToUtf8(std::wstring_view(buffer, length));
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// The table is made on first use and kept for the process: holders may outlive any module
// object, and releasing it at exit would race the runtime's own shutdown.
IGlobalInterfaceTable* GlobalTable() {
    static std::once_flag once;
    static IGlobalInterfaceTable* table = nullptr;
    std::call_once(once, [] {
        CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                         reinterpret_cast<void**>(&table));
    });
    return table;
}

}  // namespace

std::string OleCheckMessage(HRESULT result) {
    if (auto text = OPCResultText(result)) return OPCCodeName(result) + " " + *text;
    if (auto text = SystemMessage(result); !text.empty()) return text;
    char buffer[48];
    // Eight hex digits with leading zeros, so 0x80004005 prints as "COM error 0x80004005".
    std::snprintf(buffer, sizeof buffer, "COM error 0x%08lX", static_cast<unsigned long>(result));
    return buffer;
}

void RaiseComError(HRESULT result) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "COM error 0x%08lX", static_cast<unsigned long>(result));
    std::string message = buffer;
    if (auto text = SystemMessage(result); !text.empty()) message += ": " + text;
    throw EOleSysError(message, result);
}

void OleCheck(HRESULT result) {
    // Any nonnegative code, including 1, counts as success.
    if (result >= 0) return;
    if (auto text = OPCResultText(result)) throw EOPCException(OPCCodeName(result) + " " + *text);
    if (auto text = SystemMessage(result); !text.empty()) throw EOPCException(text);
    // A code with no text at all still throws, as EOleSysError with the hex message.
    RaiseComError(result);
}

std::wstring Wide(const std::string& text) { return Utf8ToWide(text); }

std::string Narrow(const wchar_t* text) { return text ? WideToUtf8(std::wstring_view(text, wcslen(text))) : std::string(); }

std::string GuidText(const GUID& guid) {
    wchar_t buffer[40] = {};
    StringFromGUID2(guid, buffer, 40);
    return Narrow(buffer);
}

bool ParseGuidText(const std::string& text, GUID& guid) {
    // braces, 36 characters of hexadecimal and dashes
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    const std::wstring wide = Wide(text);
    return SUCCEEDED(CLSIDFromString(wide.c_str(), &guid));
}

bool ResolveServerName(const std::string& name, CLSID& clsid) {
    if (name.empty()) return false;
    const std::wstring wide = Wide(name);
    // A ProgID is tried first; only when it does not resolve is the name read as braced GUID text.
    if (SUCCEEDED(CLSIDFromProgID(wide.c_str(), &clsid))) return true;
    return ParseGuidText(name, clsid);
}

DateTime LocalFromFileTime(const FILETIME& time) { return com::LocalFromFileTime(time.dwLowDateTime, time.dwHighDateTime); }

FILETIME FileTimeOfLocal(DateTime local) {
    const uint64_t ticks = FileTimeFromLocal(local);
    FILETIME time;
    // The 64-bit tick count is split into its low and high 32-bit halves.
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

ComModuleSettings& ComSettings() {
    // One settings object per process, made on first call.
    static ComModuleSettings settings;
    return settings;
}

void TGIP::SetIntf(IUnknown* intf, REFIID iid) {
    assert(intf && !IsEqualGUID(iid, GUID_NULL));
    // Any earlier registration is revoked first, so one TGIP holds at most one cookie.
    RevokeIntf();
    IGlobalInterfaceTable* table = GlobalTable();
    if (!table) RaiseComError(E_NOINTERFACE);
    DWORD cookie = 0;
    if (const HRESULT result = table->RegisterInterfaceInGlobal(intf, iid, &cookie); FAILED(result))
        RaiseComError(result);
    FCookie = cookie;
    FIID = iid;
}

void* TGIP::GetRaw() const {
    assert(FCookie != 0);
    void* out = nullptr;
    if (IGlobalInterfaceTable* table = GlobalTable())
        if (FAILED(table->GetInterfaceFromGlobal(FCookie, FIID, &out))) out = nullptr;
    return out;
}

void TGIP::RevokeIntf() {
    if (FCookie == 0) return;
    if (IGlobalInterfaceTable* table = GlobalTable()) table->RevokeInterfaceFromGlobal(FCookie);
    // Reset so a second revoke, or the next SetIntf, finds nothing to release.
    FCookie = 0;
    FIID = GUID_NULL;
}

}  // namespace vela::com
