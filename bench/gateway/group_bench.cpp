// The gateway's CPU per item change without a second process: this EXE makes the gateway's
// server objects itself and is their DA client, with a data callback that only counts.
//   gateway_group_bench.exe [case...] [/warmup:S] [/window:S] [/profile:S]
// Cases: ua:ITEMS[@RATE] (node-opcua at VELA_UA_URL) or double:ITEMS[@RATE] (ChangeSourceDouble:
// each item changes once per RATE ms; its thread's CPU is not charged). RATE: the group's update
// rate in ms (default 100). /profile:S: S more seconds after each window for a profiler outside.
// Figures only: nothing fails on them.
#include <windows.h>
#include <objbase.h>
#include <ocidl.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/Win32MainThread.h"
#include "bench/gateway/BenchSupport.h"
#include "bench/gateway/ChangeSourceDouble.h"
#include "opcda.h"
#include "server/ComOPCObjFactory.h"
#include "server/VelaDataAccess.h"
#include "tests/support/DaClientSupport.h"
#include "ua/da/UADAConnection.h"

namespace {

using namespace vela::bench;
using namespace vela::da_client;

// ---- what the process and its threads cost ----
struct CpuSnapshot {
    // Total user plus kernel seconds of the whole process; it stays -1 when GetProcessTimes fails,
    // and Measure then skips every CPU figure. The threads map holds per-thread seconds keyed by
    // thread id, and context holds whatever ContextCpu returns for the context processes, later
    // compared by PrintContextCpu.
    double process = -1;  // GetProcessTimes, user + kernel
    std::map<DWORD, double> threads;
    std::vector<double> context;
};

// Readings are cumulative since each thread started, so one snapshot means nothing alone; Measure
// takes one before and one after the window and subtracts them. A thread that cannot be opened or
// queried is simply missing from the map.
CpuSnapshot TakeCpu(const std::vector<ContextProcess>& context) {
    CpuSnapshot snapshot;
    snapshot.context = ContextCpu(context);
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        snapshot.process = FileTimeSeconds(kernel) + FileTimeSeconds(user);
    // A thread snapshot lists the threads of every process on the system and ignores the process
    // id argument, hence the owner filter below. If the snapshot fails, the process total is still
    // returned.
    HANDLE list = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (list == INVALID_HANDLE_VALUE) return snapshot;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(list, &entry); more; more = Thread32Next(list, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        // A listed thread may already have exited by now; OpenThread then fails and the thread is
        // skipped.
        HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (!thread) continue;
        if (GetThreadTimes(thread, &created, &exited, &kernel, &user))
            snapshot.threads[entry.th32ThreadID] = FileTimeSeconds(kernel) + FileTimeSeconds(user);
        CloseHandle(thread);
    }
    CloseHandle(list);
    return snapshot;
}

// ---- one case ----
struct Case {
    // True for the OPC UA source at VELA_UA_URL, false for the change-source test double; rateMs
    // is the group's requested update rate.
    bool ua = false;
    DWORD items = 0;
    DWORD rateMs = 100;
    // For example, items 1000 at rate 10 on the double gives "double:1000@10", the same form
    // ParseCase reads; the label appears in the headings, the PROFILE lines and the summary.
    std::string Label() const {
        return std::string(ua ? "ua" : "double") + ":" + std::to_string(items) + "@" + std::to_string(rateMs);
    }
};

struct Options {
    // Defaults are 3 s of warm-up, a 20 s window and no profile window. wmain raises the window to
    // at least 1000 ms and fills uaUrl from VELA_UA_URL.
    DWORD warmupMs = 3000;
    DWORD windowMs = 20000;
    DWORD profileMs = 0;
    std::string uaUrl;
};

// The -1 per-change figures stay -1 when no CPU reading or no change is available. complete stays
// false whenever Measure returns early or something in the window went wrong.
struct Figures {
    Case which;
    bool complete = false;
    double addItemsMs = 0;
    double changesPerSecond = 0, callbacksPerSecond = 0;
    double processUsPerChange = -1, gatewayUsPerChange = -1, mainThreadUsPerChange = -1;
    double cores = 0;
};

// The index is zero-padded to five digits: index 42 gives ns=1;s=Demo.Bulk.V00042 or
// Double.V00042. ParseCase caps items at 100000, so the highest index, 99999, still fits five
// digits.
std::wstring ItemId(const Case& which, DWORD index) {
    wchar_t id[64];
    if (which.ua) std::swprintf(id, 64, L"ns=1;s=Demo.Bulk.V%05lu", index);
    else std::swprintf(id, 64, L"Double.V%05lu", index);
    return id;
}

// Builds the server object through the factory, adds one group and all items, advises a counting
// sink, warms up, then measures one window and optionally holds a profile window. Teardown runs in
// reverse order. Each early return releases whatever was already made, factory last, and leaves
// figures incomplete.
Figures Measure(const Case& which, const Options& options, const std::vector<ContextProcess>& context,
                vela::MainThreadDispatcher& mainThread) {
    Figures figures;
    figures.which = which;
    std::printf("\n== %s: %lu items from %s, group at %lu ms, warm-up %.0f s, window %.0f s ==\n",
                which.Label().c_str(), which.items, which.ua ? "node-opcua" : "the change-source test double",
                which.rateMs, options.warmupMs / 1000.0, options.windowMs / 1000.0);
    std::fflush(stdout);

    vela::server::VirtualServerSettings settings;
    settings.ProgId = L"Vela.Bench.InProcess.1";
    settings.Caption = L"in-process group benchmark";
    // For the double the URL carries the case's rate, so that each item changes once per rate ms.
    settings.URL = which.ua ? options.uaUrl : vela::bench::ChangeSourceUrl(static_cast<int>(which.rateMs));
    settings.XMLWaittime = "5000";
    settings.XMLHoldtime = "0";
    settings.MinUpdateRate = std::to_string(which.rateMs);
    // Made with new and owned by this function: each return path ends in factory->Release().
    auto* factory = new vela::server::TComOPCObjFactory(std::move(settings), &mainThread);

    Stage("CreateInstance");
    ComPtr<IOPCServer> server;
    LARGE_INTEGER started = Now();
    // The time printed includes the connect to the source, which happens during CreateInstance.
    HRESULT hr = factory->CreateInstance(nullptr, IID_IOPCServer, server.put_void());
    std::printf("  %-36s %.0f ms (%s)\n", "CreateInstance (connects)", Seconds(started, Now()) * 1000,
                HrText(hr).c_str());
    if (FAILED(hr) || !server) {
        std::printf("ERROR the server object was not created: %s; last connect error: %s\n", HrText(hr).c_str(),
                    factory->LastConnectError().c_str());
        factory->Release();
        return figures;
    }

    Stage("AddGroup");
    OPCHANDLE groupHandle = 0;
    DWORD revisedRate = 0;
    ComPtr<IUnknown> group;
    hr = server->AddGroup(L"Bench", TRUE, which.rateMs, 1, nullptr, nullptr, 0x800, &groupHandle, &revisedRate,
                          IID_IUnknown, group.put_unknown());
    std::printf("  %-36s %s, revised rate %lu ms\n", "AddGroup", HrText(hr).c_str(), revisedRate);
    ComPtr<IOPCItemMgt> itemMgt;
    // If AddGroup gave no object, itemMgt stays empty and the error path below runs.
    if (group) itemMgt = group.As<IOPCItemMgt>(IID_IOPCItemMgt);
    if (FAILED(hr) || !itemMgt) {
        std::printf("ERROR AddGroup returned %s\n", HrText(hr).c_str());
        // Group before server and factory last, the same order as the normal release further down.
        group.Reset();
        server.Reset();
        factory->Release();
        return figures;
    }

    std::vector<std::wstring> ids;
    for (DWORD i = 0; i < which.items; ++i) ids.push_back(ItemId(which, i));
    std::vector<OPCITEMDEF> definitions = ActiveItems(ids);
    Stage("AddItems");
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    started = Now();
    // Only the AddItems call itself is timed, not building the ids or the definitions.
    hr = itemMgt->AddItems(which.items, definitions.data(), &results, &errors);
    figures.addItemsMs = Seconds(started, Now()) * 1000;
    DWORD failed = 0;
    HRESULT firstError = S_OK;
    // failed++ == 0 is true only for the first failing item, so firstError keeps the first error.
    // If the call returned no arrays at all, failed stays 0 and only hr shows the failure.
    if (results && errors)
        for (DWORD i = 0; i < which.items; ++i)
            if (FAILED(errors[i]) && failed++ == 0) firstError = errors[i];
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    std::printf("  %-36s %.1f ms (%s; %lu added, %lu failed)\n", "AddItems", figures.addItemsMs, HrText(hr).c_str(),
                which.items - failed, failed);
    // Failed items do not stop the run, but they make the case incomplete in the summary.
    if (failed) std::printf("ERROR AddItems: %lu items failed, the first with %s\n", failed, HrText(firstError).c_str());

    Stage("Advise");
    // The sink is made with new; this function's reference to it is dropped at the release stage.
    auto* sink = new CountingSink(which.items);
    ComPtr<IConnectionPointContainer> container = group.As<IConnectionPointContainer>(IID_IConnectionPointContainer);
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    HRESULT adviseHr = container ? container->FindConnectionPoint(IID_IOPCDataCallback, point.put()) : E_NOINTERFACE;
    // Taken before Advise, so the first-arrival delay printed below includes the Advise call
    // itself.
    const ULONGLONG advised = GetTickCount64();
    if (SUCCEEDED(adviseHr) && point) adviseHr = point->Advise(static_cast<IOPCDataCallback*>(sink), &cookie);
    if (FAILED(adviseHr) || !cookie) std::printf("ERROR Advise returned %s\n", HrText(adviseHr).c_str());

    // Measurement needs the AddItems call to have succeeded and Advise to have returned a cookie;
    // otherwise it goes straight to the release.
    if (SUCCEEDED(hr) && cookie) {
        Stage("warm-up");
        // Waits up to warmupMs for the first callback. The second pump then waits until warmupMs
        // have passed since Advise, so warm-up always lasts about warmupMs in all: a first
        // callback at 800 ms of 3000 leaves about 2200 ms for the second pump.
        PumpUntil([&] { return sink->callbacks > 0; }, options.warmupMs);
        if (sink->firstArrival)
            std::printf("  %-36s %llu ms\n", "first OnDataChange after Advise", sink->firstArrival - advised);
        PumpUntil([&] { return GetTickCount64() >= advised + options.warmupMs; }, options.warmupMs);

        Stage("measurement window");
        // The result of this call is dropped, so that the count taken after the window stands for
        // the window alone.
        sink->TakeDistinct();
        const uint64_t changes0 = sink->changes, callbacks0 = sink->callbacks;
        const vela::bench::ChangeSourceTotals produced0 = vela::bench::ChangeSourceCounts();
        // The CPU snapshots sit right against the pumped window; the counters are read outside
        // them.
        const CpuSnapshot cpu0 = TakeCpu(context);
        const LARGE_INTEGER window0 = Now();
        PumpFor(options.windowMs);
        const double window = Seconds(window0, Now());
        const CpuSnapshot cpu1 = TakeCpu(context);
        const vela::bench::ChangeSourceTotals produced1 = vela::bench::ChangeSourceCounts();
        const std::vector<unsigned long> producers = vela::bench::ChangeSourceThreadIds();
        const uint64_t changes = sink->changes - changes0, callbacks = sink->callbacks - callbacks0;
        const size_t distinct = sink->TakeDistinct();
        // Turns CPU seconds into microseconds per change: 2 s of CPU over 1,000,000 changes gives
        // 2 * 1e6 / 1e6 = 2 us. With no changes the factor is 0, and the per-change figures are
        // skipped below.
        const double perChange = changes ? 1e6 / static_cast<double>(changes) : 0;

        figures.changesPerSecond = static_cast<double>(changes) / window;
        figures.callbacksPerSecond = static_cast<double>(callbacks) / window;
        std::printf("  %-36s %.0f /s (%llu in %.1f s)\n", "item changes delivered", figures.changesPerSecond,
                    static_cast<unsigned long long>(changes), window);
        std::printf("  %-36s %.2f /s, %.0f changes each\n", "OnDataChange callbacks", figures.callbacksPerSecond,
                    callbacks ? static_cast<double>(changes) / static_cast<double>(callbacks) : 0.0);
        // The most changes per second the group can report: 10000 items at a revised 50 ms allow
        // 10000 * 1000 / 50 = 200000 per second. The max keeps a revised rate of 0 from dividing
        // by zero.
        const double allowed = which.items * 1000.0 / std::max<DWORD>(revisedRate, 1);
        std::printf("  %-36s %zu of %lu; %.0f %% of the %.0f changes/s the rate allows\n", "items heard from in window",
                    distinct, which.items, 100.0 * figures.changesPerSecond / allowed, allowed);
        if (!which.ua) {
            // Only the double reports what it produced, which shows how many changes the gateway
            // merged before delivery.
            const uint64_t made = produced1.changes - produced0.changes;
            std::printf("  %-36s %.0f changes/s in %.0f messages/s (%.0f %% delivered; the rest coalesced)\n",
                        "test double produced", static_cast<double>(made) / window,
                        static_cast<double>(produced1.messages - produced0.messages) / window,
                        made ? 100.0 * static_cast<double>(changes) / static_cast<double>(made) : 0.0);
        }

        // the double's producers stand for the remote side: not charged
        double mainCpu = 0, producerCpu = 0, otherCpu = 0;
        std::vector<std::pair<double, DWORD>> others;
        // A thread that started during the window has no earlier reading and counts from 0. A
        // thread that ended during the window is missing from cpu1, so only the process total
        // includes its time.
        for (const auto& [tid, after] : cpu1.threads) {
            const auto before = cpu0.threads.find(tid);
            const double used = after - (before == cpu0.threads.end() ? 0.0 : before->second);
            // The current thread is the one running Measure, the one that pumps messages and so
            // works the main-thread queue.
            if (tid == GetCurrentThreadId()) mainCpu += used;
            else if (std::find(producers.begin(), producers.end(), tid) != producers.end()) producerCpu += used;
            else {
                otherCpu += used;
                if (used > 0) others.emplace_back(used, tid);
            }
        }
        // Reverse iterators sort the pairs from most to least CPU; the four busiest other threads
        // are printed.
        std::sort(others.rbegin(), others.rend());
        if (cpu0.process >= 0 && cpu1.process >= 0) {
            const double used = cpu1.process - cpu0.process;
            // Gateway CPU is the process total less the double's producer threads. cores divides
            // it by the window: 4 s over a 20 s window is 0.2 of one core.
            const double gateway = used - producerCpu;
            figures.cores = gateway / window;
            std::printf("  %-36s %.2f s = %.0f %% of one core\n", "process CPU in window (GetProcessTimes)", used,
                        100.0 * used / window);
            std::printf("  %-36s main %.2f s, %s%.2f s, other threads %.2f s\n", "  by thread (GetThreadTimes)", mainCpu,
                        which.ua ? "" : "test double (not charged) ", producerCpu, otherCpu);
            for (size_t i = 0; i < others.size() && i < 4; ++i)
                std::printf("  %-36s thread %lu: %.2f s\n", "", others[i].second, others[i].first);
            if (changes) {
                figures.processUsPerChange = used * perChange;
                figures.gatewayUsPerChange = gateway * perChange;
                figures.mainThreadUsPerChange = mainCpu * perChange;
                std::printf("  %-36s %.2f us (goal <= 2)\n", "gateway CPU per delivered change", figures.gatewayUsPerChange);
                std::printf("  %-36s %.2f us\n", "  of which on the main thread", figures.mainThreadUsPerChange);
            }
        } else {
            std::printf("  process CPU: GetProcessTimes failed (error %lu)\n", GetLastError());
        }
        PrintContextCpu(context, cpu0.context, cpu1.context, window, 36);
        if (sink->badQuality || sink->itemErrors || sink->strangeHandles)
            std::printf("  note: %llu entries of bad quality, %llu with an error, %llu with a handle never given\n",
                        static_cast<unsigned long long>(sink->badQuality),
                        static_cast<unsigned long long>(sink->itemErrors),
                        static_cast<unsigned long long>(sink->strangeHandles));
        if (!changes) std::printf("ERROR no data changes arrived in the window\n");
        // A case is complete only with changes in the window, both process readings and no failed
        // item.
        figures.complete = changes > 0 && cpu0.process >= 0 && cpu1.process >= 0 && !failed;
        std::fflush(stdout);

        if (options.profileMs) {
            Stage("profile window");
            // Flushed at once, so that a profiler reading this output sees the line before the
            // pumping starts.
            std::printf("PROFILE-BEGIN %s %lu\n", which.Label().c_str(), options.profileMs);
            std::fflush(stdout);
            const uint64_t profiled0 = sink->changes;
            const LARGE_INTEGER profile0 = Now();
            // a little longer than asked: the profiler outside starts after reading the line
            PumpFor(options.profileMs + 1500);
            std::printf("PROFILE-END %s %.0f changes/s\n", which.Label().c_str(),
                        static_cast<double>(sink->changes - profiled0) / Seconds(profile0, Now()));
            std::fflush(stdout);
        }
    }

    Stage("release");
    // The sink is unadvised before its reference is dropped, and the group is removed by handle
    // after the last reference to it is released.
    if (point && cookie) point->Unadvise(cookie);
    point.Reset();
    container.Reset();
    sink->Release();
    itemMgt.Reset();
    group.Reset();
    server->RemoveGroup(groupHandle, FALSE);
    server.Reset();
    PumpFor(300);  // work the released objects handed to the main thread
    std::printf("  %-36s %zu left\n", "server objects after the release", vela::server::VelaDataAccess::LiveCount());
    factory->Release();
    std::fflush(stdout);
    return figures;
}

// Reads KIND:ITEMS[@RATE], with items in 1..100000 and rate in 1..60000 ms. "double:1000@10" gives
// items 1000 and rate 10; "ua:5x" fails because the text left over is "x". On a false return the
// caller discards which, even if part of it was already set.
bool ParseCase(const std::wstring& text, Case& which) {
    const size_t colon = text.find(L':');
    if (colon == std::wstring::npos) return false;
    const std::wstring kind = text.substr(0, colon);
    if (kind == L"ua") which.ua = true;
    else if (kind != L"double") return false;
    wchar_t* end = nullptr;
    const unsigned long items = std::wcstoul(text.c_str() + colon + 1, &end, 10);
    if (items == 0 || items > 100000) return false;
    which.items = static_cast<DWORD>(items);
    if (*end == L'@') {
        const unsigned long rate = std::wcstoul(end + 1, &end, 10);
        if (rate == 0 || rate > 60000) return false;
        which.rateMs = static_cast<DWORD>(rate);
    }
    return *end == 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);  // plain \n for the Linux side
    Options options;
    std::vector<Case> cases;
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        Case which;
        // Option values are seconds, turned into ms: /window:2.5 becomes 2500. Text that is not a
        // number reads as 0, so /warmup:0 means no warm-up.
        if (argument.rfind(L"/warmup:", 0) == 0) options.warmupMs = static_cast<DWORD>(_wtof(argument.c_str() + 8) * 1000);
        else if (argument.rfind(L"/window:", 0) == 0) options.windowMs = static_cast<DWORD>(_wtof(argument.c_str() + 8) * 1000);
        else if (argument.rfind(L"/profile:", 0) == 0) options.profileMs = static_cast<DWORD>(_wtof(argument.c_str() + 9) * 1000);
        else if (ParseCase(argument, which)) cases.push_back(which);
        else {
            // Any unknown argument ends the run with exit code 2 before anything is set up.
            std::printf("ERROR unknown argument \"%s\"\nusage: gateway_group_bench [ua:ITEMS[@RATE] | double:ITEMS[@RATE]]... "
                        "[/warmup:S] [/window:S] [/profile:S]\n",
                        Narrow(argument).c_str());
            return 2;
        }
    }
    if (cases.empty())
        for (const wchar_t* text : {L"ua:10000", L"ua:1000", L"double:10000@50", L"double:1000@10"}) {
            Case which;
            ParseCase(text, which);
            cases.push_back(which);
        }
    options.windowMs = std::max<DWORD>(options.windowMs, 1000);
    options.uaUrl = Narrow(Environment(L"VELA_UA_URL"));

    // The watchdog budget is 60 s plus, for each case, warm-up, window, profile and 240 s: the
    // four default cases give 60000 + 4 * (3000 + 20000 + 0 + 240000) = 1112000 ms.
    const DWORD budgetMs = 60000 + static_cast<DWORD>(cases.size()) *
                                       (options.warmupMs + options.windowMs + options.profileMs + 240000);
    StartWatchdog(budgetMs);

    SYSTEM_INFO system;
    GetSystemInfo(&system);
    std::printf("In-process group benchmark: %lu CPUs seen by Wine; UA server %s\n", system.dwNumberOfProcessors,
                options.uaUrl.empty() ? "(VELA_UA_URL not set: ua cases are skipped)" : options.uaUrl.c_str());
    // for a profiler outside: where this EXE's code is, to name its functions
    std::printf("IMAGE-BASE %p\n", static_cast<void*>(GetModuleHandleW(nullptr)));
    std::fflush(stdout);

    const std::vector<ContextProcess> context = ContextProcesses();
    // A single-threaded apartment on this thread, which does all the pumping in Measure.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    vela::server::ProcessStartTime();
    std::vector<Figures> all;
    {
        // The main-thread dispatcher lives only in this scope. Pending work is run and the
        // dispatcher closed after all cases, and before CoUninitialize.
        vela::Win32MainThread mainThread;
        vela::ua::RegisterUAConnection();
        vela::bench::RegisterChangeSourceDouble();
        for (const Case& which : cases) {
            // Skipped ua cases leave no line in the summary.
            if (which.ua && options.uaUrl.empty()) continue;
            all.push_back(Measure(which, options, context, mainThread));
        }
        mainThread.RunPending();
        mainThread.Close();
    }
    CoUninitialize();

    // One SUMMARY line per measured case; the exit code is 0 whatever the figures.
    std::printf("\nSUMMARY case            | AddItems ms | changes/s | callbacks/s | gateway CPU us/change | main thread us/change | cores\n");
    for (const Figures& f : all)
        std::printf("SUMMARY %-15s | %11.1f | %9.0f | %11.2f | %21.2f | %21.2f | %5.2f%s\n", f.which.Label().c_str(),
                    f.addItemsMs, f.changesPerSecond, f.callbacksPerSecond, f.gatewayUsPerChange,
                    f.mainThreadUsPerChange, f.cores, f.complete ? "" : "  (incomplete, see above)");
    std::fflush(stdout);
    return 0;
}
