// SPDX-License-Identifier: MIT
// What the ndbm calls do on an etcd handle beyond what the behaviour
// tests check on every engine, against a real three-member cluster: any
// bytes, long walks, seeks, open flags, errors, read-only handles, groups
// and the one state of the cluster they read, the isolation of prefixes,
// and db_info and db_check.
#include "cluster_keys.h"
#include "contents.h"
#include "scoped_env.h"
#include "shared_cluster.h"

#include "../support/dbm_handle.h"
#include "../support/file_bytes.h"
#include "../support/temp_dir.h"

#include <ndbm/db.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

class EtcdBehaviour : public ::testing::Test {
protected:
	// A new prefix, created empty.
	DbmHandle fresh(const std::string &base = "t")
	{
		name_ = shared_cluster().name(unique_prefix(base));
		DbmHandle db = open_dbm(name_, O_RDWR | O_CREAT | O_EXCL);
		EXPECT_NE(db, nullptr) << std::strerror(errno);
		return db;
	}
	std::string name_;
};

TEST_F(EtcdBehaviour, AnyBytesAndEmptyKeysAndData)
{
	DbmHandle db = fresh();
	ASSERT_NE(db, nullptr);
	const std::vector<std::pair<std::string, std::string>> records = {
		{"", "under the empty key"},
		{"empty data", ""},
		{std::string("\0", 1), std::string("\0\0", 2)},
		{std::string("a\0b", 3), "\xff\xfe"},
		{"\xff", std::string(70000, 'x')},
	};
	for (const auto &[key, data] : records)
		EXPECT_EQ(dbm_store(db.get(), as_datum(key), as_datum(data), DBM_INSERT), 0);
	for (const auto &[key, data] : records) {
		datum d = dbm_fetch(db.get(), as_datum(key));
		ASSERT_NE(d.dptr, nullptr) << "key of " << key.size() << " bytes";
		EXPECT_EQ(as_string(d), data);
	}
	EXPECT_EQ(dbm_store(db.get(), datum{nullptr, 0}, as_datum(std::string("null")), DBM_REPLACE), 0);
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum(std::string()))), "null");
	std::map<std::string, std::string> expected(records.begin(), records.end());
	expected[""] = "null";
	EXPECT_EQ(contents(db.get()), expected);
}

TEST_F(EtcdBehaviour, WalksInKeyOrderAcrossBatches)
{
	DbmHandle db = fresh();
	ASSERT_NE(db, nullptr);
	std::map<std::string, std::string> expected;
	for (int i = 0; i < 300; i++) {
		std::string key = "k" + std::to_string(i * 7919 % 1000);
		expected[key] = std::to_string(i);
		ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(expected[key]), DBM_REPLACE), 0);
	}
	std::vector<std::string> walked;
	for (datum k = dbm_firstkey(db.get()); k.dptr != nullptr; k = dbm_nextkey(db.get()))
		walked.push_back(as_string(k));
	std::vector<std::string> keys;
	for (const auto &[key, data] : expected)
		keys.push_back(key);
	EXPECT_EQ(walked, keys);
	EXPECT_EQ(dbm_nextkey(db.get()).dptr, nullptr);
	EXPECT_EQ(dbm_error(db.get()), 0);
}

TEST_F(EtcdBehaviour, OpenFlagsActAsOnAFile)
{
	std::string name = shared_cluster().name(unique_prefix("flags"));
	errno = 0;
	EXPECT_EQ(dbm_open(name.c_str(), O_RDWR, 0), nullptr);
	EXPECT_EQ(errno, ENOENT);
	DbmHandle db = open_dbm(name, O_RDWR | O_CREAT | O_EXCL);
	ASSERT_NE(db, nullptr);
	std::string key = "k";
	ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(key), DBM_INSERT), 0);
	errno = 0;
	EXPECT_EQ(dbm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644), nullptr);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_NE(open_dbm(name, O_RDWR | O_CREAT), nullptr) << "O_CREAT alone opens what exists";
	EXPECT_NE(as_string(dbm_fetch(db.get(), as_datum(key))), "");
	errno = 0;
	EXPECT_EQ(dbm_open(name.c_str(), O_RDONLY | O_TRUNC, 0), nullptr);
	EXPECT_EQ(errno, EINVAL);
	DbmHandle truncated = open_dbm(name, O_RDWR | O_TRUNC);
	ASSERT_NE(truncated, nullptr);
	EXPECT_EQ(dbm_firstkey(truncated.get()).dptr, nullptr);
	EXPECT_EQ(dbm_fetch(db.get(), as_datum(key)).dptr, nullptr) << "other handles see it emptied";
}

