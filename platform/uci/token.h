/* The tokenizer of the config-file text format, shared by config files, delta
 * files and batch input: quoting, comments, line joins and commands of words. */
#ifndef LV_UCI_TOKEN_H
#define LV_UCI_TOKEN_H

#include <stdbool.h>
#include <stddef.h>

struct lvuci_word {
	char *s;
	size_t len, cap;
	int line, col; /* where the word starts (col 1-based), for error messages */
};

/* A command has at most four words; any further ones are read into one scratch slot. */
#define LVUCI_MAX_WORDS 5

struct lvuci_parser {
	const char *buf;
	size_t len, pos;
	int line;
	size_t line_start;
	int err; /* UCI_OK, UCI_ERR_PARSE or UCI_ERR_MEM */
	const char *reason;
	int err_line, err_col;
	struct lvuci_word w[LVUCI_MAX_WORDS];
	int nwords;       /* words read, at most LVUCI_MAX_WORDS (more were dropped) */
	size_t cmd_start; /* where the last command began */
};

void lvuci_parser_init(struct lvuci_parser *p, const char *buf, size_t len);
void lvuci_parser_done(struct lvuci_parser *p);
/* Reads one command into p->w / p->nwords. Returns 1 when a command (maybe of
 * no words) was read, 0 at the end of the text, -1 on error. */
int lvuci_read_command(struct lvuci_parser *p);
/* After an error: skips the rest of the current line. */
void lvuci_skip_line(struct lvuci_parser *p);
int lvuci_fail_at(struct lvuci_parser *p, const char *reason, int line, int col);
/* A word holds no NUL byte. */
bool lvuci_word_is_text(const struct lvuci_word *w);

#endif
