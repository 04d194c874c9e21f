// What a monitored item costs in memory through the toolkit's UA binding: 100,000 items of one
// group on the node-opcua demo server, all active, measured once every item has its first value
// from the subscription. The heap counts what the process keeps in use; RSS also shows what the
// allocator keeps of it. The server runs in a process of its own and is not counted.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/MainThread.h"
#include "bench/BulkServer.h"
#include "toolkit/VelaDAClient.h"
#include "ua/da/UADAConnection.h"

using namespace vela;

namespace {

double HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

double ResidentBytes() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

bool AllHaveValues(const TVelaItems& items) {
    return std::all_of(items.begin(), items.end(), [](const TVelaItemPtr& item) { return item->FChangeCount > 0; });
}

void MonitoredItemMemory(benchmark::State& state) {
    const auto itemCount = static_cast<int>(state.range(0));
    const auto serverStart = std::chrono::steady_clock::now();
    testing_support::ChildProcess server;
    const std::string url = bench::StartBulkServer(server, itemCount, state);
    if (url.empty()) return;
    state.counters["server_start_s"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - serverStart).count();
    ua::RegisterUAConnection();
    RunLoop loop;
    TVelaDAClient client(&loop);
    client.SetServerName(url);
    client.SetActive(true);
    client.OPCGroupDefault().UpdateRate = 1000;
    TVelaGroup& group = client.OPCGroups().Add("bulk", true, true);
    std::atomic<int64_t> changes{0};
    client.OnDatachange = [&](TVelaDAClient&, TVelaItemList& items) { changes += static_cast<int64_t>(items.Count()); };
    loop.RunUntil([] { return false; }, std::chrono::milliseconds(200));  // the connection's own start-up settles

    for (auto _ : state) {
        malloc_trim(0);
        const double heapBefore = HeapInUse();
        const double rssBefore = ResidentBytes();
        const auto addStart = std::chrono::steady_clock::now();
        char name[32];
        for (int i = 0; i < itemCount; ++i) {
            std::snprintf(name, sizeof name, "ns=1;s=Demo.Bulk.V%05d", i);
            // node-opcua cannot sample 100,000 variables a second on a shared machine; the first
            // values come from the sample it takes on creation
            group.OPCItems().AddItem(name, true)->FSamplerate = 60000;
        }
        group.OPCItems().OPCAddAllItems(true);
        state.counters["add_items_s"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - addStart).count();
        const auto firstStart = std::chrono::steady_clock::now();
        loop.RunUntil([&] { return changes >= itemCount && AllHaveValues(group.OPCItems()); }, std::chrono::seconds(120));
        state.counters["first_values_s"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - firstStart).count();
        if (!AllHaveValues(group.OPCItems())) {
            state.SkipWithError("not every item had a value within 120 s");
            break;
        }
        // the lowest of a few seconds' samples: notifications under way are not what an item keeps
        double heapAfter = HeapInUse(), rssAfter = ResidentBytes();
        for (int sample = 0; sample < 30; ++sample) {
            loop.RunUntil([] { return false; }, std::chrono::milliseconds(100));
            heapAfter = std::min(heapAfter, HeapInUse());
            rssAfter = std::min(rssAfter, ResidentBytes());
        }
        state.counters["heap_bytes_per_item"] = (heapAfter - heapBefore) / itemCount;
        state.counters["rss_bytes_per_item"] = (rssAfter - rssBefore) / itemCount;
    }
    client.SetActive(false);
}
BENCHMARK(MonitoredItemMemory)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
