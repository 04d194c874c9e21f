// The address space as clients see it: the DA 1.0 browser (a position walked up and down, never
// jumped), DA 3.0 browsing in pages of two, and item properties for both.
#include "tests/com/double/Enumerators.h"
#include "tests/com/double/Server.h"

namespace vela::test_double {

namespace {

// Browse hands out at most this many elements a call: clients must follow continuation points.
constexpr size_t kPage = 2;

// Fills one item's (or folder's) properties: those asked, or all with count 0 when all is set.
// Returns whether one of them failed.
bool FillProperties(const Node& node, bool all, bool values, DWORD count, const DWORD* ids,
                    OPCITEMPROPERTIES& out) {
    // An explicit id list wins over the all flag, and the all flag only applies to items. For
    // example, count 0 with all set gives an item the seven ids 1-6 and 101, but gives a folder
    // nothing and no failure.
    std::vector<DWORD> wanted;
    if (count > 0 && ids)
        wanted.assign(ids, ids + count);
    else if (all && node.isItem)
        wanted.assign(std::begin(kPropertyIds), std::end(kPropertyIds));
    // The struct is reset before any early return, so the caller always gets defined fields even
    // when nothing was asked.
    out.hrErrorID = S_OK;
    out.dwNumProperties = 0;
    out.pItemProperties = nullptr;
    if (wanted.empty()) return false;
    // If allocation fails, the whole entry is marked E_OUTOFMEMORY with no properties and reported
    // as failed. The caller then returns S_FALSE.
    out.pItemProperties = TaskArray<OPCITEMPROPERTY>(wanted.size());
    if (!out.pItemProperties) {
        out.hrErrorID = E_OUTOFMEMORY;
        return true;
    }
    out.dwNumProperties = static_cast<DWORD>(wanted.size());
    bool failed = false;
    for (size_t i = 0; i < wanted.size(); ++i) {
        OPCITEMPROPERTY& property = out.pItemProperties[i];
        property.dwPropertyID = wanted[i];
        // Every property gets an empty item id, which matches LookupItemIDs: no property here has
        // an item of its own.
        property.szItemID = TaskString(L"");
        VariantInit(&property.vValue);
        const wchar_t* description = PropertyDescription(wanted[i]);
        // A folder or an unknown id gets kInvalidPid, an empty description and VT_EMPTY. The loop
        // continues, so the remaining ids are still filled.
        if (!node.isItem || !description) {
            property.szDescription = TaskString(L"");
            property.vtDataType = VT_EMPTY;
            property.hrErrorID = kInvalidPid;
            failed = true;
            continue;
        }
        property.szDescription = TaskString(description);
        property.vtDataType = PropertyType(node, wanted[i]);
        property.hrErrorID = S_OK;
        // Values are read only when requested. A failed read keeps the description and type but
        // records the error in that slot.
        if (values) {
            property.hrErrorID = PropertyValue(node, wanted[i], &property.vValue);
            if (FAILED(property.hrErrorID)) failed = true;
        }
    }
    // S_FALSE at the struct level marks a partly failed entry. The return value lets GetProperties
    // and Browse fold this into their own result.
    if (failed) out.hrErrorID = S_FALSE;
    return failed;
}

// Returns the direct children in their stored order, keeping those served by the flavor that pass
// the branch/item filter and the wildcard name filter; OPC_BROWSE_FILTER_ALL passes both kinds.
// Because the order is stable, a continuation offset picks up the same list on the next page.
std::vector<Node*> Children(Node& parent, Flavor flavor, OPCBROWSEFILTER filter, const wchar_t* nameFilter) {
    std::vector<Node*> found;
    for (const auto& child : parent.children) {
        if (!child->Serves(flavor)) continue;
        if (filter == OPC_BROWSE_FILTER_BRANCHES && child->isItem) continue;
        if (filter == OPC_BROWSE_FILTER_ITEMS && !child->isItem) continue;
        if (!NameMatches(child->name, nameFilter)) continue;
        found.push_back(child.get());
    }
    return found;
}

// Walks depth first and collects only items, recursing into folders. A folder not served by the
// flavor hides its whole subtree.
void ItemsBelow(Node& parent, Flavor flavor, std::vector<Node*>& found) {
    for (const auto& child : parent.children) {
        if (!child->Serves(flavor)) continue;
        if (child->isItem)
            found.push_back(child.get());
        else
            ItemsBelow(*child, flavor, found);
    }
}

}  // namespace

// ---- IOPCItemProperties ----

STDMETHODIMP Server::QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                              LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) {
    // Every item lists the same seven ids and descriptions; only the data types come from the item
    // itself.
    return Guarded([&]() -> HRESULT {
        if (!pdwCount || !ppPropertyIDs || !ppDescriptions || !ppvtDataTypes) return E_POINTER;
        *pdwCount = 0;
        *ppPropertyIDs = nullptr;
        *ppDescriptions = nullptr;
        *ppvtDataTypes = nullptr;
        // A null or empty id is rejected as invalid instead of being looked up.
        if (!szItemID || !*szItemID) return kInvalidItemId;
        const Node* item = AddressSpace::Get().FindItem(szItemID, flavor_);
        if (!item) return kUnknownItemId;
        constexpr size_t n = std::size(kPropertyIds);
        auto* ids = TaskArray<DWORD>(n);
        auto* descriptions = TaskArray<LPWSTR>(n);
        auto* types = TaskArray<VARTYPE>(n);
        // If any of the three allocations fails, all three are freed (CoTaskMemFree accepts
        // nullptr) and the outputs stay null.
        if (!ids || !descriptions || !types) {
            CoTaskMemFree(ids);
            CoTaskMemFree(descriptions);
            CoTaskMemFree(types);
            return E_OUTOFMEMORY;
        }
        for (size_t i = 0; i < n; ++i) {
            ids[i] = kPropertyIds[i];
            descriptions[i] = TaskString(PropertyDescription(kPropertyIds[i]));
            types[i] = PropertyType(*item, kPropertyIds[i]);
        }
        *pdwCount = static_cast<DWORD>(n);
        *ppPropertyIDs = ids;
        *ppDescriptions = descriptions;
        *ppvtDataTypes = types;
        return S_OK;
    });
}

