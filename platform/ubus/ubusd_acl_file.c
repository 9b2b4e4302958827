/* Bus daemon: one access-control file, parsed, and what it grants. */
#include "ubusd_acl.h"
#include "ubusd.h"

#include <grp.h>
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>

enum {
	ACL_USER,
	ACL_GROUP,
	ACL_ACCESS,
	ACL_SUBSCRIBE,
	ACL_PUBLISH,
	ACL_LISTEN,
	ACL_SEND,
	__ACL_MAX
};

static const struct blobmsg_policy acl_policy[__ACL_MAX] = {
        [ACL_USER] = {.name = "user", .type = BLOBMSG_TYPE_STRING},
        [ACL_GROUP] = {.name = "group", .type = BLOBMSG_TYPE_STRING},
        [ACL_ACCESS] = {.name = "access", .type = BLOBMSG_TYPE_TABLE},
        [ACL_SUBSCRIBE] = {.name = "subscribe", .type = BLOBMSG_TYPE_ARRAY},
        [ACL_PUBLISH] = {.name = "publish", .type = BLOBMSG_TYPE_ARRAY},
        [ACL_LISTEN] = {.name = "listen", .type = BLOBMSG_TYPE_ARRAY},
        [ACL_SEND] = {.name = "send", .type = BLOBMSG_TYPE_ARRAY},
};

static const int kind_attr[__UBUSD_ACL_KIND_MAX] = {
        [UBUSD_ACL_SUBSCRIBE] = ACL_SUBSCRIBE,
        [UBUSD_ACL_PUBLISH] = ACL_PUBLISH,
        [UBUSD_ACL_LISTEN] = ACL_LISTEN,
        [UBUSD_ACL_SEND] = ACL_SEND,
};

/* An unknown name is id 0: only root has it, and root is not checked. */
static uint32_t principal_id(bool user, const char *name)
{
	if (user) {
		struct passwd *pw = getpwnam(name);

		return pw ? (uint32_t)pw->pw_uid : 0;
	}
	struct group *gr = getgrnam(name);

	return gr ? (uint32_t)gr->gr_gid : 0;
}

struct ubusd_acl_file *ubusd_acl_file_parse(const char *text)
{
	struct blob_attr *tb[__ACL_MAX];
	struct ubusd_acl_file *f;
	struct blob_buf b = {0};

	blob_buf_init(&b, 0);
	if (!blobmsg_add_json_from_string(&b, text)) {
		blob_buf_free(&b);
		return NULL;
	}
	f = calloc(1, sizeof(*f));
	if (f)
		f->blob = blob_memdup(b.head);
	blob_buf_free(&b);
	if (!f || !f->blob) {
		free(f);
		return NULL;
	}
	/* values of another type than expected count as absent */
	blobmsg_parse(acl_policy, __ACL_MAX, tb, blob_data(f->blob),
	              (unsigned int)blob_len(f->blob));
	/* a user wins over a group */
	f->by_user = tb[ACL_USER] != NULL;
	if (!tb[ACL_USER] && !tb[ACL_GROUP]) {
		ubusd_acl_file_free(f);
		return NULL;
	}
	f->name = blobmsg_get_string(tb[f->by_user ? ACL_USER : ACL_GROUP]);
	f->id = principal_id(f->by_user, f->name);
	f->access = tb[ACL_ACCESS];
	for (int k = 0; k < __UBUSD_ACL_KIND_MAX; k++)
		f->lists[k] = tb[kind_attr[k]];
	return f;
}

void ubusd_acl_file_free(struct ubusd_acl_file *f)
{
	if (!f)
		return;
	free(f->blob);
	free(f);
}

bool ubusd_acl_file_applies(const struct ubusd_acl_file *f, const struct ubusd_client *cl)
{
	if (f->by_user)
		return cl->uid == f->id;
	if (cl->gid == f->id)
		return true;
	for (int i = 0; i < cl->n_groups; i++)
		if (cl->groups[i] == f->id)
			return true;
	return false;
}

bool ubusd_acl_pattern_match(const char *pattern, const char *name)
{
	size_t len = strlen(pattern);

	if (len && pattern[len - 1] == '*')
		return !strncmp(pattern, name, len - 1);
	return !strcmp(pattern, name);
}

static bool is_string(const struct blob_attr *a)
{
	return blobmsg_type(a) == BLOBMSG_TYPE_STRING && blobmsg_data_len(a) > 0 &&
	       ((const char *)blobmsg_data(a))[blobmsg_data_len(a) - 1] == '\0';
}

bool ubusd_acl_file_grants(const struct ubusd_acl_file *f, enum ubusd_acl_kind kind,
                           const char *name)
{
	struct blob_attr *cur;
	size_t rem;

	if (!f->lists[kind])
		return false;
	blobmsg_for_each_attr(cur, f->lists[kind], rem)
	{
		if (is_string(cur) && ubusd_acl_pattern_match(blobmsg_get_string(cur), name))
			return true;
	}
	return false;
}

enum { ACCESS_METHODS, __ACCESS_MAX };
static const struct blobmsg_policy access_policy[__ACCESS_MAX] = {
        [ACCESS_METHODS] = {.name = "methods", .type = BLOBMSG_TYPE_ARRAY},
};

bool ubusd_acl_file_grants_call(const struct ubusd_acl_file *f, const char *path,
                                const char *method)
{
	struct blob_attr *entry, *m;
	size_t rem, rem2;

	if (!f->access)
		return false;
	blobmsg_for_each_attr(entry, f->access, rem)
	{
		struct blob_attr *tb[__ACCESS_MAX];

		if (blobmsg_type(entry) != BLOBMSG_TYPE_TABLE ||
		    !ubusd_acl_pattern_match(blobmsg_name(entry), path))
			continue;
		blobmsg_parse(access_policy, __ACCESS_MAX, tb, blobmsg_data(entry),
		              (unsigned int)blobmsg_data_len(entry));
		if (!tb[ACCESS_METHODS])
			continue;
		/* method names match exactly, or all of them with "*" alone */
		blobmsg_for_each_attr(m, tb[ACCESS_METHODS], rem2)
		{
			if (!is_string(m))
				continue;
			if (!strcmp(blobmsg_get_string(m), "*") ||
			    !strcmp(blobmsg_get_string(m), method))
				return true;
		}
	}
	return false;
}
