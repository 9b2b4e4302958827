/* Delta files: one change per line ("+pkg.sec='type'", "pkg.sec.opt='v'", ...),
 * written by uci_save and replayed on every load by name. */
#include "token.h"
#include "uci_int.h"

#include <errno.h>
#include <stdint.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static const char prefixes[] = {
        [UCI_CMD_ADD] = '+',      [UCI_CMD_REMOVE] = '-',  [UCI_CMD_CHANGE] = 0,
        [UCI_CMD_RENAME] = '@',   [UCI_CMD_REORDER] = '^', [UCI_CMD_LIST_ADD] = '|',
        [UCI_CMD_LIST_DEL] = '~',
};

int lvuci_delta_add(struct uci_list *list, enum uci_command cmd, const char *section,
                    const char *option, const char *value)
{
	struct uci_delta *d = lvuci_element_new(sizeof(*d), UCI_TYPE_DELTA, option);
	if (!d)
		return UCI_ERR_MEM;
	d->cmd = cmd;
	d->section = strdup(section);
	d->value = value ? strdup(value) : NULL;
	if (!d->section || (value && !d->value)) {
		lvuci_delta_free(d);
		return UCI_ERR_MEM;
	}
	lvuci_list_insert(&d->e.list, list);
	return UCI_OK;
}

void lvuci_delta_free(struct uci_delta *d)
{
	free(d->section);
	free(d->value);
	lvuci_element_free(&d->e);
}

void lvuci_write_quoted(FILE *f, const char *s)
{
	fputc('\'', f);
	for (; *s; s++) {
		if (*s == '\'')
			fputs("'\\''", f);
		else
			fputc(*s, f);
	}
	fputc('\'', f);
}

void lvuci_write_delta_line(FILE *f, const char *pkg, const struct uci_delta *d)
{
	if (prefixes[d->cmd])
		fputc(prefixes[d->cmd], f);
	fprintf(f, "%s.%s", pkg, d->section);
	if (d->e.name)
		fprintf(f, ".%s", d->e.name);
	if (d->value) {
		fputc('=', f);
		lvuci_write_quoted(f, d->value);
	}
	fputc('\n', f);
}

bool lvuci_valid_text(const char *s)
{
	for (; *s; s++) {
		unsigned char c = (unsigned char)*s;
		if (c < 32 && c != '\t' && c != '\n' && c != '\r')
			return false;
	}
	return true;
}

struct change {
	enum uci_command cmd;
	char *section, *option, *value;
};

/* Splits "[cmd]pkg.sec[.opt][=value]" in place; false when malformed or for another package. */
static bool split_change(char *s, const char *pkg, struct change *c)
{
	memset(c, 0, sizeof(*c));
	c->cmd = UCI_CMD_CHANGE;
	for (size_t i = 0; *s && i < sizeof(prefixes); i++) {
		if (prefixes[i] && prefixes[i] == *s) {
			c->cmd = (enum uci_command)i;
			s++;
			break;
		}
	}
	char *eq = strchr(s, '=');
	if (eq) {
		*eq = '\0';
		c->value = eq + 1;
	}
	/* the package name may itself contain dots */
	size_t plen = strlen(pkg);
	if (strncmp(s, pkg, plen) != 0 || s[plen] != '.')
		return false;
	c->section = s + plen + 1;
	char *dot = strchr(c->section, '.');
	if (dot) {
		*dot = '\0';
		c->option = dot + 1;
		if (!lvuci_valid_name(c->option, strlen(c->option)))
			return false;
	}
	if (!lvuci_valid_name(c->section, strlen(c->section)))
		return false;
	/* every kind but a delete carries a value; a rename's must be a name */
	if (!c->value && c->cmd != UCI_CMD_REMOVE)
		return false;
	if (c->cmd == UCI_CMD_RENAME && !lvuci_valid_name(c->value, strlen(c->value)))
		return false;
	if ((c->cmd == UCI_CMD_REORDER || c->cmd == UCI_CMD_ADD) && c->option)
		return false;
	return true;
}

/* Reads one change line into c (pointing into p's word); 1 = change, 0 =
 * a line that is no change for pkg, -1 = end of text, -2 = out of memory. */
static int next_change(struct lvuci_parser *ps, const char *pkg, struct change *c)
{
	int r = lvuci_read_command(ps);
	if (r == 0)
		return -1;
	if (r < 0) {
		if (ps->err == UCI_ERR_MEM)
			return -2;
		ps->err = UCI_OK;
		lvuci_skip_line(ps);
		return 0;
	}
	if (ps->nwords != 1 || !lvuci_word_is_text(&ps->w[0]))
		return 0;
	return split_change(ps->w[0].s, pkg, c) ? 1 : 0;
}

static int apply_change(struct uci_package *p, const struct change *c)
{
	struct uci_ptr ptr;
	lvuci_ptr_for(&ptr, p, c->section, c->option, c->value);
	struct uci_context *ctx = p->ctx;
	switch (c->cmd) {
	case UCI_CMD_CHANGE:
		return lvuci_set(ctx, &ptr, false);
	case UCI_CMD_ADD: {
		/* the recorded name is kept, and stays an anonymous section's */
		int err = lvuci_set(ctx, &ptr, false);
		if (!err && ptr.s)
			ptr.s->anonymous = true;
		return err;
	}
	case UCI_CMD_REMOVE:
		return lvuci_delete(ctx, &ptr, false);
	case UCI_CMD_LIST_ADD:
		return lvuci_add_list(ctx, &ptr, false);
	case UCI_CMD_LIST_DEL:
		return lvuci_del_list(ctx, &ptr, false);
	case UCI_CMD_RENAME:
		return lvuci_rename(ctx, &ptr, false);
	case UCI_CMD_REORDER: {
		char *end;
		errno = 0;
		unsigned long pos = strtoul(c->value, &end, 10);
		if (!ptr.s || errno || end == c->value || *end || c->value[0] == '-')
			return UCI_ERR_INVAL;
		return lvuci_reorder(ctx, ptr.s, pos > INT32_MAX ? INT32_MAX : (int)pos, false);
	}
	}
	return UCI_ERR_INVAL;
}

