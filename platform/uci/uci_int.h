/* Internals shared by the configuration store's source files. */
#ifndef LV_UCI_INT_H
#define LV_UCI_INT_H

#include <uci.h>

#include <stdio.h>

static inline void lvuci_list_init(struct uci_list *l)
{
	l->next = l;
	l->prev = l;
}

/* Links n in front of pos (at the tail when pos is the list head). */
static inline void lvuci_list_insert(struct uci_list *n, struct uci_list *pos)
{
	n->prev = pos->prev;
	n->next = pos;
	pos->prev->next = n;
	pos->prev = n;
}

static inline void lvuci_list_del(struct uci_list *n)
{
	n->prev->next = n->next;
	n->next->prev = n->prev;
	lvuci_list_init(n);
}

/* Element tree (tree.c). Functions returning int give a UCI_ERR_* code. */
/* Allocates size bytes (an element-headed struct) with a copy of name. */
void *lvuci_element_new(size_t size, enum uci_type type, const char *name);
/* Unlinks e and frees it with its name (not what a larger struct holds). */
void lvuci_element_free(struct uci_element *e);
struct uci_element *lvuci_find(struct uci_list *list, const char *name);
struct uci_package *lvuci_package_new(struct uci_context *ctx, const char *name);
void lvuci_package_free(struct uci_package *p);
int lvuci_section_add(struct uci_package *p, const char *type, const char *name, bool anonymous,
                      struct uci_section **out);
void lvuci_section_free(struct uci_section *s);
int lvuci_option_set(struct uci_section *s, const char *name, const char *value);
int lvuci_list_append(struct uci_section *s, const char *name, const char *value);
void lvuci_option_free(struct uci_option *o);
int lvuci_set_name(struct uci_element *e, const char *name);
int lvuci_section_set_type(struct uci_section *s, const char *type);

bool lvuci_valid_name(const char *s, size_t len);
bool lvuci_valid_type(const char *s, size_t len);
bool lvuci_valid_package_name(const char *s);

/* Config text (parse.c). len may include NUL bytes. */
enum lvuci_parse_mode {
	LVUCI_PARSE_LOAD,   /* into p, as a file is loaded */
	LVUCI_PARSE_MERGE,  /* into p through the recording edits */
	LVUCI_PARSE_IMPORT, /* into new packages named by "package" lines (or p's name) */
};
struct lvuci_parse_opts {
	enum lvuci_parse_mode mode;
	struct uci_package *p; /* LOAD, MERGE; IMPORT: the package named by the caller, or NULL */
	struct uci_list *imported; /* IMPORT: the packages made, appended in order */
};
int lvuci_parse(struct uci_context *ctx, const struct lvuci_parse_opts *o, const char *buf,
                size_t len);
int lvuci_parse_config(struct uci_context *ctx, struct uci_package *p, const char *buf, size_t len);

/* Edits (edit.c): the public calls without recording when record is false. */
int lvuci_set(struct uci_context *ctx, struct uci_ptr *ptr, bool record);
int lvuci_add_section(struct uci_context *ctx, struct uci_package *p, const char *type,
                      struct uci_section **res, bool record);
int lvuci_add_list(struct uci_context *ctx, struct uci_ptr *ptr, bool record);
int lvuci_del_list(struct uci_context *ctx, struct uci_ptr *ptr, bool record);
int lvuci_delete(struct uci_context *ctx, struct uci_ptr *ptr, bool record);
int lvuci_rename(struct uci_context *ctx, struct uci_ptr *ptr, bool record);
int lvuci_reorder(struct uci_context *ctx, struct uci_section *s, int pos, bool record);
/* Fills ptr for p and the given names, finding the section and option. */
void lvuci_ptr_for(struct uci_ptr *ptr, struct uci_package *p, const char *section,
                   const char *option, const char *value);

/* Delta files (delta.c). */
/* Appends a change to list (a package's delta or saved_delta). */
int lvuci_delta_add(struct uci_list *list, enum uci_command cmd, const char *section,
                    const char *option, const char *value);
void lvuci_delta_free(struct uci_delta *d);
/* Applies change lines to p; lines that do not parse or apply are skipped.
 * Returns how many applied, or -1 when out of memory. */
int lvuci_apply_delta(struct uci_package *p, const char *buf, size_t len);
/* Reads and applies p's delta file in every directory of the delta path but
 * the save directory's when skip_save; the count of changes applied. */
int lvuci_replay_deltas(struct uci_context *ctx, struct uci_package *p, bool skip_save);
/* Appends p's unsaved changes to its file in the save directory. */
int lvuci_save_deltas(struct uci_context *ctx, struct uci_package *p);
/* The lines of a delta file that do not concern section (option) of pkg;
 * with no section, none. *out is malloc'ed. */
int lvuci_filter_deltas(const char *pkg, const char *buf, size_t len, const char *section,
                        const char *option, char **out, size_t *out_len);
/* Writes one delta line for d of package pkg. */
void lvuci_write_delta_line(FILE *f, const char *pkg, const struct uci_delta *d);
/* Writes s in single quotes, each ' as '\'' (a shell reads it back). */
void lvuci_write_quoted(FILE *f, const char *s);
bool lvuci_valid_text(const char *s);

/* Files (libuci.c, export.c). */
int lvuci_set_error(struct uci_context *ctx, int err);
int lvuci_read_file(const char *path, char **buf, size_t *len);
int lvuci_read_fd(int fd, char **buf, size_t *len);
char *lvuci_join_path(const char *dir, const char *name);
/* Writes p in export form; header adds its "package" line. */
void lvuci_write_package(struct uci_context *ctx, FILE *f, struct uci_package *p, bool header);
/* A package parsed from the text of its config file, deltas not applied. */
int lvuci_parse_package(struct uci_context *ctx, const char *name, const char *path,
                        const char *buf, size_t len, struct uci_package **out);

#endif
