/* SPDX-License-Identifier: MIT */
/* Usage: list_descriptors
 * A program a caller of the library runs: writes a line for each
 * descriptor it was handed past standard input, output and error,
 * "N TARGET", TARGET being what /proc/self/fd/N leads to, and exits 0. */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(void)
{
	DIR *fds = opendir("/proc/self/fd");
	if (fds == NULL)
		return 1;
	struct dirent *entry;
	while ((entry = readdir(fds)) != NULL) {
		if (entry->d_name[0] == '.')
			continue;
		int fd = atoi(entry->d_name);
		if (fd <= 2 || fd == dirfd(fds))
			continue;
		char path[64], target[4096];
		snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
		ssize_t length = readlink(path, target, sizeof target - 1);
		target[length < 0 ? 0 : length] = '\0';
		printf("%d %s\n", fd, target);
	}
	closedir(fds);
	return 0;
}
