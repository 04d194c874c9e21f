// What the gateway costs while one DA client subscribes to many items: a classic DA client, out of
// process under Wine, against the gateway and the node-opcua demo server (gateway-bench.sh).
//   gateway_bench.exe <opcda_ps.dll> <vela_gateway.exe> [item count...] [/warmup:S] [/window:S]
// Each item count gets a gateway process of its own. Prints figures only: nothing here fails on them.
// Optional environment, for context figures that are not charged to the gateway:
//   VELA_BENCH_CONTEXT_PIDS  "name:pid,..." of Linux processes (the UA server, wineserver)
//   VELA_BENCH_CLK_TCK       their /proc clock tick rate (default 100)
#include <windows.h>
#include <objbase.h>
#include <ocidl.h>
#include <olectl.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "opccomn.h"
#include "bench/gateway/BenchSupport.h"
#include "opcda.h"
#include "tests/support/DaClientSupport.h"

namespace {

using namespace vela::bench;
using namespace vela::da_client;

// Walks a snapshot of all processes and returns the thread count of the one with this id. It
// returns 0 if the snapshot fails or the id is absent.
DWORD ThreadCount(DWORD pid) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD threads = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (entry.th32ProcessID == pid) threads = entry.cntThreads;
    CloseHandle(snapshot);
    return threads;
}

// ---- what a process costs ----
struct CpuTimes {
    // False when no handle was given or GetProcessTimes failed; callers use the difference of two
    // readings only when both are valid.
    bool valid = false;
    double user = 0, kernel = 0;  // seconds
    double total() const { return user + kernel; }
};

// Returns the process's cumulative user and kernel time; the difference between two calls gives
// the CPU time spent in between.
CpuTimes ProcessCpu(HANDLE process) {
    CpuTimes times;
    FILETIME created, exited, kernel, user;
    if (!process || !GetProcessTimes(process, &created, &exited, &kernel, &user)) return times;
    times.valid = true;
    times.user = FileTimeSeconds(user);
    times.kernel = FileTimeSeconds(kernel);
    return times;
}

struct Memory {
    bool valid = false;
    double workingSet = 0, privateBytes = 0;  // bytes
};

// The EX structure is passed through the base pointer but with its full size, which is what lets
// PrivateUsage be filled in.
Memory ProcessMemory(HANDLE process) {
    Memory memory;
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!process ||
        !GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters))
        return memory;
    memory.valid = true;
    memory.workingSet = static_cast<double>(counters.WorkingSetSize);
    memory.privateBytes = static_cast<double>(counters.PrivateUsage);
    return memory;
}

// ---- set-up ----
bool RegisterAll(const std::wstring& proxyDll, const std::wstring& gatewayExe) {
    // Registers the proxy/stub DLL first, then the gateway as a local server. Any failure is
    // printed, and then no item count is measured.
    const ProxyStubRegistration proxy = RegisterProxyStub(proxyDll);
    if (!proxy.loaded) {
        std::printf("ERROR cannot load %s (error %lu)\n", Narrow(proxyDll).c_str(), proxy.loadError);
        return false;
    }
    if (FAILED(proxy.hr)) {
        std::printf("ERROR DllRegisterServer of the proxy/stub DLL returned %s\n", HrText(proxy.hr).c_str());
        return false;
    }
    DWORD exitCode = STILL_ACTIVE;
    // Registration fails both when the gateway cannot be run and when it exits with a nonzero
    // code.
    if (!RegisterGateway(gatewayExe, exitCode) || exitCode != 0) {
        std::printf("ERROR vela_gateway.exe /RegServer ended with %lu\n", exitCode);
        return false;
    }
    return true;
}

// ---- one measurement ----
struct Options {
    // Defaults in milliseconds; wmain replaces them from /warmup: and /window:, which are given in
    // seconds.
    DWORD warmupMs = 3000;
    DWORD windowMs = 20000;
};

// One summary row. cpuPerChangeUs stays -1 when no CPU figure could be computed, and complete is
// set only when changes arrived and both CPU and memory readings were valid.
struct Figures {
    DWORD items = 0;
    bool complete = false;
    double addItemsMs = 0;
    double changesPerSecond = 0, callbacksPerSecond = 0;
    double cpuPerChangeUs = -1;
    double growthPerItem = 0;
};

