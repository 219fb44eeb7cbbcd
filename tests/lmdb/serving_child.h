// SPDX-License-Identifier: MIT
// Pipes between a test and its children: a child process that keeps
// what it opened between its parent's requests: each request a letter down one pipe, each answer a line back
// up another.  The child is killed when its parent lets it go, and after
// seconds in any case, so that a hang fails a request instead of the
// test.
#pragma once

#include "../support/file_bytes.h"

#include <csignal>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

class ServingChild {
public:
	// serve answers a request; its answer must hold no newline.
	explicit ServingChild(std::function<std::string(char)> serve, unsigned seconds = 60)
	{
		int down[2], up[2];
		if (pipe(down) != 0 || pipe(up) != 0)
			return;
		pid_ = fork();
		if (pid_ == 0) {
			close(down[1]);
			close(up[0]);
			alarm(seconds);
			char request;
			while (read(down[0], &request, 1) == 1) {
				std::string answer = serve(request) + "\n";
				if (write(up[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
					break;
			}
			_exit(0);
		}
		close(down[0]);
		close(up[1]);
		requests_ = down[1];
		answers_ = up[0];
	}
	ServingChild(const ServingChild &) = delete;
	ServingChild &operator=(const ServingChild &) = delete;
	~ServingChild()
	{
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		if (requests_ >= 0)
			close(requests_);
		if (answers_ >= 0)
			close(answers_);
	}

	// The child's answer to request, or why there is none.
	std::string ask(char request)
	{
		if (pid_ <= 0 || write(requests_, &request, 1) != 1)
			return "no child";
		std::string answer;
		char c;
		while (read(answers_, &c, 1) == 1) {
			if (c == '\n')
				return answer;
			answer.push_back(c);
		}
		return "the child ended: " + answer;
	}

private:
	pid_t pid_ = -1;
	int requests_ = -1, answers_ = -1;
};
