/* blobmsg: named, typed blob attributes. The payload of an extended
 * attribute starts with a big-endian name length, the name, a NUL and
 * padding to 4 bytes; the value follows. */
#ifndef LIBUBOX_BLOBMSG_H
#define LIBUBOX_BLOBMSG_H

#include <stdarg.h>
#include "blob.h"


/* Builds and reads blob attributes that carry a name and a type. The type is stored as the blob
   id; writers put multi-byte numbers in big-endian order and pass the bytes to blobmsg_add_field,
   while containers are opened, filled and closed with the cookie from the open call. Readers find
   attributes through the parse functions or blobmsg_for_each_attr, then skip the name header with
   blobmsg_data. The getters test neither type nor length, so check an attribute before using one. */
enum blobmsg_type {
	BLOBMSG_TYPE_UNSPEC = 0,
	BLOBMSG_TYPE_ARRAY = 1,
	BLOBMSG_TYPE_TABLE = 2,
	BLOBMSG_TYPE_STRING = 3,
	BLOBMSG_TYPE_INT64 = 4,
	BLOBMSG_TYPE_INT32 = 5,
	BLOBMSG_TYPE_INT16 = 6,
	BLOBMSG_TYPE_INT8 = 7,
	/* Shares the value of INT8, so a stored bool cannot be told from an 8-bit integer by its type. */
	BLOBMSG_TYPE_BOOL = BLOBMSG_TYPE_INT8,
	BLOBMSG_TYPE_DOUBLE = 8,
	BLOBMSG_TYPE_LAST = BLOBMSG_TYPE_DOUBLE,
	/* policy only: any integer width */
	BLOBMSG_CAST_INT64 = 9,
};

struct blobmsg_hdr {
	/* Big-endian and without the NUL; blobmsg_hdrlen adds that byte back. */
	uint16_t namelen;
	uint8_t name[];
} __packed;

struct blobmsg_policy {
	const char *name;
	enum blobmsg_type type;
};

/* Distance from the start of the payload to the value: length field, name and NUL, rounded up to
   the blob alignment. A 3-byte name needs 2 + 3 + 1 = 6, which becomes 8; an empty name still
   takes 4. */
static inline int blobmsg_hdrlen(unsigned int namelen)
{
	size_t len = sizeof(struct blobmsg_hdr) + namelen + 1;

	return (int)((len + BLOB_ATTR_ALIGN - 1) & ~(size_t)(BLOB_ATTR_ALIGN - 1));
}

/* Blanks just the first byte of the name. namelen stays as it was, so the header keeps its size
   and blobmsg_data still finds the value. */
static inline void blobmsg_clear_name(struct blob_attr *attr)
{
	struct blobmsg_hdr *hdr = (struct blobmsg_hdr *)blob_data(attr);

	hdr->name[0] = 0;
}

/* Points into the attribute itself. The extended flag is not tested, so call it only on an
   attribute that has a name header. */
static inline const char *blobmsg_name(const struct blob_attr *attr)
{
	struct blobmsg_hdr *hdr = (struct blobmsg_hdr *)blob_data(attr);

	return (const char *)hdr->name;
}

static inline int blobmsg_type(const struct blob_attr *attr)
{
	return (int)blob_id(attr);
}

/* Size of the name header of an extended attribute, or 0 when its payload
 * cannot even hold the name length. */
static inline size_t blobmsg_namehdr_len(const struct blob_attr *attr)
{
	const struct blobmsg_hdr *hdr = (const struct blobmsg_hdr *)blob_data(attr);
	uint16_t namelen;

	if (!blob_is_extended(attr) || blob_len(attr) < sizeof(struct blobmsg_hdr))
		return 0;
	memcpy(&namelen, &hdr->namelen, sizeof(namelen));
	return (size_t)blobmsg_hdrlen(be16_to_cpu(namelen));
}

/* The offset comes from the stored name length and is not compared with the payload size here;
   pair it with blobmsg_data_len, which is 0 when the header does not fit. */
static inline void *blobmsg_data(const struct blob_attr *attr)
{
	if (!attr)
		return NULL;
	return (char *)blob_data(attr) + blobmsg_namehdr_len(attr);
}

