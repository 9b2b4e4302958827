/* The uci command-line client: options, command table and error output. */
#include "cli.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

int cli_usage(void)
{
	fprintf(stderr,
	        "Usage: uci [<options>] <command> [<arguments>]\n"
	        "\n"
	        "Commands:\n"
	        "\tbatch\n"
	        "\texport     [<config>]\n"
	        "\timport     [<config>]\n"
	        "\tchanges    [<config>]\n"
	        "\tcommit     [<config>]\n"
	        "\tadd        <config> <section-type>\n"
	        "\tadd_list   <config>.<section>.<option>=<string>\n"
	        "\tdel_list   <config>.<section>.<option>=<string>\n"
	        "\tshow       [<config>[.<section>[.<option>]]]\n"
	        "\tget        <config>.<section>[.<option>]\n"
	        "\tset        <config>.<section>[.<option>]=<value>\n"
	        "\tdelete     <config>.<section>[.<option>[=<index>]]\n"
	        "\trename     <config>.<section>[.<option>]=<name>\n"
	        "\trevert     <config>[.<section>[.<option>]]\n"
	        "\treorder    <config>.<section>=<position>\n"
	        "\n"
	        "Options:\n"
	        "\t-c <path>  set the search path for config files (default: " UCI_CONFDIR ")\n"
	        "\t-C <path>  set the override directory for config files (default: " UCI_CONF2DIR
	        ", '' for none)\n"
	        "\t-d <str>   separator for list items in show and get (default: a space)\n"
	        "\t-f <file>  read batch or import input from <file> instead of stdin\n"
	        "\t-m         import: merge into the existing package as uncommitted changes\n"
	        "\t-n         export: name anonymous sections\n"
	        "\t-N         export: leave anonymous sections unnamed (default)\n"
	        "\t-p <path>  add a search path for uncommitted changes\n"
	        "\t-P <path>  save uncommitted changes in <path> and make commit do nothing\n"
	        "\t-t <path>  save uncommitted changes in <path> (default: " UCI_SAVEDIR ")\n"
	        "\t-q         quiet mode (no error messages)\n"
	        "\t-s         strict mode: a syntax error fails the load (default)\n"
	        "\t-S         lenient mode: lines with syntax errors are reported and skipped\n"
	        "\t-X         show: names of anonymous sections instead of @type[n]\n"
	        "\n");
	return 255;
}

int cli_fail(struct cli *c)
{
	if (!c->quiet)
		uci_perror(c->ctx, c->argv0);
	return 1;
}

int cli_fail_with(struct cli *c, int err)
{
	c->ctx->err = err;
	if (err != UCI_ERR_PARSE)
		c->ctx->err_reason = NULL;
	return cli_fail(c);
}

void cli_each_config(struct cli *c, void (*fn)(struct cli *c, struct uci_package *p, void *arg),
                     void *arg)
{
	char **names = NULL;
	if (uci_list_configs(c->ctx, &names) != UCI_OK)
		return;
	for (char **n = names; *n; n++) {
		struct uci_package *p = NULL;
		if (uci_load(c->ctx, *n, &p) != UCI_OK) {
			cli_fail(c);
			continue;
		}
		fn(c, p, arg);
		uci_unload(c->ctx, p);
	}
	free(names);
}

static const struct {
	const char *name;
	int min, max; /* arguments */
	int (*run)(struct cli *c, int argc, char **argv);
} commands[] = {
        {"batch", 0, 0, cli_batch},       {"export", 0, 1, cli_export},
        {"import", 0, 1, cli_import},     {"changes", 0, 1, cli_changes},
        {"commit", 0, 1, cli_commit},     {"add", 2, 2, cli_add},
        {"add_list", 1, 1, cli_add_list}, {"del_list", 1, 1, cli_del_list},
        {"show", 0, 1, cli_show},         {"get", 1, 1, cli_get},
        {"set", 1, 1, cli_set},           {"delete", 1, 1, cli_delete},
        {"del", 1, 1, cli_delete},        {"rename", 1, 1, cli_rename},
        {"ren", 1, 1, cli_rename},        {"revert", 1, 1, cli_revert},
        {"reorder", 1, 1, cli_reorder},
};

