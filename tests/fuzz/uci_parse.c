/* Config text and delta lines from arbitrary bytes: parse, walk, apply as
 * changes, look a path up. Exercises the tokenizer's quoting and line rules. */
#include "platform/uci/uci_int.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static size_t walk(struct uci_package *p)
{
	size_t total = 0;
	struct uci_element *se, *oe, *ie;
	uci_foreach_element(&p->sections, se)
	{
		struct uci_section *s = uci_to_section(se);
		total += strlen(se->name) + strlen(s->type);
		uci_foreach_element(&s->options, oe)
		{
			struct uci_option *o = uci_to_option(oe);
			total += strlen(oe->name);
			if (o->type == UCI_TYPE_STRING) {
				total += strlen(o->v.string);
			} else {
				uci_foreach_element(&o->v.list, ie)
				{
					total += strlen(ie->name);
				}
			}
		}
	}
	return total;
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
		ctx->flags = 0;
	struct uci_package *p = lvuci_package_new(ctx, "f");
	if (!p) {
		uci_free_context(ctx);
		return 0;
	}
	const char *text = (const char *)data;
	if (lvuci_parse_config(ctx, p, text, size) == UCI_OK) {
		walk(p);
		lvuci_apply_delta(p, text, size);
		walk(p);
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
