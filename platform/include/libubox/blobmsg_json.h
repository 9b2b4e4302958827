/* Conversions between blobmsg and JSON text (parsed with json-c). */
#ifndef LIBUBOX_BLOBMSG_JSON_H
#define LIBUBOX_BLOBMSG_JSON_H

#include <stdbool.h>
#include "blobmsg.h"


/* Turns JSON from a json-c object, a string or a file into blobmsg attributes in a blob_buf, and
   turns attributes back into JSON text. The inline wrappers all lead to the two _with_cb
   functions; the caller frees the string they return. */
struct json_object;

bool blobmsg_add_object(struct blob_buf *b, struct json_object *obj);
bool blobmsg_add_json_element(struct blob_buf *b, const char *name, struct json_object *obj);
bool blobmsg_add_json_from_string(struct blob_buf *b, const char *str);
bool blobmsg_add_json_from_file(struct blob_buf *b, const char *file);

/* A non-NULL return is written verbatim in place of the element's value. */
typedef const char *(*blobmsg_json_format_t)(void *priv, struct blob_attr *attr);

/* priv is handed to cb unchanged; a NULL return from cb leaves the value to the default
   formatting. */
char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list, blobmsg_json_format_t cb,
                                  void *priv, int indent);
char *blobmsg_format_json_value_with_cb(struct blob_attr *attr, blobmsg_json_format_t cb,
                                        void *priv, int indent);

/* No callback, and an indent of -1 gives compact output without line breaks. */
static inline char *blobmsg_format_json(struct blob_attr *attr, bool list)
{
	return blobmsg_format_json_with_cb(attr, list, NULL, NULL, -1);
}

static inline char *blobmsg_format_json_indent(struct blob_attr *attr, bool list, int indent)
{
	return blobmsg_format_json_with_cb(attr, list, NULL, NULL, indent);
}

static inline char *blobmsg_format_json_value(struct blob_attr *attr)
{
	return blobmsg_format_json_value_with_cb(attr, NULL, NULL, -1);
}

static inline char *blobmsg_format_json_value_indent(struct blob_attr *attr, int indent)
{
	return blobmsg_format_json_value_with_cb(attr, NULL, NULL, indent);
}


#endif