int cli_run(struct cli *c, int argc, char **argv)
{
	for (size_t i = 0; i < sizeof(commands) / sizeof(commands[0]); i++) {
		if (strcasecmp(argv[0], commands[i].name) != 0)
			continue;
		if (c->in_batch && commands[i].run == cli_batch)
			break;
		if (argc - 1 < commands[i].min || argc - 1 > commands[i].max)
			return cli_usage();
		return commands[i].run(c, argc - 1, argv + 1);
	}
	return c->in_batch ? -1 : cli_usage();
}

/* Options come first (getopt); they set up the context. Returns -1 to go on
 * to the command, else the exit code. */
static int options(struct cli *c, int argc, char **argv)
{
	int opt;
	while ((opt = getopt(argc, argv, "c:C:d:f:LmnNp:P:qsSt:X")) != -1) {
		switch (opt) {
		case 'c':
			if (uci_set_confdir(c->ctx, optarg) != UCI_OK)
				return cli_fail(c);
			break;
		case 'C':
			if (uci_set_conf2dir(c->ctx, optarg) != UCI_OK)
				return cli_fail(c);
			break;
		case 'd':
			c->sep = optarg;
			break;
		case 'f':
			if (c->input != stdin) {
				fprintf(stderr, "Too many input files.\n");
				return 1;
			}
			c->input = fopen(optarg, "re");
			if (!c->input) {
				c->input = stdin;
				fprintf(stderr, "%s: %s", c->argv0, strerror(errno));
				return 1;
			}
			break;
		case 'm':
			c->merge = true;
			break;
		case 'n':
			c->ctx->flags = (enum uci_flags)(c->ctx->flags | UCI_FLAG_EXPORT_NAME);
			break;
		case 'N':
			c->ctx->flags =
			        (enum uci_flags)(c->ctx->flags & ~(unsigned)UCI_FLAG_EXPORT_NAME);
			break;
		case 'p':
			/* a directory given twice is searched once */
			uci_add_delta_path(c->ctx, optarg);
			break;
		case 'P':
		case 't':
			c->no_commit = c->no_commit || opt == 'P';
			if (uci_set_savedir(c->ctx, optarg) != UCI_OK)
				return cli_fail(c);
			break;
		case 'q':
			c->quiet = true;
			break;
		case 's':
			c->ctx->flags = (enum uci_flags)(c->ctx->flags | UCI_FLAG_STRICT);
			break;
		case 'S':
			c->ctx->flags =
			        (enum uci_flags)(c->ctx->flags & ~(unsigned)UCI_FLAG_STRICT);
			break;
		case 'X':
			c->real_names = true;
			break;
		default:
			/* -L, and any option not known: the usage, as a request for help */
			cli_usage();
			return 0;
		}
	}
	if (optind >= argc || strcasecmp(argv[optind], "help") == 0) {
		cli_usage();
		return 0;
	}
	return -1;
}

int main(int argc, char **argv)
{
	struct cli c = {.argv0 = argv[0] ? argv[0] : "uci", .sep = " ", .input = stdin};
	c.ctx = uci_alloc_context();
	if (!c.ctx) {
		fprintf(stderr, "%s: Out of memory\n", c.argv0);
		return 1;
	}
	int rc = options(&c, argc, argv);
	if (rc < 0) {
		if (!c.quiet)
			c.ctx->flags = (enum uci_flags)(c.ctx->flags | UCI_FLAG_PERROR);
		rc = cli_run(&c, argc - optind, argv + optind);
	}
	if (c.input != stdin)
		fclose(c.input);
	uci_free_context(c.ctx);
	return rc;
}
