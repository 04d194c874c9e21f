#pragma once
// /RegServer and /UnregServer: the two classes, their ProgIDs and OPC categories under
// HKEY_CLASSES_ROOT. Both return the process exit code.
#include "tests/com/double/Double.h"

namespace vela::test_double {

inline constexpr wchar_t kProgIdDa10[] = L"Vela.TestDouble.DA10";
inline constexpr wchar_t kProgIdDa30[] = L"Vela.TestDouble.DA30";

int RegisterServer();
int UnregisterServer();

}  // namespace vela::test_double
