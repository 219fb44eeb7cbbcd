// SPDX-License-Identifier: MIT
// An environment variable set for the length of a scope, then restored.
#pragma once

#include <cstdlib>
#include <string>

class ScopedEnv {
public:
	ScopedEnv(const char *name, const std::string &value) : name_(name)
	{
		const char *old = std::getenv(name);
		had_ = old != nullptr;
		if (had_)
			old_ = old;
		setenv(name, value.c_str(), 1);
	}
	ScopedEnv(const ScopedEnv &) = delete;
	ScopedEnv &operator=(const ScopedEnv &) = delete;
	~ScopedEnv()
	{
		if (had_)
			setenv(name_, old_.c_str(), 1);
		else
			unsetenv(name_);
	}

private:
	const char *name_;
	bool had_;
	std::string old_;
};
