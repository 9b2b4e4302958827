/* The config-file text format: a tokenizer for its quoting rules, the config
 * commands (package/config/option/list) and the change lines of delta files. */
#include "uci_int.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

struct word {
	char *s;
	size_t len, cap;
	int line, col; /* where the word starts, for error messages */
};

/* A command has at most four words; any further ones are read into one scratch slot. */
#define MAX_WORDS 5

struct parser {
	const char *buf;
	size_t len, pos;
	int line;
	size_t line_start;
	int err; /* UCI_OK, UCI_ERR_PARSE or UCI_ERR_MEM */
	const char *reason;
	int err_line, err_col;
	struct word w[MAX_WORDS];
	int nwords;
};

static int cur_col(const struct parser *p)
{
	return (int)(p->pos - p->line_start) + 1;
}

static int fail_at(struct parser *p, const char *reason, int line, int col)
{
	p->err = UCI_ERR_PARSE;
	p->reason = reason;
	p->err_line = line;
	p->err_col = col;
	return -1;
}

static int peek(const struct parser *p, size_t ahead)
{
	if (p->pos + ahead >= p->len)
		return -1;
	return (unsigned char)p->buf[p->pos + ahead];
}

/* Consumes one byte, keeping the line count. */
static void advance(struct parser *p)
{
	if (p->buf[p->pos] == '\n') {
		if (p->line < INT_MAX)
			p->line++;
		p->line_start = p->pos + 1;
	}
	p->pos++;
}

/* A backslash followed by a line end (LF or CRLF) joins two lines: consumes it if here. */
static bool skip_line_join(struct parser *p)
{
	size_t n = 0;
	if (peek(p, 0) == '\\' && peek(p, 1) == '\n')
		n = 2;
	else if (peek(p, 0) == '\\' && peek(p, 1) == '\r' && peek(p, 2) == '\n')
		n = 3;
	for (size_t i = 0; i < n; i++)
		advance(p);
	return n > 0;
}

static int put(struct parser *p, struct word *w, char c)
{
	if (w->len + 1 >= w->cap) {
		size_t cap = w->cap ? w->cap * 2 : 64;
		char *s = realloc(w->s, cap);
		if (!s) {
			p->err = UCI_ERR_MEM;
			return -1;
		}
		w->s = s;
		w->cap = cap;
	}
	w->s[w->len++] = c;
	w->s[w->len] = '\0';
	return 0;
}

static bool is_blank(int c)
{
	return c == ' ' || c == '\t' || c == '\r';
}

static bool ends_word(int c)
{
	return c < 0 || c == '\n' || c == '#' || c == ';' || is_blank(c);
}

static int read_single_quoted(struct parser *p, struct word *w)
{
	int line = p->line, col = cur_col(p);
	advance(p);
	for (;;) {
		int c = peek(p, 0);
		if (c < 0)
			return fail_at(p, "unterminated '", line, col);
		advance(p);
		if (c == '\'')
			return 0;
		if (put(p, w, (char)c))
			return -1;
	}
}

static int read_double_quoted(struct parser *p, struct word *w)
{
	int line = p->line, col = cur_col(p);
	advance(p);
	for (;;) {
		if (skip_line_join(p))
			continue;
		int c = peek(p, 0);
		if (c < 0)
			return fail_at(p, "unterminated \"", line, col);
		advance(p);
		if (c == '"')
			return 0;
		if (c == '\\') {
			c = peek(p, 0);
			if (c < 0)
				return fail_at(p, "unterminated \"", line, col);
			advance(p);
		}
		if (put(p, w, (char)c))
			return -1;
	}
}

/* Reads the next word of the current command: 1 = word read (possibly empty,
 * from ''), 0 = the command ended, -1 = error. */
static int read_word(struct parser *p, struct word *w)
{
	while (skip_line_join(p) || is_blank(peek(p, 0))) {
		if (is_blank(peek(p, 0)))
			advance(p);
	}
	if (ends_word(peek(p, 0)))
		return 0;

	if (!w->s) {
		w->s = malloc(64);
		if (!w->s) {
			p->err = UCI_ERR_MEM;
			return -1;
		}
		w->cap = 64;
	}
	w->len = 0;
	w->s[0] = '\0';
	w->line = p->line;
	w->col = cur_col(p);
	for (;;) {
		if (skip_line_join(p))
			continue;
		int c = peek(p, 0);
		if (ends_word(c))
			return 1;
		if (c == '\'' || c == '"') {
			if ((c == '\'' ? read_single_quoted(p, w) : read_double_quoted(p, w)) < 0)
				return -1;
			continue;
		}
		advance(p);
		if (c == '\\') {
			c = peek(p, 0);
			if (c < 0)
				return 1;
			advance(p);
		}
		if (put(p, w, (char)c))
			return -1;
	}
}

/* Reads one command into p->w / p->nwords. Returns 1 when a command (maybe of
 * no words) was read, 0 at the end of the text, -1 on error. */
