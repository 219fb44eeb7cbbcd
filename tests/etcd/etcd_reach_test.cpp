// SPDX-License-Identifier: MIT
// A name whose cluster cannot be reached fails the open at once, long
// before the deadline, with the errno of why: nothing listens, the host
// has no address, or the member speaks plain HTTP to a client set for
// TLS; one dead member beside a live one costs nothing.  The deadline
// is set far beyond each bound, so that no case passes by waiting it out.
#include "refusing_port.h"
#include "scoped_env.h"
#include "shared_cluster.h"

#include "../support/dbm_handle.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto at_once = std::chrono::seconds(10);

TEST(EtcdReach, AClusterThatCannotBeReachedFailsAtOnceSayingWhy)
{
	ScopedEnv deadline("NDBM_ETCD_DEADLINE_MS", "60000");
	RefusingPort dead, also_dead;
	TempDir certs;
	std::string script = std::string(ETCD_TEST_SOURCE_DIR) + "/make_test_certs.sh";
	ASSERT_EQ(std::system((script + " " + certs.path()).c_str()), 0);
	std::string live = "127.0.0.1:" + std::to_string(shared_cluster().client_port(0));
	const struct {
		const char *what;
		std::string members;
		std::string ca;
		int err;
	} cases[] = {
		{"nothing listens", dead.member(), "", ECONNREFUSED},
		{"nothing listens on either", dead.member() + "," + also_dead.member(), "", ECONNREFUSED},
		{"no address", "nosuchhost.invalid:2379", "", ENXIO},
		{"no address and nothing listens", "nosuchhost.invalid:2379," + dead.member(), "", ECONNREFUSED},
		{"https to a member that serves http", live, certs / "ca.crt", EPROTO},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::unique_ptr<ScopedEnv> ca;
		if (!c.ca.empty())
			ca = std::make_unique<ScopedEnv>("NDBM_ETCD_CACERT", c.ca);
		std::string name = "etcd://" + c.members + "/" + unique_prefix("reach");
		Clock::time_point start = Clock::now();
		errno = 0;
		EXPECT_EQ(dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644), nullptr);
		EXPECT_EQ(errno, c.err) << std::strerror(errno);
		EXPECT_LT(Clock::now() - start, at_once);
	}

	// A dead member beside a live one is passed over, at every call.
	std::string name = "etcd://" + dead.member() + "," + live + "/" + unique_prefix("reach");
	DbmHandle db = open_dbm(name, O_RDWR | O_CREAT | O_EXCL);
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	std::string key = "k";
	Clock::time_point start = Clock::now();
	for (int i = 0; i < 5; i++)
		ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(key), DBM_REPLACE), 0) << std::strerror(errno);
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum(key))), key);
	EXPECT_LT(Clock::now() - start, at_once);
}

}  // namespace
