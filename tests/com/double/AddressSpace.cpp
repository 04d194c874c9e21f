/*
 * Holds one process-wide tree of folders and typed items, built by the constructor on the first
 * Get. Each node carries a flavor bit mask, so a lookup made for one flavor does not see nodes of
 * the other. Find walks the tree by dotted item id. Tick raises the counter items at most once per
 * 100 ms, and Write converts an incoming value to the item's fixed type; both stamp the item and
 * raise its version through Touch. Free functions answer property queries by id, convert values to
 * a requested type, match names against '*' and '?' masks, and build CoTaskMem strings and time
 * values.
 */
#include "tests/com/double/AddressSpace.h"

#include <cwctype>

namespace vela::test_double {

namespace {
// Flavor bit masks: kBoth sets both of the single-flavor bits.
constexpr unsigned kBoth = 3;
constexpr unsigned kOnly10 = 1;
constexpr unsigned kOnly30 = 2;
}  // namespace

// A node counts as having children for a flavor only when some direct child serves that flavor.
bool Node::HasChildrenFor(Flavor flavor) const {
    for (const auto& child : children)
        if (child->Serves(flavor)) return true;
    return false;
}

AddressSpace& AddressSpace::Get() {
    // A function-local static, built once on the first call.
    static AddressSpace space;
    return space;
}

Node* AddressSpace::Add(Node* parent, const wchar_t* name, unsigned flavors) {
    auto node = std::make_unique<Node>();
    node->name = name;
    // Children of the root take their bare name, and deeper nodes join names with dots, e.g.
    // Plant, then Tank1, then Level gives "Plant.Tank1.Level".
    node->itemId = parent->itemId.empty() ? node->name : parent->itemId + L"." + node->name;
    node->flavors = flavors;
    node->parent = parent;
    Node* added = node.get();
    // The parent owns the node. The returned raw pointer stays valid for as long as the tree does.
    parent->children.push_back(std::move(node));
    return added;
}

Node* AddressSpace::AddItem(Node* parent, const wchar_t* name, VARTYPE type, unsigned flavors,
                            const wchar_t* description) {
    Node* item = Add(parent, name, flavors);
    item->isItem = true;
    item->type = type;
    item->description = description;
    item->stamp = Now();
    VariantInit(&item->value);
    // Only the type is set here. Callers fill the matching value field after return, as the
    // constructor does.
    item->value.vt = type;
    return item;
}

AddressSpace::AddressSpace() : root_(std::make_unique<Node>()) {
    Node* plant = Add(root_.get(), L"Plant", kBoth);
    Node* tank1 = Add(plant, L"Tank1", kBoth);
    AddItem(tank1, L"Level", VT_R8, kBoth, L"Tank 1 level")->value.dblVal = 12.5;
    AddItem(tank1, L"Name", VT_BSTR, kBoth, L"Tank 1 name")->value.bstrVal = SysAllocString(L"North tank");
    AddItem(tank1, L"Alarm", VT_BOOL, kBoth, L"Tank 1 alarm")->value.boolVal = VARIANT_FALSE;
    AddItem(tank1, L"Pressure", VT_R4, kBoth, L"Tank 1 pressure")->value.fltVal = 1.5f;
    AddItem(tank1, L"Mode", VT_UI1, kBoth, L"Tank 1 mode")->value.bVal = 3;
    AddItem(tank1, L"Total", VT_I8, kBoth, L"Tank 1 total")->value.llVal = 1234567890123LL;
    Node* count = AddItem(tank1, L"Count", VT_I4, kBoth, L"Counts up every 100 ms");
    count->access = OPC_READABLE;
    count->role = Role::Counter;
    Node* stamp = AddItem(tank1, L"Stamp", VT_DATE, kBoth, L"Tank 1 time stamp");
    // SYSTEMTIME's third field is the day of the week, so the day of the month is the fourth
    // value.
    SYSTEMTIME day{2024, 5, 3, 1, 12, 0, 0, 0};
    SystemTimeToVariantTime(&day, &stamp->value.date);
    Node* tank2 = Add(plant, L"Tank2", kBoth);
    AddItem(tank2, L"Level", VT_R8, kBoth, L"Tank 2 level")->value.dblVal = 7.25;
    Node* secret = AddItem(plant, L"Secret", VT_I4, kBoth, L"Write-only value");
    secret->value.lVal = 42;
    secret->access = OPC_WRITEABLE;
    // The misbehaving items count so that they are in every data change.
    AddItem(root_.get(), L"Hostile.BadOffset", VT_I4, kOnly10, L"Its stream entry points past the stream")
        ->role = Role::BadOffset;
    AddItem(root_.get(), L"Hostile.Handles", VT_I4, kOnly30, L"Its data changes carry a foreign handle")
        ->role = Role::HostileHandles;
    AddItem(root_.get(), L"Control.Shutdown", VT_BOOL, kOnly30, L"Writing true asks the clients to disconnect")
        ->role = Role::Shutdown;
    // Each counter is looked up in the flavor it serves, since FindItem in the other flavor would
    // return null.
    for (Node* node : {count, FindItem(L"Hostile.BadOffset", Flavor::Da10), FindItem(L"Hostile.Handles", Flavor::Da30)})
        counters_.push_back(node);
}

Node* AddressSpace::Find(const std::wstring& id, Flavor flavor) {
    // An empty id names the root folder itself.
    if (id.empty()) return root_.get();
    // depth first: the ids are few, and top-level names hold dots themselves
    std::vector<Node*> pending{root_.get()};
    while (!pending.empty()) {
        Node* node = pending.back();
        pending.pop_back();
        for (const auto& child : node->children) {
            if (!child->Serves(flavor)) continue;
            if (child->itemId == id) return child.get();
            // The walk descends only into folders whose id plus a dot is a prefix of the wanted
            // id. For "Plant.Tank1.Level" it enters Plant, then Plant.Tank1. Dotted top-level
            // items such as "Hostile.Handles" are matched directly among the root's children.
            if (!child->isItem && id.compare(0, child->itemId.size() + 1, child->itemId + L".") == 0)
                pending.push_back(child.get());
        }
    }
    return nullptr;
}

Node* AddressSpace::FindItem(const wchar_t* id, Flavor flavor) {
    // A null or empty id gives no item, rather than the root that Find would return.
    if (!id || !*id) return nullptr;
    Node* node = Find(id, flavor);
    return node && node->isItem ? node : nullptr;
}

void AddressSpace::Touch(Node& item) {
    item.stamp = Now();
    ++item.version;
}

void AddressSpace::Tick(ULONGLONG nowMs) {
    // The first call arms the schedule at the current time, so it counts at once.
    if (nextCount_ == 0) nextCount_ = nowMs;
    if (nowMs < nextCount_) return;
    // a late timer counts once, not in a burst
    nextCount_ = nowMs + 100;
    for (Node* counter : counters_) {
        // Every counter gains 1 and is marked good on each accepted tick.
        counter->value.lVal += 1;
        counter->quality = kQualityGood;
        Touch(*counter);
    }
}

HRESULT AddressSpace::Write(Node& item, const VARIANT& value, const WORD* quality, const FILETIME* stamp) {
    VARIANT converted;
    VariantInit(&converted);
    // A value that cannot be converted to the item's type leaves the item untouched and returns
    // kBadType.
    if (FAILED(VariantChangeType(&converted, const_cast<VARIANT*>(&value), 0, item.type))) return kBadType;
    VariantClear(&item.value);
    item.value = converted;  // takes over what it holds
    item.quality = quality ? *quality : kQualityGood;
    Touch(item);
    // A given stamp replaces the one Touch set, while the version raise from Touch stays.
    if (stamp) item.stamp = *stamp;
    return S_OK;
}

// ---- properties ----

const wchar_t* PropertyDescription(DWORD id) {
    switch (id) {
        case 1: return L"Item Canonical DataType";
        case 2: return L"Item Value";
        case 3: return L"Item Quality";
        case 4: return L"Item Timestamp";
        case 5: return L"Item Access Rights";
        case 6: return L"Server Scan Rate";
        case 101: return L"Item Description";
        // Ids other than these have no description.
        default: return nullptr;
    }
}

VARTYPE PropertyType(const Node& item, DWORD id) {
    switch (id) {
        case 1: return VT_I2;
        case 2: return item.type;
        case 3: return VT_I2;
        case 4: return VT_DATE;
        case 5: return VT_I4;
        case 6: return VT_R4;
        case 101: return VT_BSTR;
        default: return VT_EMPTY;
    }
}

HRESULT PropertyValue(const Node& item, DWORD id, VARIANT* out) {
    VariantInit(out);
    switch (id) {
        // The canonical type is reported as its VARTYPE number in a VT_I2.
        case 1: out->vt = VT_I2; out->iVal = static_cast<SHORT>(item.type); return S_OK;
        case 2:
            // Only the value property of a write-only item is refused. Its other properties are
            // still answered.
            if (!item.Readable()) return kBadRights;
            return VariantCopy(out, const_cast<VARIANT*>(&item.value));
        case 3: out->vt = VT_I2; out->iVal = static_cast<SHORT>(item.quality); return S_OK;
        case 4: out->vt = VT_DATE; out->date = FileTimeToDate(item.stamp); return S_OK;
        case 5: out->vt = VT_I4; out->lVal = static_cast<LONG>(item.access); return S_OK;
        // A fixed 100 ms, the same interval Tick counts at.
        case 6: out->vt = VT_R4; out->fltVal = 100.0f; return S_OK;
        case 101:
            out->bstrVal = SysAllocString(item.description.c_str());
            // vt is set only after the allocation succeeded, so a failure leaves the VARIANT empty
            // from VariantInit.
            if (!out->bstrVal) return E_OUTOFMEMORY;
            out->vt = VT_BSTR;
            return S_OK;
        default: return kInvalidPid;
    }
}

bool ConvertedValue(const Node& item, VARTYPE requested, VARIANT* out) {
    VariantInit(out);
    // VT_EMPTY or the item's own type asks for the native value, which is copied unchanged.
    if (requested == VT_EMPTY || requested == item.type) return SUCCEEDED(VariantCopy(out, const_cast<VARIANT*>(&item.value)));
    return SUCCEEDED(VariantChangeType(out, const_cast<VARIANT*>(&item.value), 0, requested));
}

bool CanConvert(const Node& item, VARTYPE requested) {
    VARIANT probe;
    // Only whether the conversion works matters, so the converted copy is cleared at once.
    const bool done = ConvertedValue(item, requested, &probe);
    VariantClear(&probe);
    return done;
}

// ---- helpers ----

LPWSTR TaskString(const std::wstring& text) {
    // The size includes the terminating nul. A null return means the allocation failed, and the
    // caller frees the copy with CoTaskMemFree.
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy) CopyMemory(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return copy;
}

FILETIME Now() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return now;
}

