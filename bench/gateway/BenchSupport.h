#pragma once
// Shared by gateway_bench and gateway_group_bench: timing, CPU readings, a counting data callback, a watchdog.
#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "opcda.h"
#include "tests/support/DaClientSupport.h"

namespace vela::bench {

namespace detail {
// Named by the watchdog when it gives up, to show where the run hung.
inline std::atomic<const char*> stage{"start"};

inline DWORD WINAPI Watchdog(void* budget) {
    const DWORD ms = static_cast<DWORD>(reinterpret_cast<uintptr_t>(budget));
    Sleep(ms);
    std::printf("\nERROR the benchmark did not end within %lu s (stuck in \"%s\")\n", ms / 1000, stage.load());
    std::fflush(stdout);
    ExitProcess(3);
}
}  // namespace detail

inline void Stage(const char* name) { detail::stage = name; }

// The last resort for a call that never returns: ends the process, naming its stage, once the budget is spent.
inline void StartWatchdog(DWORD budgetMs) {
    void* budget = reinterpret_cast<void*>(static_cast<uintptr_t>(budgetMs));
    CloseHandle(CreateThread(nullptr, 0, detail::Watchdog, budget, 0, nullptr));
}

inline std::wstring Environment(const wchar_t* name) {
    wchar_t value[2048];
    const DWORD length = GetEnvironmentVariableW(name, value, 2048);
    return length > 0 && length < 2048 ? std::wstring(value, length) : std::wstring();
}

inline LARGE_INTEGER Now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now;
}

inline double Seconds(LARGE_INTEGER from, LARGE_INTEGER to) {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    return static_cast<double>(to.QuadPart - from.QuadPart) / frequency;
}

inline double FileTimeSeconds(const FILETIME& t) {
    return static_cast<double>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
}

// ---- Linux processes beside Wine (UA server, wineserver): shown, never charged ----
struct ContextProcess {
    std::string name;
    unsigned long pid = 0;
};

// From VELA_BENCH_CONTEXT_PIDS, "name:pid,...".
inline std::vector<ContextProcess> ContextProcesses() {
    std::vector<ContextProcess> list;
    const std::string text = da_client::Narrow(Environment(L"VELA_BENCH_CONTEXT_PIDS"));
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string one = text.substr(start, end - start);
        const size_t colon = one.find(':');
        if (colon != std::string::npos) {
            const unsigned long pid = std::strtoul(one.c_str() + colon + 1, nullptr, 10);
            if (pid) list.push_back({one.substr(0, colon), pid});
        }
        start = end + 1;
    }
    return list;
}

// CPU seconds, or -1, read through the Z: drive (Wine opens files in its wineserver, so "self"
// would name that one, not this process).
inline double LinuxCpuSeconds(unsigned long pid) {
    static const double ticks = [] {
        const double t = std::atof(da_client::Narrow(Environment(L"VELA_BENCH_CLK_TCK")).c_str());
        return t > 0 ? t : 100.0;
    }();
    const std::wstring path = L"Z:\\proc\\" + std::to_wstring(pid) + L"\\stat";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    std::string text;
    char buffer[1024];
    DWORD got = 0;
    while (text.size() < 16384 && ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    CloseHandle(file);
    // The command name may hold blanks: the fields are counted after its closing parenthesis.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> fields;
    for (size_t at = close + 1; at < text.size();) {
        while (at < text.size() && text[at] == ' ') ++at;
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) fields.push_back(text.substr(at, end - at));
        at = end;
    }
    if (fields.size() < 13) return -1;  // utime and stime are the 14th and 15th fields
    return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) / ticks;
}

inline std::vector<double> ContextCpu(const std::vector<ContextProcess>& context) {
    std::vector<double> seconds;
    for (const ContextProcess& process : context) seconds.push_back(LinuxCpuSeconds(process.pid));
    return seconds;
}

// width: the label column of the caller's other figures.
inline void PrintContextCpu(const std::vector<ContextProcess>& context, const std::vector<double>& before,
                            const std::vector<double>& after, double window, int width) {
    for (size_t i = 0; i < context.size(); ++i) {
        const std::string label = context[i].name + " CPU (not counted)";
        if (before[i] < 0 || after[i] < 0)
            std::printf("  %-*s (pid %lu not readable)\n", width, label.c_str(), context[i].pid);
        else
            std::printf("  %-*s %.2f s = %.0f %% of one core\n", width, label.c_str(), after[i] - before[i],
                        100.0 * (after[i] - before[i]) / window);
    }
}

// ---- a group's data callback that only counts ----
class CountingSink final : public da_client::DataCallbackBase {
public:
    explicit CountingSink(DWORD items) : seen_(items + 1, 0) {}

    uint64_t changes = 0, callbacks = 0, badQuality = 0, itemErrors = 0, masterErrors = 0, strangeHandles = 0;
    uint64_t otherCallbacks = 0;
    ULONGLONG firstArrival = 0;
    HRESULT firstItemError = S_OK, firstMasterError = S_OK;
    WORD firstBadQuality = 0;

    // Counts which items were heard from since the last call.
    size_t TakeDistinct() {
        size_t distinct = 0;
        for (uint8_t& flag : seen_) {
            distinct += flag;
            flag = 0;
        }
        return distinct;
    }

    STDMETHODIMP OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT hrMastererror, DWORD dwCount,
                              OPCHANDLE* phClientItems, VARIANT*, WORD* pwQualities, FILETIME*,
                              HRESULT* pErrors) override {
        if (!firstArrival) firstArrival = GetTickCount64();
        ++callbacks;
        changes += dwCount;
        if (FAILED(hrMastererror)) {
            if (!masterErrors) firstMasterError = hrMastererror;
            ++masterErrors;
        }
        for (DWORD i = 0; i < dwCount; ++i) {
            const OPCHANDLE client = phClientItems ? phClientItems[i] : 0;
            if (client >= 1 && client < seen_.size()) seen_[client] = 1;
            else ++strangeHandles;
            if (pwQualities && (pwQualities[i] & 0xC0) != 0xC0) {
                if (!badQuality) firstBadQuality = pwQualities[i];
                ++badQuality;
            }
            if (pErrors && FAILED(pErrors[i])) {
                if (!itemErrors) firstItemError = pErrors[i];
                ++itemErrors;
            }
        }
        return S_OK;
    }
    STDMETHODIMP OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                                HRESULT*) override {
        ++otherCallbacks;
        return S_OK;
    }
    STDMETHODIMP OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
        ++otherCallbacks;
        return S_OK;
    }
    STDMETHODIMP OnCancelComplete(DWORD, OPCHANDLE) override {
        ++otherCallbacks;
        return S_OK;
    }

private:
    std::vector<uint8_t> seen_;
};

// Active items with client handles 1..n, pointing into ids (which must outlive them).
inline std::vector<OPCITEMDEF> ActiveItems(const std::vector<std::wstring>& ids) {
    std::vector<OPCITEMDEF> definitions(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        definitions[i].szAccessPath = const_cast<LPWSTR>(L"");
        definitions[i].szItemID = const_cast<LPWSTR>(ids[i].c_str());
        definitions[i].bActive = TRUE;
        definitions[i].hClient = static_cast<OPCHANDLE>(i + 1);
        definitions[i].vtRequestedDataType = VT_EMPTY;
    }
    return definitions;
}

}  // namespace vela::bench
