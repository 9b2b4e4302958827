/* uci get, show, export and changes. */
#include "cli.h"

#include <string.h>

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
static void print_section_name(struct cli *c, struct uci_section *s, bool refs)
{
	if (!s->anonymous || !refs || c->real_names) {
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

static void show_option(struct cli *c, struct uci_option *o, bool refs)
{
	printf("%s.", o->section->package->e.name);
	print_section_name(c, o->section, refs);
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
			sep = c->sep;
		}
	}
	putchar('\n');
}

static void show_section(struct cli *c, struct uci_section *s, bool refs)
{
	printf("%s.", s->package->e.name);
	print_section_name(c, s, refs);
	printf("=%s\n", s->type);
	struct uci_element *e;
	uci_foreach_element(&s->options, e)
	{
		show_option(c, uci_to_option(e), refs);
	}
}

static void show_package(struct cli *c, struct uci_package *p, void *arg)
{
	(void)arg;
	struct uci_element *e;
	uci_foreach_element(&p->sections, e)
	{
		show_section(c, uci_to_section(e), true);
	}
}

/* show without arguments lists every package; one that does not load is
 * reported and the others still shown. */
int cli_show(struct cli *c, int argc, char **argv)
{
	if (argc == 0) {
		cli_each_config(c, show_package, NULL);
		return 0;
	}
	struct uci_ptr ptr;
	if (uci_lookup_ptr(c->ctx, &ptr, argv[0], true) != UCI_OK)
		return cli_fail(c);
	if (!(ptr.flags & UCI_LOOKUP_COMPLETE))
		return cli_fail_with(c, UCI_ERR_NOTFOUND);
	if (ptr.o)
		show_option(c, ptr.o, false);
	else if (ptr.s)
		show_section(c, ptr.s, false);
	else
		show_package(c, ptr.p, NULL);
	return 0;
}

int cli_get(struct cli *c, int argc, char **argv)
{
	(void)argc;
	struct uci_ptr ptr;
	if (uci_lookup_ptr(c->ctx, &ptr, argv[0], true) != UCI_OK)
		return cli_fail(c);
	/* nothing to print, silently: "uci -q get pkg" tests that pkg exists */
	if (ptr.value)
		return 1;
	if (!ptr.section)
		return 0;
	if (!(ptr.flags & UCI_LOOKUP_COMPLETE))
		return cli_fail_with(c, UCI_ERR_NOTFOUND);
	if (!ptr.o) {
		printf("%s\n", ptr.s->type);
	} else if (ptr.o->type == UCI_TYPE_STRING) {
		printf("%s\n", ptr.o->v.string);
	} else {
		const char *sep = "";
		struct uci_element *e;
		uci_foreach_element(&ptr.o->v.list, e)
		{
			/* quoted where a blank would split the item */
			bool quote = e->name[strcspn(e->name, " \t\r\n")] != '\0';

			printf(quote ? "%s'%s'" : "%s%s", sep, e->name);
			sep = c->sep;
		}
		putchar('\n');
	}
	return 0;
}

static void export_package(struct cli *c, struct uci_package *p, void *arg)
{
	(void)arg;
	uci_export(c->ctx, stdout, p, true);
}

int cli_export(struct cli *c, int argc, char **argv)
{
	if (argc == 0) {
		cli_each_config(c, export_package, NULL);
		return 0;
	}
	struct uci_ptr ptr;
	if (uci_lookup_ptr(c->ctx, &ptr, argv[0], true) != UCI_OK)
		return cli_fail(c);
	export_package(c, ptr.p, NULL);
	return 0;
}

/* One change as "changes" lists it: add, rename and reorder read like a set. */
static void print_change(const char *pkg, const struct uci_delta *d)
{
	const char *op = "=";
	if (d->cmd == UCI_CMD_REMOVE)
		putchar('-');
	else if (d->cmd == UCI_CMD_LIST_ADD)
		op = "+=";
	else if (d->cmd == UCI_CMD_LIST_DEL)
		op = "-=";
	printf("%s.%s", pkg, d->section);
	if (d->e.name)
		printf(".%s", d->e.name);
	if (d->cmd != UCI_CMD_REMOVE && d->value) {
		fputs(op, stdout);
		print_quoted(d->value);
	}
	putchar('\n');
}

static void changes_of(struct cli *c, struct uci_package *p, void *arg)
{
	(void)c;
	(void)arg;
	struct uci_element *e;
	uci_foreach_element(&p->saved_delta, e)
	{
		print_change(p->e.name, container_of(e, struct uci_delta, e));
	}
}

int cli_changes(struct cli *c, int argc, char **argv)
{
	if (argc == 0) {
		cli_each_config(c, changes_of, NULL);
		return 0;
	}
	struct uci_ptr ptr;
	if (uci_lookup_ptr(c->ctx, &ptr, argv[0], true) != UCI_OK)
		return cli_fail(c);
	changes_of(c, ptr.p, NULL);
	return 0;
}
