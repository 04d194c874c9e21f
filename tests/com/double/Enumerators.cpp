/*
 * Implements three enumerators that share one pattern: a fixed vector of entries and a position_
 * that Next and Skip advance by no more than what remains. They return S_FALSE when fewer than the
 * requested count are left; Reset rewinds and Clone copies the vector at the same position.
 * Strings are handed out as task-allocator copies, objects with an added reference, and item
 * attributes as one task array per call.
 */
#include "tests/com/double/Enumerators.h"

#include <algorithm>

namespace vela::test_double {

namespace {
// The same this pointer answers both IUnknown and the enumerator's own interface, with one AddRef.
template <typename Interface>
HRESULT QueryFor(Interface* self, REFIID own, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == own) {
        *object = self;
        self->AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// How many of count are left from position.
ULONG Available(size_t size, size_t position, ULONG count) {
    return position >= size ? 0 : static_cast<ULONG>(std::min<size_t>(count, size - position));
}
}  // namespace

// ---- strings ----
STDMETHODIMP StringEnumerator::QueryInterface(REFIID riid, void** object) {
    return QueryFor<IEnumString>(this, IID_IEnumString, riid, object);
}

STDMETHODIMP StringEnumerator::Next(ULONG count, LPOLESTR* strings, ULONG* fetched) {
    // fetched may be null only when a single element is asked for.
    if (!strings || (count > 1 && !fetched)) return E_POINTER;
    const ULONG n = Available(strings_.size(), position_, count);
    for (ULONG i = 0; i < n; ++i) {
        strings[i] = TaskString(strings_[position_ + i]);
        // If a string copy fails, the copies already made are freed and the position does not
        // move, so retrying fetches the same strings.
        if (!strings[i]) {
            for (ULONG j = 0; j < i; ++j) CoTaskMemFree(strings[j]);
            if (fetched) *fetched = 0;
            return E_OUTOFMEMORY;
        }
    }
    position_ += n;
    if (fetched) *fetched = n;
    // A short read reports S_FALSE; for example, asking for 4 with 2 left returns 2 strings.
    return n == count ? S_OK : S_FALSE;
}

STDMETHODIMP StringEnumerator::Skip(ULONG count) {
    const ULONG n = Available(strings_.size(), position_, count);
    position_ += n;
    return n == count ? S_OK : S_FALSE;
}

STDMETHODIMP StringEnumerator::Reset() {
    position_ = 0;
    return S_OK;
}

STDMETHODIMP StringEnumerator::Clone(IEnumString** copy) {
    return Guarded([&]() -> HRESULT {
        if (!copy) return E_POINTER;
        *copy = new StringEnumerator(strings_, position_);
        return S_OK;
    });
}

// ---- objects ----
STDMETHODIMP UnknownEnumerator::QueryInterface(REFIID riid, void** object) {
    return QueryFor<IEnumUnknown>(this, IID_IEnumUnknown, riid, object);
}

STDMETHODIMP UnknownEnumerator::Next(ULONG count, IUnknown** objects, ULONG* fetched) {
    if (!objects || (count > 1 && !fetched)) return E_POINTER;
    const ULONG n = Available(objects_.size(), position_, count);
    for (ULONG i = 0; i < n; ++i) {
        // Each returned pointer carries its own reference, which the caller releases, while the
        // enumerator keeps its own.
        objects[i] = objects_[position_ + i].get();
        objects[i]->AddRef();
    }
    position_ += n;
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
}

STDMETHODIMP UnknownEnumerator::Skip(ULONG count) {
    const ULONG n = Available(objects_.size(), position_, count);
    position_ += n;
    return n == count ? S_OK : S_FALSE;
}

STDMETHODIMP UnknownEnumerator::Reset() {
    position_ = 0;
    return S_OK;
}

STDMETHODIMP UnknownEnumerator::Clone(IEnumUnknown** copy) {
    return Guarded([&]() -> HRESULT {
        if (!copy) return E_POINTER;
        *copy = new UnknownEnumerator(objects_, position_);
        return S_OK;
    });
}

// ---- item attributes ----
STDMETHODIMP ItemAttributesEnumerator::QueryInterface(REFIID riid, void** object) {
    return QueryFor<IEnumOPCItemAttributes>(this, IID_IEnumOPCItemAttributes, riid, object);
}

STDMETHODIMP ItemAttributesEnumerator::Next(ULONG count, OPCITEMATTRIBUTES** items, ULONG* fetched) {
    // Unlike the other two enumerators, fetched is always required, and all n entries come back in
    // a single task array.
    if (!items || !fetched) return E_POINTER;
    *items = nullptr;
    *fetched = 0;
    const ULONG n = Available(items_.size(), position_, count);
    if (n > 0) {
        OPCITEMATTRIBUTES* out = TaskArray<OPCITEMATTRIBUTES>(n);
        // An allocation failure returns before the position moves, so nothing is skipped.
        if (!out) return E_OUTOFMEMORY;
        for (ULONG i = 0; i < n; ++i) {
            const ItemAttributes& from = items_[position_ + i];
            OPCITEMATTRIBUTES& to = out[i];
            // The access path is empty, and there is no EU info: OPC_NOENUM with an empty VARIANT.
            to.szAccessPath = TaskString(L"");
            to.szItemID = TaskString(from.itemId);
            to.bActive = from.active;
            to.hClient = from.hClient;
            to.hServer = from.hServer;
            to.dwAccessRights = from.access;
            to.vtRequestedDataType = from.requested;
            to.vtCanonicalDataType = from.canonical;
            to.dwEUType = OPC_NOENUM;
            VariantInit(&to.vEUInfo);
        }
        *items = out;
    }
    position_ += n;
    *fetched = n;
    return n == count ? S_OK : S_FALSE;
}

STDMETHODIMP ItemAttributesEnumerator::Skip(ULONG count) {
    const ULONG n = Available(items_.size(), position_, count);
    position_ += n;
    return n == count ? S_OK : S_FALSE;
}

STDMETHODIMP ItemAttributesEnumerator::Reset() {
    position_ = 0;
    return S_OK;
}

STDMETHODIMP ItemAttributesEnumerator::Clone(IEnumOPCItemAttributes** copy) {
    return Guarded([&]() -> HRESULT {
        if (!copy) return E_POINTER;
        *copy = new ItemAttributesEnumerator(items_, position_);
        return S_OK;
    });
}

}  // namespace vela::test_double
