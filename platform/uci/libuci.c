/* Contexts, loading packages from the config directories, lookups and error texts. */
#include "uci_int.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *const error_texts[] = {
        [UCI_OK] = "Success",
        [UCI_ERR_MEM] = "Out of memory",
        [UCI_ERR_INVAL] = "Invalid argument",
        [UCI_ERR_NOTFOUND] = "Entry not found",
        [UCI_ERR_IO] = "I/O error",
        [UCI_ERR_PARSE] = "Parse error",
        [UCI_ERR_DUPLICATE] = "Duplicate entry",
        [UCI_ERR_UNKNOWN] = "Unknown error",
};

int lvuci_set_error(struct uci_context *ctx, int err)
{
	if (ctx) {
		ctx->err = err;
		/* the detail belongs to the parse error it was found with */
		if (err != UCI_ERR_PARSE)
			ctx->err_reason = NULL;
	}
	return err;
}

static int replace_string(char **slot, const char *value)
{
	char *copy = strdup(value);
	if (!copy)
		return UCI_ERR_MEM;
	free(*slot);
	*slot = copy;
	return UCI_OK;
}

static struct uci_element *path_new(const char *dir)
{
	return lvuci_element_new(sizeof(struct uci_element), UCI_TYPE_PATH, dir);
}

struct uci_context *uci_alloc_context(void)
{
	struct uci_context *ctx = calloc(1, sizeof(*ctx));
	if (!ctx)
		return NULL;
	lvuci_list_init(&ctx->root);
	lvuci_list_init(&ctx->delta_path);
	ctx->flags = UCI_FLAG_STRICT | UCI_FLAG_SAVED_DELTA;
	ctx->confdir = strdup(UCI_CONFDIR);
	ctx->savedir = strdup(UCI_SAVEDIR);
	ctx->conf2dir = strdup(UCI_CONF2DIR);
	struct uci_element *delta = path_new(UCI_SAVEDIR);
	if (!ctx->confdir || !ctx->savedir || !ctx->conf2dir || !delta) {
		free(delta);
		uci_free_context(ctx);
		return NULL;
	}
	lvuci_list_insert(&delta->list, &ctx->delta_path);
	return ctx;
}

void uci_free_context(struct uci_context *ctx)
{
	if (!ctx)
		return;
	struct uci_element *e, *tmp;
	uci_foreach_element_safe(&ctx->root, tmp, e)
	{
		lvuci_package_free(uci_to_package(e));
	}
	uci_foreach_element_safe(&ctx->delta_path, tmp, e)
	{
		lvuci_element_free(e);
	}
	free(ctx->confdir);
	free(ctx->savedir);
	free(ctx->conf2dir);
	free(ctx);
}

int uci_set_confdir(struct uci_context *ctx, const char *dir)
{
	if (!ctx || !dir)
		return lvuci_set_error(ctx, UCI_ERR_INVAL);
	return lvuci_set_error(ctx, replace_string(&ctx->confdir, dir));
}

int uci_set_conf2dir(struct uci_context *ctx, const char *dir)
{
	if (!ctx)
		return UCI_ERR_INVAL;
	if (!dir || !*dir) {
		free(ctx->conf2dir);
		ctx->conf2dir = NULL;
		return lvuci_set_error(ctx, UCI_OK);
	}
	return lvuci_set_error(ctx, replace_string(&ctx->conf2dir, dir));
}

int uci_set_savedir(struct uci_context *ctx, const char *dir)
{
	if (!ctx || !dir)
		return lvuci_set_error(ctx, UCI_ERR_INVAL);
	if (replace_string(&ctx->savedir, dir))
		return lvuci_set_error(ctx, UCI_ERR_MEM);
	struct uci_element *e = lvuci_find(&ctx->delta_path, dir);
	if (!e)
		e = path_new(dir);
	if (!e)
		return lvuci_set_error(ctx, UCI_ERR_MEM);
	/* the save directory's changes are the newest, so they are applied last */
	lvuci_list_del(&e->list);
	lvuci_list_insert(&e->list, &ctx->delta_path);
	return lvuci_set_error(ctx, UCI_OK);
}

