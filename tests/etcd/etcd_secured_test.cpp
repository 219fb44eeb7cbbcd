// SPDX-License-Identifier: MIT
// A member that serves clients over TLS, asks for a client certificate
// and has user authentication on: the engine reaches it with the files
// and the user that the environment names, fails at once with the errno
// that names the setting to look at when the files do not match the
// member's TLS, and with EACCES without the user, which dbmtool explains
// in the words the library kept of the failure.
#include "etcd_cluster.h"
#include "scoped_env.h"

#include "../dbmtool/run_dbmtool.h"
#include "../support/dbm_handle.h"
#include "../support/file_bytes.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace {

class EtcdSecured : public ::testing::Test {
protected:
	static constexpr long token_ttl_s = 1;

	void SetUp() override
	{
		std::string script = std::string(ETCD_TEST_SOURCE_DIR) + "/make_test_certs.sh";
		ASSERT_EQ(std::system((script + " " + certs_.path()).c_str()), 0);
		// Files of another authority, which the member does not trust.
		std::filesystem::create_directory(certs_ / "other");
		ASSERT_EQ(std::system((script + " " + (certs_ / "other")).c_str()), 0);
		EtcdOptions options;
		options.size = 1;
		options.args = {"--cert-file", certs_ / "server.crt", "--key-file", certs_ / "server.key",
			"--trusted-ca-file", certs_ / "ca.crt", "--client-cert-auth", "--auth-token-ttl",
			std::to_string(token_ttl_s)};
		options.ca = certs_ / "ca.crt";
		options.cert = certs_ / "client.crt";
		options.key = certs_ / "client.key";
		cluster_ = std::make_unique<EtcdCluster>(options);
		// root may do anything; reader may only read.
		for (const auto &[path, body] : std::vector<std::pair<std::string, std::string>>{
			     {"/v3/auth/role/add", R"({"name":"root"})"},
			     {"/v3/auth/user/add", R"({"name":"root","password":")" + password_ + "\"}"},
			     {"/v3/auth/user/grant", R"({"user":"root","role":"root"})"},
			     {"/v3/auth/role/add", R"({"name":"reader"})"},
			     // The keys from "p" up to "q", in base64.
			     {"/v3/auth/role/grant",
				     R"({"name":"reader","perm":{"permType":"READ","key":"cA==","range_end":"cQ=="}})"},
			     {"/v3/auth/user/add", R"({"name":"reader","password":")" + password_ + "\"}"},
			     {"/v3/auth/user/grant", R"({"user":"reader","role":"reader"})"},
			     {"/v3/auth/enable", "{}"}})
			ASSERT_NE(cluster_->post(0, path, body), "") << path;
		write_file(certs_ / "password", password_ + "\n");
		name_ = "etcd://127.0.0.1:" + std::to_string(cluster_->client_port(0)) + "/p";
	}

	void mismatched_files_fail_at_once();
	void files_and_users();

	TempDir certs_;
	std::unique_ptr<EtcdCluster> cluster_;
	std::string password_ = "not-a-real-secret";
	std::string name_;
};

// Each mismatch of the files fails the open at once, long before the
// deadline, with its own errno; then the right files and users.  One test,
// so that one member serves every case.
TEST_F(EtcdSecured, FilesAndUserFromTheEnvironment)
{
	mismatched_files_fail_at_once();
	files_and_users();
}

