/* uci set, add, add_list, del_list, delete, rename, reorder, revert, commit
 * and import. Each change is saved as a delta right away. */
#include "cli.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static int lookup(struct cli *c, struct uci_ptr *ptr, char *arg)
{
	if (uci_lookup_ptr(c->ctx, ptr, arg, true) != UCI_OK)
		return cli_fail(c);
	return 0;
}

static int save(struct cli *c, struct uci_package *p)
{
	return uci_save(c->ctx, p) == UCI_OK ? 0 : cli_fail(c);
}

/* The edits that take one path: run, then save. */
static int edit(struct cli *c, char *arg, int (*fn)(struct uci_context *, struct uci_ptr *))
{
	struct uci_ptr ptr;
	int rc = lookup(c, &ptr, arg);
	if (rc)
		return rc;
	if (!ptr.value)
		return cli_fail_with(c, UCI_ERR_INVAL);
	if (fn(c->ctx, &ptr) != UCI_OK)
		return cli_fail(c);
	return save(c, ptr.p);
}

int cli_set(struct cli *c, int argc, char **argv)
{
	(void)argc;
	return edit(c, argv[0], uci_set);
}

int cli_add_list(struct cli *c, int argc, char **argv)
{
	(void)argc;
	return edit(c, argv[0], uci_add_list);
}

int cli_del_list(struct cli *c, int argc, char **argv)
{
	(void)argc;
	return edit(c, argv[0], uci_del_list);
}

int cli_rename(struct cli *c, int argc, char **argv)
{
	(void)argc;
	return edit(c, argv[0], uci_rename);
}

int cli_add(struct cli *c, int argc, char **argv)
{
	(void)argc;
	struct uci_ptr ptr;
	/* add answers with the library's code, not 1 */
	if (uci_lookup_ptr(c->ctx, &ptr, argv[0], true) != UCI_OK) {
		cli_fail(c);
		return c->ctx->err;
	}
	struct uci_section *s;
	if (uci_add_section(c->ctx, ptr.p, argv[1], &s) != UCI_OK) {
		cli_fail(c);
		return c->ctx->err;
	}
	if (uci_save(c->ctx, ptr.p) != UCI_OK) {
		cli_fail(c);
		return c->ctx->err;
	}
	printf("%s\n", s->e.name);
	return 0;
}

static bool is_number(const char *s)
{
	return *s && strspn(s, "0123456789") == strlen(s);
}

int cli_delete(struct cli *c, int argc, char **argv)
{
	(void)argc;
	struct uci_ptr ptr;
	int rc = lookup(c, &ptr, argv[0]);
	if (rc)
		return rc;
	/* "=N" deletes list item N; anything else there fails without a word */
	if (ptr.value && *ptr.value && !is_number(ptr.value))
		return 1;
	if (uci_delete(c->ctx, &ptr) != UCI_OK)
		return cli_fail(c);
	return save(c, ptr.p);
}

int cli_reorder(struct cli *c, int argc, char **argv)
{
	(void)argc;
	struct uci_ptr ptr;
	int rc = lookup(c, &ptr, argv[0]);
	if (rc)
		return rc;
	if (!ptr.s || !ptr.value)
		return cli_fail_with(c, UCI_ERR_NOTFOUND);
	errno = 0;
	long pos = strtol(ptr.value, NULL, 10);
	if (errno || pos > INT32_MAX || pos < INT32_MIN)
		return cli_fail_with(c, UCI_ERR_INVAL);
	if (uci_reorder_section(c->ctx, ptr.s, (int)pos) != UCI_OK)
		return cli_fail(c);
	return save(c, ptr.p);
}

int cli_revert(struct cli *c, int argc, char **argv)
{
	(void)argc;
	struct uci_ptr ptr;
	int rc = lookup(c, &ptr, argv[0]);
	if (rc)
		return rc;
	if (ptr.value)
		return 1;
	return uci_revert(c->ctx, &ptr) == UCI_OK ? 0 : cli_fail(c);
}

static int commit_one(struct cli *c, struct uci_package *p)
{
	return uci_commit(c->ctx, &p, false) == UCI_OK ? 0 : cli_fail(c);
}

static void commit_each(struct cli *c, struct uci_package *p, void *arg)
{
	if (commit_one(c, p))
		*(int *)arg = 1;
}

int cli_commit(struct cli *c, int argc, char **argv)
{
	if (c->no_commit)
		return 0;
	if (argc == 0) {
		int rc = 0;
		cli_each_config(c, commit_each, &rc);
		return rc;
	}
	struct uci_ptr ptr;
	int rc = lookup(c, &ptr, argv[0]);
	return rc ? rc : commit_one(c, ptr.p);
}

int cli_import(struct cli *c, int argc, char **argv)
{
	const char *name = argc ? argv[0] : NULL;
	if (c->merge) {
		if (!name)
			return cli_usage();
		struct uci_ptr ptr;
		int rc = lookup(c, &ptr, argv[0]);
		if (rc)
			return rc;
		if (uci_import(c->ctx, c->input, ptr.package, &ptr.p, true) != UCI_OK)
			return cli_fail(c);
		return save(c, ptr.p);
	}
	struct uci_package *p = NULL;
	if (uci_import(c->ctx, c->input, name, &p, false) != UCI_OK)
		return cli_fail(c);
	/* every package read replaces its config file */
	struct uci_element *e, *tmp;
	uci_foreach_element_safe(&c->ctx->root, tmp, e)
	{
		p = uci_to_package(e);
		if (uci_commit(c->ctx, &p, true) != UCI_OK)
			return cli_fail(c);
	}
	return 0;
}
