// SPDX-License-Identifier: MIT
// Keeps named settings in a database: stores each NAME=VALUE argument,
// then prints every setting the database holds, in name order.
//
//	settings FILE [NAME=VALUE...]
#include <ndbm.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

namespace {

struct Closer {
	void operator()(DBM *db) const { dbm_close(db); }
};
using Database = std::unique_ptr<DBM, Closer>;

datum as_datum(std::string_view bytes)
{
	return {const_cast<char *>(bytes.data()), bytes.size()};
}

std::string_view as_view(datum d)
{
	return {static_cast<const char *>(d.dptr), d.dsize};
}

int fail(const char *file)
{
	std::cerr << "settings: " << file << ": " << std::strerror(errno) << '\n';
	return 1;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		std::cerr << "usage: settings FILE [NAME=VALUE...]\n";
		return 2;
	}
	const char *file = argv[1];
	Database db(dbm_open(file, O_RDWR | O_CREAT, 0666));
	if (!db)
		return fail(file);

	for (int i = 2; i < argc; ++i) {
		std::string_view setting = argv[i];
		size_t equals = setting.find('=');
		if (equals == std::string_view::npos) {
			std::cerr << "settings: not NAME=VALUE: " << setting << '\n';
			return 2;
		}
		datum name = as_datum(setting.substr(0, equals));
		datum value = as_datum(setting.substr(equals + 1));
		if (dbm_store(db.get(), name, value, DBM_REPLACE) < 0)
			return fail(file);
	}

	for (datum key = dbm_firstkey(db.get()); key.dptr != nullptr; key = dbm_nextkey(db.get())) {
		// The key's bytes belong to the handle until its next call.
		std::string name(as_view(key));
		datum value = dbm_fetch(db.get(), as_datum(name));
		if (value.dptr != nullptr)
			std::cout << name << '=' << as_view(value) << '\n';
	}
	if (dbm_error(db.get()))
		return fail(file);
}
