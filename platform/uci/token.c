/* The tokenizer of the config-file text format. */
#include "token.h"

#include <uci.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

static int cur_col(const struct lvuci_parser *p)
{
	return (int)(p->pos - p->line_start) + 1;
}

int lvuci_fail_at(struct lvuci_parser *p, const char *reason, int line, int col)
{
	p->err = UCI_ERR_PARSE;
	p->reason = reason;
	p->err_line = line;
	p->err_col = col;
	return -1;
}

static int peek(const struct lvuci_parser *p, size_t ahead)
{
	if (p->pos + ahead >= p->len)
		return -1;
	return (unsigned char)p->buf[p->pos + ahead];
}

/* Consumes one byte, keeping the line count. */
static void advance(struct lvuci_parser *p)
{
	if (p->buf[p->pos] == '\n') {
		if (p->line < INT_MAX)
			p->line++;
		p->line_start = p->pos + 1;
	}
	p->pos++;
}

/* A backslash followed by a line end (LF or CRLF) joins two lines: consumes it if here. */
static bool skip_line_join(struct lvuci_parser *p)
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

static int put(struct lvuci_parser *p, struct lvuci_word *w, char c)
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

static int read_single_quoted(struct lvuci_parser *p, struct lvuci_word *w)
{
	int line = p->line, col = cur_col(p);
	advance(p);
	for (;;) {
		int c = peek(p, 0);
		/* a NUL cannot be part of a value: the quote is never closed */
		if (c <= 0)
			return lvuci_fail_at(p, "EOF with unterminated '", line, col);
		advance(p);
		if (c == '\'')
			return 0;
		if (put(p, w, (char)c))
			return -1;
	}
}

static int read_double_quoted(struct lvuci_parser *p, struct lvuci_word *w)
{
	int line = p->line, col = cur_col(p);
	advance(p);
	for (;;) {
		if (skip_line_join(p))
			continue;
		int c = peek(p, 0);
		if (c <= 0)
			return lvuci_fail_at(p, "EOF with unterminated \"", line, col);
		advance(p);
		if (c == '"')
			return 0;
		if (c == '\\') {
			c = peek(p, 0);
			if (c <= 0)
				return lvuci_fail_at(p, "EOF with unterminated \"", line, col);
			advance(p);
		}
		if (put(p, w, (char)c))
			return -1;
	}
}

/* Reads the next word of the current command: 1 = word read (possibly empty,
 * from ''), 0 = the command ended, -1 = error. */
static int read_word(struct lvuci_parser *p, struct lvuci_word *w)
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
int lvuci_read_command(struct lvuci_parser *p)
{
	if (p->pos >= p->len)
		return 0;
	p->nwords = 0;
	p->cmd_start = p->pos;
	while (is_blank(peek(p, 0)))
		advance(p);
	/* a line that starts with NUL reads as an empty one */
	if (peek(p, 0) == 0) {
		lvuci_skip_line(p);
		if (peek(p, 0) == '\n')
			advance(p);
		return 1;
	}
	for (;;) {
		int slot = p->nwords < LVUCI_MAX_WORDS - 1 ? p->nwords : LVUCI_MAX_WORDS - 1;
		int r = read_word(p, &p->w[slot]);
		if (r < 0)
			return -1;
		if (r == 0)
			break;
		if (p->nwords < LVUCI_MAX_WORDS)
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

void lvuci_parser_init(struct lvuci_parser *p, const char *buf, size_t len)
{
	memset(p, 0, sizeof(*p));
	p->buf = buf;
	p->len = len;
	p->line = 1;
}

void lvuci_parser_done(struct lvuci_parser *p)
{
	for (int i = 0; i < LVUCI_MAX_WORDS; i++)
		free(p->w[i].s);
}

void lvuci_skip_line(struct lvuci_parser *p)
{
	while (peek(p, 0) >= 0 && peek(p, 0) != '\n')
		advance(p);
}

bool lvuci_word_is_text(const struct lvuci_word *w)
{
	return strlen(w->s) == w->len;
}