TEST_F(EtcdBehaviour, ReadOnlyHandlesRefuseWrites)
{
	DbmHandle writer = fresh();
	ASSERT_NE(writer, nullptr);
	std::string key = "k", data = "d";
	ASSERT_EQ(dbm_store(writer.get(), as_datum(key), as_datum(data), DBM_INSERT), 0);
	DbmHandle reader = open_dbm(name_, O_RDONLY);
	ASSERT_NE(reader, nullptr);
	EXPECT_EQ(as_string(dbm_fetch(reader.get(), as_datum(key))), data);
	errno = 0;
	EXPECT_LT(dbm_store(reader.get(), as_datum(key), as_datum(key), DBM_REPLACE), 0);
	EXPECT_EQ(errno, EPERM);
	EXPECT_EQ(dbm_error(reader.get()), 1);
	EXPECT_EQ(dbm_clearerr(reader.get()), 0);
	EXPECT_EQ(dbm_error(reader.get()), 0);
	errno = 0;
	EXPECT_EQ(dbm_delete(reader.get(), as_datum(key)), -1);
	EXPECT_EQ(errno, EPERM);
	ASSERT_EQ(db_begin(reader.get()), 0) << "a read group: " << std::strerror(errno);
	errno = 0;
	EXPECT_EQ(dbm_delete(reader.get(), as_datum(key)), -1);
	EXPECT_EQ(errno, EPERM);
	EXPECT_EQ(db_commit(reader.get()), 0) << "a refused delete leaves the read group as it is";
}

TEST_F(EtcdBehaviour, ErrorsHaveTheirErrno)
{
	// A name of this engine that has no etcd form is refused before any
	// member is reached (the parser's cases are in etcd_unit_test.cpp).
	errno = 0;
	EXPECT_EQ(dbm_open("ETCD://127.0.0.1:2379/", O_RDWR | O_CREAT, 0644), nullptr);
	EXPECT_EQ(errno, EINVAL);

	DbmHandle db = fresh();
	ASSERT_NE(db, nullptr);
	std::string key = "k", big(1600 * 1024, 'b'), fits(1500 * 1024, 'f');
	errno = 0;
	EXPECT_EQ(dbm_store(db.get(), as_datum(key), as_datum(big), DBM_REPLACE), -1);
	EXPECT_EQ(errno, E2BIG);
	EXPECT_EQ(dbm_error(db.get()), 1);
	dbm_clearerr(db.get());
	EXPECT_EQ(dbm_store(db.get(), as_datum(key), as_datum(fits), DBM_INSERT), 0);
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum(key))), fits);
	errno = 0;
	EXPECT_EQ(dbm_store(db.get(), datum{nullptr, 3}, as_datum(key), DBM_REPLACE), -1);
	EXPECT_EQ(errno, EINVAL);

	// Told of a larger limit than the cluster's, the engine sends what
	// the cluster refuses: past its gRPC limit as well (3 MB), or within
	// it; both are too large, neither a cluster out of space.
	{
		ScopedEnv larger("NDBM_ETCD_MAX_REQUEST_BYTES", "8000000");
		DbmHandle told = open_dbm(name_, O_RDWR);
		ASSERT_NE(told, nullptr);
		for (size_t size : {size_t{3} << 20, size_t{1700} << 10}) {
			errno = 0;
			EXPECT_EQ(dbm_store(told.get(), as_datum(key), as_datum(std::string(size, 'l')), DBM_REPLACE),
				-1);
			EXPECT_EQ(errno, E2BIG) << size << " bytes: " << std::strerror(errno);
			dbm_clearerr(told.get());
		}
	}
	errno = 0;
	EXPECT_EQ(dbm_dirfno(db.get()), -1);
	EXPECT_EQ(errno, ENOTSUP);
}

