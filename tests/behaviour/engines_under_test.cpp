#include "engines_under_test.h"

namespace {

std::string file_database(const TempDir &dir)
{
	return dir / "db";
}

}  // namespace

std::vector<EngineUnderTest> engines_under_test()
{
	return {{"sqlite", file_database}};
}
