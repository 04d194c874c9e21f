#pragma once
// What the classic DA client's objects share: interface references, the result checking rule,
// server-name resolution, the Global Interface Table holder and the module's settings.
#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/DateTime.h"
#include "toolkit/VelaExceptions.h"

namespace vela::com {

// One reference to a COM interface.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    ComRef(std::nullptr_t) {}
    explicit ComRef(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    static ComRef Attach(T* p) {
        ComRef r;
        r.p_ = p;
        return r;
    }
    ComRef(const ComRef& other) : ComRef(other.p_) {}
    ComRef(ComRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComRef& operator=(ComRef other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ComRef() { reset(); }
    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out-parameters: releases what is held first.
    T** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    // The object's interface U, or nothing when it has none.
    template <typename U>
    ComRef<U> Query(REFIID iid) const {
        ComRef<U> out;
        if (p_ && FAILED(p_->QueryInterface(iid, out.put_void()))) out.reset();
        return out;
    }

private:
    T* p_ = nullptr;
};

// Memory the server allocated with the task allocator; freed on scope exit.
template <typename T>
class TaskMem {
public:
    TaskMem() = default;
    ~TaskMem() { CoTaskMemFree(p_); }
    TaskMem(const TaskMem&) = delete;
    TaskMem& operator=(const TaskMem&) = delete;
    T** put() {
        CoTaskMemFree(std::exchange(p_, nullptr));
        return &p_;
    }
    T* get() const { return p_; }
    T& operator[](size_t i) const { return p_[i]; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// A failed COM call whose code has neither an OPC text nor a system message.
class EOleSysError : public EOPCException {
public:
    EOleSysError(const std::string& message, HRESULT code) : EOPCException(message), code_(code) {}
    HRESULT Code() const { return code_; }

private:
    HRESULT code_;
};

// Passes a success code (bit 31 clear). A failure raises EOPCException "<name> <OPC text>"
// when the toolkit knows the code, else EOPCException with the system's message, else
// EOleSysError.
void OleCheck(HRESULT result);
// The message OleCheck would raise for a failure code.
std::string OleCheckMessage(HRESULT result);
// Raises EOleSysError for the code (the platform's COM error).
[[noreturn]] void RaiseComError(HRESULT result);

std::wstring Wide(const std::string& text);
std::string Narrow(const wchar_t* text);
std::string GuidText(const GUID& guid);  // "{XXXXXXXX-...}"
// A class id for a ProgID the platform knows, else for a class-id text in braces.
bool ResolveServerName(const std::string& name, CLSID& clsid);
bool ParseGuidText(const std::string& text, GUID& guid);

DateTime LocalFromFileTime(const FILETIME& time);
FILETIME FileTimeOfLocal(DateTime local);

// Process-wide switches of the classic DA client. The gateway sets COMMultiThreaded before it
// makes any connection; the others are for tools and tests.
struct ComModuleSettings {
    std::atomic<bool> COMMultiThreaded{false};
    std::atomic<bool> DA2InterfacesOnly{false};
    std::atomic<bool> UseDA3Properties{true};
    std::atomic<bool> PreferDA3Browser{false};
    std::atomic<bool> BrowseFullItemIds{true};
};
ComModuleSettings& ComSettings();

// One interface registered in the process's Global Interface Table, so that any apartment of
// the process can get a reference valid there.
class TGIP {
public:
    TGIP() = default;
    TGIP(IUnknown* intf, REFIID iid) { SetIntf(intf, iid); }
    ~TGIP() { RevokeIntf(); }
    TGIP(const TGIP&) = delete;
    TGIP& operator=(const TGIP&) = delete;

    // Replaces the registration; raises the COM error when the table refuses it.
    void SetIntf(IUnknown* intf, REFIID iid);
    // The registered interface as valid in the calling thread; T must be the registered one.
    template <typename T>
    ComRef<T> GetIntf() const {
        return ComRef<T>::Attach(static_cast<T*>(GetRaw()));
    }
    void RevokeIntf();
    DWORD Cookie() const { return FCookie; }

private:
    void* GetRaw() const;

    DWORD FCookie = 0;
    IID FIID = GUID_NULL;
};

}  // namespace vela::com
