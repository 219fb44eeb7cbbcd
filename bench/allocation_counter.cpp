// SPDX-License-Identifier: MIT
#include "allocation_counter.h"

#include <cstddef>
#include <new>

extern "C" {
// glibc's own entry points. The replacements below must forward to these, because calling malloc
// from within malloc would recurse without end.
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *__libc_memalign(std::size_t, std::size_t);
void __libc_free(void *);
}

namespace {

// Plain variables without synchronization: a count is exact only while a single thread allocates.
bool counting = false;
unsigned long allocations = 0;

// Runs before the allocation is tried, so a request that fails is counted too.
void note() noexcept
{
	if (counting)
		++allocations;
}

}  // namespace

extern "C" {

void *malloc(std::size_t size)
{
	note();
	return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size)
{
	note();
	return __libc_calloc(count, size);
}

// Counts one for each call, whether or not the block moves.
void *realloc(void *p, std::size_t size)
{
	note();
	return __libc_realloc(p, size);
}

void *memalign(std::size_t alignment, std::size_t size)
{
	note();
	return __libc_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size)
{
	note();
	return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, std::size_t alignment, std::size_t size)
{
	note();
	void *p = __libc_memalign(alignment, size);
	// The error is returned, not left in errno, and *out stays untouched.
	if (p == nullptr)
		return 12;  // ENOMEM
	*out = p;
	return 0;
}

void free(void *p)
{
	__libc_free(p);
}

}  // extern "C"

void *operator new(std::size_t size)
{
	note();
	// Goes to __libc_malloc directly, since passing through malloc above would count the request
	// twice. A size of zero becomes one byte, as new must return a non-null pointer.
	if (void *p = __libc_malloc(size != 0 ? size : 1))
		return p;
	throw std::bad_alloc();
}

void *operator new[](std::size_t size)
{
	return operator new(size);
}

void operator delete(void *p) noexcept
{
	__libc_free(p);
}

void operator delete[](void *p) noexcept
{
	__libc_free(p);
}

void operator delete(void *p, std::size_t) noexcept
{
	__libc_free(p);
}

void operator delete[](void *p, std::size_t) noexcept
{
	__libc_free(p);
}

// Restarts the one shared count, so counters must not overlap: a second one would wipe the first
// one's total, and its destructor would stop the counting for both.
AllocationCounter::AllocationCounter() noexcept
{
	allocations = 0;
	counting = true;
}

AllocationCounter::~AllocationCounter()
{
	counting = false;
}

unsigned long AllocationCounter::count() const noexcept
{
	return allocations;
}
