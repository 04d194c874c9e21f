// The XML-DA client's SOAP path. Offline: a Read request of 1,000 items written as envelope text;
// a polled-refresh reply of 10,000 values read into its message object, beside the bare parse of
// the same text (the read should cost at most twice the parse; read_vs_parse says how much it
// does) and beside libxml2 alone; what that read allocates, libxml2's own tree included. Online:
// polled refreshes of one subscription on the test double of tools/xmlda-test-server, each
// iteration one round trip; the server's four simulated items are subscribed many times over
// (each entry has its own handle and is reported on its own), so that every entry keeps changing.
#include <benchmark/benchmark.h>

#include <libxml/parser.h>
#include <libxml/xmlmemory.h>
#include <malloc.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "tests/xml/XmlDaTestServer.h"
#include "xml/Soap.h"
#include "xml/XmlDaMessages.h"
#include "xml/da/XmlDaConnection.h"

using namespace vela;
using namespace vela::xml;

namespace {

// ---- heap counting ----

// Heap use while a measurement asks for it. The replaced operator new and libxml2's allocation
// hooks both report here, so that the parser's own tree is counted with ours. Process-wide by
// nature: an allocation function reaches nothing else. Counting is off unless switched on, so
// the timed benchmarks pay a relaxed load per allocation and no more.
struct HeapCount {
    std::atomic<bool> on{false};
    std::atomic<int64_t> live{0}, peak{0}, total{0}, blocks{0};
    std::atomic<int64_t> parserLive{0}, parserPeak{0};

