// SPDX-License-Identifier: MIT
// Reader and writer processes on one database, each with a handle of its
// own opened after the fork, all let go at one moment:
//   process_bench --records=N --data-bytes=B --ndbm=PATH --lmdb=FILE
//                 [--seconds=S] [--rounds=R] [--tables=NAME,...]
// prints (of the tables named, readers, writer, beside and log; all of
// them by default), as tab-separated lines, medians over R rounds of S seconds
// (each round runs every configuration once):
//   readers STORE N FETCHES_PER_SECOND   N processes fetching present keys,
//                                        all of them together; STORE is
//                                        ndbm (read-write handles),
//                                        ndbm-read-only or lmdb
//   writer STORE N ALONE WITH_READERS RATIO LEAST MOST
//                                        replaces per second of one writer
//                                        alone and beside N readers (4 and
//                                        8), the ratio within each round,
//                                        and its smallest and largest;
//                                        LMDB's writer is at the LMDB
//                                        engine's discipline
//   readers_beside_writer STORE N FETCHES_PER_SECOND
//                                        N readers (4 and 8) fetching, all
//                                        of them together, beside one
//                                        writer replacing records
//   log HOLDER MAX_LOG_BYTES DATABASE_BYTES  the largest size of ndbm's log
//                                        (PATH.db-wal) while a writer
//                                        replaces for 4 S beside a process
//                                        that holds a handle: none, one
//                                        that fetched once, or one whose
//                                        walk is paused; one run of each
//   growth HOLDER GROWN_BYTES DATABASE_BYTES  the same for an LMDB
//                                        database (PATH lmdb://...), which
//                                        has no log: how much its file
//                                        (PATH.db), compacted first, grew
// The databases keep their records; replaced ones take new data.
#include "contenders.h"
#include "flags.h"
#include "median.h"
#include "store_operations.h"

#include <ndbm/db.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
	StoreShape shape{0, 100};
	std::string ndbm_path, lmdb_path;
	double seconds = 1;
	int rounds = 5;
	std::string tables = "readers,writer,beside,log";

	bool runs(std::string_view table) const
	{
		std::string_view rest = tables;
		while (!rest.empty()) {
			std::string_view name = rest.substr(0, rest.find(','));
			if (name == table)
				return true;
			rest.remove_prefix(std::min(rest.size(), name.size() + 1));
		}
		return false;
	}
};

// A pipe whose ends close with it.
class Pipe {
public:
	Pipe()
	{
		if (pipe(fds_) != 0)
			throw std::runtime_error("pipe");
	}
	~Pipe()
	{
		close_read();
		close_write();
	}
	Pipe(const Pipe &) = delete;
	Pipe &operator=(const Pipe &) = delete;

	int read_end() const noexcept { return fds_[0]; }
	int write_end() const noexcept { return fds_[1]; }
	void close_read() noexcept { close_end(0); }
	void close_write() noexcept { close_end(1); }

private:
	void close_end(int i) noexcept
	{
		if (fds_[i] >= 0)
			close(fds_[i]);
		fds_[i] = -1;
	}

	int fds_[2];
};

// What a child process does once its handle is open and its parent has
// let it go: fetch or replace records until its time is up, or hold its
// handle idle, after one fetch or a few steps of a walk, until its
// parent stops it.
enum class Job { fetch, replace, hold_after_fetch, hold_in_walk };

struct Outcome {
	Job job;
	std::uint64_t operations;
	double seconds;

	double rate() const noexcept { return static_cast<double>(operations) / seconds; }
};

bool read_all(int fd, void *buffer, std::size_t size)
{
	auto *bytes = static_cast<char *>(buffer);
	while (size > 0) {
		ssize_t n = read(fd, bytes, size);
		if (n <= 0)
			return false;
		bytes += n;
		size -= static_cast<std::size_t>(n);
	}
	return true;
}

// Returns at the end of the file: when every write end is closed.
void wait_for_close(int fd)
{
	char byte;
	while (read(fd, &byte, 1) > 0) {
	}
}