DATE FileTimeToDate(const FILETIME& time) {
    const ULONGLONG ticks = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // days since 1601-01-01, less the days from there to 1899-12-30
    return static_cast<double>(ticks) / 864000000000.0 - 109205.0;
}

std::wstring HrHex(HRESULT hr) {
    wchar_t text[16];
    // "0x" plus eight hex digits plus the nul needs 11 of the 16 characters.
    swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

namespace {
bool Matches(const wchar_t* name, const wchar_t* pattern) {
    // iterative with one backtrack point for the last star
    const wchar_t* star = nullptr;
    const wchar_t* resume = nullptr;
    // Letters compare case-insensitively through towupper. Example: "Tank1" against "T*1". T
    // matches, then '*' saves resume at "ank1". '1' fails against 'a', 'n' and 'k', each time
    // restarting one name character later. The final '1' matches, the name ends, and the pattern
    // is used up, so the result is true.
    while (*name) {
        if (*pattern == L'*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == L'?' || (*pattern && std::towupper(*pattern) == std::towupper(*name))) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == L'*') ++pattern;
    return *pattern == 0;
}
}  // namespace

bool NameMatches(const std::wstring& name, const wchar_t* filter) {
    // No filter, or an empty one, matches every name.
    if (!filter || !*filter) return true;
    return Matches(name.c_str(), filter);
}

}  // namespace vela::test_double
