// SPDX-License-Identifier: MIT
// The slot layer every engine shares.  EngineSlots<E> makes the DB slots
// of a handle of engine E and E's db_engine table entry, each with
// designated initializers, and runs the checks of the contract in the
// order engine_kit.h writes; E's members do the rest.  Everything here is
// inline and calls no virtual function: a slot costs what its checks do.
//
// E derives from EngineHandle.  Its members are called once the checks
// before them passed, on its own thread, with the checked bytes of the
// caller's DBTs; each returns an Outcome, and may throw (the kit's guard
// catches it):
//   get(key, data)                 sets data to the record's bytes;
//                                  none: no record
//   put(key, data, insert_only)    none: insert_only, and the key has one
//   del(key)                       none: no record
//   first(key, data), next(key, data)
//                                  walk steps: next goes on from the
//                                  cursor, or begins when no walk was
//                                  begun; none past the last record
//   seek(key, found_key, found_data)
//                                  none: every key is below key
//   sync()                         on a handle that can write
//   descriptor(fd)                 sets fd
//   begin()                        opens group: a write group, or on a
//                                  read-only handle a read group or
//                                  EPERM
//   commit(), rollback()           end the open group
//   check(), info(db_info &)
//   key_limit(), data_limit(key_size)
//                                  the most bytes of a key, and of the
//                                  data beside a key of key_size
//   undo_group()                   noexcept, returns nothing: undoes the
//                                  open group's writes at its first
//                                  failure
// and these static members:
//   scheme                         the engine's scheme, or null
//   open(name, flags, mode)        returns open_handle's result
//   close(E *)                     frees an open handle: 0 or an errno
//   abandon(E *)                   frees a handle that crossed fork(),
//                                  touching nothing of the parent's
// Where the engine offers them: compact(); the static members
// open_staged(name, mode), publish(E *, flags) (frees the handle: 0 or
// an errno) and publish_replaces (whether it takes DB_PUBLISH_REPLACE);
// and salvage(name, record, context, report).  EngineHandle holds the
// defaults E may hide: unusable, assert_legal, fits, drop_read_ahead,
// is_staged, set_wait, failure_words, failure_place.
#pragma once

#include "engine_kit.h"

#include <ndbm/db.h>

#include <cerrno>
#include <string_view>

// The state behind a handle of engine E.
template <class E>
[[gnu::always_inline]] inline E &handle_of(const DB *db) noexcept
{
	return *static_cast<E *>(static_cast<db_state *>(db->internal));
}

// Which calls a failed group stops: the record calls (fetch, store,
// delete, walk step, seek), or none of the others.
enum class Call { record, other };

// Whether a call may start on h (step 1 of engine_kit.h): 0, or the errno
// that refuses it.
template <class E>
[[gnu::always_inline]] inline int may_start(const E &h, Call call) noexcept
{
	if (h.fork_generation != process_generation()) [[unlikely]]
		return ESTALE;
	if (int err = h.unusable()) [[unlikely]]
		return err;
	return call == Call::record ? h.group.unusable() : 0;
}

// Asserts h's legal states for the scope, at its entry and exit, in
// builds that check assertions; nothing in others.
template <class E>
class LegalScope {
public:
#ifdef NDEBUG
	explicit LegalScope(const E &) noexcept {}
#else
	explicit LegalScope(const E &h) noexcept : h_(h)
	{
		h_.assert_legal();
	}
	~LegalScope()
	{
		h_.assert_legal();
	}
	LegalScope(const LegalScope &) = delete;
	LegalScope &operator=(const LegalScope &) = delete;

private:
	const E &h_;
#endif
};

template <class E>
class EngineSlots {
public:
	// The slots a handle of E is given; internal is left for it to set.
	static constexpr DB slots()
	{
		return DB{
			.type = DB_BTREE,
			.close = close,
			.del = del,
			.get = get,
			.put = put,
			.seq = seq,
			.sync = sync,
			.internal = nullptr,
			.fd = fd,
		};
	}

