#include "command_line.h"

#include "commands.h"
#include "escape.h"
#include "failure.h"

#include <string_view>

namespace {

bool is_option(std::string_view arg)
{
	return arg.size() > 1 && arg[0] == '-';
}

// The request --help or --version makes, wherever it stands before "--".
Invocation::Request request_of(const std::vector<std::string> &args)
{
	for (const std::string &arg : args) {
		if (arg == "--")
			break;
		if (arg == "--help" || arg == "-h")
			return Invocation::Request::help;
		if (arg == "--version")
			return Invocation::Request::version;
	}
	return Invocation::Request::run;
}

unsigned option_named(std::string_view arg)
{
	if (arg == "--insert")
		return option_insert;
	if (arg == "-e" || arg == "--escaped")
		return option_escaped;
	return 0;
}

void take_option(Invocation &invocation, const std::string &arg)
{
	const Command &command = *invocation.command;
	unsigned option = option_named(arg);
	if ((option & command.options) == 0)
		fail_usage(std::string(command.name) + ": unknown option '" + arg + "'");
	invocation.insert |= option == option_insert;
	invocation.escaped |= option == option_escaped;
}

}  // namespace

Invocation parse_command_line(int argc, char **argv)
{
	std::vector<std::string> args(argv + 1, argv + argc);
	Invocation invocation;
	invocation.request = request_of(args);
	if (invocation.request != Invocation::Request::run)
		return invocation;

	if (!args.empty() && is_option(args[0]))
		fail_usage("unknown option '" + args[0] + "'");
	if (args.size() < 2)
		fail_usage(args.empty() ? "missing FILE and COMMAND" : "missing COMMAND");
	invocation.file = args[0];
	invocation.command = find_command(args[1]);
	if (invocation.command == nullptr)
		fail_usage("unknown command '" + args[1] + "'");

	bool options_end = false;
	for (size_t i = 2; i < args.size(); ++i) {
		if (!options_end && args[i] == "--")
			options_end = true;
		else if (!options_end && is_option(args[i]))
			take_option(invocation, args[i]);
		else
			invocation.operands.push_back(args[i]);
	}
	if (invocation.operands.size() != invocation.command->operands)
		fail_usage(std::string("usage: dbmtool FILE ") + invocation.command->synopsis);
	return invocation;
}

std::string operand_bytes(const Invocation &invocation, size_t index)
{
	const std::string &text = invocation.operands.at(index);
	if (!invocation.escaped)
		return text;
	std::string bytes;
	if (!unescape(text, bytes))
		fail_usage("bad backslash escape in '" + text + "'");
	return bytes;
}

const char help_text[] =
	"Usage: dbmtool FILE COMMAND [ARGUMENT...]\n"
	"       dbmtool --help | --version\n"
	"Reads and changes the ndbm database FILE, kept in the file FILE.db.\n"
	"\n"
	"Commands:\n"
	"  get KEY            write the data stored under KEY\n"
	"  put KEY DATA       store DATA under KEY, replacing what was there;\n"
	"                     DATA '-' reads it from standard input\n"
	"  put --insert KEY DATA\n"
	"                     store DATA only if KEY holds nothing yet\n"
	"  delete KEY         remove the record stored under KEY\n"
	"  keys               list the keys, one a line, in walk order\n"
	"  count              print the number of records\n"
	"  dump               write every record to standard output as text\n"
	"  load               store every record of a dump read from standard input\n"
	"  create             make a new, empty database\n"
	"\n"
	"put and load create FILE when it does not exist.\n"
	"\n"
	"Options:\n"
	"  -e, --escaped      KEY and DATA are written as in a dump, with the\n"
	"                     escapes \\\\ \\t \\n \\r and \\xHH\n"
	"  -h, --help         print this help and exit\n"
	"      --version      print the version and exit\n"
	"\n"
	"Exit status: 0 on success; 1 when the key is not found, or when\n"
	"put --insert finds it; 2 on a usage error; 3 on any other failure.\n"
	"See dbmtool(1) for the dump format.\n";

const char version_text[] = "dbmtool (libndbm) " DBMTOOL_VERSION "\n";
