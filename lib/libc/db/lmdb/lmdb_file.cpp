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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>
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
// How often the meta pages are read, or the pages walked, again when a
// commit changed the meta pages meanwhile: until the next commit but one,
// pages of the current snapshot cannot be reused, so a walk that no
// commit crossed read one snapshot whole.
constexpr int most_walks = 8;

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
	meta.txnid = field<uint64_t>(page, meta_txnid_at);
	return 0;
}

// A page LMDB has allocated may never have been written, when the
// transaction that took it freed it again: the file may end before the
// last page, but not before a root.
bool root_fits(uint64_t root, const Meta &meta, uint64_t file_pages) noexcept
{
	return root == no_page || (root >= 2 && root <= meta.last_page && root < file_pages);
}

// Pages allocated and never written are few: a last page far past the
// end of the file is damage, and would make LMDB map that much.
constexpr uint64_t unwritten_pages = 1024;

bool fits(const Meta &meta, uint64_t file_bytes) noexcept
{
	uint64_t file_pages = file_bytes / meta.page_size;
	return meta.last_page >= 1 && meta.last_page < 2 * file_pages + unwritten_pages &&
		root_fits(meta.free_root, meta, file_pages) && root_fits(meta.main_root, meta, file_pages);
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
int read_both_metas(int fd, Meta &first, Meta &second) noexcept
{
	if (int err = read_meta(fd, 0, first))
		return err;
	if (!sound_page_size(first.page_size))
		return EIO;
	return read_meta(fd, first.page_size, second);
}

int read_metas(int fd, Meta &current, uint64_t &file_bytes) noexcept
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return errno;
	Meta first{}, second{};
	if (int err = read_both_metas(fd, first, second))
		return err;
	file_bytes = static_cast<uint64_t>(st.st_size);
	if (second.page_size != first.page_size || !fits(first, file_bytes) || !fits(second, file_bytes))
		return EIO;
	// Flags on the main database (sorted duplicates, integer keys) are
	// another program's layout.
	if (first.main_flags != 0 || second.main_flags != 0)
		return EINVAL;
	current = second.txnid > first.txnid ? second : first;
	return 0;
}

// The walk of every page the current meta page reaches: branch and leaf
// pages of the two databases and the overflow pages of large values,
// each read with pread and checked before LMDB ever follows it, so that
// LMDB, which trusts its pages, reads no byte outside a page or the file.
class PageWalk {
public:
	PageWalk(int fd, const Meta &meta, uint64_t file_bytes)
		: fd_(fd), size_(meta.page_size), pages_(std::min(meta.last_page + 1, file_bytes / meta.page_size)),
		  seen_(pages_, false), page_(meta.page_size, '\0')
	{
	}

	int tree(uint64_t root) { return root == no_page ? 0 : page(root, 0); }

private:
	static constexpr size_t node_header = 8;
	static constexpr uint16_t branch = 0x01, leaf = 0x02, overflow = 0x04;
	static constexpr uint16_t big_data = 0x01;
	static constexpr int deepest = 32;

	uint16_t u16(size_t at) const noexcept { return field<uint16_t>(page_bytes(), at); }
	const unsigned char *page_bytes() const noexcept { return reinterpret_cast<const unsigned char *>(page_.data()); }

	// Takes pages first to first + count - 1, unseen and inside the file.
	int take(uint64_t first, uint64_t count) noexcept
	{
		if (first < 2 || count == 0 || first >= pages_ || count > pages_ - first)
			return EIO;
		for (uint64_t p = first; p < first + count; p++) {
			if (seen_[p])
				return EIO;
			seen_[p] = true;
		}
		return 0;
	}

	int read(uint64_t pgno) noexcept
	{
		ssize_t n = pread(fd_, page_.data(), size_, static_cast<off_t>(pgno * size_));
		if (n < 0)
			return errno;
		return static_cast<size_t>(n) == size_ && field<uint64_t>(page_bytes(), 0) == pgno ? 0 : EIO;
	}

	int large_value(uint64_t pgno, uint64_t bytes) noexcept
	{
		if (int err = read(pgno))
			return err;
		uint64_t count = field<uint32_t>(page_bytes(), 12);
		if ((u16(10) & ~uint16_t{0x8000}) != overflow || bytes > count * size_ - header_bytes)
			return EIO;
		return take(pgno, count);
	}

