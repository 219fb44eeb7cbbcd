// SPDX-License-Identifier: MIT
// The data file as it lies on disk (lmdb_layout.h): what marks it as
// LMDB's, whether its meta pages fit it, and how a new one is made.  A
// meta page whose roots lie past the end of the file would make LMDB
// read outside the file: such a file is refused as damaged before LMDB
// opens it.  The pages the meta pages reach are checked in
// lmdb_verify.cpp.
#include "lmdb_handle.h"
#include "lmdb_layout.h"
#include "lmdb_tuning.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// LMDB makes pages of the system's page size, at most 32 KiB.
constexpr uint32_t least_page = 4096, most_page = 32768;

// Reads the meta page at offset: 0, EINVAL when it is not LMDB's, EIO
// when it cannot be read whole.
int read_meta(int fd, off_t offset, LmdbMeta &meta) noexcept
{
	unsigned char page[meta_bytes];
	ssize_t n = pread(fd, page, sizeof page, offset);
	if (n < 0)
		return errno;
	if (static_cast<size_t>(n) < page_header_bytes + 8)
		return offset == 0 ? EINVAL : EIO;
	if ((field<uint16_t>(page, 10) & meta_page) == 0 || field<uint32_t>(page, 16) != lmdb_magic ||
		field<uint32_t>(page, 20) != lmdb_format)
		return offset == 0 ? EINVAL : EIO;
	if (static_cast<size_t>(n) < sizeof page)
		return EIO;
	meta = meta_at(page);
	return 0;
}

// A page LMDB has allocated may never have been written, when the
// transaction that took it freed it again: the file may end before the
// last page, but not before a root.
bool root_fits(uint64_t root, const LmdbMeta &meta, uint64_t file_pages) noexcept
{
	return root == no_page || (root >= 2 && root <= meta.last_page && root < file_pages);
}

bool fits(const LmdbMeta &meta, uint64_t file_bytes) noexcept
{
	uint64_t file_pages = file_bytes / meta.page_size();
	return meta.last_page >= 1 && meta.last_page < 2 * file_pages + lmdb_tuning::unwritten_pages &&
		root_fits(meta.free.root, meta, file_pages) && root_fits(meta.main.root, meta, file_pages);
}

bool sound_page_size(uint32_t size) noexcept
{
	return size >= least_page && size <= most_page && (size & (size - 1)) == 0;
}

std::string directory_of(const FileLocation &loc)
{
	return loc.path.substr(0, loc.path.size() - loc.name.size());
}

// The two meta pages, the second where the first's page size says.
int read_both_metas(int fd, LmdbMeta (&metas)[2]) noexcept
{
	if (int err = read_meta(fd, 0, metas[0]))
		return err;
	if (!sound_page_size(metas[0].page_size()))
		return EIO;
	return read_meta(fd, metas[0].page_size(), metas[1]);
}

}  // namespace

int read_metas(int fd, LmdbMeta (&metas)[2], int &current, uint64_t &file_bytes) noexcept
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return errno;
	if (int err = read_both_metas(fd, metas))
		return err;
	file_bytes = static_cast<uint64_t>(st.st_size);
	if (metas[1].page_size() != metas[0].page_size() || !fits(metas[0], file_bytes) || !fits(metas[1], file_bytes))
		return EIO;
	// Flags on the main database (sorted duplicates, integer keys) are
	// another program's layout.
	if (metas[0].main.flags != 0 || metas[1].main.flags != 0)
		return EINVAL;
	current = metas[1].txnid > metas[0].txnid ? 1 : 0;
	return 0;
}

// A commit rewrites a meta page from its map size on, which a read may
// meet half written: damage is what every one of several reads finds.
int check_header(int fd) noexcept
{
	int err = 0;
	for (int reads = 0; reads < lmdb_tuning::most_meta_reads; reads++) {
		LmdbMeta metas[2];
		int current = 0;
		uint64_t file_bytes = 0;
		if ((err = read_metas(fd, metas, current, file_bytes)) != EIO)
			return err;
	}
	return err;
}

bool lmdb_recognises(const char *path) noexcept
{
	int saved = errno;
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
	struct stat st;
	LmdbMeta meta{};
	bool ours = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_meta(fd, 0, meta) != EINVAL;
	if (fd >= 0)
		close(fd);
	errno = saved;
	return ours;
}

int create_staging(const FileLocation &loc, mode_t file_mode, std::string &name) noexcept
{
	int fd = -1;
	if (int err = create_temporary(loc.dir, file_mode, name, fd))
		return err;
	std::string path = directory_of(loc) + name;
	MDB_env *env = nullptr;
	MDB_txn *txn = nullptr;
	MDB_dbi dbi = 0;
	// No lock file: no other handle knows the name.  One sync at the end.
	int rc = mdb_env_create(&env);
	if (rc == 0)
		rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOSYNC, 0600);
	if (rc == 0)
		rc = close_data_file_on_exec(env);
	if (rc == 0)
		rc = mdb_txn_begin(env, nullptr, 0, &txn);
	if (rc == 0 && (rc = mdb_dbi_open(txn, nullptr, 0, &dbi)) == 0) {
		MDB_val k{mark_key.size(), const_cast<char *>(mark_key.data())};
		MDB_val v{mark_value.size(), const_cast<char *>(mark_value.data())};
		rc = mdb_put(txn, dbi, &k, &v, 0);
	}
	if (txn != nullptr)
		rc = rc == 0 ? mdb_txn_commit(txn) : (mdb_txn_abort(txn), rc);
	if (rc == 0)
		rc = mdb_env_sync(env, 1);
	if (env != nullptr)
		mdb_env_close(env);
	close(fd);
	if (rc == 0)
		return 0;
	unlinkat(loc.dir, name.c_str(), 0);
	return errno_of_lmdb(rc);
}

int create_database(const FileLocation &loc, mode_t file_mode) noexcept
{
	std::string name;
	try {
		if (int err = create_staging(loc, file_mode, name))
			return err;
		if (int err = rename_without_replacing(loc.dir, name, loc.name)) {
			unlinkat(loc.dir, name.c_str(), 0);
			return err;
		}
	} catch (...) {
		return ENOMEM;
	}
	return sync_directory(loc.dir);
}