STDMETHODIMP Server::GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, VARIANT** ppvData,
                                       HRESULT** ppErrors) {
    // Each requested id gets its own error slot. An unknown id fails only that slot and turns the
    // call into S_FALSE, while the other slots still get values.
    return Guarded([&]() -> HRESULT {
        if (!ppvData || !ppErrors) return E_POINTER;
        *ppvData = nullptr;
        *ppErrors = nullptr;
        if (dwCount == 0 || !pdwPropertyIDs) return E_INVALIDARG;
        if (!szItemID || !*szItemID) return kInvalidItemId;
        const Node* item = AddressSpace::Get().FindItem(szItemID, flavor_);
        if (!item) return kUnknownItemId;
        // TaskArray zeroes the memory, so every VARIANT starts out as VT_EMPTY.
        auto* values = TaskArray<VARIANT>(dwCount);
        auto* errors = TaskArray<HRESULT>(dwCount);
        if (!values || !errors) {
            CoTaskMemFree(values);
            CoTaskMemFree(errors);
            return E_OUTOFMEMORY;
        }
        bool failed = false;
        for (DWORD i = 0; i < dwCount; ++i) {
            errors[i] = PropertyValue(*item, pdwPropertyIDs[i], &values[i]);
            failed = failed || FAILED(errors[i]);
        }
        *ppvData = values;
        *ppErrors = errors;
        return failed ? S_FALSE : S_OK;
    });
}

