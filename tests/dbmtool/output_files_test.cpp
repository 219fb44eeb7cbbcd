// SPDX-License-Identifier: MIT
// What dbmtool writes besides its results: the file a dump writes over,
// as a shell redirection would write it, and names in its messages,
// escaped so that no byte of one drives the terminal.
#include "records.h"
#include "run_dbmtool.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t nobody = 65534;

class OutputFiles : public testing::Test {
protected:
	TempDir dir;
	std::string file = dir / "db";
	std::string out = dir / "out.txt";
	std::string dump_text;

	void SetUp() override
	{
		make_database(file, {{"secret", "s3cr3t"}});
		dump_text = run_dbmtool({file, "dump"}).out;
	}
};

struct stat status_of(const std::string &path)
{
	struct stat st {};
	EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
	return st;
}

// A file of its own for each case; a new file gets 0666 less the umask.
TEST_F(OutputFiles, ADumpKeepsTheModeOfTheFileItReplaces)
{
	struct Case {
		mode_t existing;  // 0: no file yet
		mode_t mask, expected;
	};
	const std::vector<Case> cases = {
		{0600, 022, 0600},
		{0640, 022, 0640},
		{0604, 077, 0604},
		{0660, 0, 0660},
		{0, 022, 0644},
		{0, 027, 0640},
		{0, 0, 0666},
	};
	for (const Case &c : cases) {
		std::string name = dir / ("out-" + std::to_string(&c - cases.data()));
		if (c.existing != 0) {
			write_file(name, "an older dump\n");
			ASSERT_EQ(chmod(name.c_str(), c.existing), 0);
		}
		mode_t saved = umask(c.mask);
		Outcome outcome = run_dbmtool({file, "dump", name});
		umask(saved);
		SCOPED_TRACE(testing::Message() << std::oct << "existing " << c.existing << " umask " << c.mask);
		EXPECT_EQ(outcome.status, 0) << outcome.err;
		EXPECT_EQ(read_file(name), dump_text);
		EXPECT_EQ(status_of(name).st_mode & 07777, c.expected);
	}
}

// Root may give the file any owner; another user gets it as its own,
// and the group's permissions go when the group cannot be kept.
TEST_F(OutputFiles, ADumpKeepsTheOwnerWhereItMay)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to make files of other users";
	write_file(out, "an older dump\n");
	ASSERT_EQ(chown(out.c_str(), nobody, nobody), 0);
	ASSERT_EQ(chmod(out.c_str(), 0640), 0);
	Outcome as_root = run_dbmtool({file, "dump", out});
	EXPECT_EQ(as_root.status, 0) << as_root.err;
	struct stat st = status_of(out);
	EXPECT_EQ(st.st_uid, nobody);
	EXPECT_EQ(st.st_gid, nobody);
	EXPECT_EQ(st.st_mode & 07777, 0640u);

	ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
	ASSERT_EQ(chmod((file + ".db").c_str(), 0644), 0);
	std::string roots = dir / "roots.txt";
	write_file(roots, "an older dump\n");
	ASSERT_EQ(chmod(roots.c_str(), 0666), 0);
	Outcome as_nobody = run_dbmtool({file, "dump", roots}, Launch().as_user_nobody());
	if (as_nobody.status == status_not_started)
		GTEST_SKIP() << "dbmtool cannot be run as user 65534 here";
	EXPECT_EQ(as_nobody.status, 0) << as_nobody.err;
	st = status_of(roots);
	EXPECT_EQ(st.st_uid, nobody);
	EXPECT_EQ(st.st_mode & 07777, 0606u);
	EXPECT_EQ(read_file(roots), dump_text);

	// As a redirection: a file the user may not write is left as it is.
	std::string read_only = dir / "read-only.txt";
	write_file(read_only, "kept\n");
	ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
	Outcome refused = run_dbmtool({file, "dump", read_only}, Launch().as_user_nobody());
	EXPECT_EQ(refused.status, 3);
	EXPECT_EQ(refused.err, "dbmtool: " + read_only + ": Permission denied\n");
	EXPECT_EQ(read_file(read_only), "kept\n");
}