static int read_command(struct parser *p)
{
	if (p->pos >= p->len)
		return 0;
	p->nwords = 0;
	for (;;) {
		int slot = p->nwords < MAX_WORDS - 1 ? p->nwords : MAX_WORDS - 1;
		int r = read_word(p, &p->w[slot]);
		if (r < 0)
			return -1;
		if (r == 0)
			break;
		if (p->nwords < MAX_WORDS)
			p->nwords++;
	}
	int c = peek(p, 0);
	if (c == '#') {
		while (peek(p, 0) >= 0 && peek(p, 0) != '\n')
			advance(p);
	} else if (c == ';') {
		advance(p);
		return 1;
	}
	if (peek(p, 0) == '\n')
		advance(p);
	return 1;
}

static void parser_init(struct parser *p, const char *buf, size_t len)
{
	memset(p, 0, sizeof(*p));
	p->buf = buf;
	p->len = len;
	p->line = 1;
}

static void parser_done(struct parser *p)
{
	for (int i = 0; i < MAX_WORDS; i++)
		free(p->w[i].s);
}

/* --- config commands --- */

struct config_state {
	struct parser *p;
	struct uci_package *pkg;
	struct uci_section *section; /* current section, NULL before the first */
};

static int word_error(struct parser *p, int idx, const char *reason)
{
	return fail_at(p, reason, p->w[idx].line, p->w[idx].col);
}

static int too_many(struct parser *p, int max_words)
{
	if (p->nwords > max_words)
		return word_error(p, max_words, "too many arguments");
	return 0;
}

static int cmd_package(struct config_state *st)
{
	struct parser *p = st->p;
	if (too_many(p, 2))
		return -1;
	if (p->nwords < 2 || !lvuci_valid_package_name(p->w[1].s) ||
	    strlen(p->w[1].s) != p->w[1].len)
		return word_error(p, p->nwords < 2 ? 0 : 1, "invalid package name");
	/* the name comes from the file name */
	return 0;
}

static int cmd_config(struct config_state *st)
{
	struct parser *p = st->p;
	st->section = NULL;
	if (too_many(p, 3))
		return -1;
	if (p->nwords < 2 || !lvuci_valid_type(p->w[1].s, p->w[1].len))
		return word_error(p, p->nwords < 2 ? 0 : 1, "invalid character in type field");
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
	int err = lvuci_section_add(st->pkg, type, name, false, &st->section);
	if (err) {
		p->err = err;
		return -1;
	}
	return 0;
}

static int cmd_value(struct config_state *st, bool list)
{
	struct parser *p = st->p;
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
	int err = list ? lvuci_list_append(st->section, p->w[1].s, p->w[2].s)
	               : lvuci_option_set(st->section, p->w[1].s, p->w[2].s);
	if (err) {
		p->err = err;
		return -1;
	}
	return 0;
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
	struct parser *p = st->p;
	for (size_t i = 0; i < sizeof(commands) / sizeof(commands[0]); i++) {
		if (strlen(commands[i].name) == p->w[0].len &&
		    strcmp(commands[i].name, p->w[0].s) == 0)
			return commands[i].run(st);
	}
	return word_error(p, 0, "invalid command");
}

static void report(struct uci_context *ctx, const struct parser *p)
{
	ctx->err_reason = p->reason;
	ctx->err_line = p->err_line;
	ctx->err_byte = p->err_col;
	if (ctx->flags & UCI_FLAG_PERROR) {
		ctx->err = UCI_ERR_PARSE;
		uci_perror(ctx, "uci");
	}
}

int lvuci_parse_config(struct uci_context *ctx, struct uci_package *pkg, const char *buf,
                       size_t len)
{
	struct parser p;
	parser_init(&p, buf, len);
	struct config_state st = {.p = &p, .pkg = pkg, .section = NULL};
	int ret = UCI_OK;
	for (;;) {
		int r = read_command(&p);
		if (r == 0)
			break;
		if (r > 0 && (p.nwords == 0 || run_command(&st) == 0))
			continue;
		if (p.err == UCI_ERR_MEM) {
			ret = UCI_ERR_MEM;
			break;
		}
		report(ctx, &p);
		if (ctx->flags & UCI_FLAG_STRICT) {
			ret = UCI_ERR_PARSE;
			break;
		}
		/* lenient mode: skip the bad command (for a word that did not end, its line) */
		p.err = UCI_OK;
		while (r < 0 && peek(&p, 0) >= 0 && peek(&p, 0) != '\n')
			advance(&p);
	}
	parser_done(&p);
	return ret;
}

/* --- delta files: one change per line, e.g. "+pkg.sec=type", "pkg.sec.opt='v'" --- */

struct change {
	char cmd; /* 0 (set), '+', '-', '|', '~', '@', '^' */
	char *section, *option, *value;
};