TEST_F(EtcdBehaviour, GroupsCommitAsOneTransaction)
{
	DbmHandle db = fresh();
	ASSERT_NE(db, nullptr);
	DbmHandle other = open_dbm(name_, O_RDONLY);
	ASSERT_NE(other, nullptr);
	std::string gone = "gone", kept = "kept", data = "d";
	ASSERT_EQ(dbm_store(db.get(), as_datum(gone), as_datum(data), DBM_INSERT), 0);
	ASSERT_EQ(db_begin(db.get()), 0);
	EXPECT_EQ(db_begin(db.get()), -1);
	std::map<std::string, std::string> expected;
	for (int i = 0; i < 100; i++) {
		std::string key = "g" + std::to_string(i);
		expected[key] = data;
		ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(data), DBM_INSERT), 0);
	}
	EXPECT_EQ(dbm_store(db.get(), as_datum(gone), as_datum(data), DBM_INSERT), 1);
	EXPECT_EQ(dbm_delete(db.get(), as_datum(gone)), 0);
	EXPECT_EQ(dbm_delete(db.get(), as_datum(gone)), -1) << "the group sees its own delete";
	EXPECT_EQ(contents(db.get()), expected) << "the group's handle sees the group";
	EXPECT_EQ(contents(other.get()), (std::map<std::string, std::string>{{gone, data}}));
	ASSERT_EQ(db_commit(db.get()), 0);
	EXPECT_EQ(contents(other.get()), expected);
	EXPECT_EQ(db_commit(db.get()), -1);
	dbm_clearerr(db.get());

	// Past one cluster transaction (128 operations) the group goes on in
	// a generation of its own and commits whole, its inserts and deletes
	// reported as the records were; nothing of it is seen before.
	ASSERT_EQ(db_begin(db.get()), 0);
	for (int i = 0; i < 300; i++) {
		std::string key = "over" + std::to_string(i);
		expected[key] = data;
		ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(data), DBM_INSERT), 0) << i;
	}
	EXPECT_EQ(dbm_store(db.get(), as_datum("g1"), as_datum(data), DBM_INSERT), 1);
	EXPECT_EQ(dbm_store(db.get(), as_datum("over7"), as_datum(data), DBM_INSERT), 1);
	for (const char *key : {"g2", "over8"}) {
		EXPECT_EQ(dbm_delete(db.get(), as_datum(key)), 0) << key;
		expected.erase(key);
	}
	EXPECT_EQ(dbm_delete(db.get(), as_datum("g2")), -1);
	EXPECT_EQ(dbm_error(db.get()), 0);
	EXPECT_EQ(contents(db.get()), expected) << "the group sees itself";
	EXPECT_EQ(contents(other.get()).size(), 100u) << "others see none of it";
	ASSERT_EQ(db_commit(db.get()), 0) << std::strerror(errno);
	EXPECT_EQ(contents(other.get()), expected);
	EXPECT_EQ(contents(db.get()), expected);

	// A record past one request fails, and so the group: later calls fail
	// with ECANCELED and the commit stores nothing.
	ASSERT_EQ(db_begin(db.get()), 0);
	for (int i = 0; i < 200; i++)
		ASSERT_EQ(dbm_store(db.get(), as_datum("late" + std::to_string(i)), as_datum(data), DBM_REPLACE), 0);
	std::string big(1600 * 1024, 'b');
	errno = 0;
	EXPECT_EQ(dbm_store(db.get(), as_datum("big"), as_datum(big), DBM_REPLACE), -1);
	EXPECT_EQ(errno, E2BIG);
	errno = 0;
	EXPECT_EQ(dbm_fetch(db.get(), as_datum("over0")).dptr, nullptr);
	EXPECT_EQ(errno, ECANCELED);
	errno = 0;
	EXPECT_EQ(db_commit(db.get()), -1);
	EXPECT_EQ(errno, E2BIG);
	EXPECT_EQ(contents(other.get()), expected);
	dbm_clearerr(db.get());

	// A group whose reported outcome another handle changed commits nothing.
	DbmHandle rival = open_dbm(name_, O_RDWR);
	ASSERT_NE(rival, nullptr);
	ASSERT_EQ(db_begin(db.get()), 0);
	std::string contested = "contested", lost = "lost";
	ASSERT_EQ(dbm_store(db.get(), as_datum(contested), as_datum(data), DBM_INSERT), 0);
	ASSERT_EQ(dbm_store(db.get(), as_datum(lost), as_datum(data), DBM_REPLACE), 0);
	ASSERT_EQ(dbm_store(rival.get(), as_datum(contested), as_datum(contested), DBM_INSERT), 0);
	errno = 0;
	EXPECT_EQ(db_commit(db.get()), -1);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_EQ(as_string(dbm_fetch(other.get(), as_datum(contested))), contested);
	EXPECT_EQ(dbm_fetch(other.get(), as_datum(lost)).dptr, nullptr);
}