STDMETHODIMP Server::LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, LPWSTR** ppszNewItemIDs,
                                   HRESULT** ppErrors) {
    // The item must exist, but every requested id is then answered with kInvalidPid. The id array
    // is left zeroed, so every string in it is null.
    return Guarded([&]() -> HRESULT {
        if (!ppszNewItemIDs || !ppErrors) return E_POINTER;
        *ppszNewItemIDs = nullptr;
        *ppErrors = nullptr;
        if (dwCount == 0 || !pdwPropertyIDs) return E_INVALIDARG;
        if (!szItemID || !*szItemID) return kInvalidItemId;
        if (!AddressSpace::Get().FindItem(szItemID, flavor_)) return kUnknownItemId;
        auto* ids = TaskArray<LPWSTR>(dwCount);
        auto* errors = TaskArray<HRESULT>(dwCount);
        if (!ids || !errors) {
            CoTaskMemFree(ids);
            CoTaskMemFree(errors);
            return E_OUTOFMEMORY;
        }
        // no property of this address space lives in an item of its own
        for (DWORD i = 0; i < dwCount; ++i) errors[i] = kInvalidPid;
        *ppszNewItemIDs = ids;
        *ppErrors = errors;
        return S_FALSE;
    });
}

// ---- IOPCBrowse ----

STDMETHODIMP Server::GetProperties(DWORD dwItemCount, LPWSTR* pszItemIDs, BOOL bReturnPropertyValues,
                                   DWORD dwPropertyCount, DWORD* pdwPropertyIDs,
                                   OPCITEMPROPERTIES** ppItemProperties) {
    // Ids are resolved with Find rather than FindItem, so folders are accepted. A null, empty or
    // unknown id gets kUnknownItemId in its entry and the others still run.
    return Guarded([&]() -> HRESULT {
        if (!ppItemProperties) return E_POINTER;
        *ppItemProperties = nullptr;
        if (dwItemCount == 0 || !pszItemIDs) return E_INVALIDARG;
        if (dwPropertyCount > 0 && !pdwPropertyIDs) return E_INVALIDARG;
        auto* results = TaskArray<OPCITEMPROPERTIES>(dwItemCount);
        if (!results) return E_OUTOFMEMORY;
        bool failed = false;
        for (DWORD i = 0; i < dwItemCount; ++i) {
            const wchar_t* id = pszItemIDs[i];
            const Node* node = id && *id ? AddressSpace::Get().Find(id, flavor_) : nullptr;
            if (!node) {
                results[i].hrErrorID = kUnknownItemId;
                failed = true;
                continue;
            }
            // FillProperties is on the left of the || so it runs for every entry even after an
            // earlier failure. All is always true here, so with no ids given an item gets all
            // seven properties.
            failed = FillProperties(*node, true, bReturnPropertyValues != FALSE, dwPropertyCount, pdwPropertyIDs,
                                    results[i]) ||
                     failed;
        }
        *ppItemProperties = results;
        return failed ? S_FALSE : S_OK;
    });
}

