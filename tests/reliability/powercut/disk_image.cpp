// SPDX-License-Identifier: MIT
#include "disk_image.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace powercut {

namespace {

// Rebuilds from a recorded run a disk as a power cut before a given operation could leave it. Name
// operations are replayed first, to learn which paths exist and which inode each leads to; then
// come the data operations of those inodes, and last the entries whose parent directory did not
// survive are dropped. Whatever a sync covers is applied, while the fate of the rest is drawn from
// the caller's choices. The resulting image is held in memory until it is written out under a real
// directory.
constexpr uint64_t sector = 512;

bool is_name_op(LogKind kind)
{
	return kind == LogKind::create || kind == LogKind::mkdir || kind == LogKind::link || kind == LogKind::rename ||
		kind == LogKind::unlink;
}

bool is_data_op(LogKind kind)
{
	return kind == LogKind::write || kind == LogKind::durable_write || kind == LogKind::truncate ||
		kind == LogKind::extend;
}

std::string parent_of(std::string_view path)
{
	// "a/b" gives "a"; a path without a slash gives the empty string, which stands for the top
	// directory.
	size_t slash = path.rfind('/');
	return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

bool ends_with(std::string_view s, std::string_view suffix)
{
	return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The positions of the last syncs before a cut.
struct Syncs {
	// Positions are stored one past the sync: a sync at operation 7 stores 8, so i < 8 covers
	// everything before it. Later syncs overwrite earlier ones.
	std::map<uint32_t, size_t> file;
	std::map<std::string, size_t> dir;
	size_t all = 0;  // one past the last sync of everything; 0 for none

	Syncs(const Run &run, size_t cut)
	{
		for (size_t i = 0; i < cut; i++) {
			const Op &op = run.ops[i];
			if (op.kind == LogKind::sync)
				file[op.inode] = i + 1;
			else if (op.kind == LogKind::sync_dir)
				dir[std::string(op.path)] = i + 1;
			else if (op.kind == LogKind::sync_all)
				all = i + 1;
		}
	}

	bool data_durable(size_t i, uint32_t inode) const
	{
		auto it = file.find(inode);
		return i < all || (it != file.end() && i < it->second);
	}

	bool name_durable(size_t i, std::string_view path) const
	{
		// A name depends on a sync of the directory that holds it; syncing the file itself does
		// not count here.
		auto it = dir.find(parent_of(path));
		return i < all || (it != dir.end() && i < it->second);
	}
};

// How a cut treats what was not synced: all kept (as after a crash of
// the process alone), all lost, or each by its own choice.
enum class Policy { keep_all, lose_all, each };

struct Fate {
	Choices &choices;
	Policy policy;

	bool keep()
	{
		if (policy == Policy::each)
			return choices.one_in(2);
		return policy == Policy::keep_all;
	}
};

void put_bytes(std::string &file, uint64_t offset, std::string_view bytes)
{
	// A write past the end fills the gap with zeros, as a hole in a file reads.
	if (file.size() < offset + bytes.size())
		file.resize(offset + bytes.size(), '\0');
	file.replace(offset, bytes.size(), bytes);
}

void apply_data(std::string &file, const Op &op)
{
	if (op.kind == LogKind::write || op.kind == LogKind::durable_write)
		put_bytes(file, op.value, op.data);
	else if (op.kind == LogKind::truncate)
		file.resize(op.value, '\0');
	else if (op.kind == LogKind::extend && file.size() < op.value)
		file.resize(op.value, '\0');
}

// An unsynced write torn at a sector boundary inside it: the sectors
// before the boundary reached the disk, or those after it.  False when
// the write lies within one sector.
bool tear(std::string &file, const Op &op, Choices &choices)
{
	uint64_t start = op.value, end = op.value + op.data.size();
	// The first boundary strictly after the start. A write of 1500 bytes at 300 ends at 1800, so
	// first is 512 and there are (1799 - 512) / 512 + 1 = 3 boundaries: 512, 1024 and 1536. A
	// boundary equal to the end would tear nothing and is not counted.
	uint64_t first = (start / sector + 1) * sector;
	if (first >= end)
		return false;
	uint64_t boundaries = (end - 1 - first) / sector + 1;
	uint64_t at = first + sector * choices.below(boundaries);
	if (choices.one_in(2))
		put_bytes(file, start, op.data.substr(0, at - start));
	else
		put_bytes(file, at, op.data.substr(at - start));
	return true;
}

void apply_name(
	Image &image, std::map<std::string, uint32_t> &inode_at, const std::map<uint32_t, bool> &is_dir, const Op &op)
{
	auto set = [&](const std::string &path, uint32_t inode) {
		auto dir = is_dir.find(inode);
		image[path].directory = dir != is_dir.end() && dir->second;
		inode_at[path] = inode;
	};
	auto drop = [&](const std::string &path) {
		image.erase(path);
		inode_at.erase(path);
	};
	std::string path(op.path), path2(op.path2);
	switch (op.kind) {
	case LogKind::create:
	case LogKind::mkdir:
		set(path, op.inode);
		break;
	case LogKind::link:
		set(path2, op.inode);
		break;
	case LogKind::rename: {
		// a directory takes what is under it along
		std::vector<std::pair<std::string, uint32_t>> moved;
		// Paths under the directory are adjacent in the sorted map, and the slash keeps "ab" out
		// when "a" moves. They are collected first because drop erases from the map being walked.
		for (auto it = inode_at.lower_bound(path + "/");
			it != inode_at.end() && it->first.starts_with(path + "/"); ++it)
			moved.emplace_back(it->first, it->second);
		drop(path);
		set(path2, op.inode);
		for (auto &[from, inode] : moved) {
			// With "a" renamed to "b", "a/db" becomes "b" + "/db".
			drop(from);
			set(path2 + from.substr(path.size()), inode);
		}
		break;
	}
	case LogKind::unlink:
		drop(path);
		break;
	default:
		break;
	}
}

}  // namespace

DiskModel::DiskModel(const Run &run) : run_(run)
{
	for (size_t i = 0; i < run.ops.size(); i++) {
		const Op &op = run.ops[i];
		// Keyed by inode, so a file's writes follow it through renames. Both lists are in
		// ascending order, which lets at_cut stop at the first index past the cut.
		if (is_data_op(op.kind))
			data_ops_[op.inode].push_back(i);
		else if (is_name_op(op.kind))
			name_ops_.push_back(i);
	}
}

Image DiskModel::at_cut(size_t cut, Choices &choices, CutTally &tally) const
{
	Syncs syncs(run_, cut);
	uint64_t pick = choices.below(8);
	// One pick in eight keeps everything, one loses everything, and the other six decide operation
	// by operation.
	Fate fate{choices, pick == 0 ? Policy::keep_all : pick == 1 ? Policy::lose_all : Policy::each};
	tally.cuts++;

	Image image;
	std::map<std::string, uint32_t> inode_at;
	std::map<uint32_t, bool> is_dir;
	for (size_t i : name_ops_) {
		if (i >= cut)
			break;
		const Op &op = run_.ops[i];
		// Noted even if this mkdir is lost, because a later rename that survives still has to know
		// the inode is a directory.
		if (op.kind == LogKind::mkdir)
			is_dir[op.inode] = true;
		// A rename or link across directories is durable only when both are synced; otherwise it
		// is kept or lost as a whole.
		bool durable = (op.path.empty() || syncs.name_durable(i, op.path)) &&
			(op.path2.empty() || syncs.name_durable(i, op.path2));
		if (durable)
			tally.names_synced++;
		else if (fate.keep())
			tally.names_kept++;
		else {
			tally.names_lost++;
			continue;
		}
		apply_name(image, inode_at, is_dir, op);
	}

	std::map<uint32_t, std::string> contents;
	for (auto &[path, inode] : inode_at) {
		// Hard links share one inode, whose operations are replayed once so that its names agree
		// on the contents.
		if (image[path].directory || contents.count(inode) != 0)
			continue;
		std::string &file = contents[inode];
		auto ops = data_ops_.find(inode);
		if (ops == data_ops_.end())
			continue;
		for (size_t i : ops->second) {
			if (i >= cut)
				break;
			const Op &op = run_.ops[i];
			// A durable write needs no later sync. Other unsynced writes may be torn, and one that
			// lies within a single sector falls through to being kept or lost whole.
			if (op.kind == LogKind::durable_write || syncs.data_durable(i, inode)) {
				tally.writes_synced++;
				apply_data(file, op);
			} else if (fate.policy == Policy::each && op.kind == LogKind::write && choices.one_in(4) &&
				tear(file, op, choices)) {
				tally.writes_torn++;
			} else if (fate.keep()) {
				tally.writes_kept++;
				apply_data(file, op);
			} else {
				tally.writes_lost++;
			}
		}
	}

	Image disk;
	for (auto &[path, entry] : image) {
		std::string parent = parent_of(path);
		// A parent sorts before what is under it, so it is already in disk if it survived. Files
		// ending in -shm or -lock are left out of the image.
		if (ends_with(path, "-shm") || ends_with(path, "-lock") ||
			(!parent.empty() && (disk.count(parent) == 0 || !disk[parent].directory)))
			continue;
		disk[path] = entry;
		if (!entry.directory)
			disk[path].bytes = contents[inode_at[path]];
	}
	return disk;
}

void write_image(const Image &image, const std::string &dir)
{
	// The same order creates each directory before its contents; dir itself has to exist.
	for (const auto &[path, entry] : image) {
		std::string full = dir + "/" + path;
		if (entry.directory) {
			if (mkdir(full.c_str(), 0755) != 0)
				throw std::runtime_error("mkdir " + full + ": " + std::strerror(errno));
			continue;
		}
		int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (fd < 0)
			throw std::runtime_error("open " + full + ": " + std::strerror(errno));
		size_t done = 0;
		while (done < entry.bytes.size()) {
			// A write may take fewer bytes than asked, so the loop goes on from what was done.
			ssize_t n = write(fd, entry.bytes.data() + done, entry.bytes.size() - done);
			if (n <= 0) {
				::close(fd);
				throw std::runtime_error("write " + full + ": " + std::strerror(errno));
			}
			done += static_cast<size_t>(n);
		}
		::close(fd);
	}
}

}  // namespace powercut
