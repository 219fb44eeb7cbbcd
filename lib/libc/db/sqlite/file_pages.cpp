// SPDX-License-Identifier: MIT
// The committed pages of a database file (see file_pages.h).
#include "file_pages.h"

#include "file_companions.h"
#include "file_target.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "SQLite format 3" and its NUL.
constexpr char file_magic[16] = "SQLite format 3";
// The log's magic; its lowest bit set means checksums of big-endian words.
constexpr uint32_t log_magic = 0x377f0682;
constexpr size_t log_header_bytes = 32, frame_header_bytes = 24, file_header_bytes = 100;
// SQLite's bounds: pages of 512 to 65536 bytes, at least 480 of them used.
constexpr uint32_t smallest_page = 512, largest_page = 65536, least_usable = 480;
// How many page starts the probe for a page size looks at, at most, for each size.
constexpr uint64_t probed_pages = 4096;

uint32_t big_endian_32(const unsigned char *p) noexcept
{
	return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint32_t little_endian_32(const unsigned char *p) noexcept
{
	return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

uint32_t big_endian_16(const unsigned char *p) noexcept
{
	return uint32_t{p[0]} << 8 | p[1];
}

bool is_page_size(uint32_t size) noexcept
{
	return size >= smallest_page && size <= largest_page && (size & (size - 1)) == 0;
}

// The page size a header names: two bytes, 1 standing for 65536; 0 when
// it names none.
uint32_t page_size_of_header(const unsigned char *header) noexcept
{
	if (std::memcmp(header, file_magic, sizeof file_magic) != 0)
		return 0;
	uint32_t size = big_endian_16(header + 16);
	size = size == 1 ? largest_page : size;
	return is_page_size(size) ? size : 0;
}

// Reads size bytes at offset, all of them or false.
bool read_at(int fd, void *bytes, size_t size, uint64_t offset) noexcept
{
	size_t done = 0;
	while (done < size) {
		ssize_t got =
			pread(fd, static_cast<char *>(bytes) + done, size - done, static_cast<off_t>(offset + done));
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			return false;
		done += static_cast<size_t>(got);
	}
	return true;
}

uint64_t size_of(int fd) noexcept
{
	struct stat st;
	return fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The log's running checksum, carried on over size bytes (a multiple of
// 8), read as words of the order its magic names.
void carry_checksum(bool big_endian, const unsigned char *bytes, size_t size, uint32_t sum[2]) noexcept
{
	for (size_t i = 0; i + 8 <= size; i += 8) {
		uint32_t first = big_endian ? big_endian_32(bytes + i) : little_endian_32(bytes + i);
		uint32_t second = big_endian ? big_endian_32(bytes + i + 4) : little_endian_32(bytes + i + 4);
		sum[0] += first + sum[1];
		sum[1] += second + sum[0];
	}
}

bool checksum_is(const uint32_t sum[2], const unsigned char *stored) noexcept
{
	return sum[0] == big_endian_32(stored) && sum[1] == big_endian_32(stored + 4);
}

// Whether page looks like the start of a b-tree page: a b-tree type,
// and a cell pointer array and cell content area that fit it.
bool looks_like_btree_page(const unsigned char *page, uint32_t size) noexcept
{
	unsigned char type = page[0];
	if (type != 2 && type != 5 && type != 10 && type != 13)
		return false;
	uint32_t header = type == 2 || type == 5 ? 12 : 8;
	uint32_t pointers_end = header + 2 * big_endian_16(page + 3);
	uint32_t content = big_endian_16(page + 5);
	content = content == 0 ? largest_page : content;
	return pointers_end <= content && content <= size;
}

}  // namespace

int CommittedPages::open(const char *path)
{
	// The file as an open finds it, through its symbolic links, and its
	// log beside it, where SQLite names the log after the file found.
	FileTarget target;
	if (int err = find_target(path, O_RDONLY, target))
		return err;
	constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
	file_ = Descriptor(openat(target.dir.get(), target.name.c_str(), read_flags));
	if (file_.get() < 0)
		return errno;
	struct stat st;
	if (fstat(file_.get(), &st) != 0)
		return errno;
	if (S_ISDIR(st.st_mode))
		return EISDIR;
	if (!S_ISREG(st.st_mode))
		return EINVAL;
	file_bytes_ = size_of(file_.get());
	// A log beside the name that belongs to another database, one renamed
	// over by this file, holds none of this file's pages.
	FileIdentity id;
	bool theirs = identity_of(file_.get(), id) == 0 &&
		look_beside(target.dir.get(), target.name, id).owner == Owner::theirs;
	Descriptor log(openat(target.dir.get(), (target.name + "-wal").c_str(), read_flags | O_NOFOLLOW));
	if (!theirs && log.get() >= 0 && fstat(log.get(), &st) == 0 && S_ISREG(st.st_mode))
		log_ = std::move(log);

	unsigned char first[file_header_bytes]{};
	uint32_t size = read_at(file_.get(), first, sizeof first, 0) ? page_size_of_header(first) : 0;
	page_size_ = size;
	if (!read_log(size) && size == 0 && !probe_page_size()) {
		if (file_bytes_ != 0)
			return EINVAL;
		page_size_ = smallest_page;  // an empty file: no pages of any size
	}
	settle_page_count();
	return 0;
}

// Reads the log's header and frames, with its page size as the file's,
// or adopting it where the file names none.  False when there is no log
// to read, or one of another page size.
bool CommittedPages::read_log(uint32_t file_page_size)
{
	if (log_.get() < 0)
		return false;
	unsigned char head[log_header_bytes];
	if (!read_at(log_.get(), head, sizeof head, 0))
		return false;
	uint32_t magic = big_endian_32(head);
	bool big_endian = (magic & 1) != 0;
	uint32_t size = big_endian_32(head + 8);
	uint32_t sum[2] = {0, 0};
	carry_checksum(big_endian, head, 24, sum);
	if ((magic & ~1u) != log_magic || !is_page_size(size) || !checksum_is(sum, head + 24) ||
		(file_page_size != 0 && size != file_page_size))
		return false;
	page_size_ = size;
	uint64_t frame_bytes = frame_header_bytes + size;
	uint64_t frames =
		(size_of(log_.get()) - std::min<uint64_t>(size_of(log_.get()), log_header_bytes)) / frame_bytes;
	std::string frame(frame_bytes, '\0');
	auto *bytes = reinterpret_cast<unsigned char *>(frame.data());
	std::unordered_map<uint32_t, uint64_t> transaction;  // the frames of the one under way
	uint64_t i = 0;
	bool checksum_failed = false;
	for (; i < frames; i++) {
		uint64_t offset = log_header_bytes + i * frame_bytes;
		if (!read_at(log_.get(), bytes, frame_bytes, offset) || std::memcmp(bytes + 8, head + 16, 8) != 0)
			break;
		carry_checksum(big_endian, bytes, 8, sum);
		carry_checksum(big_endian, bytes + frame_header_bytes, size, sum);
		uint32_t page = big_endian_32(bytes);
		if (!checksum_is(sum, bytes + 16) || page == 0) {
			checksum_failed = true;
			break;
		}
		transaction[page] = offset + frame_header_bytes;
		if (uint32_t pages = big_endian_32(bytes + 4); pages != 0) {
			for (const auto &[committed, at] : transaction)
				in_log_[committed] = at;
			transaction.clear();
			log_pages_ = pages;
		}
	}
	// The frames of the log's salts after the one that failed, up to the
	// last that ends a transaction, were committed and are lost.
	uint64_t since_commit = 0;
	for (; checksum_failed && i < frames; i++) {
		if (!read_at(log_.get(), bytes, frame_header_bytes, log_header_bytes + i * frame_bytes))
			break;
		if (std::memcmp(bytes + 8, head + 16, 8) != 0)
			continue;
		since_commit++;
		if (big_endian_32(bytes + 4) != 0) {
			lost_frames_ += since_commit;
			since_commit = 0;
		}
	}
	return true;
}

// Picks the page size from where b-tree pages start.  At odd multiples
// of a size below the page size lie the middles of pages; at those of
// the page size and of its multiples, starts of pages.  So the page size
// is the smallest size at whose odd multiples b-tree pages are found
// about as often as at the best size's.
bool CommittedPages::probe_page_size()
{
	double scores[17] = {};
	double best = 0;
	for (uint32_t size = smallest_page, i = 0; size <= largest_page; size *= 2, i++) {
		uint64_t odd = file_bytes_ / size / 2;  // odd multiples within the file
		uint64_t step = std::max<uint64_t>(1, odd / probed_pages), tested = 0, alike = 0;
		unsigned char header[12];
		for (uint64_t j = 0; j < odd; j += step, tested++)
			if (read_at(file_.get(), header, sizeof header, (2 * j + 1) * size) &&
				looks_like_btree_page(header, size))
				alike++;
		scores[i] = tested > 0 ? static_cast<double>(alike) / static_cast<double>(tested) : 0;
		best = std::max(best, scores[i]);
	}
	for (uint32_t size = smallest_page, i = 0; best > 0 && size <= largest_page; size *= 2, i++)
		if (scores[i] >= best / 2) {
			page_size_ = size;
			return true;
		}
	return false;
}

// The pages the last commit left: as its log frame says, or the header
// (where it is current), or as many as the file holds; never more than
// the file and the log hold.
void CommittedPages::settle_page_count()
{
	uint64_t held = file_bytes_ / page_size_;
	for (const auto &[page, at] : in_log_)
		held = std::max<uint64_t>(held, page);
	page_count_ = static_cast<uint32_t>(std::min<uint64_t>(held, UINT32_MAX));
	std::string page;
	if (read(1, page))
		std::memcpy(header_, page.data(), file_header_bytes);
	has_header_ = page_size_of_header(header_) == page_size_;
	uint32_t claimed = log_pages_;
	if (claimed == 0 && has_header_ && big_endian_32(header_ + 24) == big_endian_32(header_ + 92))
		claimed = big_endian_32(header_ + 28);
	if (claimed != 0)
		page_count_ = std::min(page_count_, claimed);
	uint32_t reserve = has_header_ ? header_[20] : 0;
	usable_size_ = page_size_ - reserve >= least_usable ? page_size_ - reserve : page_size_;
}

bool CommittedPages::read(uint32_t page, std::string &bytes) const
{
	if (page == 0 || page > page_count_)
		return false;
	bytes.resize(page_size_);
	auto in_log = in_log_.find(page);
	if (in_log != in_log_.end())
		return read_at(log_.get(), bytes.data(), page_size_, in_log->second);
	return read_at(file_.get(), bytes.data(), page_size_, uint64_t{page - 1} * page_size_);
}
