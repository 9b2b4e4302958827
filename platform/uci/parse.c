/* The config commands (package/config/option/list) of the config-file text
 * format: loading a file, importing packages and merging text as changes. */
#include "token.h"
#include "uci_int.h"

#include <stdlib.h>
#include <string.h>

struct config_state {
	struct uci_context *ctx;
	const struct lvuci_parse_opts *o;
	struct lvuci_parser *p;
	struct uci_package *pkg;     /* where sections go; NULL before a package is named */
	struct uci_section *section; /* current section, NULL before the first */
};

static int word_error(struct lvuci_parser *p, int idx, const char *reason)
{
	return lvuci_fail_at(p, reason, p->w[idx].line, p->w[idx].col);
}

static int too_many(struct lvuci_parser *p, int max_words)
{
	if (p->nwords > max_words)
		return word_error(p, max_words, "too many arguments");
	return 0;
}

static int fail_with(struct lvuci_parser *p, int err)
{
	p->err = err;
	return -1;
}

/* An import without a name: a "package" line starts the next package. */
static int start_package(struct config_state *st, const char *name)
{
	struct uci_context *ctx = st->ctx;
	if (lvuci_find(&ctx->root, name) || lvuci_find(st->o->imported, name))
		return fail_with(st->p, UCI_ERR_DUPLICATE);
	struct uci_package *p = lvuci_package_new(ctx, name);
	if (!p)
		return fail_with(st->p, UCI_ERR_MEM);
	p->has_delta = true;
	p->path = lvuci_join_path(ctx->confdir, name);
	if (!p->path) {
		lvuci_package_free(p);
		return fail_with(st->p, UCI_ERR_MEM);
	}
	lvuci_list_insert(&p->e.list, st->o->imported);
	st->pkg = p;
	return 0;
}

static int cmd_package(struct config_state *st)
{
	struct lvuci_parser *p = st->p;
	if (too_many(p, 2))
		return -1;
	if (p->nwords < 2)
		return word_error(p, 0, "package without name");
	if (!lvuci_valid_package_name(p->w[1].s) || !lvuci_word_is_text(&p->w[1]))
		return word_error(p, 1, "invalid package name");
	st->section = NULL;
	/* a file's package is named by the file, an import's by the caller if it names one */
	if (st->o->mode == LVUCI_PARSE_IMPORT && !st->o->p)
		return start_package(st, p->w[1].s);
	return 0;
}

static int merge_section(struct config_state *st, const char *type, const char *name)
{
	struct uci_ptr ptr;
	if (!name) {
		int err = lvuci_add_section(st->ctx, st->pkg, type, &st->section, true);
		return err ? fail_with(st->p, err) : 0;
	}
	lvuci_ptr_for(&ptr, st->pkg, name, NULL, type);
	int err = lvuci_set(st->ctx, &ptr, true);
	if (err)
		return fail_with(st->p, err);
	st->section = ptr.s;
	return 0;
}

static int cmd_config(struct config_state *st)
{
	struct lvuci_parser *p = st->p;
	st->section = NULL;
	if (too_many(p, 3))
		return -1;
	if (p->nwords < 2)
		return word_error(p, 0, "invalid command");
	if (!lvuci_valid_type(p->w[1].s, p->w[1].len))
		return word_error(p, 1, "invalid character in type field");
	if (!st->pkg)
		return word_error(p, 0, "attempting to import a file without a package name");
	const char *type = p->w[1].s;
	const char *name = NULL;
	if (p->nwords == 3 && p->w[2].len > 0) {
		if (!lvuci_valid_name(p->w[2].s, p->w[2].len))
			return word_error(p, 2, "invalid character in name field");
		name = p->w[2].s;
		struct uci_element *e = lvuci_find(&st->pkg->sections, name);
		if (e) {
			struct uci_section *s = uci_to_section(e);
			if (strcmp(s->type, type) != 0)
				return word_error(p, 1,
				                  "section of different type overwrites prior "
				                  "section with same name");
			st->section = s;
			return 0;
		}
	}
	if (st->o->mode == LVUCI_PARSE_MERGE)
		return merge_section(st, type, name);
	int err = lvuci_section_add(st->pkg, type, name, false, &st->section);
	return err ? fail_with(p, err) : 0;
}

