// Results too large for the machine. numpy refuses an array that cannot be allocated at once,
// with MemoryError; a result built piece by piece (a list of rows, several arrays) would instead
// grow until the operating system ends the process. Such a result is refused before any of it is
// made, when even a lower bound of its size exceeds what the process can hold.
#pragma once

#include <cstdint>
#include <string>

namespace lg::wf {

// The bytes this process can hold at most: the machine's memory and swap, or less when its
// address space or data size is limited (RLIMIT_AS, RLIMIT_DATA).
double memory_ceiling();

// A size in bytes as numpy's allocation errors write it: "562. GiB", "8.00 TiB", "512 bytes".
std::string size_text(double bytes);

// Raises MemoryError "Unable to allocate <size> for <what>" when `bytes` exceed the ceiling.
void require_memory(double bytes, const std::string &what);

} // namespace lg::wf

namespace lg::prelude {
namespace wf = lg::wf;
} // namespace lg::prelude
