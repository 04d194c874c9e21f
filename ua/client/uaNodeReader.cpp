// TVelaUAClient::ReadNode: all attributes of one node in one Read, gathered into the node
// structure of its class.
#include <memory>

#include "base/Exception.h"
#include "ua/client/VelaUAClient.h"

namespace vela::ua {
namespace {

constexpr uint32_t kAttributeCount = 27;  // NodeId (1) .. AccessLevelEx (27)

// A value is good when both severity bits of the status code are clear and a value is present.
// Uncertain or Bad statuses, and empty values, count as missing.
bool IsGood(const uaDataValue& value) { return (value.fStatusCode & 0xC0000000u) == 0 && value.fValue; }

// Copies a scalar attribute when it is there and of the expected holder; others stay default.
template <typename T>
void Take(const uaDataValue& value, T& target) {
    // Arrays are skipped, so a scalar field never takes the first element of an array.
    if (!IsGood(value) || value.fValue->IsArray()) return;
    // When the scalar holds another type, the target keeps its default.
    if (const auto* held = ScalarIf<T>(value.fValue->fScalar)) target = *held;
}

void TakeDimensions(const uaDataValue& value, std::vector<uint32_t>& target) {
    if (!IsGood(value)) return;
    // Entries that are not uint32 are skipped, so the dimensions list can come out shorter than
    // the server's.
    for (const uaScalar& item : value.fValue->fArray)
        if (const auto* n = std::get_if<uint32_t>(&item)) target.push_back(*n);
}

void TakePermissions(const uaDataValue& value, std::vector<uaRolePermissionType>& target) {
    if (!IsGood(value)) return;
    for (const uaScalar& item : value.fValue->fArray)
        if (const auto* object = ScalarIf<uaExtensionObject>(item))
            if (const auto* permission = dynamic_cast<const uaRolePermissionType*>(object->fObject.get()))
                target.push_back(*permission);
}

std::shared_ptr<uaNode> NodeOfClass(int32_t nodeClass) {
    // Any class value not listed, including 0, gives null, which ReadNode reports as a bad class
    // attribute.
    switch (nodeClass) {
        case 1: return std::make_shared<uaObjectNode>();
        case 2: return std::make_shared<uaVariableNode>();
        case 4: return std::make_shared<uaMethodNode>();
        case 8: return std::make_shared<uaObjectTypeNode>();
        case 16: return std::make_shared<uaVariableTypeNode>();
        case 32: return std::make_shared<uaReferenceTypeNode>();
        case 64: return std::make_shared<uaDataTypeNode>();
        case 128: return std::make_shared<uaViewNode>();
        default: return nullptr;
    }
}

}  // namespace

std::shared_ptr<uaNode> TVelaUAClient::ReadNode(const uaNodeId& nodeId) {
    std::vector<uint32_t> attributes;
    // Every attribute id is requested for every node class. The answer is indexed by attribute id,
    // and values that do not apply to the class are ignored below.
    for (uint32_t id = 1; id <= kAttributeCount; ++id) attributes.push_back(id);
    const auto values = ReadNodeAttributes({nodeId}, attributes, 3);
    // Exactly one value per requested attribute is required, in request order, or the index
    // mapping below would shift.
    if (values.size() != kAttributeCount) throw Exception("ERROR: can not read attributes");
    // at(1) is values[0], so at(27) is values[26].
    const auto at = [&](uint32_t attribute) -> const uaDataValue& { return values[attribute - 1]; };
    // A NodeId that cannot be read means the node does not exist on the server.
    if (!IsGood(at(1))) throw Exception("node not found");
    if (!IsGood(at(2))) throw Exception("node has no class attribute");
    const auto* nodeClass = std::get_if<int32_t>(&at(2).fValue->fScalar);
    // A class that is not an int32 leaves nodeClass null and goes the same way as an unknown
    // class.
    std::shared_ptr<uaNode> node = nodeClass ? NodeOfClass(*nodeClass) : nullptr;
    if (!node) throw Exception("node class attribute is bad");

    node->fNodeClass.fValue = *nodeClass;
    Take(at(1), node->fNodeId);
    Take(at(3), node->fBrowseName);
    Take(at(4), node->fDisplayName);
    Take(at(5), node->fDescription);
    Take(at(6), node->fWriteMask);
    Take(at(7), node->fUserWriteMask);
    TakePermissions(at(24), node->fRolePermissions);
    TakePermissions(at(25), node->fUserRolePermissions);
    Take(at(26), node->fAccessRestrictions);
    if (auto* object = dynamic_cast<uaObjectNode*>(node.get())) {
        Take(at(12), object->fEventNotifier);
    } else if (auto* variable = dynamic_cast<uaVariableNode*>(node.get())) {
        // The Value is copied whole, arrays included, and not through Take, which would drop
        // arrays.
        if (IsGood(at(13))) variable->fValue = *at(13).fValue;
        Take(at(14), variable->fDataType);
        Take(at(15), variable->fValueRank);
        TakeDimensions(at(16), variable->fArrayDimensions);
        Take(at(17), variable->fAccessLevel);
        Take(at(18), variable->fUserAccessLevel);
        Take(at(19), variable->fMinimumSamplingInterval);
        Take(at(20), variable->fHistorizing);
        Take(at(27), variable->fAccessLevelEx);
    } else if (auto* method = dynamic_cast<uaMethodNode*>(node.get())) {
        Take(at(21), method->fExecutable);
        Take(at(22), method->fUserExecutable);
    } else if (auto* view = dynamic_cast<uaViewNode*>(node.get())) {
        Take(at(11), view->fContainsNoLoops);
        Take(at(12), view->fEventNotifier);
    } else if (auto* objectType = dynamic_cast<uaObjectTypeNode*>(node.get())) {
        Take(at(8), objectType->fIsAbstract);
    } else if (auto* variableType = dynamic_cast<uaVariableTypeNode*>(node.get())) {
        if (IsGood(at(13))) variableType->fValue = *at(13).fValue;
        Take(at(14), variableType->fDataType);
        Take(at(15), variableType->fValueRank);
        TakeDimensions(at(16), variableType->fArrayDimensions);
        Take(at(8), variableType->fIsAbstract);
    } else if (auto* referenceType = dynamic_cast<uaReferenceTypeNode*>(node.get())) {
        Take(at(8), referenceType->fIsAbstract);
        Take(at(9), referenceType->fSymmetric);
        Take(at(10), referenceType->fInverseName);
    } else if (auto* dataType = dynamic_cast<uaDataTypeNode*>(node.get())) {
        Take(at(8), dataType->fIsAbstract);
        Take(at(23), dataType->fDataTypeDefinition);
    }
    return node;
}

}  // namespace vela::ua
