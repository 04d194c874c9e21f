#pragma once
// The short names of the OPC result codes ("E_UNKNOWNITEMNAME") that lead the message of an
// exception raised for a failed COM call.
#include <cstdint>
#include <string>

namespace vela::com {

// "E_UNKNOWN" for a code without a name.
std::string OPCCodeName(int32_t code);

}  // namespace vela::com
