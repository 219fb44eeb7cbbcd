// SPDX-License-Identifier: MIT
// The engine on an SQLite whose default VFS is not its unix VFS but a
// shim that passes every call on to it: the engine names its own VFS, so
// records are kept, failures carry the errno of the system call that
// failed, and the database's descriptor is still the database file's.
#include "../support/dbm_handle.h"
#include "../support/temp_dir.h"

#include <ndbm.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Puts a pass-through layer under SQLite and runs the ndbm calls on top of it. A test environment
// finds the VFS named "unix", copies it, swaps in its own open call and registers the copy as the
// default before the tests run. An open through the copy places the unix file object behind a
// small header, and the method table then sends each file call to that object. One test checks
// stored records, the descriptor and a refused write; the other checks the errno of a write that
// fails in a forked child.
sqlite3_vfs *unix_vfs;

// A file of the shim: the unix VFS's own file object follows it.
struct ShimFile {
	sqlite3_file base;
	// One ShimFile past this is the first byte after the header. The memory is there because
	// SQLite allocates szOsFile bytes per file, which SetUp makes large enough for both objects.
	sqlite3_file *real() { return reinterpret_cast<sqlite3_file *>(this + 1); }
};

// The cast holds because base is the first member, so both pointers have the same address.
ShimFile *shim(sqlite3_file *f)
{
	return reinterpret_cast<ShimFile *>(f);
}

// The entries are positional and must keep the order of sqlite3_io_methods. Version 3 tells SQLite
// that the shared-memory methods and xFetch and xUnfetch are present.
const sqlite3_io_methods shim_methods = {
	3,
	[](sqlite3_file *f) {
		sqlite3_file *r = shim(f)->real();
		return r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
	},
	[](sqlite3_file *f, void *p, int n, sqlite3_int64 o) {
		sqlite3_file *r = shim(f)->real();
		return r->pMethods->xRead(r, p, n, o);
	},
	[](sqlite3_file *f, const void *p, int n, sqlite3_int64 o) {
		sqlite3_file *r = shim(f)->real();
		return r->pMethods->xWrite(r, p, n, o);
	},
	[](sqlite3_file *f, sqlite3_int64 n) {
		sqlite3_file *r = shim(f)->real();
		return r->pMethods->xTruncate(r, n);
	},
	[](sqlite3_file *f, int flags) {
		sqlite3_file *r = shim(f)->real();
		return r->pMethods->xSync(r, flags);
	},
	[](sqlite3_file *f, sqlite3_int64 *n) {
		sqlite3_file *r = shim(f)->real();
		return r->pMethods->xFileSize(r, n);
	},
	[](sqlite3_file *f, int l) {
		sqlite3_file *r = shim(f)->real();
		return r->pMethods->xLock(r, l);
	},
	[](sqlite3_file *f, int l) {
		sqlite3_file *r = shim(f)->real();
		return r->pMethods->xUnlock(r, l);
	},
	[](sqlite3_file *f, int *out) {
		sqlite3_file *r = shim(f)->real();
		return r->pMethods->xCheckReservedLock(r, out);
	},
	[](sqlite3_file *f, int op, void *arg) {
		sqlite3_file *r = shim(f)->real();
		return r->pMethods->xFileControl(r, op, arg);
	},
	[](sqlite3_file *f) {
		sqlite3_file *r = shim(f)->real();
		return r->pMethods->xSectorSize(r);
	},
	[](sqlite3_file *f) {
		sqlite3_file *r = shim(f)->real();
		return r->pMethods->xDeviceCharacteristics(r);
	},
	[](sqlite3_file *f, int i, int n, int e, void volatile **p) {
		sqlite3_file *r = shim(f)->real();
		return r->pMethods->xShmMap(r, i, n, e, p);
	},
	[](sqlite3_file *f, int o, int n, int flags) {
		sqlite3_file *r = shim(f)->real();
		return r->pMethods->xShmLock(r, o, n, flags);
	},
	[](sqlite3_file *f) {
		sqlite3_file *r = shim(f)->real();
		r->pMethods->xShmBarrier(r);
	},
	[](sqlite3_file *f, int d) {
		sqlite3_file *r = shim(f)->real();
		return r->pMethods->xShmUnmap(r, d);
	},
	[](sqlite3_file *f, sqlite3_int64 o, int n, void **p) {
		sqlite3_file *r = shim(f)->real();
		return r->pMethods->xFetch(r, o, n, p);
	},
	[](sqlite3_file *f, sqlite3_int64 o, void *p) {
		sqlite3_file *r = shim(f)->real();
		return r->pMethods->xUnfetch(r, o, p);
	},
};