template <class Store>
void prepare_job(Store &store, Job job)
{
	if (job == Job::hold_after_fetch) {
		Key key = key_of(0);
		store.fetch(key);
	} else if (job == Job::hold_in_walk) {
		if constexpr (requires { store.walk_first_keys(1); })
			store.walk_first_keys(16);
		else
			throw std::invalid_argument("this store cannot pause a walk");
	}
}

template <class Store>
std::uint64_t run_job(Store &store, Job job, const Settings &s, int index, double seconds, int stop_fd)
{
	auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
	std::uint64_t done = 0;
	if (job == Job::fetch) {
		RecordPicker picker(s.shape.records, static_cast<std::uint64_t>(index) + 1);
		while (Clock::now() < deadline)
			for (int i = 0; i < 64; ++i, ++done) {
				Key key = key_of(picker.next());
				if (store.fetch(key) != static_cast<long>(s.shape.data_bytes))
					throw std::runtime_error("a fetch missed a record");
			}
	} else if (job == Job::replace) {
		RecordPicker picker(s.shape.records, static_cast<std::uint64_t>(index) + 1000);
		RecordData data(s.shape.data_bytes);
		std::uint64_t version = unused_versions() + (static_cast<std::uint64_t>(index) << 20);
		while (Clock::now() < deadline)
			for (int i = 0; i < 16; ++i, ++done) {
				Key key = key_of(picker.next());
				store.replace(key, data.version(version++));
			}
	} else {
		wait_for_close(stop_fd);
	}
	return done;
}

// Child processes, each running one job on a handle of its own.
class Processes {
public:
	Processes() = default;
	Processes(const Processes &) = delete;
	Processes &operator=(const Processes &) = delete;
	// Lets every child go and stops those that hold a handle, then waits
	// for them all: a timed job ends on its own.
	~Processes()
	{
		ready_.close_write();
		start_.close_write();
		stop_.close_write();
		for (pid_t pid : children_)
			waitpid(pid, nullptr, 0);
	}

	// Forks a child that opens contender's database, prepares its job,
	// says it is ready, and runs the job once let go.
	void start(std::string_view contender, const std::string &path, Opening opening, Job job, const Settings &s,
		double seconds)
	{
		int index = static_cast<int>(children_.size());
		pid_t pid = fork();
		if (pid < 0)
			throw std::runtime_error("fork");
		if (pid == 0)
			_exit(child(contender, path, opening, job, s, seconds, index));
		children_.push_back(pid);
	}

	// Waits until every child has opened its handle, then lets them all
	// go at once.
	void go()
	{
		// Only the children hold these ends now, so that one that dies
		// ends the waits below.
		ready_.close_write();
		results_.close_write();
		for (std::size_t i = 0; i < children_.size(); ++i) {
			char byte;
			if (!read_all(ready_.read_end(), &byte, 1))
				throw std::runtime_error("a child failed to open its database");
		}
		start_.close_write();
	}

	// Ends the jobs that hold a handle.
	void stop() { stop_.close_write(); }

	// The outcome of the next child to finish a timed job.
	Outcome next_outcome()
	{
		Outcome outcome{};
		if (!read_all(results_.read_end(), &outcome, sizeof outcome))
			throw std::runtime_error("a child failed");
		return outcome;
	}

private:
	int child(std::string_view contender, const std::string &path, Opening opening, Job job, const Settings &s,
		double seconds, int index)
	{
		start_.close_write();
		stop_.close_write();
		ready_.close_read();
		results_.close_read();
		try {
			with_store(contender, path, opening, [&](auto &store) {
				prepare_job(store, job);
				if (write(ready_.write_end(), "r", 1) != 1)
					throw std::runtime_error("ready");
				ready_.close_write();
				wait_for_close(start_.read_end());
				auto begun = Clock::now();
				Outcome outcome{job, run_job(store, job, s, index, seconds, stop_.read_end()), 0};
				outcome.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
				if (job == Job::fetch || job == Job::replace)
					if (write(results_.write_end(), &outcome, sizeof outcome) !=
						static_cast<ssize_t>(sizeof outcome))
						throw std::runtime_error("result");
			});
		} catch (const std::exception &e) {
			std::fprintf(stderr, "process_bench: child: %s\n", e.what());
			return 1;
		}
		return 0;
	}

	std::vector<pid_t> children_;
	Pipe start_, stop_, ready_, results_;
};

