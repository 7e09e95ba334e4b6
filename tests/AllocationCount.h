#pragma once
// Counts the calling thread's operator new calls between start and stop.
// The test program that links AllocationCount.cpp has its operator new and
// delete replaced by counting ones (plain malloc and free underneath).

namespace torva {

void startCountingAllocations();
// The number of allocations since startCountingAllocations.
long stopCountingAllocations();

}  // namespace torva