	// E's entry in the engine table.
	static constexpr db_engine table()
	{
		return db_engine{
			.size = sizeof(db_engine),
			.scheme = E::scheme,
			.open = E::open,
			.close = close,
			.begin = begin,
			.commit = commit,
			.rollback = rollback,
			.set_wait = set_wait,
			.compact = compact_call(),
			.check = check,
			.info = info,
			.seek = seek,
			.open_staged = open_staged_call(),
			.publish = publish_call(),
			.salvage = salvage_call(),
		};
	}

	// Gives h the slots of E.
	static void fill(E &h) noexcept
	{
		h.db = slots();
		h.db.internal = static_cast<db_state *>(&h);
	}

private:
	static constexpr bool offers_compact = requires(E & h) { h.compact(); };
	static constexpr bool offers_staging = requires { E::open_staged; };

	// Steps 1 to 3 refused the call with err.
	[[gnu::noinline, gnu::cold]] static int refuse(E &h, int err) noexcept
	{
		return fail_call(h, err, refusal_words(err), h.failure_place());
	}

	// The engine's call failed.
	[[gnu::noinline, gnu::cold]] static int fail(E &h, Outcome outcome, const char *call) noexcept
	{
		const char *what = outcome.what();
		if (what == nullptr)
			what = h.failure_words();
		return fail_call(h, outcome.error(), what != nullptr ? what : call, h.failure_place());
	}

	// A store or delete failed: inside an open write group that fails the
	// group, which the engine undoes at its first failure.
	[[gnu::noinline, gnu::cold]] static int fail_write(E &h, Outcome outcome, const char *call) noexcept
	{
		if (h.group.open() && !h.readonly && h.group.fail(outcome.error()))
			h.undo_group();
		return fail(h, outcome, call);
	}

	[[gnu::always_inline]] static int finish(E &h, Outcome outcome, const char *call) noexcept
	{
		if (outcome.ok()) [[likely]]
			return outcome.status();
		return fail(h, outcome, call);
	}

	[[gnu::always_inline]] static int finish_write(E &h, Outcome outcome, const char *call) noexcept
	{
		if (outcome.ok()) [[likely]] {
			if (outcome.status() == 0)
				h.drop_read_ahead();
			return outcome.status();
		}
		return fail_write(h, outcome, call);
	}

	// Steps 1 to 3 of a store or delete, once its arguments were checked
	// (err): the read-only refusal, or an argument's failure, which fails
	// an open write group as the write itself would.
	[[gnu::always_inline]] static int refuse_write(E &h, int err, const char *call) noexcept
	{
		if (h.readonly)
			return refuse(h, err != 0 ? err : EPERM);
		return fail_write(h, Outcome::failed(err, refusal_words(err)), call);
	}

	static int get(const DB *db, const DBT *key, DBT *data, unsigned int flags) noexcept
	{
		E &h = handle_of<E>(db);
		std::string_view k;
		int err = may_start(h, Call::record);
		if (err == 0)
			err = check_get_flags(flags);
		if (err == 0)
			err = bytes_of(*key, h.key_limit(), k);
		if (err != 0) [[unlikely]]
			return refuse(h, err);
		LegalScope<E> legal(h);
		return finish(h, guarded([&] { return h.get(k, *data); }), "fetch");
	}

	static int put(const DB *db, DBT *key, const DBT *data, unsigned int flags) noexcept
	{
		E &h = handle_of<E>(db);
		if (int err = may_start(h, Call::record)) [[unlikely]]
			return refuse(h, err);
		std::string_view k, d;
		bool insert_only = flags == DB_PUT_NOOVERWRITE;
		int err = check_put_flags(flags);
		if (err == 0)
			err = bytes_of(*key, h.key_limit(), k);
		if (err == 0)
			err = bytes_of(*data, h.data_limit(k.size()), d);
		if (err == 0)
			err = h.fits(k, d.size(), insert_only);
		LegalScope<E> legal(h);
		if (err != 0 || h.readonly) [[unlikely]]
			return refuse_write(h, err, "store");
		return finish_write(h, guarded([&] { return h.put(k, d, insert_only); }), "store");
	}

