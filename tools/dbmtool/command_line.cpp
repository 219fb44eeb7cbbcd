// SPDX-License-Identifier: MIT
// The command table, the reading of a command line, and the help text
// (see command_line.h).
#include "command_line.h"

#include "commands.h"
#include "output.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace {

// Turns the argument vector into one checked Invocation. parse_command_line answers a help or
// version request first, then sorts the arguments into options and words, and applies the options
// only once the second word has named the command, because the command's row in the table decides
// which options it takes. Operand counts, conflicting options and --read-only are checked after
// that, and the first thing wrong ends the parse through fail_usage. Keys and bounds stay as
// typed; the commands turn them into bytes later with operand_bytes.
constexpr size_t any = std::numeric_limits<size_t>::max();

// Each row gives name, synopsis, fewest and most operands, options, whether it changes FILE, and
// the function to run. get and delete allow 0 operands because a range can stand in for KEYs;
// check_keys_or_range settles that. copy and salvage are marked as changing nothing since they
// write elsewhere, so --read-only lets them through.
const Command commands[] = {
	{"get", "get [-e] [--dump|--json] KEY... | get [--json] RANGE [--limit N] [--reverse]", 0, any,
		option_escaped | option_dump | option_json | option_key_range | option_walk, false, run_get},
	{"exists", "exists [-e] KEY...", 1, any, option_escaped, false, run_exists},
	{"put", "put [--insert] [-e] KEY DATA|-", 2, 2, option_insert | option_escaped, true, run_put},
	{"delete", "delete [-e] KEY... | delete [-e] --prefix P", 0, any, option_escaped | option_prefix, true,
		run_delete},
	{"keys", "keys [-e] [-0] [RANGE] [--limit N] [--reverse]", 0, 0,
		option_escaped | option_key_range | option_null | option_walk, false, run_keys},
	{"count", "count", 0, 0, 0, false, run_count},
	{"dump", "dump [--json] [-e] [RANGE] [--limit N] [--reverse] [OUTPUT|-]", 0, 1,
		option_json | option_escaped | option_key_range | option_walk, false, run_dump},
	{"load", "load [--insert|--replace] [INPUT|-]", 0, 1, option_insert | option_replace, true, run_load},
	{"salvage", "salvage [OUTPUT|-]", 0, 1, 0, false, run_salvage},
	{"copy", "copy [--replace] DEST", 1, 1, option_replace, false, run_copy},
	{"create", "create", 0, 0, 0, true, run_create},
	{"compact", "compact", 0, 0, 0, true, run_compact},
	{"check", "check [--json]", 0, 0, option_json, false, run_check},
	{"info", "info [--json]", 0, 0, option_json, false, run_info},
};

// The command called name, or null.
const Command *find_command(const std::string &name)
{
	// Names match whole, with no abbreviations. The pointer returned is into the static table, so
	// an Invocation can keep it for as long as the program runs.
	for (const Command &command : commands)
		if (name == command.name)
			return &command;
	return nullptr;
}

// An argument as a usage message quotes it.  Built by appending: g++ 12
// warns falsely (-Wrestrict) of "'" + a temporary string, once inlined.
std::string quoted(const std::string &arg)
{
	std::string text = "'";
	append_escaped(text, arg);
	text += '\'';
	return text;
}

// The longest --wait: its milliseconds fit the library's unsigned int.
constexpr double most_wait_seconds = 4000000;

// A lone "-" is a word, since put, load and dump read it as standard input or output. Anything
// longer that starts with "-" is an option, so a key such as "-5" has to stand after "--".
bool is_option(std::string_view arg)
{
	return arg.size() > 1 && arg[0] == '-';
}

// The request --help or --version makes, wherever it stands before "--".
Invocation::Request request_of(const std::vector<std::string> &args)
{
	// The first request found wins. This scan does not know which options take values, so
	// "--prefix -h" asks for help while "--prefix=-h" does not.
	for (const std::string &arg : args) {
		if (arg == "--")
			break;
		if (arg == "--help" || arg == "-h")
			return Invocation::Request::help;
		if (arg == "--version" || arg == "-V")
			return Invocation::Request::version;
	}
	return Invocation::Request::run;
}

// strtoull by itself skips leading blanks and takes a sign, turning "-1" into a huge number, so
// the first character must be a digit. The end check refuses "10k". errno is cleared beforehand
// because strtoull sets it on overflow but does not reset it on success.
uint64_t limit_of(const std::string &text)
{
	char *end = nullptr;
	errno = 0;
	unsigned long long limit = std::strtoull(text.c_str(), &end, 10);
	if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' || errno != 0)
		fail_usage("--limit: " + quoted(text) + " is not a number of keys");
	return limit;
}