/* Splits "[cmd]pkg.sec[.opt][=value]" in place; false when malformed or for another package. */
static bool split_change(char *s, const char *pkg, struct change *c)
{
	memset(c, 0, sizeof(*c));
	if (*s && strchr("+-|~@^", *s))
		c->cmd = *s++;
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
	char *dot;
	dot = strchr(c->section, '.');
	if (dot) {
		*dot = '\0';
		c->option = dot + 1;
		if (!lvuci_valid_name(c->option, strlen(c->option)))
			return false;
	}
	return lvuci_valid_name(c->section, strlen(c->section));
}

static struct uci_option *find_option(struct uci_section *s, const char *name)
{
	struct uci_element *e = s ? lvuci_find(&s->options, name) : NULL;
	return e ? uci_to_option(e) : NULL;
}

static int change_set(struct uci_package *p, struct uci_section *s, const struct change *c,
                      bool anonymous)
{
	if (!c->value)
		return UCI_OK;
	if (!c->option) {
		if (!lvuci_valid_type(c->value, strlen(c->value)))
			return UCI_OK;
		if (s)
			return lvuci_section_set_type(s, c->value);
		return lvuci_section_add(p, c->value, c->section, anonymous, &s);
	}
	if (!s)
		return UCI_OK;
	if (!*c->value) {
		/* setting an empty value deletes the option */
		struct uci_option *o = find_option(s, c->option);
		if (o)
			lvuci_option_free(o);
		return UCI_OK;
	}
	return lvuci_option_set(s, c->option, c->value);
}

static void change_delete(struct uci_section *s, const struct change *c)
{
	if (!s)
		return;
	if (!c->option) {
		lvuci_section_free(s);
		return;
	}
	struct uci_option *o = find_option(s, c->option);
	if (o)
		lvuci_option_free(o);
}

static void change_list_remove(struct uci_section *s, const struct change *c)
{
	struct uci_option *o = c->option ? find_option(s, c->option) : NULL;
	if (!o || !c->value)
		return;
	if (o->type == UCI_TYPE_STRING) {
		if (strcmp(o->v.string, c->value) == 0)
			lvuci_option_free(o);
		return;
	}
	struct uci_element *e, *tmp;
	uci_foreach_element_safe(&o->v.list, tmp, e)
	{
		if (strcmp(e->name, c->value) == 0) {
			lvuci_element_free(e);
		}
	}
	if (uci_list_empty(&o->v.list))
		lvuci_option_free(o);
}

static int change_rename(struct uci_section *s, const struct change *c)
{
	if (!s || !c->value || !lvuci_valid_name(c->value, strlen(c->value)))
		return UCI_OK;
	if (!c->option) {
		if (lvuci_find(&s->package->sections, c->value))
			return UCI_OK;
		s->anonymous = false;
		return lvuci_set_name(&s->e, c->value);
	}
	struct uci_option *o = find_option(s, c->option);
	if (!o || find_option(s, c->value))
		return UCI_OK;
	return lvuci_set_name(&o->e, c->value);
}

static void change_reorder(struct uci_package *p, struct uci_section *s, const struct change *c)
{
	if (!s || c->option || !c->value)
		return;
	char *end;
	errno = 0;
	long pos = strtol(c->value, &end, 10);
	if (errno || end == c->value || *end || pos < 0)
		return;
	lvuci_list_del(&s->e.list);
	struct uci_list *at = p->sections.next;
	while (pos-- > 0 && at != &p->sections)
		at = at->next;
	lvuci_list_insert(&s->e.list, at);
}

static int apply_change(struct uci_package *p, const struct change *c)
{
	struct uci_element *e = lvuci_find(&p->sections, c->section);
	struct uci_section *s = e ? uci_to_section(e) : NULL;
	switch (c->cmd) {
	case 0:
		return change_set(p, s, c, false);
	case '+':
		return change_set(p, s, c, true);
	case '-':
		change_delete(s, c);
		return UCI_OK;
	case '|':
		if (!s || !c->option || !c->value || !*c->value)
			return UCI_OK;
		return lvuci_list_append(s, c->option, c->value);
	case '~':
		change_list_remove(s, c);
		return UCI_OK;
	case '@':
		return change_rename(s, c);
	case '^':
		change_reorder(p, s, c);
		return UCI_OK;
	}
	return UCI_OK;
}

int lvuci_apply_delta(struct uci_package *p, const char *buf, size_t len)
{
	struct parser ps;
	parser_init(&ps, buf, len);
	int ret = UCI_OK;
	for (;;) {
		int r = read_command(&ps);
		if (r == 0)
			break;
		if (r < 0) {
			if (ps.err == UCI_ERR_MEM)
				ret = UCI_ERR_MEM;
			break;
		}
		if (ps.nwords != 1 || strlen(ps.w[0].s) != ps.w[0].len)
			continue;
		struct change c;
		if (!split_change(ps.w[0].s, p->e.name, &c))
			continue;
		ret = apply_change(p, &c);
		if (ret)
			break;
	}
	parser_done(&ps);
	return ret;
}