int lvuci_apply_delta(struct uci_package *p, const char *buf, size_t len)
{
	struct lvuci_parser ps;
	lvuci_parser_init(&ps, buf, len);
	bool keep = p->ctx && (p->ctx->flags & UCI_FLAG_SAVED_DELTA);
	int applied = 0;
	for (;;) {
		struct change c;
		int r = next_change(&ps, p->e.name, &c);
		if (r == -1)
			break;
		if (r == -2) {
			applied = -1;
			break;
		}
		if (r == 0)
			continue;
		/* a change kept even when it no longer applies: it is still in the file */
		if (keep && lvuci_delta_add(&p->saved_delta, c.cmd, c.section, c.option, c.value)) {
			applied = -1;
			break;
		}
		int err = apply_change(p, &c);
		if (err == UCI_ERR_MEM) {
			applied = -1;
			break;
		}
		if (!err && applied < INT32_MAX)
			applied++;
	}
	lvuci_parser_done(&ps);
	return applied;
}

int lvuci_replay_deltas(struct uci_context *ctx, struct uci_package *p, bool skip_save)
{
	int applied = 0;
	struct uci_element *e;
	uci_foreach_element(&ctx->delta_path, e)
	{
		if (skip_save && strcmp(e->name, ctx->savedir) == 0)
			continue;
		char *path = lvuci_join_path(e->name, p->e.name);
		if (!path)
			return -1;
		int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
		free(path);
		if (fd < 0)
			continue;
		char *buf = NULL;
		size_t len = 0;
		struct stat st;
		int n = 0;
		if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_SH) == 0 &&
		    lvuci_read_fd(fd, &buf, &len) == UCI_OK) {
			n = lvuci_apply_delta(p, buf, len);
			free(buf);
		}
		close(fd);
		if (n < 0)
			return -1;
		if (applied < INT32_MAX - n)
			applied += n;
	}
	return applied;
}

/* Mode for a new file: that of the package's config file, else private. */
static mode_t config_mode(struct uci_context *ctx, const char *pkg)
{
	char *path = lvuci_join_path(ctx->confdir, pkg);
	struct stat st;
	mode_t mode = UCI_FILEMODE;
	if (path && stat(path, &st) == 0)
		mode = st.st_mode & 07777;
	free(path);
	return mode;
}

static int make_savedir(struct uci_context *ctx)
{
	struct stat st;
	if (stat(ctx->savedir, &st) == 0)
		return S_ISDIR(st.st_mode) ? UCI_OK : UCI_ERR_IO;
	mode_t mode = UCI_DIRMODE;
	if (stat(ctx->confdir, &st) == 0 && S_ISDIR(st.st_mode))
		mode = st.st_mode & 07777;
	if (mkdir(ctx->savedir, mode) != 0 && errno != EEXIST)
		return UCI_ERR_IO;
	return UCI_OK;
}

int lvuci_save_deltas(struct uci_context *ctx, struct uci_package *p)
{
	if (uci_list_empty(&p->delta))
		return UCI_OK;
	int err = make_savedir(ctx);
	if (err)
		return err;
	char *path = lvuci_join_path(ctx->savedir, p->e.name);
	if (!path)
		return UCI_ERR_MEM;
	int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, config_mode(ctx, p->e.name));
	free(path);
	if (fd < 0)
		return UCI_ERR_IO;
	struct stat st;
	FILE *f = NULL;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_EX) != 0 ||
	    lseek(fd, 0, SEEK_END) < 0 || !(f = fdopen(fd, "a"))) {
		close(fd);
		return UCI_ERR_IO;
	}
	struct uci_element *e, *tmp;
	uci_foreach_element(&p->delta, e)
	{
		lvuci_write_delta_line(f, p->e.name, container_of(e, struct uci_delta, e));
	}
	err = fflush(f) == 0 && !ferror(f) ? UCI_OK : UCI_ERR_IO;
	fclose(f);
	if (err)
		return err;
	uci_foreach_element_safe(&p->delta, tmp, e)
	{
		lvuci_delta_free(container_of(e, struct uci_delta, e));
	}
	return UCI_OK;
}

int lvuci_filter_deltas(const char *pkg, const char *buf, size_t len, const char *section,
                        const char *option, char **out, size_t *out_len)
{
	char *kept = malloc(len + 1);
	if (!kept)
		return UCI_ERR_MEM;
	size_t n = 0;
	struct lvuci_parser ps;
	lvuci_parser_init(&ps, buf, len);
	int err = UCI_OK;
	for (;;) {
		struct change c;
		int r = next_change(&ps, pkg, &c);
		if (r == -1)
			break;
		if (r == -2) {
			err = UCI_ERR_MEM;
			break;
		}
		bool drop;
		if (!section)
			drop = true; /* the whole package, lines that do not parse included */
		else if (r == 0)
			drop = false;
		else
			drop = strcmp(c.section, section) == 0 &&
			       (!option || (c.option && strcmp(c.option, option) == 0));
		if (!drop) {
			memcpy(kept + n, buf + ps.cmd_start, ps.pos - ps.cmd_start);
			n += ps.pos - ps.cmd_start;
		}
	}
	lvuci_parser_done(&ps);
	if (err) {
		free(kept);
		return err;
	}
	*out = kept;
	*out_len = n;
	return UCI_OK;
}
