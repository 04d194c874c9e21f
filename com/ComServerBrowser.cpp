/*
 * Enumerates OPC server classes for the requested server kinds and reports each one through the
 * stored callback. execute first gets the server-list service: on another computer through
 * CoCreateInstanceEx, where failure throws, or locally, where failure quietly falls back to the
 * component categories manager and registry captions. It prefers IOPCServerList2 and uses
 * IOPCServerList only when the first is missing. kCategories maps each kind to its category id and
 * fixes the order of the per-kind enumerations. The options value, and whether a service exists,
 * decide between one enumeration per kind and a single combined one.
 */
#include "com/ComServerBrowser.h"

#include <comcat.h>

#include <vector>

#include "com/ComSupport.h"
#include "opccomn.h"

namespace vela::com {

namespace {

// Class of the server-list service, created locally or on the named computer.
const CLSID kServerListClass = {0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};

struct Category {
    tVelaServerKind kind;
    GUID id;
};

// The order of the per-type enumerations.
const Category kCategories[] = {
    {svr_DA10, {0x63D5F430, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}}},
    {svr_DA20, {0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}}},
    {svr_DA30, {0xCC603642, 0x66D7, 0x48F1, {0xB6, 0x9A, 0xB6, 0x25, 0xE7, 0x36, 0x52, 0xD7}}},
    {svr_BA10, {0xA8080DA0, 0xE23E, 0x11D2, {0xAF, 0xA7, 0x00, 0xC0, 0x4F, 0x53, 0x94, 0x21}}},
    {svr_BA20, {0x843DE67B, 0xB0C9, 0x11D4, {0xA0, 0xB7, 0x00, 0x01, 0x02, 0xA9, 0x80, 0xB1}}},
    {svr_DX10, {0xA0C85BB8, 0x4161, 0x4FD6, {0x86, 0x55, 0xBB, 0x58, 0x46, 0x01, 0xC9, 0xE0}}},
    {svr_HDA10, {0x7DE5B060, 0xE089, 0x11D2, {0xA5, 0xE6, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99}}},
    {svr_AE10, {0x58E13251, 0xAC87, 0x11D1, {0x84, 0xD5, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9}}},
};

// Reads the default value of the class key; the size passed leaves one wide character free so the
// buffer stays terminated, and any failure returns empty text.
std::string RegistryCaption(const std::string& classId) {
    const std::wstring key = L"CLSID\\" + Wide(classId);
    wchar_t buffer[512] = {};
    DWORD size = sizeof buffer - sizeof(wchar_t);
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return {};
    return Narrow(buffer);
}

// Returns empty text when the class has no ProgID; the returned string is freed in both cases.
std::string ProgIdOf(const CLSID& clsid) {
    LPOLESTR progId = nullptr;
    std::string name;
    if (SUCCEEDED(ProgIDFromCLSID(clsid, &progId)) && progId) name = Narrow(progId);
    CoTaskMemFree(progId);
    return name;
}

// Walks an enumerator of class ids ten at a time; an exception of Next ends the walk.
template <typename Enumerator, typename Report>
void WalkClasses(Enumerator* classes, const Report& report) {
    // no computer has this many servers: an enumerator that goes on beyond is not believed
    for (int calls = 0; calls < 100000; ++calls) {
        GUID ids[10];
        ULONG fetched = 0;
        // Ten ids per call; the walk ends on failure or an empty batch, so a call that returns
        // S_FALSE with some ids still reports them.
        const HRESULT result = classes->Next(10, ids, &fetched);
        if (FAILED(result) || fetched == 0) break;
        // The i < 10 check keeps a fetched count larger than the batch from reading past ids.
        for (ULONG i = 0; i < fetched && i < 10; ++i) report(ids[i]);
    }
}

}  // namespace

int32_t TVelaCOMServerBrowser::QueryInterface(const VelaGuid& iid, void** object) {
    return AnswerQuery<IVelaServerBrowser>(this, iid == IID_IVelaUnknown || iid == IID_IVelaServerBrowser, object);
}

