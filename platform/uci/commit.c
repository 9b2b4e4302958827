/* Saving, committing and reverting changes. A commit merges the delta files
 * into the config file and replaces that file atomically (temporary file,
 * fsync, rename), while holding locks that keep concurrent writers apart. */
#define _GNU_SOURCE /* mkostemp */
#include "uci_int.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/* Opens path (created if missing) and locks it. A commit replaces the file,
 * so a lock taken on a file that was replaced meanwhile is taken again on
 * the new one; otherwise the old content would be read. */
static int lock_config(const char *path, int *out)
{
	for (int tries = 0; tries < 100; tries++) {
		int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, UCI_FILEMODE);
		if (fd < 0)
			return UCI_ERR_IO;
		struct stat held, now;
		if (flock(fd, LOCK_EX) != 0 || fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
			close(fd);
			return UCI_ERR_IO;
		}
		if (stat(path, &now) == 0 && now.st_dev == held.st_dev &&
		    now.st_ino == held.st_ino) {
			*out = fd;
			return UCI_OK;
		}
		close(fd);
	}
	return UCI_ERR_IO;
}

static void sync_dir(const char *file)
{
	char *dir = strdup(file);
	if (!dir)
		return;
	char *slash = strrchr(dir, '/');
	if (slash)
		*(slash == dir ? slash + 1 : slash) = '\0';
	int fd = open(slash ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd >= 0) {
		fsync(fd);
		close(fd);
	}
	free(dir);
}

/* Writes p to a temporary file beside the real target of path and renames it
 * over the target, keeping the target's mode. */
static int replace_file(struct uci_context *ctx, struct uci_package *p, const char *path,
                        int locked_fd)
{
	char *target = realpath(path, NULL);
	if (!target)
		return UCI_ERR_IO;
	const char *slash = strrchr(target, '/');
	size_t dirlen = (size_t)(slash - target);
	size_t n = dirlen + strlen(p->e.name) + 16;
	char *tmp = malloc(n);
	if (!tmp) {
		free(target);
		return UCI_ERR_MEM;
	}
	snprintf(tmp, n, "%.*s/.%s.uci-XXXXXX", (int)dirlen, target, p->e.name);
	int err = UCI_ERR_IO;
	int fd = mkostemp(tmp, O_CLOEXEC);
	if (fd >= 0) {
		struct stat st;
		FILE *f = fdopen(fd, "w");
		if (f) {
			lvuci_write_package(ctx, f, p, false);
			if (fflush(f) == 0 && !ferror(f) && fsync(fd) == 0 &&
			    fstat(locked_fd, &st) == 0 && fchmod(fd, st.st_mode & 07777) == 0 &&
			    rename(tmp, target) == 0)
				err = UCI_OK;
			fclose(f);
		} else {
			close(fd);
		}
		if (err)
			unlink(tmp);
		else
			sync_dir(target);
	}
	free(tmp);
	free(target);
	return err;
}

/* Replays the delta path onto np; the save directory's file is read through
 * its locked descriptor save_fd (-1 when there is none). */
static int replay_all(struct uci_context *ctx, struct uci_package *np, int save_fd)
{
	int applied = lvuci_replay_deltas(ctx, np, true);
	if (applied < 0 || save_fd < 0)
		return applied;
	char *buf;
	size_t len;
	if (lvuci_read_fd(save_fd, &buf, &len) != UCI_OK)
		return -1;
	int n = lvuci_apply_delta(np, buf, len);
	free(buf);
	if (n < 0)
		return -1;
	return applied > INT_MAX - n ? INT_MAX : applied + n;
}

static int open_save_file(struct uci_context *ctx, const char *pkg, int *out)
{
	*out = -1;
	char *path = lvuci_join_path(ctx->savedir, pkg);
	if (!path)
		return UCI_ERR_MEM;
	int fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
	free(path);
	if (fd < 0)
		return errno == ENOENT ? UCI_OK : UCI_ERR_IO;
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_EX) != 0) {
		close(fd);
		return UCI_ERR_IO;
	}
	*out = fd;
	return UCI_OK;
}

/* The config file merged with every delta file, written back. The save
 * directory's file stays locked from reading until it is emptied, so a change
 * saved meanwhile waits and is kept for the next commit. It is emptied only
 * after the new file is in place: a failed write loses no change. */
