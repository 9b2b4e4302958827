/* blobmsg: checking, parsing and building named, typed attributes. */
#include <libubox/blobmsg.h>

/* Plain-blob rule each blobmsg type's value must obey. */
static const int blobmsg_value_rule[BLOBMSG_TYPE_LAST + 1] = {
        [BLOBMSG_TYPE_UNSPEC] = BLOB_ATTR_UNSPEC, [BLOBMSG_TYPE_ARRAY] = BLOB_ATTR_NESTED,
        [BLOBMSG_TYPE_TABLE] = BLOB_ATTR_NESTED,  [BLOBMSG_TYPE_STRING] = BLOB_ATTR_STRING,
        [BLOBMSG_TYPE_INT64] = BLOB_ATTR_INT64,   [BLOBMSG_TYPE_INT32] = BLOB_ATTR_INT32,
        [BLOBMSG_TYPE_INT16] = BLOB_ATTR_INT16,   [BLOBMSG_TYPE_INT8] = BLOB_ATTR_INT8,
        [BLOBMSG_TYPE_DOUBLE] = BLOB_ATTR_DOUBLE,
};

static uint16_t blobmsg_namelen(const struct blob_attr *attr)
{
	const struct blobmsg_hdr *hdr = blob_data(attr);
	uint16_t len;

	memcpy(&len, &hdr->namelen, sizeof(len));
	return be16_to_cpu(len);
}

bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len)
{
	const char *value = blob_data(attr);
	size_t raw, vlen;
	unsigned int id;

	if (len < sizeof(struct blob_attr))
		return false;
	raw = blob_raw_len(attr);
	if (raw < sizeof(struct blob_attr) || raw > len)
		return false;
	vlen = raw - sizeof(struct blob_attr);
	if (blob_is_extended(attr)) {
		const struct blobmsg_hdr *hdr = blob_data(attr);
		uint16_t namelen;
		size_t hdrlen;

		if (vlen < sizeof(struct blobmsg_hdr))
			return false;
		namelen = blobmsg_namelen(attr);
		hdrlen = (size_t)blobmsg_hdrlen(namelen);
		if ((name && !namelen) || vlen < hdrlen || hdr->name[namelen] != 0)
			return false;
		value += hdrlen;
		vlen -= hdrlen;
	} else if (name) {
		return false;
	}
	id = blob_id(attr);
	if (id > BLOBMSG_TYPE_LAST)
		return false;
	return blob_check_type(value, (unsigned int)vlen, blobmsg_value_rule[id]);
}

bool blobmsg_check_attr(const struct blob_attr *attr, bool name)
{
	return blobmsg_check_attr_len(attr, name, blob_raw_len(attr));
}

int blobmsg_check_array_len(const struct blob_attr *attr, int type, size_t blob_len)
{
	struct blob_attr *cur;
	size_t rem;
	bool name;
	int size = 0;

	if (!blobmsg_check_attr_len(attr, false, blob_len))
		return -1;
	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_TABLE:
		name = true;
		break;
	case BLOBMSG_TYPE_ARRAY:
		name = false;
		break;
	default:
		return -1;
	}
	blobmsg_for_each_attr(cur, attr, rem)
	{
		if (type != BLOBMSG_TYPE_UNSPEC && blobmsg_type(cur) != type)
			return -1;
		if (!blobmsg_check_attr_len(cur, name, rem))
			return -1;
		size++;
	}
	return size;
}

int blobmsg_check_array(const struct blob_attr *attr, int type)
{
	return blobmsg_check_array_len(attr, type, blob_raw_len(attr));
}

bool blobmsg_check_attr_list_len(const struct blob_attr *attr, int type, size_t blob_len)
{
	return blobmsg_check_array_len(attr, type, blob_len) >= 0;
}

bool blobmsg_check_attr_list(const struct blob_attr *attr, int type)
{
	return blobmsg_check_array(attr, type) >= 0;
}

static bool blobmsg_type_matches(enum blobmsg_type want, unsigned int have)
{
	if (want == BLOBMSG_TYPE_UNSPEC)
		return true;
	if (want == BLOBMSG_CAST_INT64)
		return have >= BLOBMSG_TYPE_INT64 && have <= BLOBMSG_TYPE_INT8;
	return have == (unsigned int)want;
}

/* Policy entries looked up through a per-call key (name length, first and
 * last byte); entries beyond these are compared the plain way. */
#define BLOBMSG_PARSE_KEYED 32
#define BLOBMSG_KEY_NONE    UINT64_MAX

static uint64_t blobmsg_name_key(const char *name, size_t len)
{
	if (!len)
		return 0;
	return (uint64_t)len | (uint64_t)(unsigned char)name[0] << 32 |
	       (uint64_t)(unsigned char)name[len - 1] << 40;
}

