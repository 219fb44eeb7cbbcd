// SPDX-License-Identifier: MIT
// The log the interposer writes and the replayer reads: one record per
// operation on a file or directory under the watched directory, and the
// marks the workload makes around each call, in the order they happened.
// Paths are relative to the watched directory ("" is the directory
// itself).  The interposer gives each file and directory it sees created
// an inode number of its own, so that a number the kernel reuses after an
// unlink never names two files.
#pragma once

#include <cstdint>

namespace powercut {

enum class LogKind : uint32_t {
	create,         // path names new file inode
	mkdir,          // path names new directory inode
	link,           // path2 names inode (which path also names, or none with AT_EMPTY_PATH)
	rename,         // path2 names inode, path names nothing
	unlink,         // path names nothing (unlink and rmdir)
	write,          // data written at value on inode
	truncate,       // inode cut or grown to value bytes
	extend,         // inode grown to at least value bytes (fallocate)
	sync,           // inode's data synced (fsync, fdatasync)
	sync_dir,       // the entries of directory path synced
	sync_all,       // everything synced (sync, syncfs)
	close,          // a descriptor of inode closed; nothing becomes durable
	unsupported,    // the run did something the replayer cannot rebuild; data says what
	call_begin,     // the workload starts call number value; data describes it
	call_done,      // call number value returned; data holds its kind and effects
	durable_write,  // data written at value on inode through a descriptor opened
			// with O_SYNC or O_DSYNC: durable when the write returned
};

// The fixed head of a record; path, then path2, then data follow it.
struct LogHead {
	LogKind kind;
	uint32_t inode;
	uint64_t value;
	uint32_t path_size;
	uint32_t path2_size;
	uint64_t data_size;
};
static_assert(sizeof(LogHead) == 32, "the same layout in the interposer and the replayer");

// The environment the interposer reads at load time.
inline constexpr const char *env_log_fd = "NDBM_POWERCUT_LOG_FD";  // the descriptor to write it to
inline constexpr const char *env_dir = "NDBM_POWERCUT_DIR";        // the watched directory, absolute

// The mark function the interposer exports for the workload to find with
// dlsym: void powercut_mark(LogKind kind, uint64_t call, const void *bytes, size_t size).
inline constexpr const char *mark_symbol = "powercut_mark";
using MarkFunction = void (*)(LogKind, uint64_t, const void *, uint64_t);

}  // namespace powercut