static int cmd_value(struct config_state *st, bool list)
{
	struct lvuci_parser *p = st->p;
	if (too_many(p, 3))
		return -1;
	if (!st->section)
		return word_error(p, 0, "option/list command found before the first section");
	if (p->nwords < 2 || !lvuci_valid_name(p->w[1].s, p->w[1].len))
		return word_error(p, p->nwords < 2 ? 0 : 1, "invalid character in name field");
	/* an empty value neither creates nor clears an option; an empty list
	 * item is an item like any other */
	if (p->nwords < 3 || (!list && p->w[2].s[0] == '\0'))
		return 0;
	int err;
	if (st->o->mode == LVUCI_PARSE_MERGE) {
		struct uci_ptr ptr;
		lvuci_ptr_for(&ptr, st->pkg, st->section->e.name, p->w[1].s, p->w[2].s);
		err = list ? lvuci_add_list(st->ctx, &ptr, true) : lvuci_set(st->ctx, &ptr, true);
	} else {
		err = list ? lvuci_list_append(st->section, p->w[1].s, p->w[2].s)
		           : lvuci_option_set(st->section, p->w[1].s, p->w[2].s);
	}
	return err ? fail_with(p, err) : 0;
}

static int cmd_option(struct config_state *st)
{
	return cmd_value(st, false);
}

static int cmd_list(struct config_state *st)
{
	return cmd_value(st, true);
}

static const struct {
	const char *name;
	int (*run)(struct config_state *st);
} commands[] = {
        {"package", cmd_package}, {"p", cmd_package}, {"config", cmd_config}, {"c", cmd_config},
        {"option", cmd_option},   {"o", cmd_option},  {"list", cmd_list},     {"l", cmd_list},
};

static int run_command(struct config_state *st)
{
	struct lvuci_parser *p = st->p;
	for (size_t i = 0; i < sizeof(commands) / sizeof(commands[0]); i++) {
		if (strlen(commands[i].name) == p->w[0].len &&
		    strcmp(commands[i].name, p->w[0].s) == 0)
			return commands[i].run(st);
	}
	return word_error(p, 0, "invalid command");
}

/* Positions are reported as the byte offset in the line where the fault begins. */
static void report(struct uci_context *ctx, const struct lvuci_parser *p)
{
	ctx->err_reason = p->reason;
	ctx->err_line = p->err_line;
	ctx->err_byte = p->err_col > 0 ? p->err_col - 1 : 0;
	if ((ctx->flags & UCI_FLAG_PERROR) && !(ctx->flags & UCI_FLAG_STRICT)) {
		ctx->err = UCI_ERR_PARSE;
		uci_perror(ctx, NULL);
	}
}

int lvuci_parse(struct uci_context *ctx, const struct lvuci_parse_opts *o, const char *buf,
                size_t len)
{
	struct lvuci_parser p;
	lvuci_parser_init(&p, buf, len);
	struct config_state st = {.ctx = ctx, .o = o, .p = &p, .pkg = o->p, .section = NULL};
	int ret = UCI_OK;
	for (;;) {
		int r = lvuci_read_command(&p);
		if (r == 0)
			break;
		if (r > 0 && (p.nwords == 0 || run_command(&st) == 0))
			continue;
		if (p.err != UCI_ERR_PARSE) {
			ret = p.err;
			break;
		}
		report(ctx, &p);
		if (ctx->flags & UCI_FLAG_STRICT) {
			ret = UCI_ERR_PARSE;
			break;
		}
		/* lenient mode: skip the bad command (for a word that did not end, its line) */
		p.err = UCI_OK;
		if (r < 0)
			lvuci_skip_line(&p);
	}
	lvuci_parser_done(&p);
	return ret;
}

int lvuci_parse_config(struct uci_context *ctx, struct uci_package *pkg, const char *buf,
                       size_t len)
{
	struct lvuci_parse_opts o = {.mode = LVUCI_PARSE_LOAD, .p = pkg, .imported = NULL};
	return lvuci_parse(ctx, &o, buf, len);
}