int uci_add_delta_path(struct uci_context *ctx, const char *dir)
{
	if (!ctx || !dir)
		return lvuci_set_error(ctx, UCI_ERR_INVAL);
	if (lvuci_find(&ctx->delta_path, dir))
		return lvuci_set_error(ctx, UCI_ERR_DUPLICATE);
	struct uci_element *e = path_new(dir);
	if (!e)
		return lvuci_set_error(ctx, UCI_ERR_MEM);
	/* in front of the save directory, which stays last */
	struct uci_element *save = ctx->savedir ? lvuci_find(&ctx->delta_path, ctx->savedir) : NULL;
	lvuci_list_insert(&e->list, save ? &save->list : &ctx->delta_path);
	return lvuci_set_error(ctx, UCI_OK);
}

char *lvuci_join_path(const char *dir, const char *name)
{
	size_t n = strlen(dir) + strlen(name) + 2;
	char *s = malloc(n);
	if (s)
		snprintf(s, n, "%s/%s", dir, name);
	return s;
}

static bool is_regular(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int lvuci_read_fd(int fd, char **buf, size_t *len)
{
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return UCI_ERR_NOTFOUND;
	if (lseek(fd, 0, SEEK_SET) < 0)
		return UCI_ERR_IO;
	size_t cap = (size_t)st.st_size + 1, n = 0;
	char *data = malloc(cap);
	int err = data ? UCI_OK : UCI_ERR_MEM;
	while (!err) {
		if (n + 1 >= cap) {
			char *bigger = realloc(data, cap * 2);
			if (!bigger) {
				err = UCI_ERR_MEM;
				break;
			}
			data = bigger;
			cap *= 2;
		}
		ssize_t r = read(fd, data + n, cap - n - 1);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			err = UCI_ERR_IO;
		if (r <= 0)
			break;
		n += (size_t)r;
	}
	if (err) {
		free(data);
		return err;
	}
	data[n] = '\0';
	*buf = data;
	*len = n;
	return UCI_OK;
}

int lvuci_read_file(const char *path, char **buf, size_t *len)
{
	if (!is_regular(path))
		return UCI_ERR_NOTFOUND;
	/* O_NONBLOCK: never hang on a FIFO swapped in after the check */
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return UCI_ERR_IO;
	int err = lvuci_read_fd(fd, buf, len);
	close(fd);
	return err;
}

int lvuci_parse_package(struct uci_context *ctx, const char *name, const char *path,
                        const char *buf, size_t len, struct uci_package **out)
{
	struct uci_package *p = lvuci_package_new(ctx, name);
	if (!p)
		return UCI_ERR_MEM;
	p->path = path ? strdup(path) : NULL;
	int err = path && !p->path ? UCI_ERR_MEM : lvuci_parse_config(ctx, p, buf, len);
	if (err) {
		lvuci_package_free(p);
		return err;
	}
	*out = p;
	return UCI_OK;
}

/* Works out which file a load name refers to. Sets *path (malloc'ed), *pkgname
 * (pointing into name) and whether deltas apply. */
static int resolve(struct uci_context *ctx, const char *name, char **path, const char **pkgname,
                   bool *deltas)
{
	*deltas = false;
	if (name[0] == '/' || strncmp(name, "./", 2) == 0) {
		*pkgname = strrchr(name, '/') + 1;
		*path = strdup(name);
	} else if (name[0] == '.') {
		return UCI_ERR_NOTFOUND;
	} else if (strchr(name, '/')) {
		/* a bare name must not reach outside the config directories */
		return UCI_ERR_INVAL;
	} else {
		*pkgname = name;
		*deltas = true;
		*path = NULL;
		if (ctx->conf2dir) {
			*path = lvuci_join_path(ctx->conf2dir, name);
			if (*path && !is_regular(*path)) {
				free(*path);
				*path = NULL;
			}
		}
		if (!*path)
			*path = lvuci_join_path(ctx->confdir, name);
	}
	if (!*path)
		return UCI_ERR_MEM;
	if (!lvuci_valid_package_name(*pkgname)) {
		free(*path);
		return UCI_ERR_INVAL;
	}
	return UCI_OK;
}

int uci_load(struct uci_context *ctx, const char *name, struct uci_package **package)
{
	if (!ctx || !name)
		return lvuci_set_error(ctx, UCI_ERR_INVAL);
	char *path;
	const char *pkgname;
	bool deltas;
	int err = resolve(ctx, name, &path, &pkgname, &deltas);
	if (err)
		return lvuci_set_error(ctx, err);
	if (lvuci_find(&ctx->root, pkgname)) {
		free(path);
		return lvuci_set_error(ctx, UCI_ERR_DUPLICATE);
	}
	char *buf = NULL;
	size_t len = 0;
	struct uci_package *p = NULL;
	err = lvuci_read_file(path, &buf, &len);
	if (!err) {
		err = lvuci_parse_package(ctx, pkgname, path, buf, len, &p);
		free(buf);
	}
	free(path);
	if (!err && deltas) {
		p->has_delta = true;
		if (lvuci_replay_deltas(ctx, p, false) < 0)
			err = UCI_ERR_MEM;
	}
	if (err) {
		if (p)
			lvuci_package_free(p);
		return lvuci_set_error(ctx, err);
	}
	lvuci_list_insert(&p->e.list, &ctx->root);
	if (package)
		*package = p;
	return lvuci_set_error(ctx, UCI_OK);
}

int uci_unload(struct uci_context *ctx, struct uci_package *p)
{
	if (!ctx || !p || p->ctx != ctx)
		return lvuci_set_error(ctx, UCI_ERR_INVAL);
	lvuci_package_free(p);
	return lvuci_set_error(ctx, UCI_OK);
}

int uci_lookup_next(struct uci_context *ctx, struct uci_element **e, struct uci_list *list,
                    const char *name)
{
	if (!ctx || !e || !list || !name)
		return lvuci_set_error(ctx, UCI_ERR_INVAL);
	*e = lvuci_find(list, name);
	return lvuci_set_error(ctx, *e ? UCI_OK : UCI_ERR_NOTFOUND);
}

static size_t format_error(struct uci_context *ctx, char *buf, size_t size, const char *prefix)
{
	int err = ctx ? ctx->err : UCI_ERR_INVAL;
	const char *text = error_texts[err >= 0 && err < UCI_ERR_LAST ? err : UCI_ERR_UNKNOWN];
	int n;
	if (err == UCI_ERR_PARSE && ctx->err_reason)
		n = snprintf(buf, size, "%s%s%s (%s) at line %d, byte %d", prefix ? prefix : "",
		             prefix ? ": " : "", text, ctx->err_reason, ctx->err_line,
		             ctx->err_byte);
	else
		n = snprintf(buf, size, "%s%s%s", prefix ? prefix : "", prefix ? ": " : "", text);
	return n < 0 ? 0 : (size_t)n;
}

void uci_get_errorstr(struct uci_context *ctx, char **dest, const char *prefix)
{
	if (!dest)
		return;
	size_t n = format_error(ctx, NULL, 0, prefix) + 1;
	*dest = malloc(n);
	if (*dest)
		format_error(ctx, *dest, n, prefix);
}

void uci_perror(struct uci_context *ctx, const char *prefix)
{
	char *msg = NULL;
	uci_get_errorstr(ctx, &msg, prefix);
	if (msg)
		fprintf(stderr, "%s\n", msg);
	free(msg);
}
