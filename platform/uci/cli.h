/* The uci command-line client: state shared by its command files. */
#ifndef LV_UCI_CLI_H
#define LV_UCI_CLI_H

#include <uci.h>

#include <stdbool.h>
#include <stdio.h>

struct cli {
	const char *argv0; /* the prefix of error messages, as invoked */
	struct uci_context *ctx;
	bool quiet;      /* -q: no error messages */
	bool real_names; /* -X: anonymous sections by name in show */
	bool merge;      /* -m: import merges into the package as changes */
	bool no_commit;  /* -P: commit does nothing */
	const char *sep; /* -d: between list items in show and get */
	FILE *input;     /* -f FILE or stdin, for batch and import */
	bool in_batch;
};

/* Prints the context's error unless quiet; returns 1. */
int cli_fail(struct cli *c);
/* Like cli_fail with the error err. */
int cli_fail_with(struct cli *c, int err);
/* Prints the usage text; returns 255. */
int cli_usage(void);
/* Runs one command (argv[0] is its name); its exit code, 255 with the usage
 * for unknown commands and wrong argument counts, -1 for an unknown command
 * inside a batch. */
int cli_run(struct cli *c, int argc, char **argv);

/* Reading (cli_show.c). */
int cli_get(struct cli *c, int argc, char **argv);
int cli_show(struct cli *c, int argc, char **argv);
int cli_export(struct cli *c, int argc, char **argv);
int cli_changes(struct cli *c, int argc, char **argv);

/* Writing (cli_edit.c). */
int cli_set(struct cli *c, int argc, char **argv);
int cli_add(struct cli *c, int argc, char **argv);
int cli_add_list(struct cli *c, int argc, char **argv);
int cli_del_list(struct cli *c, int argc, char **argv);
int cli_delete(struct cli *c, int argc, char **argv);
int cli_rename(struct cli *c, int argc, char **argv);
int cli_reorder(struct cli *c, int argc, char **argv);
int cli_revert(struct cli *c, int argc, char **argv);
int cli_commit(struct cli *c, int argc, char **argv);
int cli_import(struct cli *c, int argc, char **argv);

/* Batches (cli_batch.c). */
int cli_batch(struct cli *c, int argc, char **argv);

/* Each package of the config directory loaded in turn and passed to fn;
 * a package that fails to load is reported and skipped. */
void cli_each_config(struct cli *c, void (*fn)(struct cli *c, struct uci_package *p, void *arg),
                     void *arg);

#endif
