/*
 * Implements a connection point whose sinks are stored under cookies from one process-wide
 * counter, each held as the pointer returned when the sink was queried for the point's interface.
 * Reference counting is forwarded to the container, so a client holding the point keeps the
 * container alive. Advise enforces the optional limit before querying the sink, and Unadvise
 * removes a sink by its cookie.
 */
#include "tests/com/double/ConnectionPoint.h"

namespace vela::test_double {

// The counter is shared by every connection point, so the first cookie is 0x101 and cookies differ
// across points as well as within one.
DWORD NextCookie() {
    static DWORD last = 0x100;
    return ++last;
}

STDMETHODIMP ConnectionPoint::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
        *object = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP ConnectionPoint::GetConnectionInterface(IID* iid) {
    if (!iid) return E_POINTER;
    *iid = iid_;
    return S_OK;
}

STDMETHODIMP ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (!container) return E_POINTER;
    *container = container_;
    container_->AddRef();
    return S_OK;
}

// The limit is checked before the sink is queried. A sink that does not answer iid_ gets
// CONNECT_E_CANNOTCONNECT, and *cookie stays 0.
STDMETHODIMP ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    return Guarded([&]() -> HRESULT {
        if (!cookie) return E_POINTER;
        *cookie = 0;
        if (!sink) return E_POINTER;
        if (limit_ && sinks_.size() >= limit_) return CONNECT_E_ADVISELIMIT;
        Ptr<IUnknown> typed;
        // The stored pointer is the one queried for iid_, which is why Sinks<T> can static_cast it
        // to the interface type.
        if (FAILED(sink->QueryInterface(iid_, typed.put_void())) || !typed) return CONNECT_E_CANNOTCONNECT;
        const DWORD made = NextCookie();
        sinks_.emplace_back(made, std::move(typed));
        *cookie = made;
        return S_OK;
    });
}

// This is a linear search by cookie. An unknown or already removed cookie returns
// CONNECT_E_NOCONNECTION and leaves the list unchanged.
STDMETHODIMP ConnectionPoint::Unadvise(DWORD cookie) {
    return Guarded([&]() -> HRESULT {
        for (auto it = sinks_.begin(); it != sinks_.end(); ++it)
            if (it->first == cookie) {
                // released after the list no longer holds it: the release calls out
                Ptr<IUnknown> gone = std::move(it->second);
                sinks_.erase(it);
                return S_OK;
            }
        return CONNECT_E_NOCONNECTION;
    });
}

STDMETHODIMP ConnectionPoint::EnumConnections(IEnumConnections** connections) {
    if (connections) *connections = nullptr;
    return E_NOTIMPL;
}

}  // namespace vela::test_double
