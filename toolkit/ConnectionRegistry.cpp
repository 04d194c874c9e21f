/*
 * Keeps one process-wide list of protocol records behind a mutex and routes server-name,
 * connection, group and browser requests to the factory functions of the record whose type
 * matches. Registration keeps the first record for each type. Lookups copy the matching record out
 * under the lock and call its factories only after the lock is released. The first record
 * registered also serves as the default type. A server name's scheme can replace the chosen type
 * before CheckProtocolRegistered requires a module for it.
 */
#include "toolkit/ConnectionRegistry.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/Text.h"
#include "toolkit/VelaExceptions.h"

namespace vela {
namespace {

constexpr char kUsesHint[] = "add VelaXMLLink, VelaCOMLink or VelaUALink in uses clause";

struct Registry {
    std::mutex mutex;
    std::vector<TIFRegisterClass> records;
};

// A function-local static is built on its first use, and the language serialises concurrent first
// calls. Registration from static initialisers in other translation units therefore does not
// depend on initialisation order.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

}  // namespace

bool RegisterConnectionClass(TIFRegisterClass record) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    // This is a linear scan. A duplicate type is refused rather than replaced, so the record
    // registered first for a type stays in force.
    for (const auto& existing : r.records)
        if (existing.Connectiontype == record.Connectiontype) return false;
    r.records.push_back(std::move(record));
    return true;
}

std::optional<TIFRegisterClass> FindConnectionClass(tVelaConnectionType type, bool raiseIfMissing) {
    {
        // The inner scope releases the lock before the throw below. The caller gets a copy of the
        // record, so factories run without the mutex held.
        Registry& r = TheRegistry();
        std::lock_guard lock(r.mutex);
        for (const auto& record : r.records)
            if (record.Connectiontype == type) return record;
    }
    if (raiseIfMissing) throw EOPCException(std::string("Connection not registered\r\n") + kUsesHint);
    return std::nullopt;
}

bool IsConnectionRegistered(tVelaConnectionType type) { return FindConnectionClass(type, false).has_value(); }

tVelaConnectionType DefaultConnectionType() {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    // An empty registry raises rather than falling back to some type.
    if (r.records.empty()) throw EOPCException(std::string("No default connection registered ") + kUsesHint);
    return r.records.front().Connectiontype;
}

void ConnectionServerNames(tVelaConnectionType type, const std::string& serverName, std::string& caption,
                           std::string& classId) {
    // Lookup raises on an unregistered type, so the dereference below always has a record. A
    // record without IFGetServerNames leaves both outputs empty.
    const auto record = FindConnectionClass(type, true);
    caption.clear();
    classId.clear();
    if (record->IFGetServerNames) record->IFGetServerNames(serverName, caption, classId);
}

VelaPtr<IVelaDAConnection> CreateDAConnection(TVelaComponent* owner, tVelaConnectionType type, bool designMode) {
    const auto record = FindConnectionClass(type, true);
    // A registered module may leave this factory empty; that case is reported as unsupported
    // rather than called.
    if (!record->IFCreateDAServer) throw EOPCException("The protocol module cannot create connections");
    return record->IFCreateDAServer(owner, designMode);
}

VelaPtr<IVelaGroup> CreateConnectionGroup(IVelaConnection& connection) {
    const auto record = FindConnectionClass(connection.Connectiontype(), true);
    if (!record->IFCreateGroup) throw EOPCException("The protocol module cannot create groups");
    return record->IFCreateGroup(connection);
}

VelaPtr<IVelaBrowser> CreateConnectionBrowser(IVelaDAConnection& connection) {
    const auto record = FindConnectionClass(connection.Connectiontype(), true);
    if (!record->IFCreateBrowser) throw EOPCException("The protocol module cannot create browsers");
    return record->IFCreateBrowser(connection);
}

void ClearConnectionRegistry() {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.records.clear();
}

tVelaConnectionType DetectConnectionType(const std::string& serverName, tVelaConnectionType current) {
    const std::string lower = AsciiLower(serverName);
    if (lower.find("opc.tcp://") != std::string::npos) return coUA;
    if (lower.find("http://") != std::string::npos || lower.find("https://") != std::string::npos) return coXML;
    return current;
}

void CheckProtocolRegistered(tVelaConnectionType type) {
    if (IsConnectionRegistered(type)) return;
    // Any type other than coXML or coCOM gets the UA hint.
    const char* hint = type == coXML   ? " (add VelaXMLLink in uses clause)"
                       : type == coCOM ? " (add VelaCOMLink in uses clause)"
                                       : " (add VelaUALink in uses clause)";
    throw EOPCException(std::string("Protocol not supported") + hint);
}

}  // namespace vela
