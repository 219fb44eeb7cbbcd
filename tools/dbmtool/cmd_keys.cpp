// SPDX-License-Identifier: MIT
#include "commands.h"
#include "database.h"
#include "escape.h"
#include "failure.h"
#include "output.h"

#include <optional>

namespace {

// The keys --prefix, --from and --before let through.  Keys come in byte
// order, so the walk ends at the first key past them all.
class KeyRange {
public:
	explicit KeyRange(const Invocation &invocation)
	{
		if (invocation.prefix)
			prefix_ = operand_bytes(invocation, *invocation.prefix);
		if (invocation.from)
			from_ = operand_bytes(invocation, *invocation.from);
		if (invocation.before)
			before_ = operand_bytes(invocation, *invocation.before);
	}

	bool holds(std::string_view key) const
	{
		return key.starts_with(prefix_) && (!from_ || key >= *from_) && !is_past(key);
	}

	bool is_past(std::string_view key) const
	{
		return (before_ && key >= *before_) || (key > prefix_ && !key.starts_with(prefix_));
	}

private:
	std::string prefix_;
	std::optional<std::string> from_, before_;
};

}  // namespace

int run_keys(const Invocation &invocation)
{
	KeyRange range(invocation);
	Database db(invocation.path, Database::Access::read, invocation.wait_seconds);
	Output out;
	std::string line;
	db.for_each_key([&](std::string_view key) {
		if (range.is_past(key))
			return false;
		if (range.holds(key)) {
			line.clear();
			append_escaped(line, key);
			line += '\n';
			out.write(line);
		}
		return true;
	});
	out.finish();
	return exit_ok;
}
