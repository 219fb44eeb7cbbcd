// SPDX-License-Identifier: MIT
#include "crash_notes.h"

#include "choices.h"
#include "printable.h"
#include "../support/dbm_handle.h"
#include "records.h"

#include <ndbm/db.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Holds one open database and the pipe to the parent. Everything it does follows from the seed,
// and it ends only by being killed or through _exit.
class Writer {
public:
	Writer(const std::string &file, uint64_t seed, int fd) : file_(file), choices_(seed), fd_(fd) {}

	[[noreturn]] void run()
	{
		open();
		for (;;) {
			if (choices_.one_in(300)) {
				dbm_close(db_);
				open();
			} else if (choices_.one_in(40)) {
				group();
			} else {
				CrashNote note = next_operation();
				// The intent must be sent before the call and the done note after it returns.
				// Otherwise a kill in between could leave a change no note had announced, or an
				// acknowledgement of a call never made.
				tell(note);
				note.kind = CrashNote::done;
				note.status = perform(note);
				tell(note);
			}
		}
	}

private:
	void open()
	{
		db_ = dbm_open(file_.c_str(), O_RDWR | O_CREAT, 0644);
		if (db_ == nullptr)
			give_up();
		tell(CrashNote{CrashNote::opened, CrashNote::insert, 0, {}, 0, 0, 0});
	}

	void group()
	{
		tell(CrashNote{CrashNote::group_begin, CrashNote::insert, 0, {}, 0, 0, 0});
		if (db_begin(db_) != 0)
			give_up();
		for (uint64_t n = choices_.between(2, 12); n > 0; n--) {
			CrashNote note = next_operation();
			tell(note);
			// The status is dropped: the calls of a group are acknowledged together, by the note
			// sent once the commit has returned.
			perform(note);
		}
		if (db_commit(db_) != 0)
			give_up();
		tell(CrashNote{CrashNote::group_done, CrashNote::insert, 0, {}, 0, 0, 0});
	}

	CrashNote next_operation()
	{
		CrashNote note{};
		note.kind = CrashNote::intent;
		note.op = static_cast<CrashNote::Op>(choices_.below(3));
		// Only 150 keys, so inserts often meet existing records and removes often find one. The
		// longest, such as k149, takes 4 of the 32 bytes.
		std::string key = "k" + std::to_string(choices_.below(150));
		note.key_size = static_cast<uint8_t>(key.size());
		std::memcpy(note.key, key.data(), key.size());
		note.data_tag = choices_.next();
		// One record in ten is empty, one in ten is large, and the rest have 1 to 300 bytes.
		switch (choices_.below(10)) {
		case 0:
			note.data_size = 0;
			break;
		case 1:
			note.data_size = static_cast<uint32_t>(choices_.between(5000, 120000));
			break;
		default:
			note.data_size = static_cast<uint32_t>(choices_.between(1, 300));
		}
		return note;
	}

	int perform(const CrashNote &note)
	{
		datum key{const_cast<char *>(note.key), note.key_size};
		int status;
		if (note.op == CrashNote::remove) {
			status = dbm_delete(db_, key);
			// A delete also returns a negative status for a missing key, which is a normal outcome
			// here; only the handle's error state tells a real failure apart.
			if (status < 0 && dbm_error(db_) != 0)
				give_up();
		} else {
			std::string data = tagged_bytes(note.data_tag, note.data_size);
			status = dbm_store(
				db_, key, as_datum(data), note.op == CrashNote::insert ? DBM_INSERT : DBM_REPLACE);
			if (status < 0)
				give_up();
		}
		return status;
	}

	void tell(const CrashNote &note)
	{
		if (write(fd_, &note, sizeof note) != sizeof note)
			_exit(3);
	}

	[[noreturn]] void give_up()
	{
		// errno is copied into the note before the write, which could change it.
		tell(CrashNote{CrashNote::failed, CrashNote::insert, 0, {}, errno, 0, 0});
		_exit(2);
	}

	std::string file_;
	RandomChoices choices_;
	int fd_;
	DBM *db_ = nullptr;
};

}  // namespace

void run_crash_writer(const std::string &file, uint64_t seed, int fd)
{
	Writer(file, seed, fd).run();
}
