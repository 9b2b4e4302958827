/* blob attributes and the blob_buf builder. All positions inside a
 * blob_buf are kept as offsets across a grow, since realloc may move it. */
#include <libubox/blob.h>

/* Default grow hook: 256-byte steps, new bytes zeroed, and never more than
 * a 24-bit length can describe. */
static bool blob_buffer_grow(struct blob_buf *buf, int minlen)
{
	size_t delta, total;
	char *nbuf;

	if (minlen < 0 || minlen > BLOB_ATTR_LEN_MASK)
		return false;
	/* An exact multiple still moves on to the next step: minlen 4 adds 256 bytes, minlen 256 adds
	   512. */
	delta = ((size_t)minlen / 256 + 1) * 256;
	total = (size_t)buf->buflen + delta;
	if (total > BLOB_ATTR_LEN_MASK)
		return false;
	/* If realloc() fails the old block stays valid and buf still describes it, so the buffer
	   remains usable at its old size. */
	nbuf = realloc(buf->buf, total);
	if (!nbuf)
		return false;
	memset(nbuf + buf->buflen, 0, delta);
	buf->buf = nbuf;
	buf->buflen = (int)total;
	return true;
}

static size_t blob_offset(const struct blob_buf *buf, const void *pos)
{
	return (size_t)((const char *)pos - (const char *)buf->buf);
}

static struct blob_attr *blob_at(const struct blob_buf *buf, size_t offset)
{
	return (struct blob_attr *)((char *)buf->buf + offset);
}

