// The store through the ndbm interface beside SQLite's own ceiling, on two
// copies of one database file, in one run:
//   store_bench --records=N --data-bytes=B --ndbm=PATH --ceiling=FILE
//               [--reads=CALLS] [--writes=CALLS] [--rss-out=FILE]
//               [benchmark flags]
// opens PATH.db through dbm_open and FILE through SQLite.  Every
// benchmark leaves its database holding the records it found.
#include "peak_rss.h"
#include "records.h"
#include "sqlite_ceiling.h"

#include <db.h>
#include <ndbm.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Settings {
	std::uint64_t records = 0;
	std::size_t data_bytes = 100;
	std::string ndbm_path;
	std::string ceiling_path;
	std::string rss_out;
	std::uint64_t reads = 20000;
	std::uint64_t writes = 2000;
	std::uint64_t walked_keys = 200000;  // keys a walk benchmark walks per repetition
};

[[noreturn]] void fail_errno(const char *what)
{
	throw std::runtime_error(std::string("ndbm: ") + what + ": " + std::strerror(errno));
}

// The ndbm handle in the shape of SqliteCeiling, so that one benchmark
// body drives both.
class NdbmStore {
public:
	explicit NdbmStore(const std::string &path) : db_(dbm_open(path.c_str(), O_RDWR, 0))
	{
		if (db_ == nullptr)
			fail_errno("open");
	}
	~NdbmStore() { dbm_close(db_); }
	NdbmStore(const NdbmStore &) = delete;
	NdbmStore &operator=(const NdbmStore &) = delete;

	long fetch(Key &key)
	{
		datum data = dbm_fetch(db_, key.as_datum());
		return data.dptr != nullptr ? static_cast<long>(data.dsize) : -1;
	}

	bool insert(Key &key, datum data) { return store(key, data, DBM_INSERT) == 0; }

	void replace(Key &key, datum data) { store(key, data, DBM_REPLACE); }

	bool remove(Key &key)
	{
		int status = dbm_delete(db_, key.as_datum());
		if (status < 0)
			fail_errno("delete");
		return status == 0;
	}

	std::size_t walk()
	{
		std::size_t keys = 0;
		for (datum key = dbm_firstkey(db_); key.dptr != nullptr; key = dbm_nextkey(db_))
			++keys;
		if (dbm_error(db_))
			fail_errno("walk");
		return keys;
	}

	void begin()
	{
		if (db_file_begin(db_) != 0)
			fail_errno("begin");
	}

	void commit()
	{
		if (db_file_commit(db_) != 0)
			fail_errno("commit");
	}

private:
	int store(Key &key, datum data, int flags)
	{
		int status = dbm_store(db_, key.as_datum(), data, flags);
		if (status < 0)
			fail_errno("store");
		return status;
	}

	DBM *db_;
};

template <class Store>
void fetch_present(benchmark::State &state, Store &store, const Settings &s)
{
	RecordPicker picker(s.records, 1);
	for (auto _ : state) {
		Key key = key_of(picker.next());
		if (store.fetch(key) != static_cast<long>(s.data_bytes)) {
			state.SkipWithError("a stored record was not found");
			break;
		}
	}
}

template <class Store>
void fetch_missing(benchmark::State &state, Store &store, const Settings &)
{
	std::uint64_t record = missing_base;
	for (auto _ : state) {
		Key key = key_of(record++);
		if (store.fetch(key) != -1) {
			state.SkipWithError("a record never stored was found");
			break;
		}
	}
}

// Inserts new records, then deletes them again untimed in one
// transaction.
template <class Store>
void insert(benchmark::State &state, Store &store, const Settings &s)
{
	RecordData data(s.data_bytes);
	std::uint64_t record = fresh_base;
	for (auto _ : state) {
		Key key = key_of(record++);
		if (!store.insert(key, data.version(record))) {
			state.SkipWithError("a new key was there already");
			break;
		}
	}
	store.begin();
	for (std::uint64_t r = fresh_base; r < record; ++r) {
		Key key = key_of(r);
		store.remove(key);
	}
	store.commit();
}

template <class Store>
void replace(benchmark::State &state, Store &store, const Settings &s)
{
	static std::uint64_t version = 1;
	RecordData data(s.data_bytes);
	RecordPicker picker(s.records, 2);
	for (auto _ : state) {
		Key key = key_of(picker.next());
		store.replace(key, data.version(version++));
	}
}

// Deletes records inserted untimed in one transaction before.
template <class Store>
void remove(benchmark::State &state, Store &store, const Settings &s)
{
	RecordData data(s.data_bytes);
	std::uint64_t end = fresh_base + static_cast<std::uint64_t>(state.max_iterations);
	store.begin();
	for (std::uint64_t r = fresh_base; r < end; ++r) {
		Key key = key_of(r);
		store.insert(key, data.version(r));
	}
	store.commit();
	std::uint64_t record = fresh_base;
	for (auto _ : state) {
		Key key = key_of(record++);
		if (!store.remove(key)) {
			state.SkipWithError("an inserted record was not found");
			break;
		}
	}
}

