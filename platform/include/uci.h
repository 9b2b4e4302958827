/* Configuration store: config files read into packages of sections and
 * options, lookups, and changes kept as delta files until committed. */
#ifndef UCI_H_
#define UCI_H_

#include "uci_config.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UCI_DIRMODE  0700
#define UCI_FILEMODE 0600

enum {
	UCI_OK = 0,
	UCI_ERR_MEM,
	UCI_ERR_INVAL,
	UCI_ERR_NOTFOUND,
	UCI_ERR_IO,
	UCI_ERR_PARSE,
	UCI_ERR_DUPLICATE,
	UCI_ERR_UNKNOWN,
	UCI_ERR_LAST
};

enum uci_type {
	UCI_TYPE_UNSPEC = 0,
	UCI_TYPE_DELTA = 1,
	UCI_TYPE_PACKAGE = 2,
	UCI_TYPE_SECTION = 3,
	UCI_TYPE_OPTION = 4,
	UCI_TYPE_PATH = 5,
	UCI_TYPE_BACKEND = 6,
	UCI_TYPE_ITEM = 7,
	UCI_TYPE_HOOK = 8,
};

enum uci_option_type {
	UCI_TYPE_STRING = 0,
	UCI_TYPE_LIST = 1,
};

enum uci_flags {
	UCI_FLAG_STRICT = (1 << 0),      /* a parse error fails the load */
	UCI_FLAG_PERROR = (1 << 1),      /* print parse errors to stderr */
	UCI_FLAG_EXPORT_NAME = (1 << 2), /* export names of anonymous sections */
	UCI_FLAG_SAVED_DELTA = (1 << 3), /* keep track of applied deltas */
};

/* Kinds of change, as recorded in delta files. */
enum uci_command {
	UCI_CMD_ADD,      /* anonymous section added */
	UCI_CMD_REMOVE,   /* section, option or list item deleted */
	UCI_CMD_CHANGE,   /* option set, section created or its type changed */
	UCI_CMD_RENAME,   /* section or option renamed */
	UCI_CMD_REORDER,  /* section moved */
	UCI_CMD_LIST_ADD, /* item appended to a list */
	UCI_CMD_LIST_DEL, /* every item of that value removed from a list */
};

/* Circular doubly linked list; an empty list points at itself. */
struct uci_list {
	struct uci_list *next;
	struct uci_list *prev;
};

struct uci_element {
	struct uci_list list; /* link in the parent's list */
	enum uci_type type;
	char *name; /* for UCI_TYPE_ITEM: the list item's value */
};

struct uci_context {
	struct uci_list root; /* loaded packages */
	enum uci_flags flags;
	char *confdir;
	char *savedir;
	char *conf2dir;             /* searched before confdir; NULL when disabled */
	struct uci_list delta_path; /* UCI_TYPE_PATH elements, applied in order */
	int err;

	/* internal: where the last parse error was found */
	const char *err_reason;
	int err_line;
	int err_byte;
};

struct uci_package {
	struct uci_element e;
	struct uci_list sections;
	struct uci_context *ctx;
	bool has_delta; /* loaded by name: changes go to a delta file until commit */
	char *path;
	int n_section;              /* sections created so far, for anonymous names */
	struct uci_list delta;      /* changes made here and not saved yet */
	struct uci_list saved_delta; /* changes read back from delta files at load */
};

/* One change; e.name is the option's name, NULL for a section. */
struct uci_delta {
	struct uci_element e;
	enum uci_command cmd;
	char *section;
	char *value;
};

struct uci_section {
	struct uci_element e;
	struct uci_list options;
	struct uci_package *package;
	bool anonymous;
	char *type;
};

struct uci_option {
	struct uci_element e;
	struct uci_section *section;
	enum uci_option_type type;
	union {
		struct uci_list list;
		char *string;
	} v;
};

struct uci_ptr {
	enum uci_type target;
	enum {
		UCI_LOOKUP_DONE = (1 << 0),
		UCI_LOOKUP_COMPLETE = (1 << 1),
		UCI_LOOKUP_EXTENDED = (1 << 2),
	} flags;

	struct uci_package *p;
	struct uci_section *s;
	struct uci_option *o;
	struct uci_element *last;

	const char *package;
	const char *section;
	const char *option;
	const char *value;
};

struct uci_context *uci_alloc_context(void);
void uci_free_context(struct uci_context *ctx);

int uci_set_confdir(struct uci_context *ctx, const char *dir);
int uci_set_savedir(struct uci_context *ctx, const char *dir);
int uci_set_conf2dir(struct uci_context *ctx, const char *dir);
int uci_add_delta_path(struct uci_context *ctx, const char *dir);

int uci_load(struct uci_context *ctx, const char *name, struct uci_package **package);
int uci_unload(struct uci_context *ctx, struct uci_package *p);

int uci_lookup_next(struct uci_context *ctx, struct uci_element **e, struct uci_list *list,
                    const char *name);
int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended);