TEST_F(EtcdBehaviour, CloseCommitsAnOpenGroup)
{
	DbmHandle db = fresh();
	ASSERT_NE(db, nullptr);
	std::string key = "k";
	ASSERT_EQ(db_begin(db.get()), 0);
	ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(key), DBM_INSERT), 0);
	db.reset();
	DbmHandle again = open_dbm(name_, O_RDONLY);
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(as_string(dbm_fetch(again.get(), as_datum(key))), key);
}

// Prefixes that extend one another, and record keys that look like the
// rest of a longer prefix, stay apart.
TEST_F(EtcdBehaviour, PrefixesNeverSeeEachOther)
{
	std::string base = unique_prefix("iso");
	std::vector<std::string> prefixes = {
		base, base + "/b", base + "/", base + "/r", base + "r", base + "0", base + "\x01"};
	std::vector<DbmHandle> handles;
	for (const std::string &p : prefixes) {
		handles.push_back(open_dbm(shared_cluster().name(p), O_RDWR | O_CREAT | O_EXCL));
		ASSERT_NE(handles.back(), nullptr) << p;
	}
	// Under base, keys that spell the other prefixes' keys after base.
	for (size_t i = 0; i < prefixes.size(); i++) {
		std::string tail = prefixes[i].substr(base.size());
		for (const std::string &key : {tail + "k", std::string(1, '\0') + "rk", "/b" + tail, tail})
			ASSERT_EQ(dbm_store(handles[i].get(), as_datum(key), as_datum(prefixes[i]), DBM_REPLACE), 0);
	}
	for (size_t i = 0; i < prefixes.size(); i++) {
		std::map<std::string, std::string> seen = contents(handles[i].get());
		EXPECT_EQ(seen.size(), 4u) << prefixes[i];
		for (const auto &[key, data] : seen)
			EXPECT_EQ(data, prefixes[i]);
	}
	// Truncating one prefix leaves the others.
	DbmHandle emptied = open_dbm(shared_cluster().name(base), O_RDWR | O_TRUNC);
	ASSERT_NE(emptied, nullptr);
	for (size_t i = 1; i < prefixes.size(); i++)
		EXPECT_EQ(contents(handles[i].get()).size(), 4u) << prefixes[i];
}

std::string key_of(int i)
{
	char key[16];
	std::snprintf(key, sizeof key, "k%03d", i);
	return key;
}

std::string string_of(const DBT &dbt)
{
	return std::string(static_cast<const char *>(dbt.data), dbt.size);
}

// The keys of a seek to start and of at most count steps after it, or
// none when the seek found no key.
std::vector<std::string> walk_from(DBM *db, const std::string &start, size_t count)
{
	std::vector<std::string> keys;
	DBT key{const_cast<char *>(start.data()), start.size()}, found{}, data{};
	int status = db_seek(db, &key, &found, &data);
	EXPECT_GE(status, 0) << std::strerror(errno);
	if (status != 0)
		return keys;
	keys.push_back(string_of(found));
	EXPECT_EQ(as_string(dbm_fetch(db, as_datum(keys.back()))), string_of(data));
	while (keys.size() < count) {
		datum next = dbm_nextkey(db);
		if (next.dptr == nullptr)
			break;
		keys.push_back(as_string(next));
	}
	return keys;
}

