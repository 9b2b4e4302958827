/* uci batch: commands read from the input, one a line, in the config-file
 * quoting. A failing command is reported and the next one runs. */
#include "cli.h"
#include "token.h"
#include "uci_int.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static void unload_all(struct uci_context *ctx)
{
	while (!uci_list_empty(&ctx->root))
		uci_unload(ctx, uci_to_package(list_to_element(ctx->root.next)));
}

static int read_all(FILE *f, char **buf, size_t *len)
{
	size_t cap = 4096, n = 0;
	char *data = malloc(cap);
	if (!data)
		return -1;
	for (;;) {
		if (n + 1 >= cap) {
			char *bigger = cap < SIZE_MAX / 2 ? realloc(data, cap * 2) : NULL;
			if (!bigger) {
				free(data);
				return -1;
			}
			data = bigger;
			cap *= 2;
		}
		size_t r = fread(data + n, 1, cap - n - 1, f);
		if (r == 0)
			break;
		n += r;
	}
	data[n] = '\0';
	*buf = data;
	*len = n;
	return 0;
}

int cli_batch(struct cli *c, int argc, char **argv)
{
	(void)argc;
	(void)argv;
	char *buf;
	size_t len;
	if (read_all(c->input, &buf, &len) != 0)
		return cli_fail_with(c, UCI_ERR_MEM);
	struct lvuci_parser ps;
	lvuci_parser_init(&ps, buf, len);
	c->in_batch = true;
	for (;;) {
		int r = lvuci_read_command(&ps);
		if (r == 0)
			break;
		if (r < 0) {
			if (ps.err == UCI_ERR_MEM)
				break;
			/* a line that does not tokenize is skipped like a failing command */
			ps.err = UCI_OK;
			lvuci_skip_line(&ps);
			continue;
		}
		if (ps.nwords == 0)
			continue;
		if (ps.nwords > 4) {
			if (!c->quiet)
				fprintf(stderr, "Too many arguments\n");
			continue;
		}
		char *words[4];
		for (int i = 0; i < ps.nwords; i++)
			words[i] = ps.w[i].s;
		if (strcmp(words[0], "exit") == 0)
			break;
		if (cli_run(c, ps.nwords, words) < 0 && !c->quiet)
			fprintf(stderr, "Unknown command\n");
		/* each line sees what the lines before it saved */
		unload_all(c->ctx);
		fflush(stdout);
	}
	c->in_batch = false;
	lvuci_parser_done(&ps);
	free(buf);
	return 0;
}