// Fractions such as "0.5" are accepted. strtod also reads "inf" and "nan" and returns infinity on
// overflow, which is why the value must be finite. The largest wait, 4000000 seconds, is
// 4000000000 milliseconds, just below the 4294967295 a 32-bit unsigned int holds.
double seconds_of(const std::string &text)
{
	char *end = nullptr;
	double seconds = std::strtod(text.c_str(), &end);
	if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > most_wait_seconds)
		fail_usage("--wait: " + quoted(text) + " is not a number of seconds");
	return seconds;
}

// An option and, for those that take one, its value: "--wait 3" or
// "--wait=3".
struct Given {
	// The long name even when the alias was typed, so apply compares long names only.
	std::string name;
	std::string spelling;  // as the command line wrote it
	// Set exactly when the option takes a value; apply relies on this when it dereferences it.
	std::optional<std::string> value;
	unsigned needs;  // the Option a command must take for it, or 0 for any command
};

// Reads the option at args[i], and its value, moving i past them.
Given take_option(const std::vector<std::string> &args, size_t &i)
{
	std::string arg = args[i];
	std::optional<std::string> value;
	// Only long options split at "=", and at the first one: "--prefix=a=b" has the value "a=b".
	// "--prefix=" gives an empty value, which still counts as given.
	if (size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
		value = arg.substr(equals + 1);
		arg.resize(equals);
	}
	// The whole argument is compared with these names, so short options cannot be joined: "-eq" is
	// unknown. An option added here also needs a branch in apply, or it would be accepted and do
	// nothing.
	static const struct {
		const char *name, *alias;
		bool takes_value;
		unsigned needs;
	} known[] = {
		{"--insert", nullptr, false, option_insert},
		{"--escaped", "-e", false, option_escaped},
		{"--prefix", nullptr, true, option_prefix},
		{"--from", nullptr, true, option_bounds},
		{"--before", nullptr, true, option_bounds},
		{"--json", nullptr, false, option_json},
		{"--null", "-0", false, option_null},
		{"--dump", nullptr, false, option_dump},
		{"--limit", nullptr, true, option_walk},
		{"--reverse", nullptr, false, option_walk},
		{"--replace", nullptr, false, option_replace},
		{"--quiet", "-q", false, 0},
		{"--read-only", nullptr, false, 0},
		{"--wait", nullptr, true, 0},
	};
	for (const auto &option : known) {
		if (arg != option.name && (option.alias == nullptr || arg != option.alias))
			continue;
		if (option.takes_value && !value) {
			// The next argument becomes the value whatever it looks like, even "--" or another
			// option. Moving i here keeps the caller's loop from reading the value again as a
			// word.
			if (i + 1 == args.size())
				fail_usage(std::string(option.name) + " needs a value");
			value = args[++i];
		}
		if (!option.takes_value && value)
			fail_usage(std::string(option.name) + " takes no value");
		return Given{option.name, arg, value, option.needs};
	}
	// No entry matched, so i has not moved and the message quotes the argument whole, with any
	// "=value" it had.
	fail_usage("unknown option " + quoted(args[i]));
}

// Every bit the option needs must be among the command's. keys takes 2+4+8+32+128 = 174, so
// --prefix (4) passes and --json (16) is refused; an option that needs 0 passes for any command.
// Options are applied in command line order, so the last of a repeated one counts: "--limit 5
// --limit 3" leaves 3.
void apply(Invocation &invocation, const Given &given)
{
	const Command &command = *invocation.command;
	if ((given.needs & command.options) != given.needs)
		fail_usage(std::string(command.name) + ": unknown option " + quoted(given.spelling));
	if (given.name == "--insert")
		invocation.insert = true;
	else if (given.name == "--escaped")
		invocation.escaped = true;
	else if (given.name == "--quiet")
		invocation.quiet = true;
	else if (given.name == "--read-only")
		invocation.read_only = true;
	else if (given.name == "--wait")
		invocation.wait_seconds = seconds_of(*given.value);
	else if (given.name == "--prefix")
		invocation.prefix = given.value;
	else if (given.name == "--from")
		invocation.from = given.value;
	else if (given.name == "--before")
		invocation.before = given.value;
	else if (given.name == "--json")
		invocation.json = true;
	else if (given.name == "--null")
		invocation.null_terminated = true;
	else if (given.name == "--replace")
		invocation.replace = true;
	else if (given.name == "--dump")
		invocation.dump = true;
	else if (given.name == "--limit")
		invocation.limit = limit_of(*given.value);
	else if (given.name == "--reverse")
		invocation.reverse = true;
}

