#pragma once
// A connection point that lives inside its container: its references are the container's.
#include "tests/com/double/Double.h"

namespace vela::test_double {

DWORD NextCookie();

class ConnectionPoint final : public IConnectionPoint {
public:
    // limit: how many sinks at once (0: any number)
    ConnectionPoint(IConnectionPointContainer* container, REFIID iid, size_t limit)
        : container_(container), iid_(iid), limit_(limit) {}
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override { return container_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return container_->Release(); }
    STDMETHODIMP GetConnectionInterface(IID* iid) override;
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** container) override;
    STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override;
    STDMETHODIMP Unadvise(DWORD cookie) override;
    STDMETHODIMP EnumConnections(IEnumConnections** connections) override;

    REFIID Iid() const { return iid_; }
    bool Connected() const { return !sinks_.empty(); }
    // A copy: a call out may let a client unadvise meanwhile.
    template <typename T>
    std::vector<Ptr<T>> Sinks() const {
        std::vector<Ptr<T>> copy;
        for (const auto& [cookie, sink] : sinks_) copy.emplace_back(static_cast<T*>(sink.get()), true);
        return copy;
    }
    // Lets go of every sink (the owner is going away).
    void Clear() {
        auto gone = std::move(sinks_);
        sinks_.clear();
    }

private:
    IConnectionPointContainer* container_;
    IID iid_;
    size_t limit_;
    std::vector<std::pair<DWORD, Ptr<IUnknown>>> sinks_;  // each queried for iid_
};

}  // namespace vela::test_double