static void blob_init(struct blob_attr *attr, int id, size_t raw_len)
{
	uint32_t word = ((uint32_t)id << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK;

	attr->id_len = cpu_to_be32(word | ((uint32_t)raw_len & BLOB_ATTR_LEN_MASK));
}

/* The hook may move the block, so head is saved as an offset before the call and rebuilt after it.
   Pointers a caller holds into the buffer may be stale after a successful grow. */
bool blob_buf_grow(struct blob_buf *buf, int required)
{
	size_t head = buf->head ? blob_offset(buf, buf->head) : 0;

	if (required <= 0)
		return true;
	if (!buf->grow || !buf->grow(buf, required))
		return false;
	buf->head = blob_at(buf, head);
	return true;
}

/* Places an attribute with room for payload bytes at offset, growing the
 * buffer as needed; the length of the enclosing head is left alone. */
static struct blob_attr *blob_add(struct blob_buf *buf, size_t offset, int id, int payload)
{
	struct blob_attr *attr;
	size_t raw, need;

	if (payload < 0 || (size_t)payload > BLOB_ATTR_LEN_MASK - sizeof(struct blob_attr))
		return NULL;
	raw = sizeof(struct blob_attr) + (size_t)payload;
	/* need is the end of the padded attribute: a payload of 5 makes raw 9, which takes up 12 bytes
	   from offset. */
	need = offset + ((raw + BLOB_ATTR_ALIGN - 1) & ~(size_t)(BLOB_ATTR_ALIGN - 1));
	if (need > (size_t)buf->buflen && !blob_buf_grow(buf, (int)(need - (size_t)buf->buflen)))
		return NULL;
	attr = blob_at(buf, offset);
	blob_init(attr, id, raw);
	blob_fill_pad(attr);
	return attr;
}

/* buf must be zeroed or have been used before, because its grow and buf fields are read here. A
   repeated call keeps the allocated block and its old bytes, and only rewrites the root header. */
int blob_buf_init(struct blob_buf *buf, int id)
{
	if (!buf->grow)
		buf->grow = blob_buffer_grow;
	/* On a fresh buffer this is NULL. blob_buf_grow() treats that as offset 0 and points head at
	   the new block. */
	buf->head = buf->buf;
	if (!blob_add(buf, 0, id, 0))
		return -ENOMEM;
	return 0;
}

/* The grow hook is kept, so blob_buf_init() can start the buffer again. Until then the NULL head
   makes blob_new() and blob_nest_start() return NULL. */
void blob_buf_free(struct blob_buf *buf)
{
	free(buf->buf);
	buf->buf = NULL;
	buf->head = NULL;
	buf->buflen = 0;
}

/* blob_attr_equal() compares padded lengths, so stray bytes here would make equal attributes
   differ. */
void blob_fill_pad(struct blob_attr *attr)
{
	size_t raw = blob_raw_len(attr), pad = blob_pad_len(attr);

	if (pad > raw)
		memset((char *)attr + raw, 0, pad - raw);
}

/* Only the length bits change. The id and the remaining header bits are carried over. */
void blob_set_raw_len(struct blob_attr *attr, unsigned int len)
{
	uint32_t word = be32_to_cpu(attr->id_len) & ~(uint32_t)BLOB_ATTR_LEN_MASK;

	attr->id_len = cpu_to_be32(word | (len & BLOB_ATTR_LEN_MASK));
}

struct blob_attr *blob_new(struct blob_buf *buf, int id, int payload)
{
	struct blob_attr *attr;

	if (!buf->head)
		return NULL;
	attr = blob_add(buf, blob_offset(buf, blob_next(buf->head)), id, payload);
	if (!attr)
		return NULL;
	/* head is extended only after the attribute has been placed, so a failed blob_add() leaves the
	   container as it was. head is read again here because the grow may have moved it. */
	blob_set_raw_len(buf->head, (unsigned int)(blob_pad_len(buf->head) + blob_pad_len(attr)));
	return attr;
}

struct blob_attr *blob_put_raw(struct blob_buf *buf, const void *ptr, unsigned int len)
{
	struct blob_attr *attr;

	if (len < sizeof(struct blob_attr) || !ptr)
		return NULL;
	/* len includes the header, which blob_new() adds itself. The id 0 is a placeholder that the
	   copy overwrites. */
	attr = blob_new(buf, 0, (int)(len - sizeof(struct blob_attr)));
	if (!attr)
		return NULL;
	memcpy(attr, ptr, len);
	/* the copied header may claim less than len: keep the buffer's padding zero */
	if (len & (BLOB_ATTR_ALIGN - 1))
		memset((char *)attr + len, 0, BLOB_ATTR_ALIGN - (len & (BLOB_ATTR_ALIGN - 1)));
	return attr;
}

struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len)
{
	struct blob_attr *attr;

	if (len > BLOB_ATTR_LEN_MASK)
		return NULL;
	attr = blob_new(buf, id, (int)len);
	if (!attr)
		return NULL;
	/* With a null ptr the payload is left unwritten, for the caller to fill through the returned
	   attribute. */
	if (ptr && len)
		memcpy(blob_data(attr), ptr, len);
	return attr;
}

void *blob_nest_start(struct blob_buf *buf, int id)
{
	size_t parent;

	if (!buf->head)
		return NULL;
	parent = blob_offset(buf, buf->head);
	/* blob_new() adds the child's bare header to the parent's length. From here on new attributes
	   extend the child alone, until blob_nest_end() settles the parent. */
	buf->head = blob_new(buf, id, 0);
	if (!buf->head) {
		buf->head = blob_at(buf, parent);
		return NULL;
	}
	/* The parent is handed out as an offset because a grow may move it. BLOB_COOKIE is added so
	   that a parent at offset 0 does not look like a failure. */
	return (void *)(uintptr_t)(parent + BLOB_COOKIE);
}

void blob_nest_end(struct blob_buf *buf, void *cookie)
{
	uintptr_t c = (uintptr_t)cookie;
	size_t parent;
	struct blob_attr *attr;

	/* a cookie that names no container before the open one is ignored */
	if (c < BLOB_COOKIE || !buf->head)
		return;
	parent = (size_t)(c - BLOB_COOKIE);
	if (parent >= blob_offset(buf, buf->head))
		return;
	attr = blob_at(buf, parent);
	/* The child's header was counted when it was opened, so only its payload is added. A root of 4
	   bytes becomes 8 on opening; a child that then gains 8 bytes of payload brings it to 16,
	   which is 4 + 12. */
	blob_set_raw_len(attr, (unsigned int)(blob_pad_len(attr) + blob_len(buf->head)));
	buf->head = attr;
}