// What the operands and options of get and delete must agree on: KEYs,
// or a range to walk; never both, and never neither.
void check_keys_or_range(const Invocation &invocation)
{
	const Command &command = *invocation.command;
	// A range is there when a bound was given, even an empty one, so "get --prefix=" walks every
	// key.
	bool keys = !invocation.operands.empty(), range = invocation.has_range();
	if (command.run != run_get && command.run != run_delete)
		return;
	// Equal means both were given, as in "get a --prefix b", or neither, as in a bare "get".
	if (keys == range)
		fail_usage(std::string("usage: dbmtool FILE ") + command.synopsis);
	if (keys && (invocation.limit || invocation.reverse))
		fail_usage(std::string(command.name) + ": --limit and --reverse walk a range, not KEYs");
	// Only get takes --dump, so the message can name it outright.
	if (invocation.dump && invocation.json)
		fail_usage("get: --dump and --json are two ways to write the records; give one");
	// The prefix can be dereferenced because delete takes --prefix but neither --from nor
	// --before: a range here means a prefix. Giving delete those bounds would break this.
	if (command.run == run_delete && range && invocation.prefix->empty())
		fail_usage("delete --prefix: the prefix is empty, and every key starts with it");
}

}  // namespace

// Options may stand anywhere before "--": before FILE, between FILE and
// COMMAND, or among the operands.
Invocation parse_command_line(int argc, char **argv)
{
	std::vector<std::string> args(argv + 1, argv + argc);
	Invocation invocation;
	invocation.request = request_of(args);
	// Nothing else is checked for help and version, so command is still null here; a caller must
	// look at request before it uses command.
	if (invocation.request != Invocation::Request::run)
		return invocation;

	// Options wait here because they may come before the command that decides whether they are
	// allowed.
	std::vector<Given> options;
	std::vector<std::string> words;
	bool options_end = false;
	// For "--wait 3 db get -- -k" the options are --wait with 3 and the words are db, get and -k.
	// Only the first "--" is dropped; a later one is a word.
	for (size_t i = 0; i < args.size(); ++i) {
		if (!options_end && args[i] == "--")
			options_end = true;
		else if (!options_end && is_option(args[i]))
			options.push_back(take_option(args, i));
		else
			words.push_back(args[i]);
	}
	if (words.size() < 2)
		fail_usage(words.empty() ? "missing FILE and COMMAND" : "missing COMMAND");
	invocation.command = find_command(words[1]);
	if (invocation.command == nullptr)
		fail_usage("unknown command " + quoted(words[1]));
	for (const Given &given : options)
		apply(invocation, given);
	const Command &command = *invocation.command;
	// The first two words are FILE and COMMAND; the rest are operands.
	invocation.operands.assign(words.begin() + 2, words.end());
	if (invocation.operands.size() < command.least_operands || invocation.operands.size() > command.most_operands)
		fail_usage(std::string("usage: dbmtool FILE ") + command.synopsis);
	check_keys_or_range(invocation);
	// Only load takes both options, put having just --insert and copy just --replace, so the
	// message speaks of load.
	if (invocation.insert && invocation.replace)
		fail_usage("load: --insert keeps the records the database holds, and --replace the database none; "
			   "give one");
	if (invocation.read_only && command.changes)
		fail_usage(std::string(command.name) + " changes the database; --read-only refuses it");
	// Reached only by a command line that passed the checks above.
	invocation.database = database_name(words[0]);
	return invocation;
}

// Commands call this while they run, so a UsageError can come from them as well as from
// parse_command_line. Without --escaped a backslash is an ordinary byte; with it, a typed \x41
// becomes the single byte "A".
std::string operand_bytes(const Invocation &invocation, const std::string &text)
{
	if (!invocation.escaped)
		return text;
	std::string bytes;
	if (!unescape(text, bytes))
		fail_usage("bad backslash escape in " + quoted(text));
	return bytes;
}

