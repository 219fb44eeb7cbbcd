// SPDX-License-Identifier: MIT
#include "engines_under_test.h"

#ifdef NDBM_TEST_ETCD
#include "../etcd/shared_cluster.h"
#endif

namespace {

std::string file_database(const TempDir &dir)
{
	return dir / "db";
}

#ifdef NDBM_TEST_LMDB
std::string lmdb_database(const TempDir &dir)
{
	return "lmdb://" + (dir / "db");
}
#endif

#ifdef NDBM_TEST_ETCD
// A prefix of the cluster the program shares, named after the test's
// own directory so that no two tests meet.
std::string etcd_database(const TempDir &dir)
{
	return shared_cluster().name(dir.path().substr(dir.path().find_last_of('/') + 1));
}
#endif

}  // namespace

std::vector<EngineUnderTest> engines_under_test()
{
	return {
		{"sqlite", file_database, 3000, true},
#ifdef NDBM_TEST_LMDB
		{"lmdb", lmdb_database, 1500, true},
#endif
#ifdef NDBM_TEST_ETCD
		{"etcd", etcd_database, 600, true},
#endif
	};
}