// The keys k000 to k598 by twos, published whole.
std::string even_keys_prefix()
{
	std::string name = shared_cluster().name(unique_prefix("seek"));
	DB *staged = db_open_staged(name.c_str(), 0644);
	EXPECT_NE(staged, nullptr) << std::strerror(errno);
	if (staged == nullptr)
		return name;
	EXPECT_EQ(db_begin(staged), 0);
	for (int i = 0; i < 600; i += 2)
		EXPECT_EQ(dbm_store(staged, as_datum(key_of(i)), as_datum("data of " + key_of(i)), DBM_INSERT), 0);
	EXPECT_EQ(db_publish(staged, 0), 0) << std::strerror(errno);
	return name;
}

TEST_F(EtcdBehaviour, SeekPlacesTheCursorAtTheFirstKeyNotBelow)
{
	std::string name = even_keys_prefix();
	DbmHandle db = open_dbm(name, O_RDWR);
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	const struct {
		std::string start;
		std::vector<std::string> keys;
	} cases[] = {
		{"", {"k000", "k002"}},
		{"a", {"k000", "k002"}},
		{"k001", {"k002", "k004"}},
		{"k002", {"k002", "k004"}},
		{std::string("k002\0", 5), {"k004", "k006"}},
		{"k596", {"k596", "k598"}},
		{"k598", {"k598"}},
		{"k599", {}},
		{"l", {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.start);
		EXPECT_EQ(walk_from(db.get(), c.start, 2), c.keys);
		EXPECT_EQ(dbm_error(db.get()), 0);
	}
	// The steps after a seek walk on across the read-ahead's batches.
	std::vector<std::string> expected;
	for (int i = 100; i < 600; i += 2)
		expected.push_back(key_of(i));
	EXPECT_EQ(walk_from(db.get(), "k099", 1000), expected);

	// Past the last key the cursor stays at the key sought: a key stored
	// there since is the next step's.
	EXPECT_EQ(walk_from(db.get(), "k599", 1), std::vector<std::string>());
	ASSERT_EQ(dbm_store(db.get(), as_datum("k599"), as_datum("late"), DBM_INSERT), 0);
	EXPECT_EQ(as_string(dbm_nextkey(db.get())), "k599");
	EXPECT_EQ(dbm_nextkey(db.get()).dptr, nullptr);

	// Inside a group the seek sees the group's own stores and deletes.
	ASSERT_EQ(db_begin(db.get()), 0);
	ASSERT_EQ(dbm_store(db.get(), as_datum("k001x"), as_datum("grouped"), DBM_INSERT), 0);
	ASSERT_EQ(dbm_delete(db.get(), as_datum("k002")), 0);
	EXPECT_EQ(walk_from(db.get(), "k001", 3), (std::vector<std::string>{"k001x", "k004", "k006"}));
	ASSERT_EQ(db_rollback(db.get()), 0);
	EXPECT_EQ(walk_from(db.get(), "k001", 1), std::vector<std::string>{"k002"});
}

// A group reads the cluster as it was at its first read, with its own
// changes over it: what other handles commit meanwhile is not seen, so a
// walk of the group is one snapshot.
TEST_F(EtcdBehaviour, AGroupReadsOneStateOfTheCluster)
{
	DbmHandle db = fresh("snapshot");
	ASSERT_NE(db, nullptr);
	DbmHandle other = open_dbm(name_, O_RDWR);
	ASSERT_NE(other, nullptr);
	for (const char *key : {"a", "b", "c"})
		ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum("before"), DBM_INSERT), 0);
	ASSERT_EQ(db_begin(db.get()), 0);
	EXPECT_EQ(as_string(dbm_fetch(db.get(), as_datum("a"))), "before");
	ASSERT_EQ(dbm_store(other.get(), as_datum("b"), as_datum("after"), DBM_REPLACE), 0);
	ASSERT_EQ(dbm_store(other.get(), as_datum("d"), as_datum("after"), DBM_INSERT), 0);
	ASSERT_EQ(dbm_delete(other.get(), as_datum("c")), 0);
	ASSERT_EQ(dbm_store(db.get(), as_datum("e"), as_datum("mine"), DBM_INSERT), 0);
	EXPECT_EQ(contents(db.get()),
		(std::map<std::string, std::string>{{"a", "before"}, {"b", "before"}, {"c", "before"}, {"e", "mine"}}));
	ASSERT_EQ(db_commit(db.get()), 0) << std::strerror(errno);
	EXPECT_EQ(contents(db.get()),
		(std::map<std::string, std::string>{{"a", "before"}, {"b", "after"}, {"d", "after"}, {"e", "mine"}}));
}