/* Changes: each records a delta for a package loaded by name (see uci_save). */
int uci_set(struct uci_context *ctx, struct uci_ptr *ptr);
int uci_add_section(struct uci_context *ctx, struct uci_package *p, const char *type,
                    struct uci_section **res);
int uci_add_list(struct uci_context *ctx, struct uci_ptr *ptr);
int uci_del_list(struct uci_context *ctx, struct uci_ptr *ptr);
int uci_delete(struct uci_context *ctx, struct uci_ptr *ptr);
int uci_rename(struct uci_context *ctx, struct uci_ptr *ptr);
int uci_reorder_section(struct uci_context *ctx, struct uci_section *s, int pos);

/* Appends the unsaved changes to the package's delta file (a package loaded by
 * path is written to its file instead). */
int uci_save(struct uci_context *ctx, struct uci_package *p);
/* Merges the delta files into the config file, replaced atomically; *p is then
 * a new package. With overwrite the package is written as it is in memory. */
int uci_commit(struct uci_context *ctx, struct uci_package **p, bool overwrite);
/* Drops the saved changes to ptr's package, section or option and reloads it. */
int uci_revert(struct uci_context *ctx, struct uci_ptr *ptr);

/* The package names of the config directory: one malloc'ed NULL-terminated
 * array, strings included; free only the array. */
int uci_list_configs(struct uci_context *ctx, char ***list);
/* Writes p (every loaded package when NULL) in config-file syntax. */
int uci_export(struct uci_context *ctx, FILE *stream, struct uci_package *p, bool header);
/* Reads config text: new packages named by name or by "package" lines, or,
 * with single and an existing *package, merged into it as changes. */
int uci_import(struct uci_context *ctx, FILE *stream, const char *name,
               struct uci_package **package, bool single);

void uci_perror(struct uci_context *ctx, const char *prefix);
void uci_get_errorstr(struct uci_context *ctx, char **dest, const char *prefix);

#ifndef container_of
#define container_of(ptr, type, member) ((type *)(((char *)(ptr)) - offsetof(type, member)))
#endif

#define list_to_element(ptr) container_of(ptr, struct uci_element, list)

#define uci_list_empty(list) ((list)->next == (list))

#define uci_foreach_element(_list, _ptr)                                    \
	for (_ptr = list_to_element((_list)->next); &_ptr->list != (_list); \
	     _ptr = list_to_element(_ptr->list.next))

#define uci_foreach_element_safe(_list, _tmp, _ptr)                                          \
	for (_ptr = list_to_element((_list)->next), _tmp = list_to_element(_ptr->list.next); \
	     &_ptr->list != (_list); _ptr = _tmp, _tmp = list_to_element(_ptr->list.next))

#ifdef UCI_DEBUG_TYPECAST
static inline struct uci_element *uci_typecast_check(struct uci_element *e, enum uci_type want)
{
	if (e->type != want)
		fprintf(stderr, "uci: element %s has type %d, not %d\n", e->name ? e->name : "",
		        (int)e->type, (int)want);
	return e;
}
#define uci_to_package(ptr) \
	container_of(uci_typecast_check(ptr, UCI_TYPE_PACKAGE), struct uci_package, e)
#define uci_to_section(ptr) \
	container_of(uci_typecast_check(ptr, UCI_TYPE_SECTION), struct uci_section, e)
#define uci_to_option(ptr) \
	container_of(uci_typecast_check(ptr, UCI_TYPE_OPTION), struct uci_option, e)
#else
#define uci_to_package(ptr) container_of(ptr, struct uci_package, e)
#define uci_to_section(ptr) container_of(ptr, struct uci_section, e)
#define uci_to_option(ptr)  container_of(ptr, struct uci_option, e)
#endif

static inline struct uci_package *uci_lookup_package(struct uci_context *ctx, const char *name)
{
	struct uci_element *e = NULL;
	if (ctx && uci_lookup_next(ctx, &e, &ctx->root, name) == 0)
		return uci_to_package(e);
	return NULL;
}

static inline struct uci_section *uci_lookup_section(struct uci_context *ctx, struct uci_package *p,
                                                     const char *name)
{
	struct uci_element *e = NULL;
	if (p && uci_lookup_next(ctx, &e, &p->sections, name) == 0)
		return uci_to_section(e);
	return NULL;
}

static inline struct uci_option *uci_lookup_option(struct uci_context *ctx, struct uci_section *s,
                                                   const char *name)
{
	struct uci_element *e = NULL;
	if (s && uci_lookup_next(ctx, &e, &s->options, name) == 0)
		return uci_to_option(e);
	return NULL;
}

static inline const char *uci_lookup_option_string(struct uci_context *ctx, struct uci_section *s,
                                                   const char *name)
{
	struct uci_option *o = uci_lookup_option(ctx, s, name);
	if (!o || o->type != UCI_TYPE_STRING)
		return NULL;
	return o->v.string;
}

#ifdef __cplusplus
}
#endif

#endif