// Kept in step with the command table and the known options by hand. The declaration in
// command_line.h gives this array external linkage, which a const at namespace scope would
// otherwise lack.
const char help_text[] = "Usage: dbmtool [OPTION...] FILE COMMAND [ARGUMENT...]\n"
			 "       dbmtool --help | --version\n"
			 "Reads and changes the ndbm database FILE.  FILE is the database file\n"
			 "when it ends in .db and exists; otherwise the database is kept in\n"
			 "FILE.db (a new database named NAME.db is kept in NAME.db itself).\n"
			 "\n"
			 "Commands:\n"
			 "  get KEY...         write the data stored under each KEY; with --dump,\n"
			 "                     each record found as a line of a dump, with --json\n"
			 "                     as a JSON object\n"
			 "  get RANGE          write each record of RANGE as a line of a dump\n"
			 "                     (with --json, a JSON object a record)\n"
			 "  exists KEY...      exit 0 when every KEY holds a record, 1 otherwise\n"
			 "  put KEY DATA       store DATA under KEY, replacing what was there;\n"
			 "                     DATA '-' reads it from standard input\n"
			 "  put --insert KEY DATA\n"
			 "                     store DATA only if KEY holds nothing yet\n"
			 "  delete KEY...      remove the records stored under the KEYs\n"
			 "  delete --prefix P  remove every record whose key starts with P, all\n"
			 "                     of them or, on an error, none\n"
			 "  keys [RANGE]       list the keys, one a line, in byte order; with -0\n"
			 "                     as they are, each followed by a NUL byte\n"
			 "  count              print the number of records\n"
			 "  dump [RANGE] [OUTPUT]\n"
			 "                     write every record (of RANGE) as text to OUTPUT,\n"
			 "                     or to standard output; with --json, a JSON object\n"
			 "                     a record\n"
			 "  load [INPUT]       store every record of a dump read from INPUT, or\n"
			 "                     from standard input: all of them or, on an error,\n"
			 "                     none; with --insert only those whose keys hold\n"
			 "                     nothing yet, and tell how many were skipped\n"
			 "  load --replace [INPUT]\n"
			 "                     make a new database of the dump's records alone and\n"
			 "                     replace the database with it in one step\n"
			 "  salvage [OUTPUT]   write every record of a damaged database that can\n"
			 "                     still be read as a dump, and say what could not\n"
			 "                     be; exit 1 when something could not\n"
			 "  copy DEST          copy the database, as one snapshot, into the new\n"
			 "                     database DEST, of the same engine unless DEST\n"
			 "                     names one (such as etcd://HOST:PORT/PREFIX)\n"
			 "  copy --replace DEST\n"
			 "                     copy it into a new database that replaces DEST in\n"
			 "                     one step\n"
			 "  create             make a new, empty database\n"
			 "  compact            give the space of deleted records back to the\n"
			 "                     file system\n"
			 "  check              tell whether the database is intact (exit 0) or\n"
			 "                     not (exit 1)\n"
			 "  info               print the engine, records, sizes and format\n"
			 "\n"
			 "RANGE is any of --prefix P (the keys that start with P), --from KEY\n"
			 "(none before KEY) and --before KEY (only those before KEY); keys, get\n"
			 "and dump also take --limit N (at most N keys) and --reverse (from the\n"
			 "last key back, which keeps the range's keys in memory: the last N with\n"
			 "--limit N).  put and load create the database when it does not exist.\n"
			 "OUTPUT or INPUT '-' is standard output or input.\n"
			 "\n"
			 "Options, before or after the command:\n"
			 "  -e, --escaped      KEY, DATA and the keys of --prefix, --from and\n"
			 "                     --before are written as in a dump, with the\n"
			 "                     escapes \\\\ \\t \\n \\r and \\xHH\n"
			 "      --json         info and check: print one JSON object; get and\n"
			 "                     dump: one a line for each record, key and data\n"
			 "                     as UTF-8 text or, where they are not, base64\n"
			 "  -0, --null         keys: each key as it is, ended by a NUL byte\n"
			 "      --insert       put and load: never replace a stored record\n"
			 "  -q, --quiet        no progress line and no summary\n"
			 "      --read-only    open the database read-only; refuse a command\n"
			 "                     that would change it, and a copy from an engine\n"
			 "                     without read groups, which reads in a write group\n"
			 "      --wait SECONDS wait this long for another process that is\n"
			 "                     writing the database (default 5; 0: not at all)\n"
			 "  -h, --help         print this help and exit\n"
			 "  -V, --version      print the version and exit\n"
			 "\n"
			 "Exit status: 0 on success; 1 when a key is not found, when put --insert\n"
			 "finds it, or when check finds the database damaged; 2 on a usage error;\n"
			 "3 on any other failure; 4 when another process kept the database locked\n"
			 "for longer than the wait.  See dbmtool(1) for the dump format.\n";

// DBMTOOL_VERSION has to be a string literal, since the compiler joins it to the literals beside
// it.
const char version_text[] = "dbmtool (libndbm) " DBMTOOL_VERSION "\n";