    static void Raise(std::atomic<int64_t>& peakOf, int64_t now) {
        int64_t seen = peakOf.load(std::memory_order_relaxed);
        while (now > seen && !peakOf.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
        }
    }
    void Allocated(void* p, bool parser) {
        if (!p || !on.load(std::memory_order_relaxed)) return;
        const auto size = static_cast<int64_t>(malloc_usable_size(p));
        Raise(peak, live.fetch_add(size, std::memory_order_relaxed) + size);
        total.fetch_add(size, std::memory_order_relaxed);
        blocks.fetch_add(1, std::memory_order_relaxed);
        if (parser) Raise(parserPeak, parserLive.fetch_add(size, std::memory_order_relaxed) + size);
    }
    void Freed(void* p, bool parser) {
        if (!p || !on.load(std::memory_order_relaxed)) return;
        const auto size = static_cast<int64_t>(malloc_usable_size(p));
        live.fetch_sub(size, std::memory_order_relaxed);
        if (parser) parserLive.fetch_sub(size, std::memory_order_relaxed);
    }
    void Start() {
        for (auto* counter : {&live, &peak, &total, &blocks, &parserLive, &parserPeak}) counter->store(0);
        on = true;
    }
    void Stop() { on = false; }
};

HeapCount& Heap() {
    static HeapCount heap;  // constant-initialised: safe from the first allocation on
    return heap;
}

void* ParserMalloc(size_t size) {
    void* p = std::malloc(size);
    Heap().Allocated(p, true);
    return p;
}
void ParserFree(void* p) {
    Heap().Freed(p, true);
    std::free(p);
}
void* ParserRealloc(void* p, size_t size) {
    Heap().Freed(p, true);
    void* moved = std::realloc(p, size);
    Heap().Allocated(moved ? moved : p, true);
    return moved;
}
char* ParserStrdup(const char* text) {
    const size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(ParserMalloc(size));
    if (copy) std::memcpy(copy, text, size);
    return copy;
}

// libxml2 takes the hooks at any time: they free through the same malloc as before.
void CountParserHeap() {
    [[maybe_unused]] static const bool installed = [] {
        xmlMemSetup(ParserFree, ParserMalloc, ParserRealloc, ParserStrdup);
        return true;
    }();
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ---- the offline messages ----

constexpr int kRequestItems = 1000;
constexpr int kReplyItems = 10000;

// As a group's read asks for its items: a few item paths, some requested types.
Read ReadRequest(int items) {
    Read request;
    request.Options.emplace();
    request.Options->ReturnErrorText = true;
    request.Options->ReturnItemTime = true;
    request.Options->ClientRequestHandle = "4097";
    auto& list = request.ItemList.emplace_back();
    list.Items.reserve(static_cast<size_t>(items));
    char name[64];
    for (int i = 0; i < items; ++i) {
        ItemValue& item = list.Items.emplace_back();
        std::snprintf(name, sizeof name, "Line%02d.Unit%03d.%s", i / 250, i % 250,
                      i % 3 == 0 ? "Speed" : i % 3 == 1 ? "Temperature" : "State");
        item.ItemPath = i % 4 == 0 ? "Plant" : "";
        item.ItemName = name;
        item.ClientItemHandle = std::to_string(i + 1);
        if (i % 5 == 0) item.ReqType = "xsd:double";
    }
    return request;
}

void AppendTime(std::string& out, int64_t ms) {
    // 2024-05-01T08:00:00.000Z plus ms; a day of milliseconds is plenty for the reply
    const int64_t day = ms / 86'400'000;
    const int64_t in = ms % 86'400'000;
    char text[40];
    const int n = std::snprintf(text, sizeof text, "2024-05-%02dT%02d:%02d:%02d.%03dZ", static_cast<int>(1 + day % 28),
                                static_cast<int>((8 + in / 3'600'000) % 24), static_cast<int>(in / 60'000 % 60),
                                static_cast<int>(in / 1000 % 60), static_cast<int>(in % 1000));
    out.append(text, static_cast<size_t>(n));
}

void AppendDouble(std::string& out, double value) {
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, value);
    out.append(text, r.ptr);
}

// A reply as servers send it for a group's poll: item times, no names, a typed value and a
// quality per item; values of every common type, now and then one uncertain or bad.
std::string PolledRefreshReply(int items) {
    std::string out;
    out.reserve(static_cast<size_t>(items) * 160 + 1024);
    out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
           "<soap:Body><SubscriptionPolledRefreshResponse xmlns=\"";
    out += kXmlDaNamespace;
    out += "\"><SubscriptionPolledRefreshResult RcvTime=\"";
    AppendTime(out, 3'600'125);
    out += "\" ReplyTime=\"";
    AppendTime(out, 3'600'250);
    out += "\" ClientRequestHandle=\"4097\" ServerState=\"running\"/>"
           "<RItemList SubscriptionHandle=\"17-5c0ffee5\">";
    constexpr std::array<const char*, 5> kTexts{"auto", "manual", "off", "Line 3 running", "Pump &lt;B&gt; idle"};
    for (int i = 0; i < items; ++i) {
        const bool bad = i % 211 == 13;
        out += "<Items ClientItemHandle=\"";
        out += std::to_string(i + 1);
        out += "\" Timestamp=\"";
        AppendTime(out, 3'500'000 + static_cast<int64_t>(i) * 7);
        out += "\">";
        if (!bad) {
            switch (i % 10) {
                case 0:
                case 1:
                case 2:
                    out += "<Value xsi:type=\"xsd:double\">";
                    AppendDouble(out, 20.0 + (i % 1000) * 0.0137);
                    break;
                case 3:
                    out += "<Value xsi:type=\"xsd:double\">";
                    AppendDouble(out, static_cast<double>(i % 400) * 0.25 - 50);
                    break;
                case 4:
                    out += "<Value xsi:type=\"xsd:float\">";
                    AppendDouble(out, static_cast<double>(static_cast<float>(i % 100) * 0.5f));
                    break;
                case 5:
                case 6:
                    out += "<Value xsi:type=\"xsd:int\">";
                    out += std::to_string(i * 37 % 100000 - 50000);
                    break;
                case 7:
                    out += "<Value xsi:type=\"xsd:string\">";
                    out += kTexts[static_cast<size_t>(i / 10) % kTexts.size()];
                    break;
                case 8:
                    out += "<Value xsi:type=\"xsd:dateTime\">";
                    AppendTime(out, static_cast<int64_t>(i) * 1000);
                    break;
                default:
                    out += "<Value xsi:type=\"xsd:boolean\">";
                    out += i % 20 == 9 ? "true" : "false";
                    break;
            }
            out += "</Value>";
        }
        if (bad) {
            out += "<Quality QualityField=\"badCommFailure\"/>";
        } else if (i % 53 == 5) {
            out += "<Quality QualityField=\"uncertainLastUsableValue\" LimitField=\"low\"/>";
        } else {
            out += "<Quality QualityField=\"good\"/>";
        }
        out += "</Items>";
    }
    out += "</RItemList></SubscriptionPolledRefreshResponse></soap:Body></soap:Envelope>";
    return out;
}

const std::string& Reply() {
    static const std::string reply = PolledRefreshReply(kReplyItems);
    return reply;
}

SubscriptionPolledRefreshResponse ReadReply(const std::string& text) {
    TdSOAPReader reader;
    const XmlElement& method = reader.ReadMethod(text);
    SubscriptionPolledRefreshResponse response;
    reader.ReadObject(method, response);
    return response;
}

// The reply reads back as built; a benchmark of a reply that does not is no benchmark.
bool ReplyReadsBack(benchmark::State& state) {
    try {
        const SubscriptionPolledRefreshResponse r = ReadReply(Reply());
        if (r.RItemList.size() == 1 && r.RItemList[0].Items.size() == static_cast<size_t>(kReplyItems) &&
            r.RItemList[0].Items[0].Value.Type() == vtR8 && r.RItemList[0].Items[5].Value.Type() == vtI4 &&
            r.RItemList[0].Items[8].Value.Type() == vtDATE && r.RItemList[0].Items[0].Timestamp != 0)
            return true;
        state.SkipWithError("the reply does not read back as built");
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    return false;
}

void BM_WriteRead1000(benchmark::State& state) {
    CountParserHeap();
    const Read request = ReadRequest(kRequestItems);
    size_t bytes = 0;
    double treeSeconds = 0;
    const auto loopStart = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        TdSOAPWriter writer;
        writer.FWriteEmptyVariant = false;  // as a request goes out
        writer.MakeSOAPMethod(std::string(Read::kClassName), std::string(kXmlDaNamespace));
        writer.WriteObject(request);
        treeSeconds += Seconds(std::chrono::steady_clock::now() - start);
        const std::string text = writer.MethodToString();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    const double loopSeconds = Seconds(std::chrono::steady_clock::now() - loopStart);
    state.SetItemsProcessed(state.iterations() * kRequestItems);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
    // the share of building the message tree; the rest is libxml2 writing it out
    state.counters["tree_share"] = loopSeconds > 0 ? treeSeconds / loopSeconds : 0;
}

// libxml2 alone: its document made and freed, no tree of ours.
void BM_LibXml2Parse10000(benchmark::State& state) {
    CountParserHeap();
    const std::string& text = Reply();
    for (auto _ : state) {
        xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOCDATA);
        if (!doc) {
            state.SkipWithError("libxml2 refused the reply");
            break;
        }
        xmlFreeDoc(doc);
    }
    state.SetItemsProcessed(state.iterations() * kReplyItems);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_ParsePolledRefresh10000(benchmark::State& state) {
    CountParserHeap();
    const std::string& text = Reply();
    for (auto _ : state) {
        XmlElement root = ParseXml(text, SoapReplyLimits());
        benchmark::DoNotOptimize(root.children.data());
    }
    state.SetItemsProcessed(state.iterations() * kReplyItems);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// The full read, with the bare parse of the same text in every iteration beside it (in turns,
// so that load on the machine falls on both alike); the time reported is the read's alone.
void BM_ReadPolledRefresh10000(benchmark::State& state) {
    CountParserHeap();
    const std::string& text = Reply();
    if (!ReplyReadsBack(state)) return;
    double parseSeconds = 0, readSeconds = 0, fieldsSeconds = 0;
    const auto parse = [&] {
        const auto start = std::chrono::steady_clock::now();
        {
            XmlElement root = ParseXml(text, SoapReplyLimits());
            benchmark::DoNotOptimize(root.children.data());
        }
        parseSeconds += Seconds(std::chrono::steady_clock::now() - start);
    };
    bool parseFirst = true;
    for (auto _ : state) {
        if (parseFirst) parse();
        const auto start = std::chrono::steady_clock::now();
        {
            TdSOAPReader reader;
            const XmlElement& method = reader.ReadMethod(text);
            const auto fieldsStart = std::chrono::steady_clock::now();
            SubscriptionPolledRefreshResponse response;
            reader.ReadObject(method, response);
            fieldsSeconds += Seconds(std::chrono::steady_clock::now() - fieldsStart);
            benchmark::DoNotOptimize(response.RItemList.data());
        }
        const double read = Seconds(std::chrono::steady_clock::now() - start);
        readSeconds += read;
        state.SetIterationTime(read);
        if (!parseFirst) parse();
        parseFirst = !parseFirst;
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * kReplyItems);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.counters["parse_ms"] = parseSeconds * 1e3 / iterations;
    state.counters["read_ms"] = readSeconds * 1e3 / iterations;
    state.counters["read_vs_parse"] = parseSeconds > 0 ? readSeconds / parseSeconds : 0;
    // reading the fields out of the parsed tree into the message (the parse itself not counted)
    state.counters["fields_ms"] = fieldsSeconds * 1e3 / iterations;
}

void BM_ReadPolledRefresh10000Heap(benchmark::State& state) {
    CountParserHeap();
    const std::string& text = Reply();
    if (!ReplyReadsBack(state)) return;
    HeapCount& heap = Heap();
    for (auto _ : state) {
        heap.Start();
        int64_t kept = 0;
        {
            SubscriptionPolledRefreshResponse response;
            {
                TdSOAPReader reader;
                reader.ReadObject(reader.ReadMethod(text), response);
            }
            kept = heap.live.load();  // what the message holds once the parsed tree is gone
            benchmark::DoNotOptimize(response.RItemList.data());
        }
        heap.Stop();
        const double items = kReplyItems;
        state.counters["peak_bytes_per_item"] = static_cast<double>(heap.peak.load()) / items;
        state.counters["libxml2_peak_bytes_per_item"] = static_cast<double>(heap.parserPeak.load()) / items;
        state.counters["message_bytes_per_item"] = static_cast<double>(kept) / items;
        state.counters["allocated_bytes_per_item"] = static_cast<double>(heap.total.load()) / items;
        state.counters["allocations_per_item"] = static_cast<double>(heap.blocks.load()) / items;
        state.counters["text_bytes_per_item"] = static_cast<double>(text.size()) / items;
    }
}

BENCHMARK(BM_WriteRead1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibXml2Parse10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParsePolledRefresh10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPolledRefresh10000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPolledRefresh10000Heap)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- polled refreshes on the test server ----

constexpr std::array<const char*, 4> kDynamicItems{"Dynamic.Counter", "Dynamic.Ramp", "Dynamic.Slow", "Dynamic.Mode"};

// Arguments: 1 when every poll asks for all items (else only the changed ones), and the number
// of subscription entries (the dynamic items in turn).
void BM_PolledRefresh(benchmark::State& state) {
    const bool returnAll = state.range(0) != 0;
    const auto entries = static_cast<int>(state.range(1));
    const std::string url = testdouble::XmlDaTestServers::PlainUrl();
    if (url.empty()) {
        state.SkipWithError("the XML-DA test server did not start");
        return;
    }
    VelaPtr<IVelaDAConnection> connection(new TVelaXMLDAConnection(nullptr, false));
    try {
        connection->Connect("xmlda_bench", url, 0, {}, "");
    } catch (const std::exception& e) {
        state.SkipWithError((std::string("connect: ") + e.what()).c_str());
        return;
    }
    TdSOAPData& data = dynamic_cast<TVelaXMLDAConnection&>(*connection->GetObject()).GetConnectData();

    // as a group subscribes, with its values on the reply
    xml::Subscribe subscribe;
    subscribe.Options.emplace();
    subscribe.Options->ReturnErrorText = false;
    subscribe.Options->ReturnItemTime = true;
    subscribe.ReturnValuesOnReply = true;
    subscribe.SubscriptionPingRate = 30000;
    auto& list = subscribe.ItemList.emplace_back();
    list.RequestedSamplingRate = 100;
    for (int i = 0; i < entries; ++i) {
        SubscribeRequestItem& item = list.Items.emplace_back();
        item.ItemName = kDynamicItems[static_cast<size_t>(i) % kDynamicItems.size()];
        item.ClientItemHandle = std::to_string(i + 1);
    }
    std::string handle;
    try {
        handle = RequestSubscribe(data, subscribe).ServerSubHandle;
    } catch (const std::exception& e) {
        state.SkipWithError((std::string("subscribe: ") + e.what()).c_str());
        return;
    }
    if (handle.empty()) {
        state.SkipWithError("no subscription handle");
        return;
    }

    SubscriptionPolledRefresh poll;
    poll.Options.emplace();
    poll.Options->ReturnErrorText = false;
    poll.Options->ReturnItemTime = true;
    poll.ServerSubHandles.push_back(handle);
    poll.ReturnAllItems = returnAll;
    int64_t values = 0;
    const double cpuStart = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        try {
            const SubscriptionPolledRefreshResponse reply = RequestPolledRefresh(data, poll, 10000);
            if (!reply.InvalidServerSubHandles.empty()) {
                state.SkipWithError("the server lost the subscription");
                break;
            }
            if (!reply.RItemList.empty()) values += static_cast<int64_t>(reply.RItemList[0].Items.size());
        } catch (const std::exception& e) {
            state.SkipWithError((std::string("poll: ") + e.what()).c_str());
            break;
        }
    }
    const double seconds = Seconds(std::chrono::steady_clock::now() - start);
    const double cpu = CpuSeconds() - cpuStart;
    const auto polls = static_cast<double>(state.iterations());
    state.SetItemsProcessed(values);
    state.counters["entries"] = entries;
    state.counters["changes_per_s"] = seconds > 0 ? static_cast<double>(values) / seconds : 0;
    state.counters["values_per_poll"] = polls > 0 ? static_cast<double>(values) / polls : 0;
    state.counters["round_trip_ms"] = polls > 0 ? seconds * 1e3 / polls : 0;
    // this process's CPU (writing, HTTP, reading) per round trip; the server is not counted
    state.counters["client_cpu_ms_per_poll"] = polls > 0 ? cpu * 1e3 / polls : 0;

    SubscriptionCancel cancel;
    cancel.ServerSubHandle = handle;
    try {
        RequestSubscriptionCancel(data, cancel);
    } catch (const std::exception&) {
        // the server forgets it by its ping rate anyway
    }
    connection->Disconnect();
}
BENCHMARK(BM_PolledRefresh)
    ->ArgNames({"return_all", "entries"})
    ->Args({0, 4})
    ->Args({0, 256})
    ->Args({1, 256})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// ---- the counting allocation functions (outside any namespace, as replacements must be) ----

void* operator new(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    Heap().Allocated(p, false);
    return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept {
    Heap().Freed(p, false);
    std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