void TVelaCOMServerBrowser::execute(tVelaServerSet serverTypes, const std::string& computer,
                                    const tVelaAddServerEvent& onAdd, int32_t options, const std::string&) {
    // An empty set returns before the callback is stored.
    if (serverTypes == 0) return;
    FOnAddServer = onAdd;
    ComRef<IUnknown> service;
    if (!computer.empty()) {
        const std::wstring host = Wide(computer);
        COSERVERINFO info{};
        info.pwszName = const_cast<wchar_t*>(host.c_str());
        // Asks only for IUnknown; a returned pointer is released when the call or the interface
        // request failed.
        MULTI_QI query{&IID_IUnknown, nullptr, S_OK};
        if (SUCCEEDED(CoCreateInstanceEx(kServerListClass, nullptr, CLSCTX_ALL, &info, 1, &query)) &&
            SUCCEEDED(query.hr))
            service = ComRef<IUnknown>::Attach(query.pItf);
        else if (query.pItf)
            query.pItf->Release();
        if (!service) throw EOPCServerListException("Computer: " + computer + "not found");
    } else {
        // A local creation failure is ignored: service stays empty and the registry path is used.
        CoCreateInstance(kServerListClass, nullptr, CLSCTX_ALL, IID_IUnknown, service.put_void());
    }
    ComRef<IOPCServerList2> list2;
    ComRef<IOPCServerList> list1;
    if (service) {
        list2 = service.Query<IOPCServerList2>(IID_IOPCServerList2);
        if (!list2) list1 = service.Query<IOPCServerList>(IID_IOPCServerList);
        // Without either list interface, a local browse drops the service and falls back to the
        // registry, while a remote browse throws.
        if (!list2 && !list1) {
            service.reset();
            if (!computer.empty()) throw EOPCServerListException("Error: interface IOPCServerList not found");
        }
    }

    const auto report = [&](const std::string& caption, const std::string& name, const std::string& classId,
                            tVelaServerSet type) {
        if (FOnAddServer) FOnAddServer(caption, name, classId, type);
    };
    // categories is taken by value because its data pointer goes to the enumeration; reported is
    // the type given to every server this call finds.
    const auto enumerate = [&](std::vector<GUID> categories, tVelaServerSet reported) {
        if (list2 || list1) {
            HRESULT result;
            const auto details = [&](const GUID& clsid) {
                try {
                    LPOLESTR progId = nullptr, userType = nullptr, independent = nullptr;
                    // Strings are freed whether or not GetClassDetails succeeded; a failed class
                    // is skipped, and any exception is swallowed so one class cannot stop the
                    // walk.
                    const HRESULT got = list2 ? list2->GetClassDetails(clsid, &progId, &userType, &independent)
                                              : list1->GetClassDetails(clsid, &progId, &userType);
                    const std::string name = Narrow(progId), caption = Narrow(userType);
                    CoTaskMemFree(progId);
                    CoTaskMemFree(userType);
                    CoTaskMemFree(independent);
                    if (FAILED(got)) return;
                    report(caption, name, GuidText(clsid), reported);
                } catch (...) {
                }
            };
            if (list2) {
                ComRef<IOPCEnumGUID> classes;
                result = list2->EnumClassesOfCategories(static_cast<ULONG>(categories.size()), categories.data(), 0,
                                                        nullptr, classes.put());
                // An enumeration that cannot start is raised as a COM error to the caller of
                // execute.
                if (FAILED(result)) RaiseComError(result);
                if (classes) WalkClasses(classes.get(), details);
            } else {
                ComRef<IEnumGUID> classes;
                result = list1->EnumClassesOfCategories(static_cast<ULONG>(categories.size()), categories.data(), 0,
                                                        nullptr, classes.put());
                if (FAILED(result)) RaiseComError(result);
                if (classes) WalkClasses(classes.get(), details);
            }
            return;
        }
        ComRef<ICatInformation> manager;
        if (FAILED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_ICatInformation, manager.put_void())))
            return;
        ComRef<IEnumCLSID> classes;
        const HRESULT result = manager->EnumClassesOfCategories(static_cast<ULONG>(categories.size()),
                                                                categories.data(), static_cast<ULONG>(-1), nullptr,
                                                                classes.put());
        if (FAILED(result)) RaiseComError(result);
        if (!classes) return;
        CLSID clsid;
        ULONG fetched = 0;
        // Takes one class at a time until Next returns anything other than S_OK.
        while (classes->Next(1, &clsid, &fetched) == S_OK && fetched == 1) {
            try {
                const std::string classId = GuidText(clsid);
                // The caption comes from the registry and the name from the ProgID; either can be
                // empty.
                report(RegistryCaption(classId), ProgIdOf(clsid), classId, reported);
            } catch (...) {
            }
        }
    };

    // Per-kind mode, chosen by options value 2 or a missing service, reports each server with its
    // own kind, so a class in two asked categories is reported twice; combined mode reports type
    // 0.
    if ((options & 2) != 0 || !service) {
        for (const Category& category : kCategories)
            if (serverTypes & ServerSetOf(category.kind)) enumerate({category.id}, ServerSetOf(category.kind));
    } else {
        std::vector<GUID> all;
        for (const Category& category : kCategories)
            if (serverTypes & ServerSetOf(category.kind)) all.push_back(category.id);
        if (!all.empty()) enumerate(all, 0);
    }
}

}  // namespace vela::com
