// SPDX-License-Identifier: MIT
// Counts the heap allocations the program makes while a counter is alive.
// malloc and its relatives are replaced for the whole program, and every
// operator new reaches them.
#pragma once

class AllocationCounter {
public:
	AllocationCounter() noexcept;
	~AllocationCounter();
	AllocationCounter(const AllocationCounter &) = delete;
	AllocationCounter &operator=(const AllocationCounter &) = delete;

	unsigned long count() const noexcept;
};