/* Empties tb; returns the usable policy length. */
static int blobmsg_parse_clear(struct blob_attr **tb, int policy_len)
{
	if (policy_len <= 0)
		return 0;
	memset(tb, 0, sizeof(*tb) * (size_t)policy_len);
	return policy_len;
}

int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                  void *data, unsigned int len)
{
	uint64_t key[BLOBMSG_PARSE_KEYED];
	struct blob_attr *attr;
	size_t rem = len;
	int i, keyed;

	policy_len = blobmsg_parse_clear(tb, policy_len);
	if (!data || !len)
		return -EINVAL;
	keyed = policy_len < BLOBMSG_PARSE_KEYED ? policy_len : BLOBMSG_PARSE_KEYED;
	for (i = 0; i < keyed; i++)
		key[i] = policy[i].name ? blobmsg_name_key(policy[i].name, strlen(policy[i].name))
		                        : BLOBMSG_KEY_NONE;

	__blob_for_each_attr(attr, data, rem)
	{
		const char *name;
		uint16_t namelen;
		uint64_t k;

		if (!blobmsg_check_attr_len(attr, false, rem))
			return -1;
		if (!blob_is_extended(attr))
			continue;
		namelen = blobmsg_namelen(attr);
		name = blobmsg_name(attr);
		k = blobmsg_name_key(name, namelen);
		/* the first matching duplicate wins: a filled slot takes no more */
		for (i = 0; i < keyed; i++) {
			if (key[i] != k || memcmp(policy[i].name, name, namelen) ||
			    !blobmsg_type_matches(policy[i].type, blob_id(attr)))
				continue;
			tb[i] = attr;
			key[i] = BLOBMSG_KEY_NONE;
		}
		for (; i < policy_len; i++) {
			const char *want = policy[i].name;

			if (!want || tb[i] || strlen(want) != namelen ||
			    memcmp(want, name, namelen) ||
			    !blobmsg_type_matches(policy[i].type, blob_id(attr)))
				continue;
			tb[i] = attr;
		}
	}
	return 0;
}

int blobmsg_parse_array(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                        void *data, unsigned int len)
{
	struct blob_attr *attr;
	size_t rem = len;
	int i = 0;

	policy_len = blobmsg_parse_clear(tb, policy_len);
	/* an empty array is a valid one, unlike an empty table */
	if (!data || !len)
		return 0;

	__blob_for_each_attr(attr, data, rem)
	{
		if (i >= policy_len)
			break;
		/* an element of a type the slot does not take is skipped unread: the
		 * loop's bounds already keep its header inside the data */
		if (!blobmsg_type_matches(policy[i].type, blob_id(attr)))
			continue;
		if (!blobmsg_check_attr_len(attr, false, rem))
			return -1;
		tb[i++] = attr;
	}
	return 0;
}

/* Appends an extended attribute with the name header written and room for
 * payload value bytes; *data receives the value's position. Padding is
 * zeroed here a word at a time, since a re-initialised buffer holds old
 * bytes. */
static struct blob_attr *blobmsg_new(struct blob_buf *buf, int type, const char *name,
                                     unsigned int payload, void **data)
{
	static const uint32_t zero;
	size_t namelen = name ? strlen(name) : 0;
	size_t hdrlen, raw, pad, off;
	uint32_t word;
	uint16_t be;
	char *p;

	if (!buf->head || namelen > UINT16_MAX)
		return NULL;
	hdrlen = (size_t)blobmsg_hdrlen((unsigned int)namelen);
	if (payload > BLOB_ATTR_LEN_MASK - sizeof(struct blob_attr) - hdrlen)
		return NULL;
	raw = sizeof(struct blob_attr) + hdrlen + payload;
	pad = (raw + BLOB_ATTR_ALIGN - 1) & ~(size_t)(BLOB_ATTR_ALIGN - 1);
	off = (size_t)((char *)blob_next(buf->head) - (char *)buf->buf);
	if (off + pad > (size_t)buf->buflen &&
	    !blob_buf_grow(buf, (int)(off + pad - (size_t)buf->buflen)))
		return NULL;
	p = (char *)buf->buf + off;

	word = BLOB_ATTR_EXTENDED | (((uint32_t)type << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK) |
	       (uint32_t)raw;
	word = cpu_to_be32(word);
	memcpy(p, &word, sizeof(word));
	/* the name's terminator and padding all lie in the header's last word */
	memcpy(p + hdrlen, &zero, sizeof(zero));
	be = cpu_to_be16((uint16_t)namelen);
	memcpy(p + sizeof(struct blob_attr), &be, sizeof(be));
	if (namelen)
		memcpy(p + sizeof(struct blob_attr) + sizeof(be), name, namelen);
	/* the value's padding lies in the attribute's last word; the value
	 * itself is written over the rest of that word afterwards */
	if (pad > raw)
		memcpy(p + pad - sizeof(zero), &zero, sizeof(zero));

	blob_set_raw_len(buf->head, (unsigned int)(blob_pad_len(buf->head) + pad));
	*data = p + sizeof(struct blob_attr) + hdrlen;
	return (struct blob_attr *)p;
}

int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data,
                      unsigned int len)
{
	void *dest;

	if (!blobmsg_new(buf, type, name, len, &dest))
		return -1;
	if (len && data)
		memcpy(dest, data, len);
	else if (len)
		memset(dest, 0, len);
	return 0;
}

