# SPDX-License-Identifier: MIT
# The library runs on Linux alone: it needs calls that other systems lack
# or spell otherwise.  Locks owned by an open file description
# (F_OFD_SETLK), which other handles of the same process contend with as
# another process's would; renameat2 with RENAME_NOREPLACE, a publication
# that never replaces a database it did not mean to; membarrier(2), with
# which an LMDB map grows while readers of the old map run; and O_PATH,
# directories held without being readable.  A system without them stops
# the configuration here, saying so, rather than failing later in the
# middle of the build.
include(CheckCSourceCompiles)
include(CMakePushCheckState)
cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
check_c_source_compiles([=[
#include <fcntl.h>
#include <linux/membarrier.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>
int main(void)
{
	struct flock lock = {0};
	int dir = open(".", O_PATH | O_DIRECTORY);
	(void)fcntl(dir, F_OFD_SETLK, &lock);
	(void)renameat2(dir, "a", dir, "b", RENAME_NOREPLACE);
	return (int)syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0);
}
]=] NDBM_HAS_LINUX_CALLS)
cmake_pop_check_state()
if(NOT NDBM_HAS_LINUX_CALLS)
  message(FATAL_ERROR "libndbm needs Linux (with glibc 2.28 or later, or a C library as recent): "
    "its engines lock with F_OFD_SETLK, publish with renameat2(RENAME_NOREPLACE), grow LMDB maps "
    "under membarrier(2) and hold directories with O_PATH, and this system's headers lack one of them "
    "(see CMakeFiles/CMakeError.log)")
endif()
