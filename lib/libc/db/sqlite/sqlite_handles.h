// SPDX-License-Identifier: MIT
// Owning handles for what the file engine holds of SQLite and of the
// system: connections, statements, the reset of a stepped statement, and
// file descriptors.  Each frees its resource when its owner's life ends.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <new>
#include <string>
#include <unistd.h>
#include <utility>

struct ConnectionClose {
	void operator()(sqlite3 *conn) const noexcept { sqlite3_close_v2(conn); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionClose>;

struct StatementFinalize {
	void operator()(sqlite3_stmt *stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

// Prepares sql on conn into stmt, with SQLite's prepare flags (such as
// SQLITE_PREPARE_PERSISTENT for a statement a handle keeps); returns
// SQLite's result code.
inline int prepare(sqlite3 *conn, const char *sql, Statement &stmt, unsigned flags = 0) noexcept
{
	sqlite3_stmt *raw = nullptr;
	int rc = sqlite3_prepare_v3(conn, sql, -1, flags, &raw, nullptr);
	stmt.reset(raw);
	return rc;
}

// Runs fixed SQL text that returns no rows.
inline int exec(sqlite3 *conn, const char *sql) noexcept
{
	return sqlite3_exec(conn, sql, nullptr, nullptr, nullptr);
}

// Appends the blob in column of stmt's row to bytes and returns its size;
// throws std::bad_alloc when SQLite could not produce it.
inline size_t append_column(std::string &bytes, sqlite3_stmt *stmt, int column)
{
	const void *value = sqlite3_column_blob(stmt, column);
	size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt, column));
	if (value == nullptr && size != 0)
		throw std::bad_alloc();
	bytes.append(static_cast<const char *>(value), size);
	return size;
}

// A text column of stmt's row, with null as empty.
inline const char *column_text(sqlite3_stmt *stmt, int column) noexcept
{
	const unsigned char *text = sqlite3_column_text(stmt, column);
	return text != nullptr ? reinterpret_cast<const char *>(text) : "";
}

// Resets a statement when the scope that steps it ends, so that no
// statement holds a transaction open between calls.
class StepScope {
public:
	explicit StepScope(sqlite3_stmt *stmt) noexcept : stmt_(stmt) {}
	StepScope(const StepScope &) = delete;
	StepScope &operator=(const StepScope &) = delete;
	~StepScope() { sqlite3_reset(stmt_); }

private:
	sqlite3_stmt *stmt_;
};

// A file descriptor, closed at the end of its owner's life.
class Descriptor {
public:
	explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
	Descriptor(Descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
	Descriptor &operator=(Descriptor &&other) noexcept
	{
		std::swap(fd_, other.fd_);
		return *this;
	}
	~Descriptor()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	int get() const noexcept { return fd_; }

private:
	int fd_;
};