// A read group reads at the revision of db_begin; once etcd's compaction
// has removed it, the group is failed: the read that finds it fails with
// ENODATA, later ones with ECANCELED, and the commit with ENODATA.
TEST_F(EtcdBehaviour, AReadGroupLosesItsSnapshotToACompaction)
{
	DbmHandle writer = fresh("compacted");
	ASSERT_NE(writer, nullptr);
	for (int i = 0; i < 40; i++)
		ASSERT_EQ(dbm_store(writer.get(), as_datum(key_of(i)), as_datum("before"), DBM_INSERT), 0);
	DbmHandle reader = open_dbm(name_, O_RDONLY);
	ASSERT_NE(reader, nullptr);
	ASSERT_EQ(db_begin(reader.get()), 0) << std::strerror(errno);
	EXPECT_EQ(as_string(dbm_fetch(reader.get(), as_datum(key_of(1)))), "before");
	ASSERT_EQ(dbm_store(writer.get(), as_datum(key_of(1)), as_datum("after"), DBM_REPLACE), 0);
	Json status =
		Json::parse(shared_cluster().post(0, "/v3/kv/range", Json{{"key", "AA=="}}.dump()), nullptr, false);
	ASSERT_GT(revision_of(status), 0);
	ASSERT_NE(shared_cluster().post(
			  0, "/v3/kv/compaction", Json{{"revision", std::to_string(revision_of(status))}}.dump()),
		"");
	errno = 0;
	EXPECT_EQ(dbm_fetch(reader.get(), as_datum(key_of(2))).dptr, nullptr);
	EXPECT_EQ(errno, ENODATA);
	errno = 0;
	EXPECT_EQ(dbm_firstkey(reader.get()).dptr, nullptr);
	EXPECT_EQ(errno, ECANCELED);
	errno = 0;
	EXPECT_EQ(db_commit(reader.get()), -1);
	EXPECT_EQ(errno, ENODATA);
	dbm_clearerr(reader.get());
	ASSERT_EQ(db_begin(reader.get()), 0);
	EXPECT_EQ(as_string(dbm_fetch(reader.get(), as_datum(key_of(1)))), "after");
	EXPECT_EQ(contents(reader.get()).size(), 40u) << "a walk of the new group reads at its revision";
	EXPECT_EQ(db_rollback(reader.get()), 0);
}