void EtcdSecured::mismatched_files_fail_at_once()
{
	ScopedEnv deadline("NDBM_ETCD_DEADLINE_MS", "60000");
	const struct {
		const char *what;
		std::string ca, cert, key;
		int err;
	} cases[] = {
		{"no TLS at all: plain HTTP to a TLS listener", "", "", "", EPROTO},
		{"no client certificate", certs_ / "ca.crt", "", "", ENOKEY},
		{"a client certificate the member does not trust", certs_ / "ca.crt", certs_ / "other/client.crt",
			certs_ / "other/client.key", ENOKEY},
		{"a CA that does not verify the member", certs_ / "other/ca.crt", certs_ / "client.crt",
			certs_ / "client.key", EKEYREJECTED},
		{"a CA file that is not there", certs_ / "no-such-ca.crt", "", "", ENOENT},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::unique_ptr<ScopedEnv>> env;
		for (const auto &[name, value] : {std::pair<const char *, std::string>{"NDBM_ETCD_CACERT", c.ca},
			     {"NDBM_ETCD_CERT", c.cert}, {"NDBM_ETCD_KEY", c.key}})
			if (!value.empty())
				env.push_back(std::make_unique<ScopedEnv>(name, value));
		auto start = std::chrono::steady_clock::now();
		errno = 0;
		EXPECT_EQ(dbm_open(name_.c_str(), O_RDONLY, 0), nullptr);
		EXPECT_EQ(errno, c.err) << std::strerror(errno);
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
			<< "it waited for the deadline";
	}
}

void EtcdSecured::files_and_users()
{
	ScopedEnv deadline("NDBM_ETCD_DEADLINE_MS", "1500");
	ScopedEnv ca("NDBM_ETCD_CACERT", certs_ / "ca.crt");
	ScopedEnv cert("NDBM_ETCD_CERT", certs_ / "client.crt");
	ScopedEnv key("NDBM_ETCD_KEY", certs_ / "client.key");
	errno = 0;
	EXPECT_EQ(dbm_open(name_.c_str(), O_RDWR | O_CREAT, 0644), nullptr) << "no user";
	EXPECT_EQ(errno, EACCES);
	EXPECT_EQ(run_dbmtool({name_, "count"}).err,
		"dbmtool: " + name_ +
			": Permission denied (the etcd cluster refused the user NDBM_ETCD_USER names, its password, or "
			"the request)\n");

	ScopedEnv user("NDBM_ETCD_USER", "root");
	{
		ScopedEnv missing("NDBM_ETCD_PASSWORD_FILE", certs_ / "no-such-file");
		errno = 0;
		EXPECT_EQ(dbm_open(name_.c_str(), O_RDWR | O_CREAT, 0644), nullptr);
		EXPECT_EQ(errno, ENOENT);
	}
	{
		write_file(certs_ / "wrong", "wrong\n");
		ScopedEnv wrong("NDBM_ETCD_PASSWORD_FILE", certs_ / "wrong");
		errno = 0;
		EXPECT_EQ(dbm_open(name_.c_str(), O_RDWR | O_CREAT, 0644), nullptr);
		EXPECT_EQ(errno, EACCES);
	}
	ScopedEnv password("NDBM_ETCD_PASSWORD_FILE", certs_ / "password");
	DbmHandle db = open_dbm(name_, O_RDWR | O_CREAT);
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	std::string k = "k", d = "d";
	EXPECT_EQ(dbm_store(db.get(), as_datum(k), as_datum(d), DBM_INSERT), 0);

	// The token runs out; the handle gets a new one by itself.
	std::this_thread::sleep_for(std::chrono::seconds(token_ttl_s + 1));
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum(k))), d) << std::strerror(errno);
	EXPECT_EQ(dbm_error(db.get()), 0);

	ScopedEnv reader("NDBM_ETCD_USER", "reader");
	DbmHandle reading = open_dbm(name_, O_RDONLY);
	ASSERT_NE(reading, nullptr) << std::strerror(errno);
	EXPECT_EQ(as_string(dbm_fetch(reading.get(), as_datum(k))), d);
	DbmHandle refused = open_dbm(name_, O_RDWR);
	ASSERT_NE(refused, nullptr) << "opening changes nothing";
	errno = 0;
	EXPECT_EQ(dbm_store(refused.get(), as_datum(k), as_datum(d), DBM_REPLACE), -1);
	EXPECT_EQ(errno, EACCES);
}

}  // namespace
