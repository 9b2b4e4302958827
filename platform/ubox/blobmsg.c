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
	size_t raw, payload;
	unsigned int id;

	if (len < sizeof(struct blob_attr))
		return false;
	raw = blob_raw_len(attr);
	if (raw < sizeof(struct blob_attr) || raw > len)
		return false;
	payload = blob_len(attr);
	if (blob_is_extended(attr)) {
		const struct blobmsg_hdr *hdr = blob_data(attr);
		uint16_t namelen;

		if (payload < sizeof(struct blobmsg_hdr))
			return false;
		namelen = blobmsg_namelen(attr);
		if (name && !namelen)
			return false;
		if (payload < (size_t)blobmsg_hdrlen(namelen) || hdr->name[namelen] != 0)
			return false;
	} else if (name) {
		return false;
	}
	id = blob_id(attr);
	if (id > BLOBMSG_TYPE_LAST)
		return false;
	return blob_check_type(blobmsg_data(attr), (unsigned int)blobmsg_data_len(attr),
	                       blobmsg_value_rule[id]);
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

/* Name lengths of this many policy entries are measured once per call. */
#define BLOBMSG_PARSE_CACHED 32

int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                  void *data, unsigned int len)
{
	size_t plen[BLOBMSG_PARSE_CACHED];
	struct blob_attr *attr;
	size_t rem = len;
	int i;

	if (policy_len <= 0)
		policy_len = 0;
	else
		memset(tb, 0, sizeof(*tb) * (size_t)policy_len);
	if (!data || !len)
		return -EINVAL;
	for (i = 0; i < policy_len && i < BLOBMSG_PARSE_CACHED; i++)
		plen[i] = policy[i].name ? strlen(policy[i].name) : 0;

	__blob_for_each_attr(attr, data, rem)
	{
		const char *name;
		uint16_t namelen;

		if (!blobmsg_check_attr_len(attr, false, rem))
			return -1;
		if (!blob_is_extended(attr))
			continue;
		namelen = blobmsg_namelen(attr);
		name = blobmsg_name(attr);
		for (i = 0; i < policy_len; i++) {
			const char *want = policy[i].name;
			size_t wlen;

			if (!want || tb[i] || !blobmsg_type_matches(policy[i].type, blob_id(attr)))
				continue;
			wlen = i < BLOBMSG_PARSE_CACHED ? plen[i] : strlen(want);
			if (wlen == namelen && !memcmp(want, name, namelen))
				tb[i] = attr; /* the first matching duplicate wins */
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

	if (policy_len <= 0)
		policy_len = 0;
	else
		memset(tb, 0, sizeof(*tb) * (size_t)policy_len);
	if (!data || !len)
		return -EINVAL;

	__blob_for_each_attr(attr, data, rem)
	{
		if (i >= policy_len)
			break;
		if (!blobmsg_check_attr_len(attr, false, rem))
			return -1;
		if (!blobmsg_type_matches(policy[i].type, blob_id(attr)))
			continue;
		tb[i++] = attr;
	}
	return 0;
}

/* Appends an extended attribute with the name header written and room for
 * payload value bytes; *data receives the value's position. */
static struct blob_attr *blobmsg_new(struct blob_buf *buf, int type, const char *name,
                                     unsigned int payload, void **data)
{
	struct blob_attr *attr;
	struct blobmsg_hdr *hdr;
	size_t namelen;
	int hdrlen;
	uint16_t be;

	if (!name)
		name = "";
	namelen = strlen(name);
	if (namelen > UINT16_MAX)
		return NULL;
	hdrlen = blobmsg_hdrlen((unsigned int)namelen);
	if (payload > BLOB_ATTR_LEN_MASK - (unsigned int)hdrlen)
		return NULL;
	attr = blob_new(buf, 0, hdrlen + (int)payload);
	if (!attr)
		return NULL;
	attr->id_len |= cpu_to_be32(BLOB_ATTR_EXTENDED |
	                            (((uint32_t)type << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK));
	hdr = blob_data(attr);
	be = cpu_to_be16((uint16_t)namelen);
	memcpy(&hdr->namelen, &be, sizeof(be));
	memcpy(hdr->name, name, namelen);
	memset(hdr->name + namelen, 0, (size_t)hdrlen - sizeof(struct blobmsg_hdr) - namelen);
	*data = (char *)hdr + hdrlen;
	return attr;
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