template <class Walk>
void walk(benchmark::State &state, Walk &&walk_all, const Settings &s)
{
	std::size_t keys = 0;
	for (auto _ : state)
		keys = walk_all();
	if (keys != s.records)
		state.SkipWithError("the walk did not meet every key once");
	state.counters["keys"] = static_cast<double>(keys);
}

std::string flag_value(std::string_view arg, std::string_view name)
{
	return arg.starts_with(name) ? std::string(arg.substr(name.size())) : std::string();
}

// Takes this program's own flags out of argv.
Settings parse_settings(int &argc, char **argv)
{
	Settings s;
	int kept = 1;
	for (int i = 1; i < argc; ++i) {
		std::string_view arg = argv[i];
		std::string v;
		if (!(v = flag_value(arg, "--records=")).empty())
			s.records = std::stoull(v);
		else if (!(v = flag_value(arg, "--data-bytes=")).empty())
			s.data_bytes = std::stoull(v);
		else if (!(v = flag_value(arg, "--ndbm=")).empty())
			s.ndbm_path = v;
		else if (!(v = flag_value(arg, "--ceiling=")).empty())
			s.ceiling_path = v;
		else if (!(v = flag_value(arg, "--rss-out=")).empty())
			s.rss_out = v;
		else if (!(v = flag_value(arg, "--reads=")).empty())
			s.reads = std::stoull(v);
		else if (!(v = flag_value(arg, "--writes=")).empty())
			s.writes = std::stoull(v);
		else
			argv[kept++] = argv[i];
	}
	argc = kept;
	if (s.records == 0 || s.ndbm_path.empty() || s.ceiling_path.empty())
		throw std::invalid_argument(
			"usage: store_bench --records=N --data-bytes=B --ndbm=PATH --ceiling=FILE");
	return s;
}

std::string name_of(const Settings &s, const char *operation, const char *store)
{
	return std::string(operation) + "/" + std::to_string(s.records) + "/" +
	       std::to_string(s.data_bytes) + "/" + store;
}

template <class Store>
void register_operations(const Settings &s, Store &store, const char *store_name)
{
	auto add = [&](const char *operation, auto body, std::uint64_t calls) {
		benchmark::RegisterBenchmark(name_of(s, operation, store_name).c_str(),
			[&store, &s, body](benchmark::State &state) { body(state, store, s); })
			->Iterations(static_cast<benchmark::IterationCount>(calls))
			->UseRealTime()
			->Unit(benchmark::kMicrosecond);
	};
	add("fetch_present", fetch_present<Store>, s.reads);
	add("fetch_missing", fetch_missing<Store>, s.reads);
	add("insert", insert<Store>, s.writes);
	add("replace", replace<Store>, s.writes);
	add("delete", remove<Store>, s.writes);
}

template <class Walk>
void register_walk(const Settings &s, const char *store_name, Walk walk_all)
{
	std::uint64_t walks = std::max<std::uint64_t>(1, s.walked_keys / s.records);
	benchmark::RegisterBenchmark(name_of(s, "walk", store_name).c_str(),
		[&s, walk_all](benchmark::State &state) { walk(state, walk_all, s); })
		->Iterations(static_cast<benchmark::IterationCount>(walks))
		->UseRealTime()
		->Unit(benchmark::kMillisecond);
}

void write_peak_rss(const Settings &s)
{
	if (s.rss_out.empty())
		return;
	if (std::FILE *out = std::fopen(s.rss_out.c_str(), "w")) {
		std::fprintf(out, "%llu\t%zu\t%ld\n", static_cast<unsigned long long>(s.records),
			s.data_bytes, peak_rss_kib());
		std::fclose(out);
	}
}

}  // namespace

int main(int argc, char **argv)
{
	try {
		Settings s = parse_settings(argc, argv);
		NdbmStore ndbm(s.ndbm_path);
		SqliteCeiling ceiling(s.ceiling_path);
		register_operations(s, ndbm, "ndbm");
		register_operations(s, ceiling, "ceiling");
		register_walk(s, "ndbm", [&ndbm] { return ndbm.walk(); });
		register_walk(s, "ceiling_stepping", [&ceiling] { return ceiling.walk_stepping(); });
		register_walk(s, "ceiling_seeking", [&ceiling] { return ceiling.walk_seeking(); });
		register_walk(s, "ceiling_seeking_with_data",
			[&ceiling] { return ceiling.walk_seeking_with_data(); });
		benchmark::Initialize(&argc, argv);
		if (benchmark::ReportUnrecognizedArguments(argc, argv))
			return 2;
		benchmark::RunSpecifiedBenchmarks();
		benchmark::Shutdown();
		write_peak_rss(s);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "store_bench: %s\n", e.what());
		return 1;
	}
	return 0;
}