// Runs one full cycle against a fresh gateway: create the server, add an active group and its
// items, connect the callback, warm up and measure a window. It then releases everything and waits
// for the gateway process to end. A failure before the window returns the figures gathered so far,
// with complete false.
Figures Measure(DWORD itemCount, const Options& options, const std::vector<ContextProcess>& context,
                const std::wstring& gatewayExe) {
    Figures figures;
    figures.items = itemCount;
    std::printf("\n== %lu items, group active at 100 ms, warm-up %.0f s, window %.0f s ==\n", itemCount,
                options.warmupMs / 1000.0, options.windowMs / 1000.0);
    std::fflush(stdout);
    // Processes are found by image name, so a gateway left over from an earlier run would be the
    // one measured.
    if (const DWORD stale = FindProcess(L"vela_gateway.exe"))
        std::printf("  note: a gateway process (%lu) runs already; its figures include whatever else it does\n",
                    stale);

    Stage("CoCreateInstance");
    ComPtr<IOPCServer> server;
    LARGE_INTEGER started = Now();
    HRESULT hr = vela::da_client::CreateServerByProgId(vela::da_client::kTestServerProgId, IID_IOPCServer,
                                                       server.put_void());
    std::printf("  %-34s %.0f ms (%s)\n", "CoCreateInstance", Seconds(started, Now()) * 1000, HrText(hr).c_str());
    if (FAILED(hr) || !server) {
        std::printf("ERROR CoCreateInstance(the test server's ProgID, CLSCTX_LOCAL_SERVER, IID_IOPCServer) returned %s\n",
                    HrText(hr).c_str());
        return figures;
    }
    // Looked up only after CoCreateInstance has started the gateway. SYNCHRONIZE is needed for the
    // exit wait at the end.
    const DWORD gatewayPid = FindProcess(L"vela_gateway.exe");
    HANDLE gateway =
        gatewayPid ? OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, gatewayPid) : nullptr;
    if (!gateway)
        std::printf("ERROR the gateway process was not found or not opened (pid %lu, error %lu): no CPU or memory "
                    "figures\n",
                    gatewayPid, GetLastError());

    Stage("AddGroup");
    OPCHANDLE groupHandle = 0;
    DWORD revisedRate = 0;
    ComPtr<IUnknown> group;
    // Active group with a requested 100 ms update rate; the revised rate it returns is the basis
    // of the allowed-changes figure below.
    hr = server->AddGroup(L"Bench", TRUE, 100, 1, nullptr, nullptr, 0x800, &groupHandle, &revisedRate, IID_IUnknown,
                          group.put_unknown());
    std::printf("  %-34s %s, revised rate %lu ms\n", "AddGroup", HrText(hr).c_str(), revisedRate);
    ComPtr<IOPCItemMgt> itemMgt;
    if (group) group->QueryInterface(IID_IOPCItemMgt, itemMgt.put_void());
    if (FAILED(hr) || !itemMgt) {
        std::printf("ERROR AddGroup returned %s%s\n", HrText(hr).c_str(), itemMgt ? "" : " (no IOPCItemMgt)");
        // Releases the references held so far before the early return, so that the gateway can
        // still shut down.
        group.Reset();
        server.Reset();
        if (gateway) CloseHandle(gateway);
        return figures;
    }

    std::vector<std::wstring> ids;
    ids.reserve(itemCount);
    for (DWORD i = 0; i < itemCount; ++i) {
        wchar_t id[64];
        // Example: i = 42 gives ns=1;s=Demo.Bulk.V00042. Five digits cover the at most 100000
        // items that wmain allows.
        std::swprintf(id, 64, L"ns=1;s=Demo.Bulk.V%05lu", i);
        ids.emplace_back(id);
    }
    std::vector<OPCITEMDEF> definitions = ActiveItems(ids);

    // Let the start-up settle so that the baseline is the idle gateway with one empty group.
    PumpFor(500);
    // Baseline for the per-item memory growth; without a handle it is invalid, and no growth is
    // reported.
    const Memory before = ProcessMemory(gateway);

    Stage("AddItems");
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    started = Now();
    // Timed alone, so the figure is the round trip for adding all items in a single call.
    hr = itemMgt->AddItems(itemCount, definitions.data(), &results, &errors);
    figures.addItemsMs = Seconds(started, Now()) * 1000;
    DWORD failed = 0;
    HRESULT firstError = S_OK;
    DWORD firstFailed = 0;
    // Only the first failing item is kept for the message. Every result's blob is freed, whether
    // or not its item failed.
    if (results && errors) {
        for (DWORD i = 0; i < itemCount; ++i) {
            if (FAILED(errors[i])) {
                if (!failed) {
                    firstError = errors[i];
                    firstFailed = i;
                }
                ++failed;
            }
            CoTaskMemFree(results[i].pBlob);
        }
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    std::printf("  %-34s %.1f ms (%s; %lu added, %lu failed)\n", "AddItems", figures.addItemsMs, HrText(hr).c_str(),
                itemCount - failed, failed);
    if (failed)
        std::printf("ERROR AddItems: %lu items failed, the first %ls with %s\n", failed, ids[firstFailed].c_str(),
                    HrText(firstError).c_str());

    Stage("Advise");
    // The sink's counters are read on this thread between message pumps.
    auto* sink = new CountingSink(itemCount);
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    HRESULT adviseHr = group->QueryInterface(IID_IConnectionPointContainer, container.put_void());
    if (SUCCEEDED(adviseHr) && container) adviseHr = container->FindConnectionPoint(IID_IOPCDataCallback, point.put());
    // Taken before Advise, so the first-arrival delay includes the Advise call itself.
    const ULONGLONG advised = GetTickCount64();
    if (SUCCEEDED(adviseHr) && point) adviseHr = point->Advise(static_cast<IOPCDataCallback*>(sink), &cookie);
    if (FAILED(adviseHr) || !cookie)
        std::printf("ERROR connecting the data callback (QueryInterface/FindConnectionPoint/Advise) returned %s\n",
                    HrText(adviseHr).c_str());

    // Measuring needs both a successful AddItems call and a connected callback; otherwise only the
    // release steps run.
    if (SUCCEEDED(hr) && cookie) {
        Stage("warm-up");
        // Waits for the first callback, at most for the warm-up time. The second wait then fills
        // out the rest of the warm-up, counted from Advise.
        PumpUntil([&] { return sink->callbacks > 0; }, options.warmupMs);
        if (sink->firstArrival)
            std::printf("  %-34s %llu ms\n", "first OnDataChange after Advise", sink->firstArrival - advised);
        PumpUntil([&] { return GetTickCount64() >= advised + options.warmupMs; }, options.warmupMs);

        Stage("measurement window");
        // Discards the items seen during warm-up, so that the later call counts only the items
        // heard from within the window.
        sink->TakeDistinct();
        // The counters are cumulative; the window figures are differences from these readings.
        const uint64_t changes0 = sink->changes, callbacks0 = sink->callbacks;
        const CpuTimes cpu0 = ProcessCpu(gateway);
        const CpuTimes self0 = ProcessCpu(GetCurrentProcess());
        const std::vector<double> context0 = ContextCpu(context);
        const LARGE_INTEGER window0 = Now();
        PumpFor(options.windowMs);
        // Measured rather than taken from windowMs, because pumping can overrun the requested
        // time.
        const double window = Seconds(window0, Now());
        const CpuTimes cpu1 = ProcessCpu(gateway);
        const CpuTimes self1 = ProcessCpu(GetCurrentProcess());
        const uint64_t changes = sink->changes - changes0, callbacks = sink->callbacks - callbacks0;
        const size_t distinct = sink->TakeDistinct();
        const Memory after = ProcessMemory(gateway);

        figures.changesPerSecond = static_cast<double>(changes) / window;
        figures.callbacksPerSecond = static_cast<double>(callbacks) / window;
        std::printf("  %-34s %.0f /s (%llu in %.1f s)\n", "item changes delivered", figures.changesPerSecond,
                    static_cast<unsigned long long>(changes), window);
        std::printf("  %-34s %.2f /s (%llu), %.0f changes each\n", "OnDataChange callbacks",
                    figures.callbacksPerSecond, static_cast<unsigned long long>(callbacks),
                    callbacks ? static_cast<double>(changes) / static_cast<double>(callbacks) : 0.0);
        // Changes per second that the revised rate permits if every item changes at each update:
        // 10000 items at 100 ms give 100000/s. The max guards against a revised rate of 0.
        const double allowed = itemCount * 1000.0 / std::max<DWORD>(revisedRate, 1);
        std::printf("  %-34s %zu of %lu; %.0f %% of the %.0f changes/s a %lu ms rate allows\n",
                    "items heard from in window", distinct, itemCount, 100.0 * figures.changesPerSecond / allowed,
                    allowed, revisedRate);
        if (cpu0.valid && cpu1.valid) {
            const double used = cpu1.total() - cpu0.total();
            std::printf("  %-34s %.2f s (user %.2f, kernel %.2f) = %.0f %% of one core\n", "gateway CPU in window",
                        used, cpu1.user - cpu0.user, cpu1.kernel - cpu0.kernel, 100.0 * used / window);
            if (changes) {
                // Example: 2 s of gateway CPU for 1000000 delivered changes gives 2 us per change.
                figures.cpuPerChangeUs = used * 1e6 / static_cast<double>(changes);
                std::printf("  %-34s %.2f us (goal <= 2)\n", "gateway CPU per delivered change",
                            figures.cpuPerChangeUs);
            }
        } else {
            std::printf("  gateway CPU: GetProcessTimes failed (error %lu)\n", GetLastError());
        }
        if (before.valid && after.valid) {
            // Divided over all requested items, even if some of them failed to add.
            figures.growthPerItem = (after.workingSet - before.workingSet) / itemCount;
            std::printf("  %-34s %.1f MiB before AddItems, %.1f MiB after the window\n", "gateway working set",
                        before.workingSet / 1048576.0, after.workingSet / 1048576.0);
            std::printf("  %-34s %.0f bytes (goal <= 1024)\n", "working-set growth per item", figures.growthPerItem);
            if (after.privateBytes > 0)  // Wine reports none for other processes
                std::printf("  %-34s %.1f -> %.1f MiB, %.0f bytes per item\n", "gateway private bytes",
                            before.privateBytes / 1048576.0, after.privateBytes / 1048576.0,
                            (after.privateBytes - before.privateBytes) / itemCount);
        } else {
            std::printf("  gateway memory: GetProcessMemoryInfo failed (error %lu)\n", GetLastError());
        }
        if (self0.valid && self1.valid)
            std::printf("  %-34s %.2f s = %.0f %% of one core\n", "this client's CPU (not counted)",
                        self1.total() - self0.total(), 100.0 * (self1.total() - self0.total()) / window);
        // Takes a second reading now and compares it with context0 over the same window.
        PrintContextCpu(context, context0, ContextCpu(context), window, 34);
        if (sink->masterErrors)
            std::printf("  note: %llu callbacks with a failed master error, the first %s\n",
                        static_cast<unsigned long long>(sink->masterErrors), HrText(sink->firstMasterError).c_str());
        if (sink->itemErrors)
            std::printf("  note: %llu item entries with a failed error, the first %s\n",
                        static_cast<unsigned long long>(sink->itemErrors), HrText(sink->firstItemError).c_str());
        if (sink->badQuality)
            std::printf("  note: %llu item entries not of good quality, the first 0x%02x\n",
                        static_cast<unsigned long long>(sink->badQuality), sink->firstBadQuality);
        if (sink->strangeHandles)
            std::printf("  note: %llu item entries with a client handle that was never given\n",
                        static_cast<unsigned long long>(sink->strangeHandles));
        if (sink->otherCallbacks)
            std::printf("  note: %llu read/write/cancel completions nobody asked for\n",
                        static_cast<unsigned long long>(sink->otherCallbacks));
        if (!changes) std::printf("ERROR no data changes arrived in the window\n");
        figures.complete = changes > 0 && cpu0.valid && cpu1.valid && before.valid && after.valid;
    }

    Stage("release");
    // Unadvise comes before the connection point and the sink are dropped, so that the gateway
    // stops calling back into an object that is about to go.
    if (point && cookie) {
        const HRESULT unadviseHr = point->Unadvise(cookie);
        if (FAILED(unadviseHr)) std::printf("ERROR Unadvise returned %s\n", HrText(unadviseHr).c_str());
    }
    point.Reset();
    container.Reset();
    sink->Release();
    itemMgt.Reset();
    group.Reset();
    started = Now();
    // Called only after every group interface has been released, with the handle kept from
    // AddGroup.
    const HRESULT removeHr = server->RemoveGroup(groupHandle, FALSE);
    std::printf("  %-34s %.0f ms (%s)%s\n", "RemoveGroup after the release", Seconds(started, Now()) * 1000,
                HrText(removeHr).c_str(),
                removeHr == E_INVALIDARG ? ": the gateway had dropped the group with its last reference" : "");
    server.Reset();
    // The gateway lingers a few seconds after its last object; a fresh process per run keeps runs apart.
    Stage("waiting for the gateway to exit");
    started = Now();
    // CPU at the start of the wait. It is used only if the gateway fails to exit, to show what it
    // spent while lingering.
    const CpuTimes waitCpu0 = ProcessCpu(gateway);
    const bool exited =
        !gateway || PumpUntil([&] { return WaitForSingleObject(gateway, 0) == WAIT_OBJECT_0; }, 45000);
    if (exited) {
        std::printf("  %-34s %.1f s after the last release\n", "gateway exited", Seconds(started, Now()));
    } else {
        std::printf("ERROR the gateway (pid %lu) still runs 45 s after its client let go of everything; "
                    "asking it to stop with /stop\n",
                    gatewayPid);
        const CpuTimes waitCpu1 = ProcessCpu(gateway);
        std::printf("  %-34s %lu threads; %.2f s CPU used while waiting\n", "the lingering gateway",
                    ThreadCount(gatewayPid), waitCpu1.total() - waitCpu0.total());
        DWORD exitCode = STILL_ACTIVE;
        // Runs the gateway executable to ask the running instance to stop, then allows it 15 s
        // more to end.
        RunAndWait(gatewayExe, L"/stop", 30000, exitCode);
        const bool stopped = PumpUntil([&] { return WaitForSingleObject(gateway, 0) == WAIT_OBJECT_0; }, 15000);
        std::printf("  %-34s /stop ended with %lu; the gateway %s\n", "stop request", exitCode,
                    stopped ? "exited" : "still runs");
    }
    if (gateway) CloseHandle(gateway);
    std::fflush(stdout);
    return figures;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);  // plain \n for the Linux side
    if (argc < 3) {
        std::printf("usage: gateway_bench <opcda_ps.dll> <vela_gateway.exe> [item count...] [/warmup:S] [/window:S]\n");
        return 2;
    }
    Options options;
    std::vector<DWORD> counts;
    // Arguments after the two paths are /warmup: and /window: in seconds, with fractions allowed,
    // and item counts from 1 to 100000. Anything else ends the run with exit code 2.
    for (int i = 3; i < argc; ++i) {
        const std::wstring argument = argv[i];
        // The offset 8 skips the prefix, which is eight characters long in both options.
        if (argument.rfind(L"/warmup:", 0) == 0) options.warmupMs = static_cast<DWORD>(_wtof(argument.c_str() + 8) * 1000);
        else if (argument.rfind(L"/window:", 0) == 0) options.windowMs = static_cast<DWORD>(_wtof(argument.c_str() + 8) * 1000);
        else if (const long count = _wtol(argument.c_str()); count > 0 && count <= 100000) counts.push_back(static_cast<DWORD>(count));
        else {
            std::printf("ERROR unknown argument \"%s\"\n", Narrow(argument).c_str());
            return 2;
        }
    }
    // With no counts given, 10000 items run first, then 1000.
    if (counts.empty()) counts = {10000, 1000};
    // A window shorter than one second is raised to one second.
    options.windowMs = std::max<DWORD>(options.windowMs, 1000);

    // Every step below is bounded by its own wait; this catches a call that never returns.
    const DWORD budgetMs = 60000 + static_cast<DWORD>(counts.size()) * (options.warmupMs + options.windowMs + 200000);
    // Example: two counts with default options give 60000 + 2 × (3000 + 20000 + 200000) = 506000
    // ms.
    StartWatchdog(budgetMs);

    const std::wstring proxyDll = WindowsPath(argv[1]);
    const std::wstring gatewayExe = WindowsPath(argv[2]);
    const std::wstring url = Environment(L"VELA_UA_URL");
    std::printf("Gateway benchmark: remote server %s\n", url.empty() ? "(VELA_UA_URL not set)" : Narrow(url).c_str());
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    std::printf("%lu CPUs seen by Wine; the gateway's CPU is user+kernel time of its process only\n",
                system.dwNumberOfProcessors);
    const std::vector<ContextProcess> context = ContextProcesses();
    // In a single-threaded apartment, callbacks arrive through this thread's message loop, which
    // is why every wait in Measure pumps messages.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    std::vector<Figures> all;
    Stage("registration");
    // Nothing is measured if registration fails, and the summary then prints only its header.
    if (RegisterAll(proxyDll, gatewayExe))
        for (DWORD count : counts) all.push_back(Measure(count, options, context, gatewayExe));
    CoUninitialize();

    std::printf("\nSUMMARY items | AddItems ms | changes/s | callbacks/s | gateway CPU us/change | WS growth B/item\n");
    // One row per item count, in the order given; incomplete rows are still printed, marked as
    // such.
    for (const Figures& f : all)
        std::printf("SUMMARY %6lu | %9.1f | %9.0f | %6.2f | %8.2f | %6.0f%s\n", f.items, f.addItemsMs,
                    f.changesPerSecond, f.callbacksPerSecond, f.cpuPerChangeUs, f.growthPerItem,
                    f.complete ? "" : "  (incomplete, see above)");
    std::fflush(stdout);
    // Returns 0 even when a measurement failed; failures show only in the printed text.
    return 0;
}
