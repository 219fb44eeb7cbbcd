// SPDX-License-Identifier: MIT
// A process of its own that holds one handle on a database and makes the
// calls it is told to, one at a time, so that a test can interleave the
// calls of several processes exactly.  Every call answers with one line.
#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>

class Agent {
public:
	// Forks the agent, which opens name with flags; opened() tells whether
	// that worked.  It dies after seconds at most.
	Agent(const std::string &name, int flags, unsigned seconds = 60);
	~Agent();
	Agent(const Agent &) = delete;
	Agent &operator=(const Agent &) = delete;

	bool opened() const { return opened_; }
	// Every record, as "key=data" each followed by a space, in key order;
	// or "error NAME" with the errno's name.
	std::string walk() { return ask("walk"); }
	// The first n steps of a walk, then the rest of it when rest() is
	// asked: as walk() gives them.
	std::string walk_begin(int n) { return ask("begin " + std::to_string(n)); }
	std::string walk_rest() { return ask("rest"); }
	// "ok", or "error NAME".
	std::string store(const std::string &key, const std::string &data) { return ask("store " + key + " " + data); }
	std::string close() { return ask("close"); }

private:
	std::string ask(const std::string &command);

	pid_t pid_ = -1;
	FILE *to_ = nullptr, *from_ = nullptr;
	bool opened_ = false;
};

// "error " and the name of err, as an agent answers.
std::string error_answer(int err);
