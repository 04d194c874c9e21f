// TEST DOUBLE of OPC DA 1.0 and 3.0 servers for the client tests (see Double.h).
//   da_test_double /RegServer | /UnregServer      register or remove both classes
//   da_test_double -Embedding                     as COM starts it
//   da_test_double /Stop                          ends the running ones and waits for them
// The process leaves 3 s after its last object and lock are gone, or after 60 s without any, or
// when told to stop: under Wine a client's interface table may keep references that are never
// released, and the double would otherwise outlive its test.
#include <cstdio>
#include <deque>

#include "tests/com/double/AddressSpace.h"
#include "tests/com/double/Group.h"
#include "tests/com/double/Registration.h"
#include "tests/com/double/Server.h"

namespace vela::test_double {

namespace {

constexpr UINT kTickMs = 25;
constexpr ULONGLONG kLingerMs = 3000;
constexpr ULONGLONG kIdleMs = 60000;
// set by /Stop; every running double holds it open
constexpr wchar_t kStopEvent[] = L"Local\\VelaTestDoubleStop";

long g_objects = 0;
long g_locks = 0;
bool g_everUsed = false;
ULONGLONG g_lastBusy = 0;
std::deque<std::function<void()>> g_deferred;

class ClassFactory final : public IClassFactory {
public:
    explicit ClassFactory(Flavor flavor) : flavor_(flavor) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // static lifetime: the factories do not keep the process
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        return Guarded([&]() -> HRESULT {
            if (!object) return E_POINTER;
            *object = nullptr;
            if (outer) return CLASS_E_NOAGGREGATION;
            auto* server = new Server(flavor_);
            const HRESULT hr = server->QueryInterface(riid, object);
            server->Release();
            return hr;
        });
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        LockProcess(lock != FALSE);
        return S_OK;
    }

private:
    Flavor flavor_;
};

bool g_inTick = false;
HANDLE g_stop = nullptr;

void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
    // a call out below may pump messages: no tick inside a tick
    if (g_inTick) return;
    g_inTick = true;
    const ULONGLONG now = GetTickCount64();
    // a step that fails is lost; the server goes on
    AddressSpace::Get().Tick(now);
    std::deque<std::function<void()>> work = std::move(g_deferred);
    g_deferred.clear();
    for (auto& step : work) {
        try {
            step();
        } catch (...) {
        }
    }
    try {
        Group::TickAll(now);
    } catch (...) {
    }
    g_inTick = false;
    if (g_stop && WaitForSingleObject(g_stop, 0) == WAIT_OBJECT_0) {
        PostQuitMessage(0);
    } else if (g_objects + g_locks > 0) {
        g_lastBusy = now;
    } else if (g_everUsed ? now - g_lastBusy >= kLingerMs : now - g_lastBusy >= kIdleMs) {
        PostQuitMessage(0);
    }
}

int RunServer() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    static ClassFactory da10(Flavor::Da10);
    static ClassFactory da30(Flavor::Da30);
    DWORD cookies[2] = {};
    HRESULT hr = CoRegisterClassObject(kClsidDa10, &da10, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookies[0]);
    if (SUCCEEDED(hr))
        hr = CoRegisterClassObject(kClsidDa30, &da30, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookies[1]);
    if (FAILED(hr)) {
        std::fprintf(stderr, "da_test_double: CoRegisterClassObject 0x%08lx\n", static_cast<unsigned long>(hr));
        if (cookies[0]) CoRevokeClassObject(cookies[0]);
        CoUninitialize();
        return 1;
    }
    g_stop = CreateEventW(nullptr, TRUE, FALSE, kStopEvent);
    g_lastBusy = GetTickCount64();
    const UINT_PTR timer = SetTimer(nullptr, 0, kTickMs, Tick);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    KillTimer(nullptr, timer);
    CoRevokeClassObject(cookies[0]);
    CoRevokeClassObject(cookies[1]);
    CoUninitialize();
    if (g_stop) CloseHandle(g_stop);
    return 0;
}

// The event lives while a double holds it: gone means every double has left.
int StopServers() {
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (HANDLE stop = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kStopEvent)) {
        SetEvent(stop);
        CloseHandle(stop);
        if (GetTickCount64() > deadline) {
            std::fprintf(stderr, "da_test_double: a running double did not stop\n");
            return 1;
        }
        Sleep(50);
    }
    return 0;
}

bool IsSwitch(const wchar_t* argument, const wchar_t* name) {
    return (argument[0] == L'/' || argument[0] == L'-') && _wcsicmp(argument + 1, name) == 0;
}

}  // namespace

void ObjectCreated() {
    ++g_objects;
    g_everUsed = true;
}
void ObjectDestroyed() { --g_objects; }
void LockProcess(bool lock) {
    if (lock) {
        ++g_locks;
        g_everUsed = true;
    } else if (g_locks > 0) {
        --g_locks;
    }
}
void Defer(std::function<void()> work) { g_deferred.push_back(std::move(work)); }

}  // namespace vela::test_double

int wmain(int argc, wchar_t** argv) {
    using namespace vela::test_double;
    for (int i = 1; i < argc; ++i) {
        if (IsSwitch(argv[i], L"Stop")) return StopServers();
        if (IsSwitch(argv[i], L"RegServer") || IsSwitch(argv[i], L"UnregServer")) {
            if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
            const int code = IsSwitch(argv[i], L"RegServer") ? RegisterServer() : UnregisterServer();
            CoUninitialize();
            return code;
        }
    }
    // -Embedding, or nothing: serve
    return RunServer();
}
