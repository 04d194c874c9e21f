/*
 * Declares three COM enumerators over strings, IUnknown pointers and item attribute records. Each
 * owns a vector moved in at construction and a cursor into it that Next, Skip and Reset move.
 * ItemAttributes is the plain record Group::CreateEnumerator fills from its items for the third
 * enumerator.
 */
#pragma once
// Snapshot enumerators: what they list is copied when they are made.
#include "tests/com/double/Double.h"

namespace vela::test_double {

class StringEnumerator final : public RefCounted, public IEnumString {
public:
    // position is an index into strings; the default of 0 starts at the first entry.
    explicit StringEnumerator(std::vector<std::wstring> strings, size_t position = 0)
        : strings_(std::move(strings)), position_(position) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
    VELA_DOUBLE_REFCOUNT
    STDMETHODIMP Next(ULONG count, LPOLESTR* strings, ULONG* fetched) override;
    STDMETHODIMP Skip(ULONG count) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumString** copy) override;

private:
    // Owned outright by this enumerator, so later changes to the source have no effect on it.
    std::vector<std::wstring> strings_;
    size_t position_;
};

class UnknownEnumerator final : public RefCounted, public IEnumUnknown {
public:
    explicit UnknownEnumerator(std::vector<Ptr<IUnknown>> objects, size_t position = 0)
        : objects_(std::move(objects)), position_(position) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
    VELA_DOUBLE_REFCOUNT
    STDMETHODIMP Next(ULONG count, IUnknown** objects, ULONG* fetched) override;
    STDMETHODIMP Skip(ULONG count) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumUnknown** copy) override;

private:
    std::vector<Ptr<IUnknown>> objects_;
    size_t position_;
};

// A plain copy of one group item: hServer is the item's key in the group, requested the type the
// client asked for, canonical the node's own type.
struct ItemAttributes {
    std::wstring itemId;
    BOOL active = FALSE;
    OPCHANDLE hClient = 0;
    OPCHANDLE hServer = 0;
    DWORD access = 0;
    VARTYPE requested = VT_EMPTY;
    VARTYPE canonical = VT_EMPTY;
};

class ItemAttributesEnumerator final : public RefCounted, public IEnumOPCItemAttributes {
public:
    explicit ItemAttributesEnumerator(std::vector<ItemAttributes> items, size_t position = 0)
        : items_(std::move(items)), position_(position) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
    VELA_DOUBLE_REFCOUNT
    STDMETHODIMP Next(ULONG count, OPCITEMATTRIBUTES** items, ULONG* fetched) override;
    STDMETHODIMP Skip(ULONG count) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumOPCItemAttributes** copy) override;

private:
    std::vector<ItemAttributes> items_;
    size_t position_;
};

}  // namespace vela::test_double
