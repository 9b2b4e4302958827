/* JSON text to blobmsg (through json-c) and blobmsg to JSON text. */
#include <fcntl.h>
#include <inttypes.h>
#include <math.h>
#include <unistd.h>

#include <json.h>

#include <libubox/blobmsg_json.h>

/* Elements are added without a name. A JSON null arrives from json-c as a NULL object, which
   blobmsg_add_json_element() handles as json_type_null. */
static bool blobmsg_add_array(struct blob_buf *b, struct array_list *a)
{
	size_t i, n = array_list_length(a);

	for (i = 0; i < n; i++)
		if (!blobmsg_add_json_element(b, NULL, array_list_get_idx(a, i)))
			return false;
	return true;
}

/* Appends one JSON value to the open container, recursing for objects and arrays. The
   blobmsg_add_* calls return 0 on success, hence the negations. */
bool blobmsg_add_json_element(struct blob_buf *b, const char *name, struct json_object *obj)
{
	int64_t i;
	void *c;
	bool ok;

	switch (json_object_get_type(obj)) {
	case json_type_object:
		c = blobmsg_open_table(b, name);
		if (!c)
			return false;
		ok = blobmsg_add_object(b, obj);
		/* The table is closed even if a member failed, so that head returns to the parent. Members
		   added before the failure stay in the buffer. */
		blobmsg_close_table(b, c);
		return ok;
	case json_type_array:
		c = blobmsg_open_array(b, name);
		if (!c)
			return false;
		ok = blobmsg_add_array(b, json_object_get_array(obj));
		blobmsg_close_array(b, c);
		return ok;
	case json_type_string:
		return !blobmsg_add_string(b, name, json_object_get_string(obj));
	case json_type_boolean:
		return !blobmsg_add_u8(b, name, json_object_get_boolean(obj) ? 1 : 0);
	case json_type_int:
		i = json_object_get_int64(obj);
		/* The smallest fitting width is chosen: 2147483647 is stored as 32 bits, 2147483648 as 64. */
		if (i >= INT32_MIN && i <= INT32_MAX)
			return !blobmsg_add_u32(b, name, (uint32_t)(int32_t)i);
		return !blobmsg_add_u64(b, name, (uint64_t)i);
	case json_type_double:
		return !blobmsg_add_double(b, name, json_object_get_double(obj));
	case json_type_null:
		return !blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, NULL, 0);
	}
	return false;
}

bool blobmsg_add_object(struct blob_buf *b, struct json_object *obj)
{
	struct lh_entry *e;

	if (!json_object_is_type(obj, json_type_object))
		return false;
	/* Walks json-c's own linked list, so members keep the order of the object, and stops at the
	   first one that cannot be added. */
	for (e = json_object_get_object(obj)->head; e; e = e->next)
		if (!blobmsg_add_json_element(b, (const char *)lh_entry_k(e),
		                              (struct json_object *)lh_entry_v(e)))
			return false;
	return true;
}

/* Only a top-level object is accepted; anything else appends nothing. */
static bool blobmsg_add_json_obj(struct blob_buf *b, struct json_object *obj)
{
	bool ok = false;

	if (json_object_is_type(obj, json_type_object))
		ok = blobmsg_add_object(b, obj);
	/* The reference is dropped on each path, so callers must not use obj afterwards. */
	json_object_put(obj);
	return ok;
}

bool blobmsg_add_json_from_string(struct blob_buf *b, const char *str)
{
	struct json_object *obj;

	if (!str)
		return false;
	obj = json_tokener_parse(str);
	/* json-c also returns NULL for the valid text null, which thus fails here like a syntax error. */
	if (!obj)
		return false;
	return blobmsg_add_json_obj(b, obj);
}

/* Whole file into a NUL-terminated buffer; NULL with errno set on failure. */
static char *read_file(int fd)
{
	size_t len = 0, size = 4096;
	char *text = malloc(size), *n;
	ssize_t r;

	while (text) {
		/* Keeps room for at least one byte plus the terminator. With a full buffer read() would be
		   asked for 0 bytes, and its result of 0 would pass for the end of the file. */
		if (len + 1 >= size) {
			n = realloc(text, size * 2);
			/* text still owns the old block here, and the free() after the loop releases it. */
			if (!n)
				break;
			text = n;
			size *= 2;
		}
		r = read(fd, text + len, size - len - 1);
		if (r == 0) {
			text[len] = 0;
			return text;
		}
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			break;
		len += (size_t)r;
	}
	free(text);
	return NULL;
}

