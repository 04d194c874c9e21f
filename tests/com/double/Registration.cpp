/*
 * Writes and removes the registry entries that let COM start this executable as a local server for
 * two classes, and let OPC server browsers find them. RegisterServer walks the table from
 * Classes(), writing each CLSID key with its LocalServer32 path, the ProgID keys in both
 * directions and a marker key. It then hands the class to RegisterCategories, which uses the
 * component category manager and falls back to writing the same keys by hand. UnregisterServer
 * deletes the CLSID and ProgID trees and the class-to-category links. Both keep going past
 * failures and return 0 or 1 as the process exit code.
 */
#include "tests/com/double/Registration.h"

#include <comcat.h>

#include <cstdio>

namespace vela::test_double {

namespace {

// {63D5F430-...}: OPC DA 1.0, {63D5F432-...}: OPC DA 2.0, {CC603642-...}: OPC DA 3.0
constexpr CATID kCatDa10 = {0x63D5F430, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
constexpr CATID kCatDa20 = {0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
constexpr CATID kCatDa30 = {0xCC603642, 0x66D7, 0x48F1, {0xB6, 0x9A, 0xB6, 0x25, 0xE7, 0x36, 0x52, 0xD7}};

// Pairs a category id with the description registered for it; both point to static data, so the
// table needs no ownership.
struct Category {
    const CATID* id;
    const wchar_t* description;
};
// All three categories are registered with every class, even those a class does not implement, so
// the descriptions exist for any server that lists them.
constexpr Category kCategories[] = {
    {&kCatDa10, L"OPC Data Access Servers Version 1.0"},
    {&kCatDa20, L"OPC Data Access Servers Version 2.0"},
    {&kCatDa30, L"OPC Data Access Servers Version 3.0"},
};

// One registered class: the categories vector names only the categories this class claims to
// implement, a subset of kCategories.
struct ClassInfo {
    const CLSID* clsid;
    const wchar_t* progId;
    const wchar_t* userType;
    std::vector<CATID> categories;
};

std::vector<ClassInfo> Classes() {
    return {
        {&kClsidDa10, kProgIdDa10, L"Vela DA 1.0 test double", {kCatDa10}},
        {&kClsidDa30, kProgIdDa30, L"Vela DA 3.0 test double", {kCatDa20, kCatDa30}},
    };
}

// StringFromGUID2 counts in characters; a braced GUID is 38 characters plus the terminator, so 40
// leaves room and the zeroed buffer still yields an empty string if the call fails.
std::wstring GuidText(REFGUID guid) {
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

// Creates the key under HKEY_CLASSES_ROOT if needed and sets its default (unnamed) value; false if
// either step fails, and the key handle is closed in both cases.
bool SetText(const std::wstring& path, const std::wstring& value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    // The byte count includes the terminator: "abc" gives (3 + 1) * 2 = 8 bytes, and an empty
    // value still writes 2 bytes, which is how the OPC marker key gets an empty string.
    const bool done = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    RegCloseKey(key);
    return done;
}

// Returns the full path of the running executable, or empty if it cannot be read.
std::wstring ModulePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        // GetModuleFileNameW returns the buffer size when it had to truncate, so only a shorter
        // result is complete; otherwise the buffer doubles (260, 520, 1040, ...) and the call is
        // repeated.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The categories through the component category manager; its keys by hand where it is missing.
bool RegisterCategories(const ClassInfo& info) {
    ICatRegister* manager = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ICatRegister, reinterpret_cast<void**>(&manager)))) {
        bool done = true;
        for (const Category& category : kCategories) {
            CATEGORYINFO entry{};
            entry.catid = *category.id;
            // The same locale as the "409" value name written in the manual fallback below.
            entry.lcid = 0x409;
            // entry is zero-initialized and szDescription holds 128 characters, so copying at most
            // 127 always leaves a terminator.
            wcsncpy(entry.szDescription, category.description, 127);
            // The call sits before && done so it runs for every category even after an earlier
            // failure; done only records whether all succeeded.
            done = SUCCEEDED(manager->RegisterCategories(1, &entry)) && done;
        }
        // Copied because RegisterClassImplCategories takes a non-const CATID array.
        std::vector<CATID> ids = info.categories;
        done = SUCCEEDED(manager->RegisterClassImplCategories(*info.clsid, static_cast<ULONG>(ids.size()),
                                                               ids.data())) &&
               done;
        manager->Release();
        // Any failure through the manager, or a manager that cannot be created, falls through to
        // writing the same keys directly.
        if (done) return true;
    }
    bool done = true;
    for (const Category& category : kCategories) {
        // Each category key gets its description as the value named 409, the locale used above.
        const std::wstring key = L"Component Categories\\" + GuidText(*category.id);
        HKEY handle = nullptr;
        if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr) !=
            ERROR_SUCCESS) {
            done = false;
            continue;
        }
        RegSetValueExW(handle, L"409", 0, REG_SZ, reinterpret_cast<const BYTE*>(category.description),
                       static_cast<DWORD>((wcslen(category.description) + 1) * sizeof(wchar_t)));
        RegCloseKey(handle);
    }
    for (const CATID& id : info.categories) {
        HKEY handle = nullptr;
        // An empty subkey per implemented category under the class's CLSID is the whole link; no
        // value is written.
        const std::wstring key = L"CLSID\\" + GuidText(*info.clsid) + L"\\Implemented Categories\\" + GuidText(id);
        if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr) ==
            ERROR_SUCCESS)
            RegCloseKey(handle);
        else
            done = false;
    }
    return done;
}

}  // namespace

