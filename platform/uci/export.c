/* Packages as config text: export, import, and the list of config files. */
#include "uci_int.h"

#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* Unquoted words (type, option name) escape ' the way quoted ones do. */
static void write_escaped(FILE *f, const char *s)
{
	for (; *s; s++) {
		if (*s == '\'')
			fputs("'\\''", f);
		else
			fputc(*s, f);
	}
}

void lvuci_write_package(struct uci_context *ctx, FILE *f, struct uci_package *p, bool header)
{
	bool names = ctx && (ctx->flags & UCI_FLAG_EXPORT_NAME);
	if (header)
		fprintf(f, "package %s\n", p->e.name);
	struct uci_element *se, *oe, *ie;
	uci_foreach_element(&p->sections, se)
	{
		struct uci_section *s = uci_to_section(se);
		fputs("\nconfig ", f);
		/* a type that would not read back unquoted is quoted */
		if (s->type[strcspn(s->type, "'\"\\#;")])
			lvuci_write_quoted(f, s->type);
		else
			write_escaped(f, s->type);
		if (!s->anonymous || names) {
			fputc(' ', f);
			lvuci_write_quoted(f, se->name);
		}
		fputc('\n', f);
		uci_foreach_element(&s->options, oe)
		{
			struct uci_option *o = uci_to_option(oe);
			if (o->type == UCI_TYPE_STRING) {
				fputs("\toption ", f);
				write_escaped(f, oe->name);
				fputc(' ', f);
				lvuci_write_quoted(f, o->v.string);
				fputc('\n', f);
				continue;
			}
			uci_foreach_element(&o->v.list, ie)
			{
				fputs("\tlist ", f);
				write_escaped(f, oe->name);
				fputc(' ', f);
				lvuci_write_quoted(f, ie->name);
				fputc('\n', f);
			}
		}
	}
	fputc('\n', f);
}

int uci_export(struct uci_context *ctx, FILE *stream, struct uci_package *p, bool header)
{
	if (!ctx || !stream)
		return lvuci_set_error(ctx, UCI_ERR_INVAL);
	if (p) {
		lvuci_write_package(ctx, stream, p, header);
	} else {
		struct uci_element *e;
		uci_foreach_element(&ctx->root, e)
		{
			lvuci_write_package(ctx, stream, uci_to_package(e), header);
		}
	}
	return lvuci_set_error(ctx, UCI_OK);
}

static int read_stream(FILE *f, char **buf, size_t *len)
{
	size_t cap = 4096, n = 0;
	char *data = malloc(cap);
	if (!data)
		return UCI_ERR_MEM;
	for (;;) {
		if (n + 1 >= cap) {
			char *bigger = cap < SIZE_MAX / 2 ? realloc(data, cap * 2) : NULL;
			if (!bigger) {
				free(data);
				return UCI_ERR_MEM;
			}
			data = bigger;
			cap *= 2;
		}
		size_t r = fread(data + n, 1, cap - n - 1, f);
		n += r;
		if (r == 0)
			break;
	}
	if (ferror(f)) {
		free(data);
		return UCI_ERR_IO;
	}
	data[n] = '\0';
	*buf = data;
	*len = n;
	return UCI_OK;
}

static void free_packages(struct uci_list *list)
{
	struct uci_element *e, *tmp;
	uci_foreach_element_safe(list, tmp, e)
	{
		lvuci_package_free(uci_to_package(e));
	}
}

static int import(struct uci_context *ctx, FILE *stream, const char *name,
                  struct uci_package **package, bool single)
{
	if (!ctx || !stream || (name && !lvuci_valid_package_name(name)))
		return UCI_ERR_INVAL;
	char *buf;
	size_t len;
	int err = read_stream(stream, &buf, &len);
	if (err)
		return err;
	struct uci_list made;
	lvuci_list_init(&made);
	struct lvuci_parse_opts o = {.mode = LVUCI_PARSE_IMPORT, .p = NULL, .imported = &made};
	if (single && package && *package) {
		o.mode = LVUCI_PARSE_MERGE;
		o.p = *package;
	} else if (name) {
		if (lvuci_find(&ctx->root, name)) {
			free(buf);
			return UCI_ERR_DUPLICATE;
		}
		struct uci_package *p = lvuci_package_new(ctx, name);
		if (p)
			p->path = lvuci_join_path(ctx->confdir, name);
		if (!p || !p->path) {
			if (p)
				lvuci_package_free(p);
			free(buf);
			return UCI_ERR_MEM;
		}
		p->has_delta = true;
		lvuci_list_insert(&p->e.list, &made);
		o.p = p;
	}
	err = lvuci_parse(ctx, &o, buf, len);
	free(buf);
	if (err) {
		free_packages(&made);
		return err;
	}
	if (o.mode == LVUCI_PARSE_MERGE)
		return UCI_OK;
	if (uci_list_empty(&made))
		return UCI_OK;
	if (package)
		*package = uci_to_package(list_to_element(made.prev));
	/* the new packages join the context's loaded ones */
	while (!uci_list_empty(&made)) {
		struct uci_list *l = made.next;
		lvuci_list_del(l);
		lvuci_list_insert(l, &ctx->root);
	}
	return UCI_OK;
}

int uci_import(struct uci_context *ctx, FILE *stream, const char *name,
               struct uci_package **package, bool single)
{
	return lvuci_set_error(ctx, import(ctx, stream, name, package, single));
}

static int cmp_names(const void *a, const void *b)
{
	return strcmp(*(char *const *)a, *(char *const *)b);
}

static bool listed(const char *dir, const char *name)
{
	if (strchr(name, '.') || !lvuci_valid_package_name(name))
		return false;
	char *path = lvuci_join_path(dir, name);
	struct stat st;
	bool ok = path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
	free(path);
	return ok;
}

/* Names in order, in one block: the pointer array, then the strings. */
int uci_list_configs(struct uci_context *ctx, char ***list)
{
	if (!ctx || !list)
		return lvuci_set_error(ctx, UCI_ERR_INVAL);
	*list = NULL;
	DIR *d = opendir(ctx->confdir);
	if (!d)
		return lvuci_set_error(ctx, UCI_ERR_NOTFOUND);
	char **names = NULL;
	size_t n = 0, cap = 0, bytes = 0;
	int err = UCI_OK;
	struct dirent *de;
	while (!err && (de = readdir(d))) {
		if (!listed(ctx->confdir, de->d_name))
			continue;
		if (n == cap) {
			cap = cap ? cap * 2 : 16;
			char **bigger = realloc(names, cap * sizeof(*names));
			if (!bigger) {
				err = UCI_ERR_MEM;
				break;
			}
			names = bigger;
		}
		names[n] = strdup(de->d_name);
		if (!names[n])
			err = UCI_ERR_MEM;
		else
			bytes += strlen(names[n++]) + 1;
	}
	closedir(d);
	char **out = NULL;
	if (!err && n == 0)
		err = UCI_ERR_NOTFOUND;
	if (!err) {
		qsort(names, n, sizeof(*names), cmp_names);
		out = malloc((n + 1) * sizeof(*out) + bytes);
		if (!out)
			err = UCI_ERR_MEM;
	}
	if (!err) {
		char *at = (char *)(out + n + 1);
		for (size_t i = 0; i < n; i++) {
			size_t len = strlen(names[i]) + 1;
			memcpy(at, names[i], len);
			out[i] = at;
			at += len;
		}
		out[n] = NULL;
		*list = out;
	}
	for (size_t i = 0; i < n; i++)
		free(names[i]);
	free(names);
	return lvuci_set_error(ctx, err);
}