bool blobmsg_add_json_from_file(struct blob_buf *b, const char *file)
{
	struct json_object *obj;
	int saved, fd;
	char *text;

	fd = open(file, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	saved = errno;
	text = read_file(fd);
	if (!text) {
		/* close() may change errno, so the cause of the read failure is kept across it. */
		saved = errno;
		close(fd);
		errno = saved;
		return false;
	}
	close(fd);
	obj = json_tokener_parse(text);
	free(text);
	/* an empty or non-object file is no system error: leave errno alone */
	errno = saved;
	if (!obj)
		return false;
	return blobmsg_add_json_obj(b, obj);
}

/* Output text under construction; a failed allocation is sticky. */
struct strbuf {
	char *buf;
	/* len stays below size, which leaves space for the terminator that strbuf_finish() writes. */
	size_t len, size;
	/* Current nesting depth. It sets the number of tabs and is also what the depth limit is tested
	   against. */
	int level;
	bool indent, failed;
	blobmsg_json_format_t custom;
	void *priv;
};

/* Containers nested deeper than this are not formatted (the result is
 * NULL): the formatter recurses once per level. */
#define FORMAT_MAX_DEPTH 1024
#define FORMAT_MAX_TABS  16

/* Makes sure that n more bytes fit with one to spare. size must not be zero, or the doubling would
   never end. With size 256 and len 200, a request for 100 bytes gives 512. */
static bool sb_reserve(struct strbuf *s, size_t n)
{
	size_t size;
	char *nbuf;

	if (s->failed)
		return false;
	if (s->len + n < s->size)
		return true;
	size = s->size;
	while (s->len + n >= size)
		size *= 2;
	nbuf = realloc(s->buf, size);
	if (!nbuf) {
		s->failed = true;
		return false;
	}
	s->buf = nbuf;
	s->size = size;
	return true;
}

static inline void sb_add(struct strbuf *s, const char *text, size_t n)
{
	/* The room test is repeated here so that the common case avoids a call. After a failure short
	   texts may still land in the old block, but strbuf_finish() throws it away. */
	if (s->len + n >= s->size && !sb_reserve(s, n))
		return;
	memcpy(s->buf + s->len, text, n);
	s->len += n;
}

static inline void sb_addc(struct strbuf *s, char c)
{
	if (s->len + 1 < s->size || sb_reserve(s, 1))
		s->buf[s->len++] = c;
}

static void __attribute__((format(printf, 2, 3))) sb_printf(struct strbuf *s, const char *fmt, ...)
{
	va_list ap;
	int n;

	if (!sb_reserve(s, 64))
		return;
	va_start(ap, fmt);
	n = vsnprintf(s->buf + s->len, s->size - s->len, fmt, ap);
	va_end(ap);
	if (n < 0) {
		s->failed = true;
		return;
	}
	/* The text was cut off, and n tells how much it needs. The arguments were used up by the first
	   pass, so va_start() runs again; len has not moved, so the second pass overwrites the partial
	   text. */
	if ((size_t)n >= s->size - s->len) {
		if (!sb_reserve(s, (size_t)n + 1))
			return;
		va_start(ap, fmt);
		vsnprintf(s->buf + s->len, s->size - s->len, fmt, ap);
		va_end(ap);
	}
	s->len += (size_t)n;
}

/* Decimal text of v without going through printf. */
static void sb_add_int(struct strbuf *s, int64_t v)
{
	char text[24], *p = text + sizeof(text);
	/* Negating as unsigned avoids signed overflow for INT64_MIN, whose magnitude
	   9223372036854775808 does not fit in int64_t. */
	uint64_t u = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;

	do {
		*--p = (char)('0' + u % 10);
		u /= 10;
	} while (u);
	if (v < 0)
		*--p = '-';
	sb_add(s, p, (size_t)(text + sizeof(text) - p));
}

/* "%lf" text of d. Values with at most 20 binary fraction digits and an
 * integer part below 2^53 (0.5, 1.25, 42.0, ...) are converted exactly with
 * integers, ties to even as printf does; the rest go through printf. */
static void sb_add_double(struct strbuf *s, double d)
{
	const double frac_scale = 1048576.0; /* 2^20 */
	double mag = d < 0 ? -d : d, fscaled;
	uint64_t q, r, whole;
	char text[40], *p;

	/* Written as a negated comparison because each comparison with NaN is false; infinities also
	   go to printf from here. */
	if (!(mag < 9007199254740992.0)) { /* also NaN */
		sb_printf(s, "%lf", d);
		return;
	}
	whole = (uint64_t)mag;
	fscaled = (mag - (double)whole) * frac_scale;
	/* A remainder after scaling by 2^20 means more than 20 fraction bits, too many for the integer
	   path. */
	if (fscaled != (double)(uint64_t)fscaled) {
		sb_printf(s, "%lf", d);
		return;
	}
	q = (uint64_t)fscaled * 1000000u;
	r = q & 0xfffff;
	q >>= 20;
	/* q now holds six decimals and r what was cut off, in units of 2^-20. 0.0078125 gives q 7812
	   with r exactly one half; 7812 is even and stays, so the text is 0.007812. 0.0234375 gives
	   23437 and a half, which rounds to 23438. */
	if (r > 0x80000 || (r == 0x80000 && (q & 1)))
		q++;
	if (q == 1000000) {
		q = 0;
		whole++;
	}
	p = text + sizeof(text);
	for (int i = 0; i < 6; i++, q /= 10)
		*--p = (char)('0' + q % 10);
	*--p = '.';
	do {
		*--p = (char)('0' + whole % 10);
		whole /= 10;
	} while (whole);
	/* signbit() also catches -0.0, which a comparison with zero would miss. */
	if (signbit(d))
		*--p = '-';
	sb_add(s, p, (size_t)(text + sizeof(text) - p));
}

static void sb_newline(struct strbuf *s)
{
	/* The array has no space for a terminator, so it must be used with an explicit length. */
	static const char tabs[FORMAT_MAX_TABS] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
	int n = s->level < FORMAT_MAX_TABS ? s->level : FORMAT_MAX_TABS;

	if (!s->indent)
		return;
	sb_addc(s, '\n');
	if (n > 0)
		sb_add(s, tabs, (size_t)n);
}

/* Per byte: 0 = copied as it is, 'u' = \u00XX, else the letter after '\\'. */
static const char json_escape[256] = {
        [0 ... 7] = 'u', ['\b'] = 'b',        ['\t'] = 't', ['\n'] = 'n',  [11 ... 12] = 'u',
        ['\r'] = 'r',    [14 ... 0x1f] = 'u', ['"'] = '"',  ['\\'] = '\\',
};

static void sb_add_string(struct strbuf *s, const char *str, size_t len)
{
	static const char hex[] = "0123456789abcdef";
	const char *p = str, *run, *end = str + len;

	sb_addc(s, '"');
	while (p < end) {
		unsigned char c;
		char esc[6] = {'\\', 0, '0', '0', 0, 0};

		/* Bytes that need no escape are gathered and copied as one run. Those from 0x7f upwards
		   are among them, so UTF-8 passes through unchanged. */
		for (run = p; p < end && !json_escape[(unsigned char)*p]; p++)
			;
		sb_add(s, run, (size_t)(p - run));
		if (p == end)
			break;
		c = (unsigned char)*p++;
		esc[1] = json_escape[c];
		if (esc[1] != 'u') {
			sb_add(s, esc, 2);
			continue;
		}
		esc[4] = hex[c >> 4];
		esc[5] = hex[c & 0xf];
		sb_add(s, esc, 6);
	}
	sb_addc(s, '"');
}

static void format_element(struct strbuf *s, struct blob_attr *attr, bool array, bool top);

static void format_list(struct strbuf *s, struct blob_attr *data, size_t len, bool array)
{
	struct blob_attr *pos;
	bool first = true;
	size_t rem = len;

	/* level starts at the caller's indent, so a large starting indent uses up part of the allowed
	   depth. */
	if (s->level >= FORMAT_MAX_DEPTH) {
		s->failed = true;
		return;
	}
	sb_addc(s, array ? '[' : '{');
	s->level++;
	sb_newline(s);
	__blob_for_each_attr(pos, data, rem)
	{
		/* invalid members are left out, commas included */
		if (!blobmsg_check_attr(pos, false))
			continue;
		if (!first) {
			sb_addc(s, ',');
			sb_newline(s);
		}
		format_element(s, pos, array, false);
		first = false;
	}
	/* Lowered before the newline, so that the closing bracket lines up with the line that opened
	   the list. */
	s->level--;
	sb_newline(s);
	sb_addc(s, array ? ']' : '}');
}

/* attr must have passed blobmsg_check_attr(), since the getters read a fixed width without looking
   at the length. */
static void format_value(struct strbuf *s, struct blob_attr *attr)
{
	void *data = blobmsg_data(attr);
	size_t len = blobmsg_data_len(attr);

	switch (blob_id(attr)) {
	case BLOBMSG_TYPE_UNSPEC:
		sb_add(s, "null", 4);
		break;
	case BLOBMSG_TYPE_INT8:
		/* Mirrors the parser, which stores JSON booleans as INT8; any non-zero value prints as
		   true. */
		if (blobmsg_get_u8(attr))
			sb_add(s, "true", 4);
		else
			sb_add(s, "false", 5);
		break;
	case BLOBMSG_TYPE_INT16:
		sb_add_int(s, (int16_t)blobmsg_get_u16(attr));
		break;
	case BLOBMSG_TYPE_INT32:
		sb_add_int(s, (int32_t)blobmsg_get_u32(attr));
		break;
	case BLOBMSG_TYPE_INT64:
		sb_add_int(s, (int64_t)blobmsg_get_u64(attr));
		break;
	case BLOBMSG_TYPE_DOUBLE:
		sb_add_double(s, blobmsg_get_double(attr));
		break;
	case BLOBMSG_TYPE_STRING:
		/* The text ends at the first zero byte, even if the value is longer. */
		sb_add_string(s, data, strnlen(data, len));
		break;
	case BLOBMSG_TYPE_ARRAY:
		format_list(s, data, len, true);
		break;
	case BLOBMSG_TYPE_TABLE:
		format_list(s, data, len, false);
		break;
	}
}

/* One element, already checked: "name":value when it has a name and sits
 * in a table. */
static void format_element(struct strbuf *s, struct blob_attr *attr, bool array, bool top)
{
	const char *custom;

	if (!array && blob_is_extended(attr) && blobmsg_name(attr)[0]) {
		sb_add_string(s, blobmsg_name(attr), strlen(blobmsg_name(attr)));
		if (s->indent)
			sb_add(s, ": ", 2);
		else
			sb_addc(s, ':');
	}
	if (!top && s->custom) {
		/* The callback is asked after the name is written, so it replaces the value alone. Its
		   text is inserted without escaping and is not freed here; NULL selects the normal
		   formatting. */
		custom = s->custom(s->priv, attr);
		if (custom) {
			sb_add(s, custom, strlen(custom));
			return;
		}
	}
	format_value(s, attr);
}

static bool strbuf_init(struct strbuf *s, blobmsg_json_format_t cb, void *priv, int indent)
{
	memset(s, 0, sizeof(*s));
	s->size = 256;
	s->buf = malloc(s->size);
	/* A negative indent selects compact output; zero or more selects line breaks, starting at that
	   level. */
	s->indent = indent >= 0;
	s->level = indent >= 0 ? indent : 0;
	s->custom = cb;
	s->priv = priv;
	return s->buf != NULL;
}

static char *strbuf_finish(struct strbuf *s)
{
	if (!s->failed && sb_reserve(s, 1)) {
		s->buf[s->len] = 0;
		return s->buf;
	}
	free(s->buf);
	return NULL;
}

/* The caller frees the result. With list set, the members of attr are wrapped in brackets, or in
   braces unless attr is an extended array. Otherwise attr itself is printed with its name, and the
   callback sees only nested values. An invalid attr then gives an empty string, not NULL. */
char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list, blobmsg_json_format_t cb,
                                  void *priv, int indent)
{
	struct strbuf s;
	bool array;

	if (!attr || !strbuf_init(&s, cb, priv, indent))
		return NULL;
	if (list) {
		array = blob_is_extended(attr) && blobmsg_type(attr) == BLOBMSG_TYPE_ARRAY;
		format_list(&s, blobmsg_data(attr), blobmsg_data_len(attr), array);
	} else if (blobmsg_check_attr(attr, false)) {
		format_element(&s, attr, false, true);
	}
	return strbuf_finish(&s);
}

/* Leaves out the name of attr and never offers attr itself to the callback, only the members
   inside it. */
char *blobmsg_format_json_value_with_cb(struct blob_attr *attr, blobmsg_json_format_t cb,
                                        void *priv, int indent)
{
	struct strbuf s;

	if (!attr || !strbuf_init(&s, cb, priv, indent))
		return NULL;
	if (blobmsg_check_attr(attr, false))
		format_value(&s, attr);
	return strbuf_finish(&s);
}
