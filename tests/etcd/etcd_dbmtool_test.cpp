// dbmtool on an etcd name, run as a user runs it: the name reaches
// dbm_open as it is given.
#include "shared_cluster.h"

#include "../dbmtool/run_dbmtool.h"

#include <gtest/gtest.h>

namespace {

TEST(EtcdDbmtool, CommandsTakeAnEtcdName)
{
	std::string name = shared_cluster().name(unique_prefix("aliases"));
	const struct {
		std::vector<std::string> args;
		int status;
		std::string out;
	} steps[] = {
		{{"get", "alice"}, 3, ""},  // the prefix does not exist yet
		{{"create"}, 0, ""},
		{{"create"}, 3, ""},
		{{"put", "alice", "alice@example.org"}, 0, ""},
		{{"put", "bob", "bob@example.org"}, 0, ""},
		{{"put", "--insert", "bob", "other"}, 1, ""},
		{{"get", "alice"}, 0, "alice@example.org"},
		{{"keys"}, 0, "alice\nbob\n"},
		{{"count"}, 0, "2\n"},
		{{"delete", "alice"}, 0, ""},
		{{"delete", "alice"}, 1, ""},
		{{"keys"}, 0, "bob\n"},
	};
	for (const auto &step : steps) {
		std::vector<std::string> args = {name};
		args.insert(args.end(), step.args.begin(), step.args.end());
		Outcome o = run_dbmtool(args);
		SCOPED_TRACE(step.args[0] + " " + (step.args.size() > 1 ? step.args[1] : ""));
		EXPECT_EQ(o.status, step.status) << o.err;
		if (step.status == 0) {
			EXPECT_EQ(o.out, step.out);
		}
	}
}

}  // namespace