	int page(uint64_t pgno, int depth)
	{
		if (depth > deepest)
			return EIO;
		if (int err = take(pgno, 1))
			return err;
		if (int err = read(pgno))
			return err;
		uint16_t flags = u16(10) & ~uint16_t{0x8000}, lower = u16(12), upper = u16(14);
		if ((flags != branch && flags != leaf) || lower < header_bytes || lower > upper || upper > size_ ||
		    (lower - header_bytes) % 2 != 0)
			return EIO;
		size_t keys = (lower - header_bytes) / 2;
		std::vector<uint64_t> children, large, large_bytes;
		for (size_t i = 0; i < keys; i++) {
			size_t at = u16(header_bytes + 2 * i);
			if (at < upper || at + node_header > size_)
				return EIO;
			uint64_t lo = u16(at), hi = u16(at + 2), node_flags = u16(at + 4), key_size = u16(at + 6);
			size_t end = at + node_header + key_size;
			if (end > size_)
				return EIO;
			if (flags == branch) {
				children.push_back(lo | hi << 16 | node_flags << 32);
				continue;
			}
			uint64_t data_size = lo | hi << 16;
			if (node_flags == big_data) {
				if (end + 8 > size_)
					return EIO;
				large.push_back(field<uint64_t>(page_bytes(), end));
				large_bytes.push_back(data_size);
			} else if (node_flags != 0 || end + data_size > size_) {
				return EIO;
			}
		}
		if (flags == branch && keys == 0)
			return EIO;
		for (size_t i = 0; i < large.size(); i++)
			if (int err = large_value(large[i], large_bytes[i]))
				return err;
		for (uint64_t child : children)
			if (int err = page(child, depth + 1))
				return err;
		return 0;
	}

	int fd_;
	uint64_t size_, pages_;
	std::vector<bool> seen_;
	std::string page_;
};

}  // namespace

// A commit rewrites a meta page from its map size on, which a read may
// meet half written: damage is what every one of several reads finds.
int check_header(int fd) noexcept
{
	int err = 0;
	for (int reads = 0; reads < most_walks; reads++) {
		Meta meta{};
		uint64_t file_bytes = 0;
		if ((err = read_metas(fd, meta, file_bytes)) != EIO)
			return err;
	}
	return err;
}

namespace {

// Both meta pages as they are now, bytes and all.
std::string meta_bytes_of(int fd, uint32_t page_size)
{
	std::string bytes(2 * meta_bytes, '\0');
	for (int i = 0; i < 2; i++)
		if (pread(fd, bytes.data() + i * meta_bytes, meta_bytes, static_cast<off_t>(i) * page_size) !=
		    static_cast<ssize_t>(meta_bytes))
			return {};
	return bytes;
}

// The page size the first meta page gives, which no commit changes; 0
// when it cannot be read.
uint32_t page_size_of(int fd) noexcept
{
	Meta first{};
	return read_meta(fd, 0, first) == 0 && sound_page_size(first.page_size) ? first.page_size : 0;
}

}  // namespace

// The meta pages are read between two reads of their bytes: a commit
// that wrote them while they were read, or the pages walked, shows as a
// change between the two.
int check_pages(int fd) noexcept
{
	try {
		for (int walks = 0; walks < most_walks; walks++) {
			uint32_t page_size = page_size_of(fd);
			std::string before = meta_bytes_of(fd, page_size);
			Meta meta{};
			uint64_t file_bytes = 0;
			int err = read_metas(fd, meta, file_bytes);
			if (err == 0) {
				PageWalk walk(fd, meta, file_bytes);
				err = walk.tree(meta.free_root);
				if (err == 0)
					err = walk.tree(meta.main_root);
			}
			if (err == 0 || page_size == 0 || meta_bytes_of(fd, page_size) == before)
				return err;
		}
		return 0;  // commits never paused: left to LMDB's own checks
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
}

int snapshot_last_page(int fd, uint64_t txnid, uint64_t &last_page) noexcept
{
	Meta first{}, second{};
	if (int err = read_both_metas(fd, first, second))
		return err;
	if (first.txnid != txnid && second.txnid != txnid)
		return EAGAIN;
	last_page = first.txnid == txnid ? first.last_page : second.last_page;
	return 0;
}

bool lmdb_recognises(const char *path) noexcept
{
	int saved = errno;
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
	struct stat st;
	Meta meta{};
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