	static int del(const DB *db, const DBT *key, unsigned int flags) noexcept
	{
		E &h = handle_of<E>(db);
		if (int err = may_start(h, Call::record)) [[unlikely]]
			return refuse(h, err);
		std::string_view k;
		int err = check_get_flags(flags);
		if (err == 0)
			err = bytes_of(*key, h.key_limit(), k);
		if (err == 0)
			err = h.fits(k, 0, true);
		LegalScope<E> legal(h);
		if (err != 0 || h.readonly) [[unlikely]]
			return refuse_write(h, err, "delete");
		return finish_write(h, guarded([&] { return h.del(k); }), "delete");
	}

	static int seq(const DB *db, DBT *key, DBT *data, unsigned int flags) noexcept
	{
		E &h = handle_of<E>(db);
		int err = may_start(h, Call::record);
		if (err == 0)
			err = check_seq_flags(flags);
		if (err != 0) [[unlikely]]
			return refuse(h, err);
		LegalScope<E> legal(h);
		return finish(h,
			guarded([&] { return flags == DB_SEQ_FIRST ? h.first(*key, *data) : h.next(*key, *data); }),
			"walk step");
	}

	static int seek(DB *db, const DBT *key, DBT *found_key, DBT *found_data) noexcept
	{
		E &h = handle_of<E>(db);
		std::string_view k;
		int err = may_start(h, Call::record);
		if (err == 0 && (key == nullptr || found_key == nullptr || found_data == nullptr))
			err = EINVAL;
		if (err == 0)
			err = bytes_of(*key, h.key_limit(), k);
		if (err != 0)
			return refuse(h, err);
		LegalScope<E> legal(h);
		return finish(h, guarded([&] { return h.seek(k, *found_key, *found_data); }), "db_seek");
	}

	// A read-only handle has nothing to make durable.
	static int sync(const DB *db, unsigned int flags) noexcept
	{
		E &h = handle_of<E>(db);
		int err = may_start(h, Call::other);
		if (err == 0)
			err = check_get_flags(flags);
		if (err != 0)
			return refuse(h, err);
		if (h.readonly)
			return 0;
		LegalScope<E> legal(h);
		return finish(h, guarded([&] { return h.sync(); }), "sync");
	}

	static int fd(const DB *db) noexcept
	{
		E &h = handle_of<E>(db);
		if (int err = may_start(h, Call::other))
			return refuse(h, err);
		int fd = -1;
		Outcome outcome = guarded([&] { return h.descriptor(fd); });
		return outcome.ok() ? fd : fail(h, outcome, "descriptor");
	}

	// A call beyond the slots: steps 1 and 3 (err, as the call's own check
	// of the group found it), then the engine's part.
	template <class Body>
	static int admin_call(DB *db, int (*check)(const E &), const char *call, Body &&body) noexcept
	{
		E &h = handle_of<E>(db);
		int err = may_start(h, Call::other);
		if (err == 0 && check != nullptr)
			err = check(h);
		if (err != 0)
			return refuse(h, err);
		LegalScope<E> legal(h);
		return finish(h, guarded([&] { return body(h); }), call);
	}

	static int no_group_open(const E &h) noexcept { return h.group.open() ? EINVAL : 0; }
	static int group_open(const E &h) noexcept { return h.group.open() ? 0 : EINVAL; }
	static int may_compact(const E &h) noexcept { return h.readonly ? EPERM : no_group_open(h); }

	static int begin(DB *db) noexcept
	{
		return admin_call(db, no_group_open, "db_begin", [](E &h) { return h.begin(); });
	}

	static int commit(DB *db) noexcept
	{
		return admin_call(db, group_open, "db_commit", [](E &h) { return h.commit(); });
	}