TEST_F(EtcdBehaviour, InfoAndCheckSayWhatTheClusterKnows)
{
	DbmHandle db = fresh("info");
	ASSERT_NE(db, nullptr);
	for (int i = 0; i < 40; i++) {
		std::string key = key_of(i), data(i, 'd');
		ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(data), DBM_INSERT), 0);
	}
	struct db_info info;
	ASSERT_EQ(db_info(db.get(), &info), 0) << std::strerror(errno);
	EXPECT_EQ(info.records, 40u);
	EXPECT_EQ(info.file_bytes, 0u) << "a prefix has no file";
	EXPECT_EQ(info.format_version, 1);
	EXPECT_STREQ(info.engine, "etcd");
	EXPECT_STREQ(info.journal_mode, "raft");
	std::string details = info.details;
	for (const char *line : {"members: 3\n", "leader: m", "revision: ", "etcd_version: 3.", "member_urls: m",
		     "max_txn_ops: 128\n", "unpublished_keys: 0\n"})
		EXPECT_NE(details.find(line), std::string::npos) << line << " in\n" << details;
	EXPECT_EQ(db_check(db.get()), 0) << std::strerror(errno);
	errno = 0;
	EXPECT_EQ(db_compact(db.get()), -1);
	EXPECT_EQ(errno, ENOTSUP);

	// What check finds beside the records, each in a prefix of its own:
	// a record of a generation that a build record names is a build's,
	// under way or left by a builder that died, which info counts.
	const std::string generation = "0123456789abcdef0123456789abcdef";
	auto generation_record = [&](const std::string &p) {
		EtcdKeys keys(p);
		keys.use_generation(generation);
		return std::make_pair(keys.record("left"), std::string());
	};
	const struct {
		const char *what;
		std::function<std::pair<std::string, std::string>(const std::string &prefix)> key;
		bool damage;
		const char *unpublished;
	} strays[] = {
		{"a key no version of the engine writes",
			[](const std::string &p) { return std::make_pair(EtcdKeys(p).base() + "x", std::string()); },
			true, "0"},
		{"a record of a generation never published", generation_record, true, "1"},
		{"a build record whose value is not the engine's",
			[&](const std::string &p) {
				return std::make_pair(EtcdKeys(p).build(generation), std::string("x"));
			},
			true, "0"},
		{"a build's record", generation_record, false, "1"},
	};
	for (const auto &stray : strays) {
		SCOPED_TRACE(stray.what);
		DbmHandle damaged = fresh("damaged");
		ASSERT_NE(damaged, nullptr);
		std::string prefix = name_.substr(name_.rfind('/') + 1);
		if (!stray.damage)
			put_key(shared_cluster(), EtcdKeys(prefix).build(generation), etcd_build_value);
		auto [key, value] = stray.key(prefix);
		put_key(shared_cluster(), key, value);
		errno = 0;
		EXPECT_EQ(db_check(damaged.get()), stray.damage ? -1 : 0) << std::strerror(errno);
		if (stray.damage) {
			EXPECT_EQ(errno, EIO);
		}
		EXPECT_EQ(dbm_error(damaged.get()), stray.damage ? 1 : 0);
		ASSERT_EQ(db_info(damaged.get(), &info), 0);
		EXPECT_NE(std::string(info.details).find("unpublished_keys: " + std::string(stray.unpublished) + "\n"),
			std::string::npos)
			<< info.details;
	}
}

size_t threads_of_this_process()
{
	size_t n = 0;
	for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
		n++;
	return n;
}

// A user named in the environment is not needed by a cluster that has
// no authentication.
TEST_F(EtcdBehaviour, UserWithoutAuthenticationOnTheCluster)
{
	TempDir dir;
	write_file(dir / "password", "secret\n");
	ScopedEnv user("NDBM_ETCD_USER", "someone");
	ScopedEnv password("NDBM_ETCD_PASSWORD_FILE", dir / "password");
	DbmHandle db = fresh();
	ASSERT_NE(db, nullptr);
	std::string key = "k";
	EXPECT_EQ(dbm_store(db.get(), as_datum(key), as_datum(key), DBM_INSERT), 0);
}

// Names are resolved on the caller's thread and libcurl gets no thread
// of its own: neither an open handle nor a closed one leaves one running.
TEST_F(EtcdBehaviour, NoThreadRunsBesideTheCaller)
{
	size_t before = threads_of_this_process();
	std::string name =
		"etcd://localhost:" + std::to_string(shared_cluster().client_port(0)) + "/" + unique_prefix("threads");
	DbmHandle db = open_dbm(name, O_RDWR | O_CREAT | O_EXCL);
	ASSERT_NE(db, nullptr) << std::strerror(errno);
	std::string key = "k";
	ASSERT_EQ(dbm_store(db.get(), as_datum(key), as_datum(key), DBM_INSERT), 0);
	EXPECT_NE(dbm_firstkey(db.get()).dptr, nullptr);
	EXPECT_EQ(threads_of_this_process(), before);
	db.reset();
	EXPECT_EQ(threads_of_this_process(), before);
}

}  // namespace
