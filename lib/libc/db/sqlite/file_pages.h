// SPDX-License-Identifier: MIT
// The pages of a database file as its last committed transaction left
// them, read by the engine itself rather than through SQLite, for
// salvage: SQLite refuses a file it finds damaged, and opening one may
// write (recovery, checkpoints), where salvage must read what it can and
// write nothing.  Nothing here takes a lock or opens a file for writing.
//
// The format is SQLite's ("Database File Format", sqlite.org): the file
// is pages of page_size bytes numbered from 1, the first beginning with
// the 100-byte header.  The log, the file beside it named as it is with
// -wal after, the name its symbolic links lead to, is a 32-byte
// header and frames, each a 24-byte header and a page written by a
// transaction; a log that the mark beside it gives to another database
// file (file_companions.h) is not read.  The frames that count are those SQLite's own recovery
// takes: from the first, while each carries the log header's salts and
// its checksum holds, up to the last one that ends a transaction.  The
// last such frame of a page supersedes the page in the file.
//
// What cannot be read is told, never guessed over: a log whose frames
// stop at a checksum that fails, with frames of its salts that end
// transactions after it, has lost those transactions (lost_frames); a
// page past the end of the file, or whose read fails, reads as false.
// The page size is the header's; where the first page is damaged, the
// log's; where there is no log either, the size whose pages look most
// like b-tree pages.
#pragma once

#include "sqlite_handles.h"

#include <cstdint>
#include <string>
#include <unordered_map>

class CommittedPages {
public:
	// Opens the file at path, and its log if there is one, read-only: 0,
	// or ENOENT, EISDIR, EINVAL for a file of another kind or one in which
	// no page size can be found, or the errno of open(2) or fstat(2).
	int open(const char *path);

	// Whether page 1 begins with SQLite's header.
	bool has_header() const noexcept { return has_header_; }
	uint32_t page_size() const noexcept { return page_size_; }
	// The bytes of a page SQLite uses: page_size less the header's reserve.
	uint32_t usable_size() const noexcept { return usable_size_; }
	// The pages of the database as its last commit left it, no more than
	// the file and the log hold.
	uint32_t page_count() const noexcept { return page_count_; }
	// The frames of transactions the log committed that cannot be read.
	uint64_t lost_frames() const noexcept { return lost_frames_; }
	// The first 100 bytes of page 1 as committed, zeros where they cannot
	// be read.
	const unsigned char *header() const noexcept { return header_; }

	// Reads page number page into bytes, page_size of them; false when
	// it is not a page of the database or cannot be read.
	bool read(uint32_t page, std::string &bytes) const;

private:
	bool read_log(uint32_t main_page_size);
	bool probe_page_size();
	void settle_page_count();

	Descriptor file_, log_;
	uint64_t file_bytes_ = 0;
	uint32_t page_size_ = 0, usable_size_ = 0, page_count_ = 0;
	bool has_header_ = false;
	uint64_t lost_frames_ = 0;
	unsigned char header_[100]{};
	// The offset in the log of each page's last committed frame's page.
	std::unordered_map<uint32_t, uint64_t> in_log_;
	uint32_t log_pages_ = 0;  // the database's pages at the log's last commit, or 0
};
