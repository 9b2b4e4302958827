/* Config text and delta lines from arbitrary bytes: parse, walk, apply as
 * changes, look a path up. Exercises the tokenizer's quoting and line rules,
 * and checks that what the library writes reads back: delta lines as the same
 * changes, an exported package as the same package. */
#include "platform/uci/uci_int.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

/* Sections and options in order; anonymous names are left out, since
 * they are derived again on every read. */
static void walk(struct uci_package *p, FILE *out)
{
	struct uci_element *se, *oe, *ie;
	uci_foreach_element(&p->sections, se)
	{
		struct uci_section *s = uci_to_section(se);
		fprintf(out, "[%s %s]\n", s->anonymous ? "" : se->name, s->type);
		uci_foreach_element(&s->options, oe)
		{
			struct uci_option *o = uci_to_option(oe);
			if (o->type == UCI_TYPE_STRING) {
				fprintf(out, "%s=%s\n", oe->name, o->v.string);
				continue;
			}
			fprintf(out, "%s=(", oe->name);
			uci_foreach_element(&o->v.list, ie)
			{
				fprintf(out, "%s,", ie->name);
			}
			fputs(")\n", out);
		}
	}
}

static char *text_of(struct uci_package *p, void (*fn)(struct uci_package *, FILE *))
{
	char *buf = NULL;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	if (!f)
		return NULL;
	fn(p, f);
	fclose(f);
	return buf;
}

static void export_body(struct uci_package *p, FILE *f)
{
	lvuci_write_package(p->ctx, f, p, false);
}

static void write_lines(struct uci_package *p, struct uci_list *list, FILE *f)
{
	struct uci_element *e;
	uci_foreach_element(list, e)
	{
		lvuci_write_delta_line(f, p->e.name, container_of(e, struct uci_delta, e));
	}
}

static void saved_lines(struct uci_package *p, FILE *f)
{
	write_lines(p, &p->saved_delta, f);
}

static void pending_lines(struct uci_package *p, FILE *f)
{
	write_lines(p, &p->delta, f);
}

/* What the package's export reads back as, compared with the package. */
static void check_export(struct uci_context *ctx, struct uci_package *p)
{
	char *text = text_of(p, export_body), *want = text_of(p, walk);
	struct uci_package *q = lvuci_package_new(ctx, "f");
	if (text && want && q) {
		enum uci_flags flags = ctx->flags;
		ctx->flags = UCI_FLAG_STRICT;
		if (lvuci_parse_config(ctx, q, text, strlen(text)) != UCI_OK)
			__builtin_trap();
		ctx->flags = flags;
		char *got = text_of(q, walk);
		if (got && strcmp(got, want) != 0)
			__builtin_trap();
		free(got);
	}
	if (q)
		lvuci_package_free(q);
	free(text);
	free(want);
}

/* Delta lines written, read back and written again are the same lines. */
static void check_delta_lines(struct uci_context *ctx, struct uci_package *p,
                              void (*which)(struct uci_package *, FILE *))
{
	char *lines = text_of(p, which);
	struct uci_package *q = lvuci_package_new(ctx, "f");
	if (lines && q) {
		lvuci_apply_delta(q, lines, strlen(lines));
		char *again = text_of(q, saved_lines);
		if (again && strcmp(again, lines) != 0)
			__builtin_trap();
		free(again);
	}
	if (q)
		lvuci_package_free(q);
	free(lines);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct uci_context *ctx = uci_alloc_context();
	if (!ctx)
		return 0;
	uci_set_confdir(ctx, "/nonexistent/uci-fuzz");
	uci_set_conf2dir(ctx, NULL);
	/* odd first byte: lenient mode, where bad commands are skipped */
	if (size && (data[0] & 1))
		ctx->flags = UCI_FLAG_SAVED_DELTA;
	struct uci_package *p = lvuci_package_new(ctx, "f");
	if (!p) {
		uci_free_context(ctx);
		return 0;
	}
	const char *text = (const char *)data;
	if (lvuci_parse_config(ctx, p, text, size) == UCI_OK) {
		lvuci_apply_delta(p, text, size);
		check_delta_lines(ctx, p, saved_lines);
		check_export(ctx, p);
		/* the text once more, merged as recorded changes */
		struct lvuci_parse_opts merge = {
		        .mode = LVUCI_PARSE_MERGE, .p = p, .imported = NULL};
		p->has_delta = true;
		lvuci_parse(ctx, &merge, text, size);
		check_delta_lines(ctx, p, pending_lines);
		check_export(ctx, p);
		/* a revert keeps or drops whole lines */
		char *kept = NULL;
		size_t kept_len = 0;
		if (lvuci_filter_deltas("f", text, size, "a", NULL, &kept, &kept_len) == UCI_OK &&
		    kept_len > size)
			__builtin_trap();
		free(kept);
		lvuci_list_insert(&p->e.list, &ctx->root);

		/* the first line as a lookup path */
		const char *nl = memchr(text, '\n', size);
		size_t n = nl ? (size_t)(nl - text) : size;
		char *path = malloc(n + 1);
		if (path) {
			memcpy(path, text, n);
			path[n] = '\0';
			struct uci_ptr ptr;
			uci_lookup_ptr(ctx, &ptr, path, true);
			free(path);
		}
	} else {
		lvuci_package_free(p);
	}
	char *msg = NULL;
	uci_get_errorstr(ctx, &msg, "fuzz");
	free(msg);
	uci_free_context(ctx);
	return 0;
}
