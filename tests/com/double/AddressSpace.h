#pragma once
// The one fixed address space both classes serve, with its values (shared by every client of the
// process: a write by one is seen by all).
#include "tests/com/double/Double.h"

#include <memory>

namespace vela::test_double {

// What an item does beyond holding its value.
enum class Role { None, Counter, BadOffset, HostileHandles, Shutdown };

struct Node {
    std::wstring name;    // as browsed
    std::wstring itemId;  // fully qualified; empty for the root
    bool isItem = false;
    unsigned flavors = 3;  // Bit(Flavor) of the classes that serve it
    Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;
    // items only
    VARTYPE type = VT_EMPTY;
    DWORD access = OPC_READABLE | OPC_WRITEABLE;
    Role role = Role::None;
    std::wstring description;
    VARIANT value{};
    WORD quality = kQualityGood;
    FILETIME stamp{};
    uint64_t version = 1;  // grows with every change of value, quality or time

    bool Serves(Flavor flavor) const { return (flavors & Bit(flavor)) != 0; }
    bool Readable() const { return (access & OPC_READABLE) != 0; }
    bool HasChildrenFor(Flavor flavor) const;
};

class AddressSpace {
public:
    static AddressSpace& Get();
    Node* Root() { return root_.get(); }
    // An item or folder by its fully qualified id ("" is the root), or nullptr.
    Node* Find(const std::wstring& id, Flavor flavor);
    Node* FindItem(const wchar_t* id, Flavor flavor);
    // Advances the counters; called from the main loop's timer.
    void Tick(ULONGLONG nowMs);
    // Stores a value converted to the item's type; quality and time as given or good and now.
    HRESULT Write(Node& item, const VARIANT& value, const WORD* quality, const FILETIME* stamp);

private:
    AddressSpace();
    Node* Add(Node* parent, const wchar_t* name, unsigned flavors);
    Node* AddItem(Node* parent, const wchar_t* name, VARTYPE type, unsigned flavors, const wchar_t* description);
    void Touch(Node& item);

    std::unique_ptr<Node> root_;
    std::vector<Node*> counters_;
    ULONGLONG nextCount_ = 0;
};

// ---- item properties (ids 1-6 and 101) ----
inline constexpr DWORD kPropertyIds[] = {1, 2, 3, 4, 5, 6, 101};
const wchar_t* PropertyDescription(DWORD id);  // nullptr for an unknown id
VARTYPE PropertyType(const Node& item, DWORD id);
// The property's value into *out (VariantInit'ed); an error for an unknown id or an unreadable value.
HRESULT PropertyValue(const Node& item, DWORD id, VARIANT* out);

// The item's value as the client asked (VT_EMPTY: as it is). false when it cannot be converted.
bool ConvertedValue(const Node& item, VARTYPE requested, VARIANT* out);
// Whether the item's value converts to the type at all.
bool CanConvert(const Node& item, VARTYPE requested);

}  // namespace vela::test_double