static int merge_and_write(struct uci_context *ctx, struct uci_package **pp, int cfg_fd)
{
	struct uci_package *p = *pp, *np = NULL;
	char *buf;
	size_t len;
	int err = lvuci_read_fd(cfg_fd, &buf, &len);
	if (err)
		return err;
	err = lvuci_parse_package(ctx, p->e.name, p->path, buf, len, &np);
	free(buf);
	if (err)
		return err;
	np->has_delta = true;
	int save_fd = -1;
	err = open_save_file(ctx, p->e.name, &save_fd);
	int applied = err ? 0 : replay_all(ctx, np, save_fd);
	if (!err && applied < 0)
		err = UCI_ERR_MEM;
	if (!err && applied > 0)
		err = replace_file(ctx, np, p->path, cfg_fd);
	if (!err && applied > 0 && save_fd >= 0 && ftruncate(save_fd, 0) != 0)
		err = UCI_ERR_IO;
	if (save_fd >= 0)
		close(save_fd);
	if (err || applied == 0) {
		lvuci_package_free(np);
		return err;
	}
	lvuci_list_insert(&np->e.list, &p->e.list);
	lvuci_package_free(p);
	*pp = np;
	return UCI_OK;
}

static int commit(struct uci_context *ctx, struct uci_package **pp, bool overwrite)
{
	if (!ctx || !pp || !*pp)
		return UCI_ERR_INVAL;
	struct uci_package *p = *pp;
	if (!p->path)
		return UCI_ERR_INVAL;
	int fd = -1, err = lock_config(p->path, &fd);
	if (err)
		return err;
	if (p->has_delta)
		err = lvuci_save_deltas(ctx, p);
	if (!err && (overwrite || !p->has_delta))
		err = replace_file(ctx, p, p->path, fd);
	else if (!err)
		err = merge_and_write(ctx, pp, fd);
	close(fd);
	return err;
}

int uci_commit(struct uci_context *ctx, struct uci_package **p, bool overwrite)
{
	return lvuci_set_error(ctx, commit(ctx, p, overwrite));
}

int uci_save(struct uci_context *ctx, struct uci_package *p)
{
	if (!ctx || !p)
		return lvuci_set_error(ctx, UCI_ERR_INVAL);
	/* loaded by path: the file itself takes the changes */
	if (!p->has_delta)
		return uci_commit(ctx, &p, true);
	return lvuci_set_error(ctx, lvuci_save_deltas(ctx, p));
}

static int drop_saved(struct uci_context *ctx, const char *pkg, const char *section,
                      const char *option)
{
	int fd, err = open_save_file(ctx, pkg, &fd);
	if (err || fd < 0)
		return err;
	char *buf = NULL, *kept = NULL;
	size_t len = 0, n = 0;
	err = lvuci_read_fd(fd, &buf, &len);
	if (!err)
		err = lvuci_filter_deltas(pkg, buf, len, section, option, &kept, &n);
	if (!err && n != len) {
		if (ftruncate(fd, 0) != 0 || pwrite(fd, kept, n, 0) != (ssize_t)n)
			err = UCI_ERR_IO;
	}
	free(buf);
	free(kept);
	close(fd);
	return err;
}

static int revert(struct uci_context *ctx, struct uci_ptr *ptr)
{
	if (!ctx || !ptr)
		return UCI_ERR_INVAL;
	struct uci_package *p = ptr->p;
	if (!p && ptr->package) {
		struct uci_element *e = lvuci_find(&ctx->root, ptr->package);
		p = e ? uci_to_package(e) : NULL;
		if (!p && uci_load(ctx, ptr->package, &p) != UCI_OK)
			return ctx->err;
	}
	if (!p)
		return UCI_ERR_INVAL;
	if (!p->has_delta)
		return UCI_ERR_INVAL;
	int err = lvuci_save_deltas(ctx, p);
	/* the names may point into the package, which is reloaded */
	char *name = strdup(p->e.name);
	char *section = ptr->section ? strdup(ptr->section) : NULL;
	char *option = ptr->option ? strdup(ptr->option) : NULL;
	if (!err && (!name || (ptr->section && !section) || (ptr->option && !option)))
		err = UCI_ERR_MEM;
	if (!err)
		err = drop_saved(ctx, name, section, ptr->section ? option : NULL);
	if (!err) {
		lvuci_package_free(p);
		ptr->p = NULL;
		ptr->s = NULL;
		ptr->o = NULL;
		ptr->last = NULL;
		err = uci_load(ctx, name, &ptr->p);
	}
	free(name);
	free(section);
	free(option);
	return err;
}

int uci_revert(struct uci_context *ctx, struct uci_ptr *ptr)
{
	return lvuci_set_error(ctx, revert(ctx, ptr));
}
