/* Internals shared by the configuration store's source files. */
#ifndef LV_UCI_INT_H
#define LV_UCI_INT_H

#include <uci.h>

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

/* Parser (parse.c). Both take the whole text; len may include NUL bytes. */
int lvuci_parse_config(struct uci_context *ctx, struct uci_package *p, const char *buf, size_t len);
/* Applies change lines to p; malformed lines are skipped. Returns UCI_OK or UCI_ERR_MEM. */
int lvuci_apply_delta(struct uci_package *p, const char *buf, size_t len);

/* Context (libuci.c). */
int lvuci_set_error(struct uci_context *ctx, int err);
int lvuci_read_file(const char *path, char **buf, size_t *len);

#endif