// Through a symbolic link the dump goes to the file the link leads to,
// and the link stays.
TEST_F(OutputFiles, ADumpWritesThroughSymbolicLinks)
{
	std::filesystem::create_directory(dir / "sub");
	write_file(dir / "sub/target.txt", "an older dump\n");
	ASSERT_EQ(chmod((dir / "sub/target.txt").c_str(), 0600), 0);
	ASSERT_EQ(symlink("sub/target.txt", (dir / "to-file").c_str()), 0);
	ASSERT_EQ(symlink("to-file", (dir / "to-link").c_str()), 0);
	ASSERT_EQ(symlink("sub/new.txt", (dir / "to-missing").c_str()), 0);
	ASSERT_EQ(symlink(dir.path().c_str(), (dir / "sub/up").c_str()), 0);
	ASSERT_EQ(symlink("/dev/null", (dir / "to-device").c_str()), 0);
	struct Case {
		std::string link, target;  // target: "" when nothing is written to a file
		mode_t mode;
	};
	mode_t saved = umask(022);
	const std::vector<Case> cases = {
		{"to-file", "sub/target.txt", 0600},
		{"to-link", "sub/target.txt", 0600},
		{"to-missing", "sub/new.txt", 0644},
		{"sub/up/to-file", "sub/target.txt", 0600},
		{"to-device", "", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.link);
		std::string link = dir / c.link;
		struct stat before = status_of(link);
		Outcome outcome = run_dbmtool({file, "dump", link});
		EXPECT_EQ(outcome.status, 0) << outcome.err;
		EXPECT_TRUE(S_ISLNK(status_of(link).st_mode));
		EXPECT_EQ(status_of(link).st_ino, before.st_ino);
		if (!c.target.empty()) {
			EXPECT_EQ(read_file(dir / c.target), dump_text);
			EXPECT_EQ(status_of(dir / c.target).st_mode & 07777, c.mode);
		}
	}
	umask(saved);

	ASSERT_EQ(symlink("loop-b", (dir / "loop-a").c_str()), 0);
	ASSERT_EQ(symlink("loop-a", (dir / "loop-b").c_str()), 0);
	std::vector<std::string> before = dir.entries();
	Outcome loop = run_dbmtool({file, "dump", dir / "loop-a"});
	EXPECT_EQ(loop.status, 3);
	EXPECT_EQ(loop.err, "dbmtool: " + dir / "loop-a" + ": Too many levels of symbolic links\n");
	EXPECT_EQ(dir.entries(), before);
}

// Every message and line that names a database or a file writes the
// name escaped, as keys are.
TEST_F(OutputFiles, NamesAreEscapedWhereverTheyAreShown)
{
	std::string raw = dir / "n\x1b]0;title\x07\x1b[2J";
	std::string shown = dir / "n\\x1b]0;title\\x07\\x1b[2J";
	std::string tab = dir / "t\tab\xe2\x80\xae";
	std::string tab_shown = dir / "t\\tab\\xe2\\x80\\xae";
	struct Case {
		std::vector<std::string> args;
		int status;
		std::string out, err;
	};
	const std::vector<Case> cases = {
		{{raw, "get", "k"}, 3, "", "dbmtool: " + shown + ".db: No such file or directory\n"},
		{{raw, "put", "k", "v"}, 0, "", ""},
		{{raw, "get", "x\x1b"}, 1, "", "dbmtool: " + shown + ".db: key not found: x\\x1b\n"},
		{{raw, "check"}, 0, shown + ".db: intact, 1 record\n", ""},
		{{raw, "info"}, 0, "file: " + shown + ".db\nengine: sqlite\nrecords: 1\n", ""},
		{{raw + ".db", "create"}, 3, "", "dbmtool: " + shown + ".db: File exists\n"},
		{{file, "load", tab}, 3, "", "dbmtool: " + tab_shown + ": No such file or directory\n"},
		{{file, "dump", tab + "/x"}, 3, "", "dbmtool: " + tab_shown + "/x: No such file or directory\n"},
		{{file, "\x1b[2J"}, 2, "",
			"dbmtool: unknown command '\\x1b[2J'\nTry 'dbmtool --help' for more information.\n"},
		{{file, "get",
			 "--\x9b"
			 "31m"},
			2, "", "dbmtool: unknown option '--\\x9b31m'\nTry 'dbmtool --help' for more information.\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.args));
		Outcome outcome = run_dbmtool(c.args);
		EXPECT_EQ(outcome.status, c.status);
		EXPECT_TRUE(outcome.out.starts_with(c.out)) << outcome.out;
		EXPECT_EQ(outcome.err, c.err);
	}
}

}  // namespace
