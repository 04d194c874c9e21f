#pragma once
// Lists the OPC servers installed on a computer by their component categories: through the OPC
// enumeration service when it is there (the only way to another computer), else from this
// computer's registry.
#include "toolkit/VelaInterfaces.h"

namespace vela::com {

class TVelaCOMServerBrowser final : public TVelaIntfComponent, public IVelaServerBrowser {
public:
    TVelaCOMServerBrowser() : TVelaIntfComponent(nullptr) {}

    int32_t QueryInterface(const VelaGuid& iid, void** object) override;
    uint32_t AddRef() override { return AddRefImpl(); }
    uint32_t Release() override { return ReleaseImpl(); }
    // options bit 2: one enumeration per server type, reported with that type
    void execute(tVelaServerSet serverTypes, const std::string& computer, const tVelaAddServerEvent& onAdd,
                 int32_t options, const std::string& proxy) override;

private:
    tVelaAddServerEvent FOnAddServer;
};

}  // namespace vela::com
