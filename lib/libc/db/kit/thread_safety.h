// SPDX-License-Identifier: MIT
// The lock orders of the engines, checked by clang: its thread-safety
// analysis (-Wthread-safety) reads these marks on the mutexes, on the
// state each guards and on the functions that must hold one, and a build
// with it fails where a guarded field is touched without its lock or
// locks are taken out of order.  Other compilers read nothing: the
// macros expand to nothing there.
//
// Mutex and PthreadMutex are the library's mutexes with the marks the
// analysis needs (std::mutex and pthread_mutex_t carry none); MutexLock
// holds one for a scope.  A function that the analysis cannot follow (a
// lock taken in one call and let go in another, as around fork()) says
// so with NO_THREAD_SAFETY_ANALYSIS and states its rule in a comment.
#pragma once

#include <condition_variable>
#include <mutex>
#include <pthread.h>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)

// A std::mutex the analysis knows.  wait and wait_for wait on a
// condition variable as std::condition_variable's do, for a caller that
// holds the mutex: let go of while waiting, held again on return, which
// the analysis, seeing the mutex held throughout, need not follow.
class CAPABILITY("mutex") Mutex {
public:
	void lock() ACQUIRE() { mutex_.lock(); }
	void unlock() RELEASE() { mutex_.unlock(); }
	bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
	void wait(std::condition_variable &cv) REQUIRES(this)
	{
		std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
		cv.wait(held);
		held.release();
	}
	template <class Duration>
	void wait_for(std::condition_variable &cv, const Duration &timeout) REQUIRES(this)
	{
		std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
		cv.wait_for(held, timeout);
		held.release();
	}

private:
	std::mutex mutex_;
};

// A pthread mutex the analysis knows: for state that a fork handler must
// make anew in the child (reset), which std::mutex cannot.
class CAPABILITY("mutex") PthreadMutex {
public:
	PthreadMutex() noexcept = default;
	PthreadMutex(const PthreadMutex &) = delete;
	PthreadMutex &operator=(const PthreadMutex &) = delete;
	void lock() noexcept ACQUIRE() { pthread_mutex_lock(&mutex_); }
	void unlock() noexcept RELEASE() { pthread_mutex_unlock(&mutex_); }
	// In the child of fork(), where a thread of the parent may have held
	// it: made anew, unheld.
	void reset() noexcept NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_init(&mutex_, nullptr); }

private:
	pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a mutex for the scope.
template <class M>
class SCOPED_CAPABILITY MutexLock {
public:
	explicit MutexLock(M &m) noexcept ACQUIRE(m) : m_(m) { m_.lock(); }
	~MutexLock() RELEASE() { m_.unlock(); }
	MutexLock(const MutexLock &) = delete;
	MutexLock &operator=(const MutexLock &) = delete;

private:
	M &m_;
};
