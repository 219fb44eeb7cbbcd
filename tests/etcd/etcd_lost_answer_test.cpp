// SPDX-License-Identifier: MIT
// Calls whose first attempt the cluster carried out but whose answer was
// lost on the way back: the retry on another member must report what the
// first attempt did, not what the retry found because of it; and
// attempts held back until after the call returned, which must not take
// effect then.
#include "lost_answer_proxy.h"
#include "scoped_env.h"
#include "shared_cluster.h"

#include "../support/dbm_handle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace {

struct LostAnswerCase {
	const char *what;
	bool first_write;                    // the call is the handle's first write
	std::function<void(DBM *)> prepare;  // runs before the proxy is armed
	std::function<int(DBM *)> call;      // returns the status to check
	int expected;
	std::function<bool(DBM *)> holds;  // what the database holds after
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

// A group that stores key and deletes other, whose commit is returned.
int group(DBM *db)
{
	if (db_begin(db) != 0 || store(db, key, data, DBM_INSERT) != 0 || dbm_delete(db, as_datum(other)) != 0)
		return -2;
	return db_commit(db);
}

const LostAnswerCase cases[] = {
	{"an insert that was carried out", false, [](DBM *) {},
		[](DBM *db) { return store(db, key, data, DBM_INSERT); }, 0,
		[](DBM *db) { return holds(db, key, data); }},
	{"an insert that created the handle's receipt", true, [](DBM *) {},
		[](DBM *db) { return store(db, key, data, DBM_INSERT); }, 0,
		[](DBM *db) { return holds(db, key, data); }},
	{"an insert of a key another handle holds", false, [](DBM *db) { store(db, key, data, DBM_INSERT); },
		[](DBM *db) { return store(db, key, other, DBM_INSERT); }, 1,
		[](DBM *db) { return holds(db, key, data); }},
	{"a replace", false, [](DBM *db) { store(db, key, data, DBM_INSERT); },
		[](DBM *db) { return store(db, key, other, DBM_REPLACE); }, 0,
		[](DBM *db) { return holds(db, key, other); }},
	{"a delete that was carried out", false, [](DBM *db) { store(db, key, data, DBM_INSERT); },
		[](DBM *db) { return dbm_delete(db, as_datum(key)); }, 0, [](DBM *db) { return absent(db, key); }},
	{"a delete of a missing key", false, [](DBM *) {}, [](DBM *db) { return dbm_delete(db, as_datum(key)); }, -1,
		[](DBM *db) { return absent(db, key); }},
	{"a group that was committed", false, [](DBM *db) { store(db, other, data, DBM_INSERT); }, group, 0,
		[](DBM *db) { return holds(db, key, data) && absent(db, other); }},
};

// The handle on prefix whose calls go through the proxy first, and the
// direct one beside it.
struct Handles {
	DbmHandle direct, through_proxy;
};

Handles open_handles(const LostAnswerProxy &proxy)
{
	EtcdCluster &cluster = shared_cluster();
	std::string prefix = unique_prefix("lost");
	Handles h;
	h.direct = open_dbm(cluster.name(prefix, {1, 2}), O_RDWR | O_CREAT | O_EXCL);
	h.through_proxy = open_dbm(
		"etcd://127.0.0.1:" + std::to_string(proxy.port()) + "," + cluster.name(prefix, {1}).substr(7), O_RDWR);
	return h;
}

TEST(EtcdLostAnswer, RetriedCallsReportWhatTheFirstAttemptDid)
{
	LostAnswerProxy proxy(shared_cluster().client_port(0));
	for (const LostAnswerCase &c : cases) {
		SCOPED_TRACE(c.what);
		Handles h = open_handles(proxy);
		ASSERT_NE(h.direct, nullptr) << std::strerror(errno);
		ASSERT_NE(h.through_proxy, nullptr) << std::strerror(errno);
		c.prepare(h.direct.get());
		if (!c.first_write) {
			ASSERT_EQ(store(h.through_proxy.get(), "warm", "up", DBM_REPLACE), 0);
		}
		int lost = proxy.lost();
		proxy.arm("write");
		errno = 0;
		EXPECT_EQ(c.call(h.through_proxy.get()), c.expected) << std::strerror(errno);
		EXPECT_EQ(proxy.lost(), lost + 1) << "the answer was not lost: the case tests nothing";
		h.through_proxy.reset();
		EXPECT_TRUE(c.holds(h.direct.get()));
	}
}

// A commit refused because another handle changed a key its outcomes
// rested on, whose answer is lost: it applied nothing, and says so.
TEST(EtcdLostAnswer, RefusedCommitIsReportedAsRefused)
{
	LostAnswerProxy proxy(shared_cluster().client_port(0));
	Handles h = open_handles(proxy);
	ASSERT_NE(h.through_proxy, nullptr) << std::strerror(errno);
	DBM *db = h.through_proxy.get();
	ASSERT_EQ(store(db, "warm", "up", DBM_REPLACE), 0);
	ASSERT_EQ(db_begin(db), 0);
	ASSERT_EQ(store(db, key, data, DBM_INSERT), 0);
	ASSERT_EQ(store(h.direct.get(), key, other, DBM_INSERT), 0);
	proxy.arm("write");
	errno = 0;
	EXPECT_EQ(db_commit(db), -1);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_EQ(proxy.lost(), 1);
	EXPECT_TRUE(holds(h.direct.get(), key, other));
}

// An attempt the client gave up on reaches the member after the call
// has returned and another handle has changed the key, as when a member
// paused with the request resumes: it must not take effect.
TEST(EtcdLostAnswer, AbandonedAttemptsNeverTakeEffectLater)
{
	const struct {
		const char *what;
		std::function<void(DBM *)> prepare;
		std::function<int(DBM *)> call;
		std::function<void(DBM *)> then;  // another handle's change afterwards
		std::function<bool(DBM *)> holds;
	} abandoned[] = {
		{"a replace", [](DBM *db) { store(db, key, data, DBM_INSERT); },
			[](DBM *db) { return store(db, key, "first", DBM_REPLACE); },
			[](DBM *db) { store(db, key, "later", DBM_REPLACE); },
			[](DBM *db) { return holds(db, key, "later"); }},
		{"an insert", [](DBM *) {}, [](DBM *db) { return store(db, key, "mine", DBM_INSERT); },
			[](DBM *db) { dbm_delete(db, as_datum(key)); }, [](DBM *db) { return absent(db, key); }},
		{"a delete", [](DBM *db) { store(db, key, data, DBM_INSERT); },
			[](DBM *db) { return dbm_delete(db, as_datum(key)); },
			[](DBM *db) { store(db, key, "again", DBM_INSERT); },
			[](DBM *db) { return holds(db, key, "again"); }},
		{"a group", [](DBM *db) { store(db, other, data, DBM_INSERT); }, group,
			[](DBM *db) {
				dbm_delete(db, as_datum(key));
				store(db, other, "back", DBM_INSERT);
			},
			[](DBM *db) { return absent(db, key) && holds(db, other, "back"); }},
	};
	// Each call waits out one attempt on the held request: a short
	// deadline makes that 500 ms.
	ScopedEnv deadline("NDBM_ETCD_DEADLINE_MS", "2000");
	LostAnswerProxy proxy(shared_cluster().client_port(0));
	for (const auto &c : abandoned) {
		SCOPED_TRACE(c.what);
		Handles h = open_handles(proxy);
		ASSERT_NE(h.through_proxy, nullptr) << std::strerror(errno);
		ASSERT_EQ(store(h.through_proxy.get(), "warm", "up", DBM_REPLACE), 0);
		c.prepare(h.direct.get());
		proxy.hold("write");
		EXPECT_EQ(c.call(h.through_proxy.get()), 0) << std::strerror(errno);
		c.then(h.direct.get());
		ASSERT_TRUE(proxy.release()) << "no attempt was held: the case tests nothing";
		EXPECT_TRUE(c.holds(h.direct.get()));
	}
}

TEST(EtcdLostAnswer, ExclusiveCreationIsItsOwn)
{
	EtcdCluster &cluster = shared_cluster();
	LostAnswerProxy proxy(cluster.client_port(0));
	std::string prefix = unique_prefix("lost-open");
	std::string through_proxy =
		"etcd://127.0.0.1:" + std::to_string(proxy.port()) + "," + cluster.name(prefix, {1}).substr(7);
	proxy.arm("write");
	DbmHandle db = open_dbm(through_proxy, O_RDWR | O_CREAT | O_EXCL);
	EXPECT_NE(db, nullptr) << std::strerror(errno);
	EXPECT_EQ(proxy.lost(), 1);
	db.reset();
	errno = 0;
	EXPECT_EQ(dbm_open(cluster.name(prefix).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644), nullptr);
	EXPECT_EQ(errno, EEXIST);
}

}  // namespace
