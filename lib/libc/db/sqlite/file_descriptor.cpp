// SPDX-License-Identifier: MIT
#include "file_db.h"

#include <fcntl.h>
#include <sys/stat.h>

// The descriptor SQLite's unix file object holds for the database.
// SQLite offers no call that gives it, and a descriptor of our own would
// drop SQLite's POSIX locks when closed; so the object is read as the
// unix VFS lays it out (its methods, VFS, inode, then the descriptor).
// That is done only when the connection's VFS is the library's copy of
// SQLite's unix VFS, and the descriptor found is accepted only when it is
// open on the very file named; otherwise there is none.
int file_database_fd(sqlite3 *conn, const FileTarget &target) noexcept
{
	struct UnixFileHead {
		const sqlite3_io_methods *methods;
		sqlite3_vfs *vfs;
		void *inode;
		int fd;
	};
	sqlite3_vfs *vfs = nullptr;
	sqlite3_file *file = nullptr;
	if (file_vfs_name() == nullptr ||
	    sqlite3_file_control(conn, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK ||
	    vfs == nullptr || vfs != sqlite3_vfs_find(file_vfs_name()) ||
	    sqlite3_file_control(conn, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
	    file == nullptr || file->pMethods == nullptr)
		return -1;
	const UnixFileHead *head = reinterpret_cast<const UnixFileHead *>(file);
	if (head->vfs != vfs)
		return -1;
	int fd = head->fd;
	struct stat by_fd, by_name;
	if (fd < 0 || fstat(fd, &by_fd) != 0 ||
	    fstatat(target.dir.get(), target.name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 ||
	    by_fd.st_dev != by_name.st_dev || by_fd.st_ino != by_name.st_ino)
		return -1;
	return fd;
}
