/* Read-only command-line client of the configuration store: get and show. */
#include <uci.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static bool show_real_names; /* -X: names of anonymous sections instead of @type[n] */
static bool quiet;

static int usage(void)
{
	fprintf(stderr,
	        "Usage: uci [-c <confdir>] [-q] [-X] <command> [<arguments>]\n"
	        "\n"
	        "Commands:\n"
	        "\tget     <config>.<section>[.<option>]\n"
	        "\tshow    [<config>[.<section>[.<option>]]]\n"
	        "\n"
	        "Options:\n"
	        "\t-c <path>  set the search path for config files (default: " UCI_CONFDIR ")\n"
	        "\t-q         quiet mode (do not print error messages)\n"
	        "\t-X         do not use extended syntax on 'show'\n");
	return 255;
}

static int fail(struct uci_context *ctx)
{
	if (!quiet)
		uci_perror(ctx, "uci");
	return 1;
}

/* Value in single quotes, each ' written as '\'' so that a shell reads it back. */
static void print_quoted(const char *v)
{
	putchar('\'');
	for (; *v; v++) {
		if (*v == '\'')
			fputs("'\\''", stdout);
		else
			putchar(*v);
	}
	putchar('\'');
}

/* Anonymous sections read as @type[n] only in a whole package's listing: a
 * section or option asked for by itself shows its real name. */
static void print_section_name(struct uci_section *s, bool refs)
{
	if (!s->anonymous || !refs || show_real_names) {
		fputs(s->e.name, stdout);
		return;
	}
	int idx = 0;
	struct uci_element *e;
	uci_foreach_element(&s->package->sections, e)
	{
		if (e == &s->e)
			break;
		if (strcmp(uci_to_section(e)->type, s->type) == 0)
			idx++;
	}
	printf("@%s[%d]", s->type, idx);
}

static void show_option(struct uci_option *o, bool refs)
{
	printf("%s.", o->section->package->e.name);
	print_section_name(o->section, refs);
	printf(".%s=", o->e.name);
	if (o->type == UCI_TYPE_STRING) {
		print_quoted(o->v.string);
	} else {
		const char *sep = "";
		struct uci_element *e;
		uci_foreach_element(&o->v.list, e)
		{
			fputs(sep, stdout);
			print_quoted(e->name);
			sep = " ";
		}
	}
	putchar('\n');
}

static void show_section(struct uci_section *s, bool refs)
{
	printf("%s.", s->package->e.name);
	print_section_name(s, refs);
	printf("=%s\n", s->type);
	struct uci_element *e;
	uci_foreach_element(&s->options, e)
	{
		show_option(uci_to_option(e), refs);
	}
}

static void show_package(struct uci_package *p)
{
	struct uci_element *e;
	uci_foreach_element(&p->sections, e)
	{
		show_section(uci_to_section(e), true);
	}
}

static int cmp_names(const void *a, const void *b)
{
	return strcmp(*(char *const *)a, *(char *const *)b);
}

/* show without arguments: every package of the config directory, by name. */
static int show_all(struct uci_context *ctx)
{
	DIR *d = opendir(ctx->confdir);
	if (!d)
		return 0;
	char **names = NULL;
	size_t n = 0, cap = 0;
	struct dirent *de;
	while ((de = readdir(d))) {
		if (de->d_name[0] == '.')
			continue;
		if (n == cap) {
			cap = cap ? cap * 2 : 16;
			char **bigger = realloc(names, cap * sizeof(*names));
			if (!bigger)
				break;
			names = bigger;
		}
		names[n] = strdup(de->d_name);
		if (names[n])
			n++;
	}
	closedir(d);
	qsort(names, n, sizeof(*names), cmp_names);
	int rc = 0;
	for (size_t i = 0; i < n; i++) {
		struct uci_package *p;
		int err = uci_load(ctx, names[i], &p);
		if (err == UCI_OK)
			show_package(p);
		else if (err != UCI_ERR_NOTFOUND && err != UCI_ERR_INVAL)
			rc = fail(ctx);
		free(names[i]);
	}
	free(names);
	return rc;
}

static int cmd_show(struct uci_context *ctx, int argc, char **argv)
{
	if (argc > 1)
		return usage();
	if (argc == 0)
		return show_all(ctx);
	struct uci_ptr ptr;
	if (uci_lookup_ptr(ctx, &ptr, argv[0], true) != UCI_OK)
		return fail(ctx);
	if (ptr.value)
		return usage();
	if (!(ptr.flags & UCI_LOOKUP_COMPLETE)) {
		ctx->err = UCI_ERR_NOTFOUND;
		return fail(ctx);
	}
	if (ptr.o)
		show_option(ptr.o, false);
	else if (ptr.s)
		show_section(ptr.s, false);
	else
		show_package(ptr.p);
	return 0;
}

static int cmd_get(struct uci_context *ctx, int argc, char **argv)
{
	if (argc != 1)
		return usage();
	struct uci_ptr ptr;
	if (uci_lookup_ptr(ctx, &ptr, argv[0], true) != UCI_OK)
		return fail(ctx);
	/* nothing to print, silently: "uci -q get pkg" tests that pkg exists */
	if (ptr.value)
		return 1;
	if (!ptr.section)
		return 0;
	if (!(ptr.flags & UCI_LOOKUP_COMPLETE)) {
		ctx->err = UCI_ERR_NOTFOUND;
		return fail(ctx);
	}
	if (!ptr.o) {
		printf("%s\n", ptr.s->type);
	} else if (ptr.o->type == UCI_TYPE_STRING) {
		printf("%s\n", ptr.o->v.string);
	} else {
		const char *sep = "";
		struct uci_element *e;
		uci_foreach_element(&ptr.o->v.list, e)
		{
			/* quoted where a space would split the item */
			bool quote = e->name[strcspn(e->name, " \t\n\r\v\f")] != '\0';

			printf(quote ? "%s'%s'" : "%s%s", sep, e->name);
			sep = " ";
		}
		putchar('\n');
	}
	return 0;
}

int main(int argc, char **argv)
{
	struct uci_context *ctx = uci_alloc_context();
	if (!ctx) {
		fprintf(stderr, "uci: Out of memory\n");
		return 1;
	}
	int opt, rc = -1;
	while (rc < 0 && (opt = getopt(argc, argv, "c:qX")) != -1) {
		switch (opt) {
		case 'c':
			if (uci_set_confdir(ctx, optarg) != UCI_OK)
				rc = fail(ctx);
			break;
		case 'q':
			quiet = true;
			break;
		case 'X':
			show_real_names = true;
			break;
		default:
			rc = usage();
		}
	}
	if (rc < 0) {
		if (optind >= argc)
			rc = usage();
		else if (strcmp(argv[optind], "get") == 0)
			rc = cmd_get(ctx, argc - optind - 1, argv + optind + 1);
		else if (strcmp(argv[optind], "show") == 0)
			rc = cmd_show(ctx, argc - optind - 1, argv + optind + 1);
		else
			rc = usage();
	}
	uci_free_context(ctx);
	return rc;
}