bool blob_attr_equal(const struct blob_attr *a1, const struct blob_attr *a2)
{
	if (!a1 && !a2)
		return true;
	if (!a1 || !a2)
		return false;
	if (blob_pad_len(a1) != blob_pad_len(a2))
		return false;
	return !memcmp(a1, a2, blob_pad_len(a1));
}

struct blob_attr *blob_memdup(struct blob_attr *attr)
{
	size_t size = blob_pad_len(attr);
	/* Asking for at least one byte keeps a NULL result meaning that the allocation failed. The
	   caller frees the copy. */
	struct blob_attr *ret = malloc(size ? size : 1);

	if (!ret)
		return NULL;
	memcpy(ret, attr, size);
	return ret;
}

bool blob_check_type(const void *ptr, unsigned int len, int type)
{
	const char *data = ptr;

	switch (type) {
	case BLOB_ATTR_UNSPEC:
	case BLOB_ATTR_NESTED:
	case BLOB_ATTR_BINARY:
		return true;
	case BLOB_ATTR_STRING:
		/* Only the last byte is tested, so a string may hold earlier zero bytes, but an empty
		   payload is refused. */
		return len >= 1 && data[len - 1] == 0;
	case BLOB_ATTR_INT8:
		return len == 1;
	case BLOB_ATTR_INT16:
		return len == 2;
	case BLOB_ATTR_INT32:
		return len == 4;
	case BLOB_ATTR_INT64:
		return len == 8;
	case BLOB_ATTR_DOUBLE:
		return len >= 8;
	default:
		return false;
	}
}

static bool blob_check_info(struct blob_attr *attr, const struct blob_attr_info *info)
{
	size_t raw = blob_raw_len(attr);

	if (info->type < BLOB_ATTR_LAST &&
	    !blob_check_type(blob_data(attr), (unsigned int)blob_len(attr), (int)info->type))
		return false;
	/* Both limits count the attribute header: minlen 8 asks for at least 4 payload bytes. Zero
	   means no limit. */
	if (info->minlen && raw < info->minlen)
		return false;
	if (info->maxlen && raw > info->maxlen)
		return false;
	return !info->validate || info->validate(info, attr);
}

static int blob_parse_children(struct blob_attr *attr, size_t rem, struct blob_attr **data,
                               const struct blob_attr_info *info, int max)
{
	struct blob_attr *pos;
	int found = 0;

	__blob_for_each_attr(pos, blob_data(attr), rem)
	{
		unsigned int id = blob_id(pos);

		if (id >= (unsigned int)max)
			continue;
		if (info && !blob_check_info(pos, &info[id]))
			continue;
		/* found counts filled slots, not attributes, so a duplicate id adds nothing. The slots
		   point into the parsed memory, which must outlive them. */
		if (!data[id])
			found++;
		data[id] = pos; /* the last valid duplicate wins */
	}
	return found;
}

int blob_parse(struct blob_attr *attr, struct blob_attr **data, const struct blob_attr_info *info,
               int max)
{
	if (max <= 0)
		return 0;
	/* Slots are cleared before attr is looked at, so they are all NULL even when there is nothing
	   to parse. */
	memset(data, 0, sizeof(*data) * (size_t)max);
	if (!attr)
		return 0;
	return blob_parse_children(attr, blob_len(attr), data, info, max);
}

int blob_parse_untrusted(struct blob_attr *attr, size_t attr_len, struct blob_attr **data,
                         const struct blob_attr_info *info, int max)
{
	if (max <= 0)
		return 0;
	memset(data, 0, sizeof(*data) * (size_t)max);
	if (!attr || attr_len < sizeof(struct blob_attr) || blob_raw_len(attr) > attr_len)
		return 0;
	return blob_parse_children(attr, blob_len(attr), data, info, max);
}
