#pragma once
// TEST DOUBLE: a small out-of-process OPC DA server for client tests, in two classes. The DA 1.0
// one serves the data stream through IDataObject and the 1.0 browse interface; the DA 3.0 one
// serves IOPCBrowse, the max-age and VQT calls and callbacks. Both carry items that misbehave on
// purpose (see AddressSpace.cpp). Single-threaded apartment: every object lives on the main
// thread, so nothing here is locked.
#include <windows.h>
#include <objbase.h>
#include <ocidl.h>
#include <olectl.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "opccomn.h"
#include "opcda.h"

namespace vela::test_double {

enum class Flavor : unsigned { Da10 = 1, Da30 = 2 };
inline unsigned Bit(Flavor flavor) { return static_cast<unsigned>(flavor); }

// {6A1D2C10-3B5E-4F7A-9C21-0D1E2F3A4B10} and {...4B30}
inline constexpr CLSID kClsidDa10 = {0x6A1D2C10, 0x3B5E, 0x4F7A, {0x9C, 0x21, 0x0D, 0x1E, 0x2F, 0x3A, 0x4B, 0x10}};
inline constexpr CLSID kClsidDa30 = {0x6A1D2C10, 0x3B5E, 0x4F7A, {0x9C, 0x21, 0x0D, 0x1E, 0x2F, 0x3A, 0x4B, 0x30}};

// ---- result codes the clients look for ----
inline constexpr HRESULT kInvalidHandle = static_cast<HRESULT>(0xC0040001);
inline constexpr HRESULT kBadType = static_cast<HRESULT>(0xC0040004);
inline constexpr HRESULT kBadRights = static_cast<HRESULT>(0xC0040006);
inline constexpr HRESULT kUnknownItemId = static_cast<HRESULT>(0xC0040007);
inline constexpr HRESULT kInvalidItemId = static_cast<HRESULT>(0xC0040008);
inline constexpr HRESULT kDuplicateName = static_cast<HRESULT>(0xC004000C);
inline constexpr HRESULT kUnsupportedRate = static_cast<HRESULT>(0x0004000D);
inline constexpr HRESULT kInUse = static_cast<HRESULT>(0x0004000F);
inline constexpr HRESULT kInvalidPid = static_cast<HRESULT>(0xC0040203);
inline constexpr HRESULT kInvalidContinuationPoint = static_cast<HRESULT>(0xC0040403);

inline constexpr WORD kQualityGood = 0xC0;
inline constexpr WORD kQualityBad = 0x00;
inline constexpr WORD kQualityOutOfService = 0x1C;

// ---- process lifetime: objects handed out and LockServer ----
void ObjectCreated();
void ObjectDestroyed();
void LockProcess(bool lock);

// ---- small COM helpers ----
template <typename T>
class Ptr {
public:
    Ptr() = default;
    Ptr(T* p, bool addRef) : p_(p) { if (p_ && addRef) p_->AddRef(); }
    Ptr(const Ptr& other) : p_(other.p_) { if (p_) p_->AddRef(); }
    Ptr(Ptr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ptr& operator=(Ptr other) noexcept { std::swap(p_, other.p_); return *this; }
    ~Ptr() { Reset(); }
    void Reset() { if (T* old = std::exchange(p_, nullptr)) old->Release(); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void** put_void() { Reset(); return reinterpret_cast<void**>(&p_); }

private:
    T* p_ = nullptr;
};

// Task-allocator arrays for out-parameters: zeroed, nullptr for none.
template <typename T>
T* TaskArray(size_t count) {
    if (count == 0) return nullptr;
    void* memory = CoTaskMemAlloc(sizeof(T) * count);
    if (memory) ZeroMemory(memory, sizeof(T) * count);
    return static_cast<T*>(memory);
}
LPWSTR TaskString(const std::wstring& text);  // nullptr when out of memory
FILETIME Now();
DATE FileTimeToDate(const FILETIME& time);
std::wstring HrHex(HRESULT hr);
// Wildcards * and ?, case-insensitive; an empty or null filter matches everything.
bool NameMatches(const std::wstring& name, const wchar_t* filter);

// Work for the main loop after the current call has returned (completions, shutdown requests).
void Defer(std::function<void()> work);

// Whatever a method does, no exception leaves it.
template <typename F>
HRESULT Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// The IUnknown part shared by the objects: one count, destruction at zero.
class RefCounted {
public:
    RefCounted() { ObjectCreated(); }
    virtual ~RefCounted() { ObjectDestroyed(); }
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;
    ULONG AddRefImpl() { return static_cast<ULONG>(++refs_); }
    ULONG ReleaseImpl() {
        const long left = --refs_;
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

private:
    long refs_ = 1;
};

#define VELA_DOUBLE_REFCOUNT                                          \
    STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); } \
    STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

}  // namespace vela::test_double