	static int rollback(DB *db) noexcept
	{
		return admin_call(db, group_open, "db_rollback", [](E &h) { return h.rollback(); });
	}

	static int set_wait(DB *db, unsigned int milliseconds) noexcept
	{
		return admin_call(db, nullptr, "db_set_wait", [=](E &h) { return h.set_wait(milliseconds); });
	}

	static int check(DB *db) noexcept
	{
		return admin_call(db, nullptr, "db_check", [](E &h) { return h.check(); });
	}

	static int info(DB *db, struct db_info *out) noexcept
	{
		if (out == nullptr)
			return refuse(handle_of<E>(db), EINVAL);
		return admin_call(db, nullptr, "db_info", [=](E &h) { return h.info(*out); });
	}

	static int compact(DB *db) noexcept
	{
		return admin_call(db, may_compact, "db_compact", [](E &h) { return h.compact(); });
	}

	// A staged handle that crossed fork() is freed as its close frees it.
	static int publish(DB *db, unsigned int flags) noexcept
	{
		E *h = &handle_of<E>(db);
		int err = may_start(*h, Call::other);
		if (err == ESTALE && h->is_staged()) {
			E::abandon(h);
			errno = ESTALE;
			return -1;
		}
		if (err == 0 && !h->is_staged())
			err = EINVAL;
		if (err == 0 && (flags & DB_PUBLISH_REPLACE) != 0 && !E::publish_replaces)
			err = ENOTSUP;
		if (err != 0)
			return refuse(*h, err);
		h->assert_legal();
		return freed(E::publish(h, flags));
	}

	// Frees the handle: in a process it crossed fork() into, this
	// library's memory alone.
	static int close(DB *db) noexcept
	{
		E *h = &handle_of<E>(db);
		if (h->fork_generation != process_generation()) {
			E::abandon(h);
			return 0;
		}
		h->assert_legal();
		return freed(E::close(h));
	}

	// The status of a call that freed the handle, whose errno was err.
	static int freed(int err) noexcept
	{
		if (err == 0)
			return 0;
		errno = err;
		return -1;
	}

	static constexpr auto compact_call()
	{
		int (*call)(DB *) = nullptr;
		if constexpr (offers_compact)
			call = compact;
		return call;
	}

	static constexpr auto open_staged_call()
	{
		DB *(*call)(const char *, mode_t) = nullptr;
		if constexpr (offers_staging)
			call = E::open_staged;
		return call;
	}

	static constexpr auto publish_call()
	{
		int (*call)(DB *, unsigned int) = nullptr;
		if constexpr (offers_staging)
			call = publish;
		return call;
	}

	static constexpr auto salvage_call()
	{
		int (*call)(const char *, db_salvage_record_fn, void *, struct db_salvage_report *) = nullptr;
		if constexpr (requires { E::salvage; })
			call = E::salvage;
		return call;
	}
};

// Opens a handle of E: make() returns the new handle, and open(h) settles
// it, refusing by throwing (refuse_open, or anything else); a refused
// handle is freed with E::abandon when it crossed fork() meanwhile, else
// with E::discard, and the failure kept for db_last_failure(NULL) in the
// thread.  Returns the handle's DB, its slots filled and its states
// legal, or null with errno set.
template <class E, class Make, class Open>
DB *open_handle(Make &&make, Open &&open) noexcept
{
	E *h = nullptr;
	OpenRefused failure{};
	try {
		h = make();
		open(*h);
		EngineSlots<E>::fill(*h);
		h->assert_legal();
		return &h->db;
	} catch (...) {
		failure = open_failure_of_exception();
	}
	if (failure.what == nullptr && h != nullptr)
		failure.what = h->failure_words();
	note_open_failure(failure, h != nullptr ? h->failure_place() : std::string_view());
	if (h != nullptr)
		E::discard(h);
	errno = failure.err;
	return nullptr;
}
