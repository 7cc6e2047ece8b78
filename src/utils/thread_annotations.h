// Lock annotations checked by clang's thread-safety analysis
// (-Wthread-safety): which lock guards a member, which lock a function needs
// held or must not hold. Other compilers see nothing. The annotated lock
// types are in utils/mutex.h and utils/shared_mutex.h; the standard ones
// carry no annotations, so guarded members use those instead.
#pragma once

#if defined(__clang__)
#define MIREBECK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MIREBECK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a "capability"); the text names it in warnings.
#define CAPABILITY(x) MIREBECK_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY MIREBECK_THREAD_ANNOTATION(scoped_lockable)

// A member read and written only with the lock held (shared for reads).
#define GUARDED_BY(x) MIREBECK_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is read and written only with the lock held.
#define PT_GUARDED_BY(x) MIREBECK_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken before / after the named ones.
#define ACQUIRED_BEFORE(...) MIREBECK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) MIREBECK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller must hold the lock, exclusively or at least shared.
#define REQUIRES(...) MIREBECK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) MIREBECK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes the lock and returns holding it.
#define ACQUIRE(...) MIREBECK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) MIREBECK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))

// The function releases a lock the caller held.
#define RELEASE(...) MIREBECK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) MIREBECK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) MIREBECK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))

// The function tries to take the lock; its result says whether it did.
#define TRY_ACQUIRE(...) MIREBECK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) MIREBECK_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the lock (the function takes it itself).
#define EXCLUDES(...) MIREBECK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function checks at run time that the lock is held.
#define ASSERT_CAPABILITY(x) MIREBECK_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) MIREBECK_THREAD_ANNOTATION(assert_shared_capability(x))

// The function returns a reference to the named lock.
#define RETURN_CAPABILITY(x) MIREBECK_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; say why next to it.
#define NO_THREAD_SAFETY_ANALYSIS MIREBECK_THREAD_ANNOTATION(no_thread_safety_analysis)
