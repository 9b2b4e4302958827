/* Arbitrary bytes as a blob container and as a blobmsg table: bounded
 * walks, policy parsing, checks, accessors and JSON formatting must stay
 * inside the given bytes. */
#include <libubox/blobmsg_json.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static const struct blobmsg_policy policy[] = {
        {.name = "a", .type = BLOBMSG_TYPE_STRING}, {.name = "b", .type = BLOBMSG_TYPE_INT32},
        {.name = "c", .type = BLOBMSG_TYPE_TABLE},  {.name = "d", .type = BLOBMSG_TYPE_ARRAY},
        {.name = "", .type = BLOBMSG_TYPE_UNSPEC},  {.name = "e", .type = BLOBMSG_CAST_INT64},
        {.name = "f", .type = BLOBMSG_TYPE_DOUBLE}, {.name = "g", .type = BLOBMSG_TYPE_INT8},
        {.name = "h", .type = BLOBMSG_TYPE_INT16},  {.name = "i", .type = BLOBMSG_TYPE_INT64},
};

static const struct blob_attr_info info[8] = {
        [1] = {.type = BLOB_ATTR_STRING},
        [2] = {.type = BLOB_ATTR_INT32},
        [3] = {.type = BLOB_ATTR_NESTED},
        [4] = {.type = BLOB_ATTR_BINARY, .minlen = 6, .maxlen = 12},
        [5] = {.type = BLOB_ATTR_INT64},
        [6] = {.type = BLOB_ATTR_DOUBLE},
};

static volatile uint64_t sink;

/* Reads every value of a member that passed the checks. */
static void use(struct blob_attr *a)
{
	switch (blobmsg_type(a)) {
	case BLOBMSG_TYPE_STRING:
		sink += strlen(blobmsg_get_string(a));
		break;
	case BLOBMSG_TYPE_DOUBLE:
		sink += (uint64_t)(blobmsg_get_double(a) != 0);
		break;
	case BLOBMSG_TYPE_TABLE:
	case BLOBMSG_TYPE_ARRAY:
		sink += (uint64_t)blobmsg_check_array(a, BLOBMSG_TYPE_UNSPEC);
		break;
	default:
		sink += blobmsg_cast_u64(a);
		break;
	}
	if (blob_is_extended(a)) /* plain attributes carry no name */
		sink += strlen(blobmsg_name(a));
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	enum { N = sizeof(policy) / sizeof(policy[0]) };
	struct blob_attr *tb[N], *btb[8], *cur;
	uint8_t *copy = malloc(size ? size : 1);
	struct blob_attr *attr = (struct blob_attr *)copy;
	size_t rem;

	if (!copy)
		return 0;
	memcpy(copy, data, size);

	/* the bytes as the value area of a table */
	if (blobmsg_parse(policy, N, tb, copy, (unsigned int)size) >= 0)
		for (size_t i = 0; i < N; i++)
			if (tb[i])
				use(tb[i]);
	blobmsg_parse_array(policy, N, tb, copy, (unsigned int)size);
	rem = size;
	__blob_for_each_attr(cur, copy, rem)
	{
		if (blobmsg_check_attr_len(cur, false, rem))
			use(cur);
		sink += (uint64_t)blobmsg_check_array_len(cur, BLOBMSG_TYPE_STRING, rem);
	}

	/* the bytes as one container attribute */
	blob_parse_untrusted(attr, size, btb, info, 8);
	blob_for_each_attr_len(cur, attr, size, rem)
	{
		sink += blob_id(cur);
	}
	if (size >= sizeof(struct blob_attr) && blob_raw_len(attr) <= size) {
		char *json;

		blob_parse(attr, btb, info, 8);
		json = blobmsg_format_json(attr, true);
		free(json);
		json = blobmsg_format_json_indent(attr, false, 1);
		free(json);
		if (blobmsg_check_attr_len(attr, false, size)) {
			json = blobmsg_format_json_value(attr);
			free(json);
		}
	}
	free(copy);
	return 0;
}