int shim_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out_flags)
{
	ShimFile *s = shim(f);
	// SQLite calls xClose after a failed open too, if pMethods is set, so it must be null until
	// there is something to close.
	s->base.pMethods = nullptr;
	int rc = unix_vfs->xOpen(unix_vfs, name, s->real(), flags, out_flags);
	// Tests the inner file's methods and not rc: an open that failed but set them still needs its
	// xClose, which reaches it only through the shim's table.
	if (s->real()->pMethods != nullptr)
		s->base.pMethods = &shim_methods;
	return rc;
}

sqlite3_vfs shim_vfs;

// Makes the shim SQLite's default VFS for the whole test program.
class ShimEnvironment : public testing::Environment {
public:
	void SetUp() override
	{
		unix_vfs = sqlite3_vfs_find("unix");
		ASSERT_NE(unix_vfs, nullptr);
		// The copy keeps the unix functions for all that is not replaced below, such as deleting
		// files and checking access.
		shim_vfs = *unix_vfs;
		shim_vfs.zName = "shim";
		shim_vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + unix_vfs->szOsFile;
		shim_vfs.xOpen = shim_open;
		shim_vfs.pNext = nullptr;
		// The 1 makes it the default. SQLite keeps the pointer, so shim_vfs has static storage.
		ASSERT_EQ(sqlite3_vfs_register(&shim_vfs, 1), SQLITE_OK);
	}
};

// Registered during static initialization, so that SetUp runs before the first test; googletest
// owns the object.
const testing::Environment *const environment = testing::AddGlobalTestEnvironment(new ShimEnvironment);

TEST(ShimVfs, RecordsAreKeptAndTheDescriptorIsTheDatabaseFile)
{
	TempDir dir;
	std::string file = dir / "db";
	{
		DbmHandle db(dbm_open(file.c_str(), O_RDWR | O_CREAT, 0600));
		ASSERT_NE(db, nullptr) << std::strerror(errno);
		EXPECT_EQ(dbm_store(db.get(), as_datum("k"), as_datum("v"), DBM_INSERT), 0);
		int fd = dbm_dirfno(db.get());
		ASSERT_GE(fd, 0) << std::strerror(errno);
		struct stat by_fd, by_path;
		ASSERT_EQ(fstat(fd, &by_fd), 0);
		ASSERT_EQ(stat((file + ".db").c_str(), &by_path), 0);
		EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
	}
	// The first handle was closed with its block, so the record is read through a fresh open.
	DbmHandle db(dbm_open(file.c_str(), O_RDONLY, 0));
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("k"))), "v");
	errno = 0;
	EXPECT_LT(dbm_store(db.get(), as_datum("k"), as_datum("w"), DBM_REPLACE), 0);
	EXPECT_EQ(errno, EPERM);
}

// Past the file size limit a store fails with EFBIG, the errno of the
// write that SQLite made through the shim.
TEST(ShimVfs, AFailedWriteReportsItsErrno)
{
	TempDir dir;
	std::string file = dir / "db";
	// The size limit and the ignored signal are process-wide, so they are confined to a child.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// By default SIGXFSZ would kill the child; when it is ignored, the write returns EFBIG
		// instead.
		signal(SIGXFSZ, SIG_IGN);
		DBM *db = dbm_open(file.c_str(), O_RDWR | O_CREAT, 0600);
		if (db == nullptr)
			_exit(10);
		// Set after the open, to 1 MiB per file. The loop offers 100 values of 64 KiB, 6.25 MiB in
		// all, so a store has to fail well before the end.
		struct rlimit limit = {1 << 20, 1 << 20};
		if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
			_exit(11);
		std::string data(64 * 1024, 'x');
		for (int i = 0; i < 100; i++) {
			std::string key = std::to_string(i);
			errno = 0;
			// The child leaves by _exit, so it runs no destructors and the directory stays the
			// parent's to remove. Status 12 means another errno, 13 that no store failed.
			if (dbm_store(db, as_datum(key), as_datum(data), DBM_REPLACE) < 0)
				_exit(errno == EFBIG ? 0 : 12);
		}
		_exit(13);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
