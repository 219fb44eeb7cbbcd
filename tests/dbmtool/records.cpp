#include "records.h"

#include <ndbm.h>

#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

struct DbmCloser {
	void operator()(DBM *db) const noexcept { dbm_close(db); }
};
using DbmHandle = std::unique_ptr<DBM, DbmCloser>;

DbmHandle open_database(const std::string &file, int flags)
{
	DbmHandle db(dbm_open(file.c_str(), flags, 0644));
	if (!db)
		throw std::runtime_error("dbm_open failed on " + file);
	return db;
}

datum datum_of(const std::string &bytes)
{
	return datum{const_cast<char *>(bytes.data()), bytes.size()};
}

std::string string_of(datum d)
{
	return std::string(static_cast<const char *>(d.dptr), d.dsize);
}

}  // namespace

void make_database(const std::string &file, const Records &records)
{
	DbmHandle db = open_database(file, O_RDWR | O_CREAT | O_EXCL);
	for (const auto &[key, data] : records)
		if (dbm_store(db.get(), datum_of(key), datum_of(data), DBM_INSERT) != 0)
			throw std::runtime_error("dbm_store failed on " + file);
}

Records read_database(const std::string &file)
{
	DbmHandle db = open_database(file, O_RDONLY);
	Records records;
	for (datum key = dbm_firstkey(db.get()); key.dptr != nullptr; key = dbm_nextkey(db.get())) {
		std::string k = string_of(key);
		datum data = dbm_fetch(db.get(), datum_of(k));
		if (data.dptr == nullptr)
			throw std::runtime_error("dbm_fetch failed on " + file);
		records[k] = string_of(data);
	}
	if (dbm_error(db.get()))
		throw std::runtime_error("walking " + file + " failed");
	return records;
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream out;
	out << in.rdbuf();
	return out.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
	std::ofstream(path, std::ios::binary) << bytes;
}
