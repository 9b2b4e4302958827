/* Bus daemon access control: what a client other than root may do, from
 * access-control files (JSON, one principal each) in a directory. */
#ifndef UBUSD_ACL_H
#define UBUSD_ACL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <libubox/blob.h>
#include <libubox/list.h>

struct ubusd_client;

enum ubusd_acl_kind {
	UBUSD_ACL_SUBSCRIBE, /* objects it may subscribe to */
	UBUSD_ACL_PUBLISH,   /* objects it may register */
	UBUSD_ACL_LISTEN,    /* events it may listen for */
	UBUSD_ACL_SEND,      /* events it may send */
	__UBUSD_ACL_KIND_MAX
};

/* One parsed file: the rules for one user or one group. */
struct ubusd_acl_file {
	struct list_head list;
	bool by_user;
	/* uid or gid; 0 for a name that does not exist, which makes the file
	 * inert (root is never checked) */
	uint32_t id;
	const char *name;
	struct blob_attr *access;
	struct blob_attr *lists[__UBUSD_ACL_KIND_MAX];
	struct blob_attr *blob;
};

/* The rules of one file's text, or NULL when it is not a JSON object or names
 * neither a user nor a group. */
struct ubusd_acl_file *ubusd_acl_file_parse(const char *text);
void ubusd_acl_file_free(struct ubusd_acl_file *f);

/* "a.b" is exactly that name, "a.*" or "a*" every name starting with the text
 * before the final "*". */
bool ubusd_acl_pattern_match(const char *pattern, const char *name);

/* Whether f is about cl (its uid, or its primary or a supplementary gid). */
bool ubusd_acl_file_applies(const struct ubusd_acl_file *f, const struct ubusd_client *cl);

/* What f grants, whoever it is about. */
bool ubusd_acl_file_grants(const struct ubusd_acl_file *f, enum ubusd_acl_kind kind,
                           const char *name);
bool ubusd_acl_file_grants_call(const struct ubusd_acl_file *f, const char *path,
                                const char *method);

/* Reads the *.json files of dir in place of the rules in force (none: no
 * rules). Files that are not regular, not owned by root, writable by others
 * or that do not parse are skipped with a log line. true when the counter
 * moved: files were read, or rules were dropped. */
bool ubusd_acl_load(const char *dir);

/* Rules in force; root (uid 0) is allowed everything. */
bool ubusd_acl_allows(const struct ubusd_client *cl, enum ubusd_acl_kind kind, const char *name);
bool ubusd_acl_allows_call(const struct ubusd_client *cl, const char *path, const char *method);

/* How many loads changed the rules. */
uint32_t ubusd_acl_seq(void);

/* DATA answer of the ACL object's "query": the counter and the rules with an
 * "acl" table about the caller's own objects. */
void ubusd_acl_put_query(struct blob_buf *b, const struct ubusd_client *cl);

void ubusd_acl_reset(void);

#endif