// A first call builds its position from the arguments; later calls ignore szItemID and the filters
// and resume from the stored continuation. Each point can be used once: it is erased when looked
// up, and a new one is issued for the next page. For example, 5 children with no maximum come back
// as 0-1, 2-3, then 4 with no point.
STDMETHODIMP Server::Browse(LPWSTR szItemID, LPWSTR* pszContinuationPoint, DWORD dwMaxElementsReturned,
                            OPCBROWSEFILTER dwBrowseFilter, LPWSTR szElementNameFilter, LPWSTR /*szVendorFilter*/,
                            BOOL bReturnAllProperties, BOOL bReturnPropertyValues, DWORD dwPropertyCount,
                            DWORD* pdwPropertyIDs, BOOL* pbMoreElements, DWORD* pdwCount,
                            OPCBROWSEELEMENT** ppBrowseElements) {
    return Guarded([&]() -> HRESULT {
        if (!pszContinuationPoint || !pbMoreElements || !pdwCount || !ppBrowseElements) return E_POINTER;
        *pbMoreElements = FALSE;
        *pdwCount = 0;
        *ppBrowseElements = nullptr;
        // The property-id check applies to continued calls as well as first ones.
        if (dwPropertyCount > 0 && !pdwPropertyIDs) return E_INVALIDARG;
        // The incoming continuation point is the caller's (or the stub's) memory: never freed here,
        // only replaced.
        const wchar_t* given = *pszContinuationPoint;
        Continuation where;
        if (given && *given) {
            // An unknown or already used point fails here, leaving the caller's point untouched.
            auto found = continuations_.find(given);
            if (found == continuations_.end()) return kInvalidContinuationPoint;
            where = found->second;
            continuations_.erase(found);
        } else {
            // The filter range is checked only on a fresh browse, because a resumed call reuses
            // the stored filter.
            if (dwBrowseFilter < OPC_BROWSE_FILTER_ALL || dwBrowseFilter > OPC_BROWSE_FILTER_ITEMS)
                return E_INVALIDARG;
            where.itemId = szItemID ? szItemID : L"";
            where.filter = dwBrowseFilter;
            where.nameFilter = szElementNameFilter ? szElementNameFilter : L"";
        }
        // The parent and its children are looked up again on every page rather than stored.
        Node* parent = AddressSpace::Get().Find(where.itemId, flavor_);
        if (!parent) return kUnknownItemId;
        const std::vector<Node*> all = Children(*parent, flavor_, where.filter, where.nameFilter.c_str());
        size_t page = kPage;
        // A maximum of 0 means a full page. Asking for 1 gives 1, but asking for 5 still gives
        // kPage, which is 2.
        if (dwMaxElementsReturned > 0 && dwMaxElementsReturned < page) page = dwMaxElementsReturned;
        // Clamping begin turns an offset at or past the end into an empty page instead of an
        // out-of-range read.
        const size_t begin = std::min(where.offset, all.size());
        const size_t end = std::min(all.size(), begin + page);
        *pszContinuationPoint = nullptr;
        // A point is issued only when elements remain after this page; otherwise the output stays
        // nullptr.
        if (end < all.size()) {
            // fixed width: a proxy may unmarshal the next point into the buffer of the last one
            wchar_t text[16];
            // Every counter value gives "CP" plus eight hex digits, ten characters in all, so
            // every point has the same length.
            swprintf(text, 16, L"CP%08X", nextContinuation_++);
            // The copy keeps the parent id and filters, and only the offset moves on.
            Continuation next = where;
            next.offset = end;
            continuations_[text] = next;
            *pszContinuationPoint = TaskString(text);
            if (!*pszContinuationPoint) return E_OUTOFMEMORY;
        }
        // An empty page succeeds with a count of 0 and no array.
        if (end == begin) return S_OK;
        auto* elements = TaskArray<OPCBROWSEELEMENT>(end - begin);
        if (!elements) return E_OUTOFMEMORY;
        bool failed = false;
        for (size_t i = begin; i < end; ++i) {
            const Node& node = *all[i];
            OPCBROWSEELEMENT& element = elements[i - begin];
            element.szName = TaskString(node.name);
            element.szItemID = TaskString(node.itemId);
            element.dwFlagValue = node.isItem ? OPC_BROWSE_ISITEM : 0;
            // A folder is flagged as having children only if HasChildrenFor finds something for
            // this flavor.
            if (!node.isItem && node.HasChildrenFor(flavor_)) element.dwFlagValue |= OPC_BROWSE_HASCHILDREN;
            // Setting all overrides the id list by passing a count of 0. A folder then gets no
            // properties.
            if (bReturnAllProperties || dwPropertyCount > 0)
                failed = FillProperties(node, bReturnAllProperties != FALSE, bReturnPropertyValues != FALSE,
                                        bReturnAllProperties ? 0 : dwPropertyCount, pdwPropertyIDs,
                                        element.ItemProperties) ||
                         failed;
        }
        *pdwCount = static_cast<DWORD>(end - begin);
        *ppBrowseElements = elements;
        return failed ? S_FALSE : S_OK;
    });
}

// ---- IOPCBrowseServerAddressSpace ----

STDMETHODIMP Server::QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) {
    if (!pNameSpaceType) return E_POINTER;
    *pNameSpaceType = OPC_NS_HIERARCHIAL;
    return S_OK;
}