void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array)
{
	struct blob_attr *attr;
	size_t parent;
	void *data;

	if (!buf->head)
		return NULL;
	parent = (size_t)((char *)buf->head - (char *)buf->buf);
	attr = blobmsg_new(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, &data);
	if (!attr)
		return NULL;
	/* until the close, the parent covers only the container's header word */
	blob_set_raw_len(buf->head, (unsigned int)(blob_pad_len(buf->head) - blob_len(attr)));
	buf->head = attr;
	return (void *)(uintptr_t)(parent + BLOB_COOKIE);
}

/* A pending string reservation sits right after head, not yet counted in
 * head's length. */
static struct blob_attr *blobmsg_pending(struct blob_buf *buf)
{
	return blob_next(buf->head);
}

void *blobmsg_alloc_string_buffer(struct blob_buf *buf, const char *name, unsigned int maxlen)
{
	struct blob_attr *attr;
	void *data;

	if (!buf->head || maxlen >= BLOB_ATTR_LEN_MASK)
		return NULL;
	attr = blobmsg_new(buf, BLOBMSG_TYPE_STRING, name, maxlen + 1, &data);
	if (!attr)
		return NULL;
	blob_set_raw_len(buf->head, (unsigned int)(blob_pad_len(buf->head) - blob_pad_len(attr)));
	memset(data, 0, maxlen + 1);
	return data;
}

void *blobmsg_realloc_string_buffer(struct blob_buf *buf, unsigned int maxlen)
{
	struct blob_attr *attr;
	size_t offset, hdr, need, have;

	if (!buf->head || maxlen >= BLOB_ATTR_LEN_MASK)
		return NULL;
	attr = blobmsg_pending(buf);
	hdr = sizeof(struct blob_attr) + (size_t)blobmsg_hdrlen(blobmsg_namelen(attr));
	need = hdr + maxlen + 1;
	if (need > BLOB_ATTR_LEN_MASK)
		return NULL;
	offset = (size_t)((char *)attr - (char *)buf->buf);
	have = (size_t)buf->buflen - offset;
	if (need + BLOB_ATTR_ALIGN > have) {
		if (!blob_buf_grow(buf, (int)(need + BLOB_ATTR_ALIGN - have)))
			return NULL;
		attr = blobmsg_pending(buf);
	}
	if (need > blob_raw_len(attr))
		memset((char *)attr + blob_raw_len(attr), 0, need - blob_raw_len(attr));
	blob_set_raw_len(attr, (unsigned int)need);
	blob_fill_pad(attr);
	return blobmsg_data(attr);
}

void blobmsg_add_string_buffer(struct blob_buf *buf)
{
	struct blob_attr *attr;
	size_t room, len;
	char *data;

	if (!buf->head)
		return;
	attr = blobmsg_pending(buf);
	data = blobmsg_data(attr);
	room = blobmsg_data_len(attr);
	if (!room)
		return;
	len = strnlen(data, room);
	if (len == room) /* no terminator written: keep what fits */
		data[--len] = 0;
	blob_set_raw_len(attr, (unsigned int)((size_t)(data - (char *)attr) + len + 1));
	blob_fill_pad(attr);
	blob_set_raw_len(buf->head, (unsigned int)(blob_pad_len(buf->head) + blob_pad_len(attr)));
}

int blobmsg_vprintf(struct blob_buf *buf, const char *name, const char *format, va_list arg)
{
	va_list arg2;
	char *sbuf;
	int len, ret;

	va_copy(arg2, arg);
	len = vsnprintf(NULL, 0, format, arg2);
	va_end(arg2);
	if (len < 0)
		return -1;
	sbuf = blobmsg_alloc_string_buffer(buf, name, (unsigned int)len);
	if (!sbuf)
		return -1;
	ret = vsnprintf(sbuf, (size_t)len + 1, format, arg);
	if (ret < 0)
		return -1;
	blobmsg_add_string_buffer(buf);
	return ret;
}

int blobmsg_printf(struct blob_buf *buf, const char *name, const char *format, ...)
{
	va_list ap;
	int ret;

	va_start(ap, format);
	ret = blobmsg_vprintf(buf, name, format, ap);
	va_end(ap);
	return ret;
}
