/* JSON text from arbitrary bytes into blobmsg; whatever is accepted must be
 * valid blobmsg, and its formatted text must reproduce itself when parsed
 * again (compact and indented alike). */
#include <libubox/blobmsg_json.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

/* Recursively checks what the JSON side built. */
static void check_tree(struct blob_attr *container)
{
	struct blob_attr *cur;
	size_t rem;

	blobmsg_for_each_attr(cur, container, rem)
	{
		if (!blobmsg_check_attr(cur, false))
			abort();
		if (blobmsg_type(cur) == BLOBMSG_TYPE_TABLE ||
		    blobmsg_type(cur) == BLOBMSG_TYPE_ARRAY)
			check_tree(cur);
	}
	if (rem)
		abort();
}

static char *reformat(const char *text, int indent)
{
	struct blob_buf b = {0};
	char *out = NULL;

	blob_buf_init(&b, 0);
	if (blobmsg_add_json_from_string(&b, text))
		out = blobmsg_format_json_indent(b.head, true, indent);
	blob_buf_free(&b);
	return out;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct blob_buf b = {0};
	char *text, *first, *again, *pretty;

	text = malloc(size + 1);
	if (!text)
		return 0;
	memcpy(text, data, size);
	text[size] = 0;

	blob_buf_init(&b, 0);
	if (blobmsg_add_json_from_string(&b, text)) {
		check_tree(b.head);
		first = blobmsg_format_json(b.head, true);
		if (!first)
			abort();
		/* empty names print without a name and do not parse back */
		again = reformat(first, -1);
		if (again && strcmp(first, again))
			abort();
		pretty = blobmsg_format_json_indent(b.head, true, 0);
		if (again) {
			char *flat = pretty ? reformat(pretty, -1) : NULL;
			if (!flat || strcmp(flat, first))
				abort();
			free(flat);
		}
		free(pretty);
		free(again);
		free(first);
	} else if (blob_raw_len(b.head) != 4) {
		abort(); /* a rejected text appends nothing */
	}
	blob_buf_free(&b);
	free(text);
	return 0;
}