// Fails early without a module path, since LocalServer32 would otherwise point at nothing.
int RegisterServer() {
    const std::wstring exe = ModulePath();
    if (exe.empty()) {
        std::printf("cannot tell the path of this program\n");
        return 1;
    }
    bool done = true;
    for (const ClassInfo& info : Classes()) {
        const std::wstring clsid = GuidText(*info.clsid);
        const std::wstring key = L"CLSID\\" + clsid;
        done = SetText(key, info.userType) && done;
        // The path is quoted so a path containing spaces is still read as one command.
        done = SetText(key + L"\\LocalServer32", L"\"" + exe + L"\"") && done;
        done = SetText(key + L"\\ProgID", info.progId) && done;
        // The ProgID key mirrors the CLSID key: its default value is the user type and its CLSID
        // subkey points back to the class.
        done = SetText(info.progId, info.userType) && done;
        done = SetText(std::wstring(info.progId) + L"\\CLSID", clsid) && done;
        // the marker older server browsers look for
        done = SetText(std::wstring(info.progId) + L"\\OPC", L"") && done;
        done = RegisterCategories(info) && done;
    }
    std::printf(done ? "registered\n" : "registration incomplete\n");
    return done ? 0 : 1;
}

// Works with or without the category manager: without it only the CLSID and ProgID trees are
// deleted.
int UnregisterServer() {
    ICatRegister* manager = nullptr;
    if (FAILED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                                reinterpret_cast<void**>(&manager))))
        manager = nullptr;
    bool done = true;
    for (const ClassInfo& info : Classes()) {
        if (manager) {
            std::vector<CATID> ids = info.categories;
            // Its result is ignored; the Implemented Categories subkeys also go with the CLSID
            // tree deleted just below.
            manager->UnRegisterClassImplCategories(*info.clsid, static_cast<ULONG>(ids.size()), ids.data());
        }
        const std::wstring key = L"CLSID\\" + GuidText(*info.clsid);
        for (const std::wstring& path : {key, std::wstring(info.progId)}) {
            const LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
            // A key that is already gone counts as success, so running this twice, or before any
            // registration, still returns 0.
            if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) done = false;
        }
    }
    // the category descriptions stay: other servers may implement them
    if (manager) manager->Release();
    std::printf(done ? "unregistered\n" : "unregistration incomplete\n");
    return done ? 0 : 1;
}

}  // namespace vela::test_double