// position_ belongs to this server object. Up fails at the root, and down needs the exact,
// case-sensitive name of a folder served by this flavor, so item names are rejected.
STDMETHODIMP Server::ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) {
    return Guarded([&]() -> HRESULT {
        switch (dwBrowseDirection) {
            case OPC_BROWSE_UP:
                if (!position_->parent) return E_FAIL;
                position_ = position_->parent;
                return S_OK;
            case OPC_BROWSE_DOWN:
                if (!szString || !*szString) return E_INVALIDARG;
                for (const auto& child : position_->children)
                    if (child->Serves(flavor_) && !child->isItem && child->name == szString) {
                        position_ = child.get();
                        return S_OK;
                    }
                return E_INVALIDARG;
            default:
                // no jumps: clients walk down from the root
                return E_INVALIDARG;
        }
    });
}

STDMETHODIMP Server::BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                      VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                      LPENUMSTRING* ppIEnumString) {
    return Guarded([&]() -> HRESULT {
        if (!ppIEnumString) return E_POINTER;
        *ppIEnumString = nullptr;
        // VT_EMPTY accepts any type. The access filter needs every bit it names, so a filter of 0
        // accepts every item.
        const auto itemFits = [&](const Node& item) {
            if (vtDataTypeFilter != VT_EMPTY && item.type != vtDataTypeFilter) return false;
            return (item.access & dwAccessRightsFilter) == dwAccessRightsFilter;
        };
        std::vector<std::wstring> names;
        switch (dwBrowseFilterType) {
            // The branch mode applies only the name filter, ignoring the type and access filters.
            case OPC_BRANCH:
                for (Node* node : Children(*position_, flavor_, OPC_BROWSE_FILTER_BRANCHES, szFilterCriteria))
                    names.push_back(node->name);
                break;
            case OPC_LEAF:
                for (Node* node : Children(*position_, flavor_, OPC_BROWSE_FILTER_ITEMS, szFilterCriteria))
                    if (itemFits(*node)) names.push_back(node->name);
                break;
            // The flat mode returns fully qualified ids from the whole subtree below the current
            // position, and matches the filter against the id rather than the name.
            case OPC_FLAT: {
                std::vector<Node*> items;
                ItemsBelow(*position_, flavor_, items);
                for (Node* node : items)
                    if (itemFits(*node) && NameMatches(node->itemId, szFilterCriteria)) names.push_back(node->itemId);
                break;
            }
            default:
                return E_INVALIDARG;
        }
        // An empty result still hands out an enumerator, but returns S_FALSE.
        const bool none = names.empty();
        *ppIEnumString = new StringEnumerator(std::move(names));
        return none ? S_FALSE : S_OK;
    });
}

STDMETHODIMP Server::GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) {
    return Guarded([&]() -> HRESULT {
        if (!szItemID) return E_POINTER;
        *szItemID = nullptr;
        const Node* node = nullptr;
        // An empty name gives the current position's own id, which is empty at the root.
        if (!szItemDataID || !*szItemDataID) {
            node = position_;
        } else {
            // The loop does not stop at the first match, so with duplicate names the last matching
            // child wins. A fully qualified id is tried only when no child name matched.
            for (const auto& child : position_->children)
                if (child->Serves(flavor_) && child->name == szItemDataID) node = child.get();
            if (!node) node = AddressSpace::Get().Find(szItemDataID, flavor_);
        }
        if (!node) return E_INVALIDARG;
        *szItemID = TaskString(node->itemId);
        return *szItemID ? S_OK : E_OUTOFMEMORY;
    });
}

STDMETHODIMP Server::BrowseAccessPaths(LPCWSTR /*szItemID*/, LPENUMSTRING* ppIEnumString) {
    // The out pointer is cleared before E_NOTIMPL is returned, so the caller never sees garbage.
    if (ppIEnumString) *ppIEnumString = nullptr;
    return E_NOTIMPL;
}

}  // namespace vela::test_double
