// What the tests on real files share: a temporary directory, datum
// helpers and child processes.
#pragma once

#include <ndbm.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// A fresh directory, removed with everything in it at the end of its scope.
class TempDir {
public:
	TempDir()
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "ndbm-test-XXXXXX").string();
		if (mkdtemp(pattern.data()) == nullptr)
			throw std::runtime_error("mkdtemp failed");
		path_ = pattern;
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	~TempDir()
	{
		std::error_code ignored;
		std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
			std::filesystem::perm_options::add, ignored);
		std::filesystem::remove_all(path_, ignored);
	}
	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

inline datum as_datum(const std::string &s)
{
	return datum{const_cast<char *>(s.data()), s.size()};
}

inline std::string as_string(datum d)
{
	return d.dptr == nullptr ? std::string() : std::string(static_cast<const char *>(d.dptr), d.dsize);
}

// Closes a handle at the end of its scope.
struct DbmCloser {
	void operator()(DBM *db) const noexcept { dbm_close(db); }
};
using DbmHandle = std::unique_ptr<DBM, DbmCloser>;

inline DbmHandle open_dbm(const std::string &file, int flags = O_RDWR | O_CREAT, mode_t mode = 0644)
{
	return DbmHandle(dbm_open(file.c_str(), flags, mode));
}

// Runs body in a child process and returns its exit status, or -1 when
// the child did not exit normally.
inline int in_child(const std::function<int()> &body)
{
	pid_t pid = fork();
	if (pid == 0) {
		int status = 1;
		try {
			status = body();
		} catch (...) {
		}
		_exit(status);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

// Runs body in a child process without the power to override file
// permissions: as the user nobody when the tests run as root.
inline int in_unprivileged_child(const std::function<int()> &body)
{
	return in_child([&] {
		if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
			return 99;
		return body();
	});
}
