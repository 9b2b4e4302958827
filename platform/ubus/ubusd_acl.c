/* Bus daemon: the access-control rules in force, read from a directory, and
 * the checks made on clients other than root. */
#include "ubusd_acl.h"
#include "ubusd_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libubox/ulog.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* far more than any rule set needs; a bigger file is not read */
#define UBUSD_ACL_FILE_MAX (1024 * 1024)

static LIST_HEAD(g_files);
static uint32_t g_seq;

/* What the pattern *.json matches: hidden files do not count. */
static bool json_name(const char *name)
{
	size_t len = strlen(name);

	return name[0] != '.' && len > 5 && !strcmp(name + len - 5, ".json");
}

/* The text of a file fit to hold rules, or NULL (logged). The checks are made
 * on the file opened, not on its name. */
static char *read_rules(const char *path)
{
	struct stat st;
	char *text = NULL;
	size_t len = 0;
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);

	if (fd < 0) {
		ULOG_ERR("ACL file %s: %s\n", path, strerror(errno));
		return NULL;
	}
	if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
		ULOG_ERR("ACL file %s is not a regular file: ignored\n", path);
	} else if (st.st_uid != 0 || st.st_gid != 0 ||
	           (st.st_mode & (S_IWGRP | S_IWOTH | S_IXOTH))) {
		/* rules anyone but root can change grant nothing */
		ULOG_ERR("ACL file %s has wrong owner or permissions: ignored\n", path);
	} else if (st.st_size > UBUSD_ACL_FILE_MAX) {
		ULOG_ERR("ACL file %s is too big: ignored\n", path);
	} else if ((text = malloc((size_t)st.st_size + 1))) {
		ssize_t n;

		while (len < (size_t)st.st_size &&
		       ((n = read(fd, text + len, (size_t)st.st_size - len)) > 0 ||
		        (n < 0 && errno == EINTR)))
			len += n > 0 ? (size_t)n : 0;
		text[len] = '\0';
	}
	close(fd);
	return text;
}

static void files_free(struct list_head *files)
{
	while (!list_empty(files)) {
		struct ubusd_acl_file *f = list_first_entry(files, struct ubusd_acl_file, list);

		list_del(&f->list);
		ubusd_acl_file_free(f);
	}
}

bool ubusd_acl_load(const char *dir)
{
	struct dirent **names;
	LIST_HEAD(files);
	int n = scandir(dir, &names, NULL, alphasort);
	bool found = false, had = !list_empty(&g_files);

	for (int i = 0; i < n; i++) {
		char path[4096];
		char *text;

		if (json_name(names[i]->d_name) && snprintf(path, sizeof(path), "%s/%s", dir,
		                                            names[i]->d_name) < (int)sizeof(path)) {
			struct ubusd_acl_file *f = NULL;

			found = true;
			text = read_rules(path);
			if (text && !(f = ubusd_acl_file_parse(text)))
				ULOG_ERR("failed to parse %s: ignored\n", path);
			if (f)
				list_add_tail(&f->list, &files);
			free(text);
		}
		free(names[i]);
	}
	if (n >= 0)
		free(names);
	else if (errno != ENOENT)
		ULOG_ERR("ACL directory %s: %s\n", dir, strerror(errno));
	/* a file that went away or broke takes its rules with it */
	files_free(&g_files);
	list_splice(&files, &g_files);
	if (!found && !had)
		return false;
	g_seq++;
	return true;
}

void ubusd_acl_reload(const char *dir)
{
	struct blob_buf b = {0};

	if (!ubusd_acl_load(dir))
		return;
	/* services that cache what their callers may do start again */
	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "sequence", g_seq);
	ubusd_system_event_data("ubus.acl.sequence", b.head);
	blob_buf_free(&b);
}

uint32_t ubusd_acl_seq(void)
{
	return g_seq;
}

bool ubusd_acl_allows(const struct ubusd_client *cl, enum ubusd_acl_kind kind, const char *name)
{
	struct ubusd_acl_file *f;

	if (cl->uid == 0)
		return true;
	list_for_each_entry(f, &g_files, list)
	{
		if (ubusd_acl_file_applies(f, cl) && ubusd_acl_file_grants(f, kind, name))
			return true;
	}
	return false;
}

bool ubusd_acl_allows_call(const struct ubusd_client *cl, const char *path, const char *method)
{
	struct ubusd_acl_file *f;

	/* objects without a path (the system objects, anonymous ones) are not
	 * covered by access rules */
	if (cl->uid == 0 || !path)
		return true;
	list_for_each_entry(f, &g_files, list)
	{
		if (ubusd_acl_file_applies(f, cl) && ubusd_acl_file_grants_call(f, path, method))
			return true;
	}
	return false;
}

enum { QUERY_ACL, __QUERY_MAX };
static const struct blobmsg_policy query_policy[__QUERY_MAX] = {
        [QUERY_ACL] = {.name = "acl", .type = BLOBMSG_TYPE_TABLE},
};

/* For a service publishing objects: who was given which extra "acl" settings
 * on them. */
void ubusd_acl_put_query(struct blob_buf *b, const struct ubusd_client *cl)
{
	struct ubusd_object *obj;
	struct ubusd_acl_file *f;
	void *list;

	blobmsg_add_u32(b, "seq", g_seq);
	list = blobmsg_open_array(b, "acl");
	list_for_each_entry(obj, &cl->objects, client_list)
	{
		if (!obj->path)
			continue;
		list_for_each_entry(f, &g_files, list)
		{
			struct blob_attr *entry;
			size_t rem;

			if (!f->access)
				continue;
			blobmsg_for_each_attr(entry, f->access, rem)
			{
				struct blob_attr *tb[__QUERY_MAX];
				void *t;

				if (blobmsg_type(entry) != BLOBMSG_TYPE_TABLE ||
				    !ubusd_acl_pattern_match(blobmsg_name(entry), obj->path))
					continue;
				blobmsg_parse(query_policy, __QUERY_MAX, tb, blobmsg_data(entry),
				              (unsigned int)blobmsg_data_len(entry));
				if (!tb[QUERY_ACL])
					continue;
				t = blobmsg_open_table(b, NULL);
				blobmsg_add_string(b, "obj", obj->path);
				blobmsg_add_string(b, f->by_user ? "user" : "group", f->name);
				blobmsg_add_field(b, BLOBMSG_TYPE_TABLE, "acl",
				                  blobmsg_data(tb[QUERY_ACL]),
				                  (unsigned int)blobmsg_data_len(tb[QUERY_ACL]));
				blobmsg_close_table(b, t);
			}
		}
	}
	blobmsg_close_array(b, list);
}

void ubusd_acl_reset(void)
{
	files_free(&g_files);
	g_seq = 0;
}
