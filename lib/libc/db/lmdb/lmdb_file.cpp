// SPDX-License-Identifier: MIT
// The data file as it lies on disk: what marks it as LMDB's, whether its
// meta pages fit it, and how a new one is made.  The meta pages are
// pages 0 and 1; LMDB uses the one of the larger transaction number.
// Each begins with a page header (its number, then its flags at byte 10)
// and then the meta: magic, format version, map address and size, the
// free and main databases (48 bytes each, their root page numbers last)
// and the last page and transaction numbers.  A meta page whose roots lie
// past the end of the file would make LMDB read outside the file: such a
// file is refused as damaged before LMDB opens it.
#include "lmdb_db.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t header_bytes = 16;
constexpr uint16_t meta_page_flag = 0x08;
constexpr uint32_t lmdb_magic = 0xBEEFC0DE;
constexpr uint32_t lmdb_format = 1;
constexpr size_t meta_bytes = header_bytes + 136;
constexpr uint64_t no_page = ~uint64_t{0};
constexpr uint32_t least_page = 512, most_page = 65536;

template <class T>
T field(const unsigned char *page, size_t offset) noexcept
{
	T value;
	std::memcpy(&value, page + offset, sizeof value);
	return value;
}

struct Meta {
	uint32_t page_size;
	uint16_t main_flags;
	uint64_t free_root, main_root, last_page, txnid;
};

// Reads the meta page at offset: 0, EINVAL when it is not LMDB's, EIO
// when it cannot be read whole.
int read_meta(int fd, off_t offset, Meta &meta) noexcept
{
	unsigned char page[meta_bytes];
	ssize_t n = pread(fd, page, sizeof page, offset);
	if (n < 0)
		return errno;
	if (static_cast<size_t>(n) < header_bytes + 8)
		return offset == 0 ? EINVAL : EIO;
	if ((field<uint16_t>(page, 10) & meta_page_flag) == 0 || field<uint32_t>(page, 16) != lmdb_magic ||
	    field<uint32_t>(page, 20) != lmdb_format)
		return offset == 0 ? EINVAL : EIO;
	if (static_cast<size_t>(n) < sizeof page)
		return EIO;
	meta.page_size = field<uint32_t>(page, 40);
	meta.main_flags = field<uint16_t>(page, 92);
	meta.free_root = field<uint64_t>(page, 80);
	meta.main_root = field<uint64_t>(page, 128);
	meta.last_page = field<uint64_t>(page, 136);
	meta.txnid = field<uint64_t>(page, 144);
	return 0;
}

// A page LMDB has allocated may never have been written, when the
// transaction that took it freed it again: the file may end before the
// last page, but not before a root.
bool root_fits(uint64_t root, const Meta &meta, uint64_t file_pages) noexcept
{
	return root == no_page || (root >= 2 && root <= meta.last_page && root < file_pages);
}

bool fits(const Meta &meta, uint64_t file_bytes) noexcept
{
	uint64_t file_pages = file_bytes / meta.page_size;
	return meta.last_page >= 1 && root_fits(meta.free_root, meta, file_pages) &&
		root_fits(meta.main_root, meta, file_pages);
}

bool sound_page_size(uint32_t size) noexcept
{
	return size >= least_page && size <= most_page && (size & (size - 1)) == 0;
}

std::string directory_of(const FileLocation &loc)
{
	return loc.path.substr(0, loc.path.size() - loc.name.size());
}

}  // namespace

int check_header(int fd) noexcept
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return errno;
	Meta first{}, second{};
	if (int err = read_meta(fd, 0, first))
		return err;
	if (!sound_page_size(first.page_size))
		return EIO;
	if (int err = read_meta(fd, first.page_size, second))
		return err;
	uint64_t size = static_cast<uint64_t>(st.st_size);
	if (second.page_size != first.page_size || !fits(first, size) || !fits(second, size))
		return EIO;
	// Flags on the main database (sorted duplicates, integer keys) are
	// another program's layout.
	return first.main_flags == 0 && second.main_flags == 0 ? 0 : EINVAL;
}

bool lmdb_recognises(const char *path) noexcept
{
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
	if (fd < 0)
		return false;
	struct stat st;
	Meta meta{};
	bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_meta(fd, 0, meta) != EINVAL;
	close(fd);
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