/* Value length; 0 for a name header that claims more than the payload. */
static inline size_t blobmsg_data_len(const struct blob_attr *attr)
{
	size_t hdr, len;

	if (!attr)
		return 0;
	hdr = blobmsg_namehdr_len(attr);
	len = blob_len(attr);
	/* Both are unsigned, so subtracting a larger header would wrap to a huge length. A 12-byte
	   payload with an 8-byte header leaves 4. */
	return hdr > len ? 0 : len - hdr;
}

static inline size_t blobmsg_len(const struct blob_attr *attr)
{
	return blobmsg_data_len(attr);
}

bool blobmsg_check_attr(const struct blob_attr *attr, bool name);
bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len);
int blobmsg_check_array(const struct blob_attr *attr, int type);
int blobmsg_check_array_len(const struct blob_attr *attr, int type, size_t blob_len);
bool blobmsg_check_attr_list(const struct blob_attr *attr, int type);
bool blobmsg_check_attr_list_len(const struct blob_attr *attr, int type, size_t blob_len);

int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                  void *data, unsigned int len);
int blobmsg_parse_array(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                        void *data, unsigned int len);

static inline int blobmsg_parse_attr(const struct blobmsg_policy *policy, int policy_len,
                                     struct blob_attr **tb, struct blob_attr *data)
{
	return blobmsg_parse(policy, policy_len, tb, blobmsg_data(data),
	                     (unsigned int)blobmsg_len(data));
}

static inline int blobmsg_parse_array_attr(const struct blobmsg_policy *policy, int policy_len,
                                           struct blob_attr **tb, struct blob_attr *data)
{
	return blobmsg_parse_array(policy, policy_len, tb, blobmsg_data(data),
	                           (unsigned int)blobmsg_len(data));
}

int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data,
                      unsigned int len);

static inline int blobmsg_add_double(struct blob_buf *buf, const char *name, double val)
{
	uint64_t v;

	/* The bit pattern travels as a 64-bit integer and so gets the same byte order as in
	   blobmsg_add_u64; memcpy avoids an aliasing violation. */
	memcpy(&v, &val, sizeof(v));
	v = cpu_to_be64(v);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_DOUBLE, name, &v, sizeof(v));
}

static inline int blobmsg_add_u8(struct blob_buf *buf, const char *name, uint8_t val)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT8, name, &val, sizeof(val));
}

static inline int blobmsg_add_u16(struct blob_buf *buf, const char *name, uint16_t val)
{
	val = cpu_to_be16(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT16, name, &val, sizeof(val));
}

static inline int blobmsg_add_u32(struct blob_buf *buf, const char *name, uint32_t val)
{
	val = cpu_to_be32(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, &val, sizeof(val));
}

static inline int blobmsg_add_u64(struct blob_buf *buf, const char *name, uint64_t val)
{
	val = cpu_to_be64(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, &val, sizeof(val));
}

/* The stored length includes the NUL, so "hi" takes 3 bytes and blobmsg_get_string can return it
   in place. string must not be NULL, as strlen reads it. */
static inline int blobmsg_add_string(struct blob_buf *buf, const char *name, const char *string)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, string,
	                         (unsigned int)strlen(string) + 1);
}

/* Re-adds an attribute under its own type and name. The value bytes are already in stored byte
   order and are passed on unconverted. */
static inline int blobmsg_add_blob(struct blob_buf *buf, struct blob_attr *attr)
{
	return blobmsg_add_field(buf, blobmsg_type(attr), blobmsg_name(attr), blobmsg_data(attr),
	                         (unsigned int)blobmsg_data_len(attr));
}

/* The matching close call needs the returned cookie to get back to the enclosing level; close
   nested containers innermost first. */
void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array);

static inline void *blobmsg_open_array(struct blob_buf *buf, const char *name)
{
	return blobmsg_open_nested(buf, name, true);
}

static inline void *blobmsg_open_table(struct blob_buf *buf, const char *name)
{
	return blobmsg_open_nested(buf, name, false);
}

static inline void blobmsg_close_array(struct blob_buf *buf, void *cookie)
{
	blob_nest_end(buf, cookie);
}

static inline void blobmsg_close_table(struct blob_buf *buf, void *cookie)
{
	blob_nest_end(buf, cookie);
}

static inline int blobmsg_buf_init(struct blob_buf *buf)
{
	return blob_buf_init(buf, BLOBMSG_TYPE_TABLE);
}

