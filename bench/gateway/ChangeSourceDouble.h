#pragma once
// Test double for the in-process group benchmark: a toolkit protocol module whose remote server is
// a thread here that changes each item of an active group once a period and posts the changes as
// notifications would be, so that only the gateway's path from there to OnDataChange is measured.
#include <cstdint>
#include <string>
#include <vector>

namespace vela::bench {

// "testdouble-changes://every/<period ms>": each item of an active group changes once a period.
std::string ChangeSourceUrl(int periodMs);

// The scheme is unknown to the toolkit, so a server object keeps the connection type it sets
// itself (coXML), which no module of the gateway's process takes: the double takes that one.
bool RegisterChangeSourceDouble();

// What the double's threads did since the start of the process.
struct ChangeSourceTotals {
    uint64_t changes = 0;   // item values changed
    uint64_t messages = 0;  // data-change messages posted
};
ChangeSourceTotals ChangeSourceCounts();
// The Windows thread ids of the producer threads now running.
std::vector<unsigned long> ChangeSourceThreadIds();

}  // namespace vela::bench
