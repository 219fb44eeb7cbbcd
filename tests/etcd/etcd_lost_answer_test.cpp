// SPDX-License-Identifier: MIT
// Calls whose first attempt the cluster carried out but whose answer was
// lost on the way back: the retry on another member must report what the
// first attempt did, not what the retry found because of it.
#include "lost_answer_proxy.h"
#include "shared_cluster.h"

#include "../support/dbm_handle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace {

struct LostAnswerCase {
	const char *what;
	const char *path;                       // the request whose answer is lost
	std::function<void(DBM *)> prepare;     // runs before the proxy is armed
	std::function<int(DBM *)> call;         // returns the status to check
	int expected;
	std::function<bool(DBM *)> holds;       // what the database holds after
};

std::string key = "key", data = "data", other = "other";

int store(DBM *db, const std::string &k, const std::string &d, int mode)
{
	return dbm_store(db, as_datum(k), as_datum(d), mode);
}

bool holds(DBM *db, const std::string &k, const std::string &d)
{
	datum found = dbm_fetch(db, as_datum(k));
	return found.dptr != nullptr && as_string(found) == d;
}

bool absent(DBM *db, const std::string &k)
{
	return dbm_fetch(db, as_datum(k)).dptr == nullptr;
}

const LostAnswerCase cases[] = {
	{"an insert that was carried out", "/v3/kv/txn", [](DBM *) {},
		[](DBM *db) { return store(db, key, data, DBM_INSERT); }, 0,
		[](DBM *db) { return holds(db, key, data); }},
	{"an insert of a key another handle holds", "/v3/kv/txn",
		[](DBM *db) { store(db, key, data, DBM_INSERT); },
		[](DBM *db) { return store(db, key, other, DBM_INSERT); }, 1,
		[](DBM *db) { return holds(db, key, data); }},
	{"a replace", "/v3/kv/put", [](DBM *db) { store(db, key, data, DBM_INSERT); },
		[](DBM *db) { return store(db, key, other, DBM_REPLACE); }, 0,
		[](DBM *db) { return holds(db, key, other); }},
	{"a delete that was carried out", "/v3/kv/deleterange",
		[](DBM *db) { store(db, key, data, DBM_INSERT); },
		[](DBM *db) { return dbm_delete(db, as_datum(key)); }, 0,
		[](DBM *db) { return absent(db, key); }},
	{"a delete of a missing key", "/v3/kv/deleterange", [](DBM *) {},
		[](DBM *db) { return dbm_delete(db, as_datum(key)); }, -1,
		[](DBM *db) { return absent(db, key); }},
	{"a group that was committed", "/v3/kv/txn",
		[](DBM *db) { store(db, other, data, DBM_INSERT); },
		[](DBM *db) {
			if (db_begin(db) != 0 || store(db, key, data, DBM_INSERT) != 0 ||
			    dbm_delete(db, as_datum(other)) != 0)
				return -2;
			return db_commit(db);
		}, 0,
		[](DBM *db) { return holds(db, key, data) && absent(db, other); }},
};

TEST(EtcdLostAnswer, RetriedCallsReportWhatTheFirstAttemptDid)
{
	EtcdCluster &cluster = shared_cluster();
	LostAnswerProxy proxy(cluster.client_port(0));
	for (const LostAnswerCase &c : cases) {
		SCOPED_TRACE(c.what);
		std::string prefix = unique_prefix("lost");
		// The proxy comes first in the name, so the handle's calls go through it.
		std::string through_proxy = "etcd://127.0.0.1:" + std::to_string(proxy.port()) + "," +
			cluster.name(prefix, {1}).substr(7);
		DbmHandle direct = open_dbm(cluster.name(prefix, {1, 2}), O_RDWR | O_CREAT | O_EXCL);
		ASSERT_NE(direct, nullptr) << std::strerror(errno);
		c.prepare(direct.get());
		DbmHandle db = open_dbm(through_proxy, O_RDWR);
		ASSERT_NE(db, nullptr) << std::strerror(errno);
		int lost = proxy.lost();
		proxy.arm(c.path);
		errno = 0;
		EXPECT_EQ(c.call(db.get()), c.expected) << std::strerror(errno);
		EXPECT_EQ(proxy.lost(), lost + 1) << "the answer was not lost: the case tests nothing";
		db.reset();
		EXPECT_TRUE(c.holds(direct.get()));
	}
}

TEST(EtcdLostAnswer, ExclusiveCreationIsItsOwn)
{
	EtcdCluster &cluster = shared_cluster();
	LostAnswerProxy proxy(cluster.client_port(0));
	std::string prefix = unique_prefix("lost-open");
	std::string through_proxy = "etcd://127.0.0.1:" + std::to_string(proxy.port()) + "," +
		cluster.name(prefix, {1}).substr(7);
	proxy.arm("/v3/kv/txn");
	DbmHandle db = open_dbm(through_proxy, O_RDWR | O_CREAT | O_EXCL);
	EXPECT_NE(db, nullptr) << std::strerror(errno);
	EXPECT_EQ(proxy.lost(), 1);
	db.reset();
	errno = 0;
	EXPECT_EQ(dbm_open(cluster.name(prefix).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644), nullptr);
	EXPECT_EQ(errno, EEXIST);
}

}  // namespace