/* Builds a string in place: reserve room here, enlarge it with blobmsg_realloc_string_buffer if
   needed and go on with the pointer that returns, then commit with blobmsg_add_string_buffer. */
void *blobmsg_alloc_string_buffer(struct blob_buf *buf, const char *name, unsigned int maxlen);
void *blobmsg_realloc_string_buffer(struct blob_buf *buf, unsigned int maxlen);
void blobmsg_add_string_buffer(struct blob_buf *buf);

int blobmsg_vprintf(struct blob_buf *buf, const char *name, const char *format, va_list arg)
        __attribute__((format(printf, 3, 0)));
int blobmsg_printf(struct blob_buf *buf, const char *name, const char *format, ...)
        __attribute__((format(printf, 3, 4)));

static inline uint8_t blobmsg_get_u8(struct blob_attr *attr)
{
	return *(uint8_t *)blobmsg_data(attr);
}

static inline bool blobmsg_get_bool(struct blob_attr *attr)
{
	return !!blobmsg_get_u8(attr);
}

static inline uint16_t blobmsg_get_u16(struct blob_attr *attr)
{
	uint16_t v;

	memcpy(&v, blobmsg_data(attr), sizeof(v));
	return be16_to_cpu(v);
}

static inline uint32_t blobmsg_get_u32(struct blob_attr *attr)
{
	uint32_t v;

	memcpy(&v, blobmsg_data(attr), sizeof(v));
	return be32_to_cpu(v);
}

static inline uint64_t blobmsg_get_u64(struct blob_attr *attr)
{
	uint64_t v;

	/* Headers are padded to 4 bytes only, so an 8-byte value may lie off its natural alignment;
	   memcpy copes with that. */
	memcpy(&v, blobmsg_data(attr), sizeof(v));
	return be64_to_cpu(v);
}

static inline double blobmsg_get_double(struct blob_attr *attr)
{
	uint64_t v = blobmsg_get_u64(attr);
	double d;

	memcpy(&d, &v, sizeof(d));
	return d;
}

/* Returns a pointer into the attribute, not a copy, so it lasts no longer than the attribute's
   memory. Unlike the numeric getters it accepts NULL. */
static inline char *blobmsg_get_string(struct blob_attr *attr)
{
	if (!attr)
		return NULL;
	return (char *)blobmsg_data(attr);
}

/* Any integer width, zero-extended; 0 for other types. */
static inline uint64_t blobmsg_cast_u64(struct blob_attr *attr)
{
	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_INT8:
		return blobmsg_get_u8(attr);
	case BLOBMSG_TYPE_INT16:
		return blobmsg_get_u16(attr);
	case BLOBMSG_TYPE_INT32:
		return blobmsg_get_u32(attr);
	case BLOBMSG_TYPE_INT64:
		return blobmsg_get_u64(attr);
	default:
		return 0;
	}
}

/* Any integer width, sign-extended from the stored width; 0 for other types. */
static inline int64_t blobmsg_cast_s64(struct blob_attr *attr)
{
	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_INT8:
		/* The narrow cast restores the sign before widening: a stored byte 0xff yields -1 here but
		   255 from blobmsg_cast_u64. */
		return (int8_t)blobmsg_get_u8(attr);
	case BLOBMSG_TYPE_INT16:
		return (int16_t)blobmsg_get_u16(attr);
	case BLOBMSG_TYPE_INT32:
		return (int32_t)blobmsg_get_u32(attr);
	case BLOBMSG_TYPE_INT64:
		return (int64_t)blobmsg_get_u64(attr);
	default:
		return 0;
	}
}

#define __blobmsg_for_each_attr(pos, attr, rem) __blob_for_each_attr(pos, attr, rem)

/* Children of a blobmsg container (or of a plain one such as a blob_buf
 * root); rem must be an unsigned size type. */
#define blobmsg_for_each_attr(pos, attr, rem)                                 \
	for (rem = (attr) ? blobmsg_data_len(attr) : 0,                       \
	    pos = (struct blob_attr *)((attr) ? blobmsg_data(attr) : NULL);   \
	     rem >= sizeof(struct blob_attr) && (blob_pad_len(pos) <= rem) && \
	     (blob_pad_len(pos) >= sizeof(struct blob_attr));                 \
	     rem -= blob_pad_len(pos), pos = blob_next(pos))


#endif