struct ReaderStore {
	const char *name;
	const char *contender;
	Opening opening;
};

// The fetches per second of n reader processes together.
double readers_rate(const ReaderStore &r, const std::string &path, int n, const Settings &s)
{
	Processes p;
	for (int i = 0; i < n; ++i)
		p.start(r.contender, path, r.opening, Job::fetch, s, s.seconds);
	p.go();
	double total = 0;
	for (int i = 0; i < n; ++i)
		total += p.next_outcome().rate();
	return total;
}

// The replaces per second of one writer beside readers reader processes.
double writer_rate(const char *contender, const std::string &path, int readers, const Settings &s)
{
	Processes p;
	p.start(contender, path, Opening::existing, Job::replace, s, s.seconds);
	for (int i = 0; i < readers; ++i)
		p.start(contender, path, Opening::read_only, Job::fetch, s, s.seconds);
	p.go();
	double rate = 0;
	for (int i = 0; i <= readers; ++i)
		if (Outcome o = p.next_outcome(); o.job == Job::replace)
			rate = o.rate();
	return rate;
}

off_t file_bytes(const std::string &path)
{
	struct stat st {};
	return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Whether the ndbm path names an LMDB database, and its data file.
bool names_lmdb(const std::string &ndbm_path)
{
	return ndbm_path.rfind("lmdb://", 0) == 0;
}

std::string data_file(const std::string &ndbm_path)
{
	return (names_lmdb(ndbm_path) ? ndbm_path.substr(7) : ndbm_path) + ".db";
}

// The largest size the log (of an LMDB database, the data file) reaches
// while one writer replaces beside one process holding its handle as job
// says (none when holder is null).
off_t log_peak(const Settings &s, const Job *holder)
{
	std::string log = names_lmdb(s.ndbm_path) ? data_file(s.ndbm_path) : s.ndbm_path + ".db-wal";
	double seconds = 4 * s.seconds;
	Processes p;
	if (holder != nullptr)
		p.start("ndbm", s.ndbm_path, Opening::read_only, *holder, s, seconds);
	p.start("ndbm", s.ndbm_path, Opening::existing, Job::replace, s, seconds);
	p.go();
	off_t peak = 0;
	auto end = Clock::now() + std::chrono::duration<double>(seconds + 0.5);
	while (Clock::now() < end) {
		peak = std::max(peak, file_bytes(log));
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	p.next_outcome();
	p.stop();
	return peak;
}

Settings parse_settings(int argc, char **argv)
{
	Settings s;
	for (int i = 1; i < argc; ++i) {
		std::string_view arg = argv[i];
		std::string v;
		if (!(v = flag_value(arg, "--records=")).empty())
			s.shape.records = std::stoull(v);
		else if (!(v = flag_value(arg, "--data-bytes=")).empty())
			s.shape.data_bytes = std::stoull(v);
		else if (!(v = flag_value(arg, "--ndbm=")).empty())
			s.ndbm_path = v;
		else if (!(v = flag_value(arg, "--lmdb=")).empty())
			s.lmdb_path = v;
		else if (!(v = flag_value(arg, "--seconds=")).empty())
			s.seconds = std::stod(v);
		else if (!(v = flag_value(arg, "--rounds=")).empty())
			s.rounds = std::stoi(v);
		else if (!(v = flag_value(arg, "--tables=")).empty())
			s.tables = v;
		else
			throw std::invalid_argument("unknown flag " + std::string(arg));
	}
	if (s.shape.records == 0 || s.ndbm_path.empty() || s.lmdb_path.empty() || s.rounds < 1)
		throw std::invalid_argument("usage: process_bench --records=N --data-bytes=B "
					    "--ndbm=PATH --lmdb=FILE [--seconds=S] [--rounds=R] [--tables=NAME,...]");
	return s;
}

void readers_table(const Settings &s)
{
	const ReaderStore stores[] = {{"ndbm", "ndbm", Opening::existing},
		{"ndbm-read-only", "ndbm", Opening::read_only}, {"lmdb", "lmdb", Opening::existing}};
	const int counts[] = {1, 2, 4, 8};
	std::vector<double> rates[3][4];
	for (int round = 0; round < s.rounds; ++round)
		for (int r = 0; r < 3; ++r)
			for (int c = 0; c < 4; ++c) {
				const std::string &path = r < 2 ? s.ndbm_path : s.lmdb_path;
				rates[r][c].push_back(readers_rate(stores[r], path, counts[c], s));
			}
	for (int r = 0; r < 3; ++r)
		for (int c = 0; c < 4; ++c)
			std::printf("readers\t%s\t%d\t%.0f\n", stores[r].name, counts[c], median(rates[r][c]));
}

void writer_table(const Settings &s)
{
	const int counts[] = {4, 8};
	for (const char *contender : {"ndbm", "lmdb"}) {
		const std::string &path = contender[0] == 'n' ? s.ndbm_path : s.lmdb_path;
		std::vector<double> alone, beside[2], ratio[2];
		for (int round = 0; round < s.rounds; ++round) {
			alone.push_back(writer_rate(contender, path, 0, s));
			for (int c = 0; c < 2; ++c) {
				beside[c].push_back(writer_rate(contender, path, counts[c], s));
				ratio[c].push_back(beside[c].back() / alone.back());
			}
		}
		for (int c = 0; c < 2; ++c) {
			auto [least, most] = std::minmax_element(ratio[c].begin(), ratio[c].end());
			std::printf("writer\t%s\t%d\t%.0f\t%.0f\t%.3f\t%.3f\t%.3f\n", contender, counts[c],
				median(alone), median(beside[c]), median(ratio[c]), *least, *most);
		}
	}
}

// The fetches per second, in all, of readers reader processes beside one
// writer that replaces records all the while.
double readers_beside_writer(const char *contender, const std::string &path, int readers, const Settings &s)
{
	Processes p;
	p.start(contender, path, Opening::existing, Job::replace, s, s.seconds);
	for (int i = 0; i < readers; ++i)
		p.start(contender, path, Opening::read_only, Job::fetch, s, s.seconds);
	p.go();
	double total = 0;
	for (int i = 0; i <= readers; ++i)
		if (Outcome o = p.next_outcome(); o.job == Job::fetch)
			total += o.rate();
	return total;
}

void beside_table(const Settings &s)
{
	for (int readers : {4, 8})
		for (const char *contender : {"ndbm", "lmdb"}) {
			const std::string &path = contender[0] == 'n' ? s.ndbm_path : s.lmdb_path;
			std::vector<double> rates;
			for (int round = 0; round < s.rounds; ++round)
				rates.push_back(readers_beside_writer(contender, path, readers, s));
			std::printf("readers_beside_writer\t%s\t%d\t%.0f\n", contender, readers, median(rates));
		}
}

void log_table(const Settings &s)
{
	const Job after_fetch = Job::hold_after_fetch, in_walk = Job::hold_in_walk;
	const std::pair<const char *, const Job *> holders[] = {
		{"none", nullptr}, {"fetched-once", &after_fetch}, {"walk-paused", &in_walk}};
	bool lmdb = names_lmdb(s.ndbm_path);
	for (auto [name, job] : holders) {
		// Free pages left by the tables before would hide the growth.
		if (lmdb) {
			DBM *db = dbm_open(s.ndbm_path.c_str(), O_RDWR, 0);
			if (db == nullptr || db_compact(db) != 0)
				throw std::runtime_error("cannot compact " + s.ndbm_path);
			dbm_close(db);
		}
		off_t before = file_bytes(data_file(s.ndbm_path));
		off_t peak = log_peak(s, job);
		std::printf("%s\t%s\t%lld\t%lld\n", lmdb ? "growth" : "log", name,
			static_cast<long long>(lmdb ? peak - before : peak),
			static_cast<long long>(file_bytes(data_file(s.ndbm_path))));
	}
}

}  // namespace

int main(int argc, char **argv)
{
	try {
		Settings s = parse_settings(argc, argv);
		if (s.runs("readers"))
			readers_table(s);
		if (s.runs("writer"))
			writer_table(s);
		if (s.runs("beside"))
			beside_table(s);
		if (s.runs("log"))
			log_table(s);
		std::fflush(stdout);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "process_bench: %s\n", e.what());
		return 1;
	}
	return 0;
}
