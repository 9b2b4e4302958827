/* The changes a caller makes: set, add, lists, delete, rename, reorder. Each
 * is recorded as a delta of a package loaded by name, for uci_save. */
#include "uci_int.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int record(struct uci_package *p, bool on, enum uci_command cmd, const char *section,
                  const char *option, const char *value)
{
	if (!on || !p->has_delta)
		return UCI_OK;
	return lvuci_delta_add(&p->delta, cmd, section, option, value);
}

void lvuci_ptr_for(struct uci_ptr *ptr, struct uci_package *p, const char *section,
                   const char *option, const char *value)
{
	memset(ptr, 0, sizeof(*ptr));
	ptr->p = p;
	ptr->package = p->e.name;
	ptr->section = section;
	ptr->option = option;
	ptr->value = value;
	ptr->target = option ? UCI_TYPE_OPTION : section ? UCI_TYPE_SECTION : UCI_TYPE_PACKAGE;
	ptr->last = &p->e;
	if (section) {
		struct uci_element *e = lvuci_find(&p->sections, section);
		ptr->s = e ? uci_to_section(e) : NULL;
		if (ptr->s)
			ptr->last = e;
	}
	if (ptr->s && option) {
		struct uci_element *e = lvuci_find(&ptr->s->options, option);
		ptr->o = e ? uci_to_option(e) : NULL;
		if (ptr->o)
			ptr->last = e;
	}
	ptr->flags = UCI_LOOKUP_DONE;
	if (!section || (ptr->s && (!option || ptr->o)))
		ptr->flags |= UCI_LOOKUP_COMPLETE;
}

static int check_ptr(struct uci_context *ctx, struct uci_ptr *ptr)
{
	if (!ctx || !ptr || !ptr->p)
		return UCI_ERR_INVAL;
	return UCI_OK;
}

static void delete_section(struct uci_ptr *ptr)
{
	lvuci_section_free(ptr->s);
	ptr->s = NULL;
	ptr->o = NULL;
	ptr->last = &ptr->p->e;
}

static void delete_option(struct uci_ptr *ptr)
{
	lvuci_option_free(ptr->o);
	ptr->o = NULL;
	ptr->last = &ptr->s->e;
}

static int set_section(struct uci_context *ctx, struct uci_ptr *ptr, bool rec)
{
	struct uci_package *p = ptr->p;
	const char *type = ptr->value;
	if (!ptr->section || !lvuci_valid_name(ptr->section, strlen(ptr->section)) ||
	    !lvuci_valid_type(type, strlen(type)))
		return UCI_ERR_INVAL;
	(void)ctx;
	if (ptr->s) {
		if (strcmp(ptr->s->type, type) == 0)
			return UCI_OK;
		/* an anonymous section whose type changes length keeps its name as a real one */
		if (ptr->s->anonymous && strlen(ptr->s->type) != strlen(type))
			ptr->s->anonymous = false;
		int err = lvuci_section_set_type(ptr->s, type);
		if (err)
			return err;
	} else {
		int err = lvuci_section_add(p, type, ptr->section, false, &ptr->s);
		if (err)
			return err;
		ptr->section = ptr->s->e.name;
	}
	ptr->last = &ptr->s->e;
	return record(p, rec, UCI_CMD_CHANGE, ptr->s->e.name, NULL, type);
}

/* ptr names the option just written (its name now the record's own) and the
 * edit is recorded */
static int point_and_record(struct uci_ptr *ptr, bool rec, enum uci_command cmd)
{
	struct uci_element *e = lvuci_find(&ptr->s->options, ptr->option);
	ptr->o = uci_to_option(e);
	ptr->option = e->name;
	ptr->last = e;
	return record(ptr->p, rec, cmd, ptr->s->e.name, ptr->option, ptr->value);
}

int lvuci_set(struct uci_context *ctx, struct uci_ptr *ptr, bool rec)
{
	int err = check_ptr(ctx, ptr);
	if (err)
		return err;
	if (!ptr->value)
		return UCI_ERR_INVAL;
	/* an empty value deletes what is there */
	if (!*ptr->value) {
		if (ptr->option ? !ptr->o : !ptr->s)
			return UCI_OK;
		if (ptr->option)
			return lvuci_delete(ctx, ptr, rec);
		char *name = strdup(ptr->s->e.name);
		if (!name)
			return UCI_ERR_MEM;
		delete_section(ptr);
		err = record(ptr->p, rec, UCI_CMD_REMOVE, name, NULL, NULL);
		free(name);
		return err;
	}
	if (!ptr->option)
		return set_section(ctx, ptr, rec);
	if (!ptr->s)
		return UCI_ERR_INVAL;
	if (!lvuci_valid_name(ptr->option, strlen(ptr->option)))
		return UCI_ERR_INVAL;
	if (ptr->o && ptr->o->type == UCI_TYPE_STRING && strcmp(ptr->o->v.string, ptr->value) == 0)
		return UCI_OK;
	err = lvuci_option_set(ptr->s, ptr->option, ptr->value);
	if (err)
		return err;
	return point_and_record(ptr, rec, UCI_CMD_CHANGE);
}

int lvuci_add_section(struct uci_context *ctx, struct uci_package *p, const char *type,
                      struct uci_section **res, bool rec)
{
	if (!ctx || !p || !type)
		return UCI_ERR_INVAL;
	struct uci_section *s;
	int err = lvuci_section_add(p, type, NULL, true, &s);
	if (!err)
		err = record(p, rec, UCI_CMD_ADD, s->e.name, NULL, type);
	if (res)
		*res = err ? NULL : s;
	return err;
}

int lvuci_add_list(struct uci_context *ctx, struct uci_ptr *ptr, bool rec)
{
	int err = check_ptr(ctx, ptr);
	if (err)
		return err;
	if (!ptr->s || !ptr->option || !ptr->value ||
	    !lvuci_valid_name(ptr->option, strlen(ptr->option)))
		return UCI_ERR_INVAL;
	err = lvuci_list_append(ptr->s, ptr->option, ptr->value);
	if (err)
		return err;
	return point_and_record(ptr, rec, UCI_CMD_LIST_ADD);
}

int lvuci_del_list(struct uci_context *ctx, struct uci_ptr *ptr, bool rec)
{
	int err = check_ptr(ctx, ptr);
	if (err)
		return err;
	if (!ptr->value)
		return UCI_ERR_INVAL;
	if (!ptr->o || ptr->o->type != UCI_TYPE_LIST)
		return UCI_OK;
	struct uci_element *e, *tmp;
	uci_foreach_element_safe(&ptr->o->v.list, tmp, e)
	{
		if (strcmp(e->name, ptr->value) == 0)
			lvuci_element_free(e);
	}
	char *section = ptr->s->e.name;
	err = record(ptr->p, rec, UCI_CMD_LIST_DEL, section, ptr->o->e.name, ptr->value);
	/* a list without items is no option */
	if (uci_list_empty(&ptr->o->v.list))
		delete_option(ptr);
	return err;
}

/* "N" as a list index; false for anything else. */
static bool parse_index(const char *s, unsigned long *out)
{
	if (!*s || strspn(s, "0123456789") != strlen(s))
		return false;
	errno = 0;
	*out = strtoul(s, NULL, 10);
	return errno == 0;
}

int lvuci_delete(struct uci_context *ctx, struct uci_ptr *ptr, bool rec)
{
	int err = check_ptr(ctx, ptr);
	if (err)
		return err;
	if (ptr->option ? !ptr->o : !ptr->s)
		return ptr->section ? UCI_ERR_NOTFOUND : UCI_ERR_INVAL;
	char *section = strdup(ptr->s->e.name);
	char *option = ptr->o ? strdup(ptr->o->e.name) : NULL;
	const char *index = ptr->o && ptr->value && *ptr->value ? ptr->value : NULL;
	unsigned long n = 0;
	if (!section || (ptr->o && !option)) {
		err = UCI_ERR_MEM;
	} else if (index && !parse_index(index, &n)) {
		err = UCI_ERR_INVAL;
	} else if (index && ptr->o->type == UCI_TYPE_LIST) {
		struct uci_element *e;
		uci_foreach_element(&ptr->o->v.list, e)
		{
			if (n-- == 0) {
				lvuci_element_free(e);
				err = record(ptr->p, rec, UCI_CMD_REMOVE, section, option, index);
				break;
			}
		}
		if (!err && uci_list_empty(&ptr->o->v.list))
			delete_option(ptr);
	} else {
		if (ptr->o)
			delete_option(ptr);
		else
			delete_section(ptr);
		err = record(ptr->p, rec, UCI_CMD_REMOVE, section, option, index);
	}
	free(section);
	free(option);
	return err;
}

int lvuci_rename(struct uci_context *ctx, struct uci_ptr *ptr, bool rec)
{
	int err = check_ptr(ctx, ptr);
	if (err)
		return err;
	if (ptr->option ? !ptr->o : !ptr->s)
		return ptr->section ? UCI_ERR_NOTFOUND : UCI_ERR_INVAL;
	if (!ptr->value || !*ptr->value)
		return UCI_ERR_INVAL;
	/* two sections or options of one name would not read back from the file */
	struct uci_element *same = ptr->o ? lvuci_find(&ptr->s->options, ptr->value)
	                                  : lvuci_find(&ptr->p->sections, ptr->value);
	if (same && same != ptr->last)
		return UCI_ERR_DUPLICATE;
	char *section = strdup(ptr->s->e.name);
	char *option = ptr->o ? strdup(ptr->o->e.name) : NULL;
	if (!section || (ptr->o && !option)) {
		err = UCI_ERR_MEM;
	} else if (ptr->o) {
		err = lvuci_set_name(&ptr->o->e, ptr->value);
		ptr->option = ptr->o->e.name;
	} else {
		err = lvuci_set_name(&ptr->s->e, ptr->value);
		ptr->s->anonymous = false;
		ptr->section = ptr->s->e.name;
	}
	if (!err)
		err = record(ptr->p, rec, UCI_CMD_RENAME, section, option, ptr->value);
	free(section);
	free(option);
	return err;
}

int lvuci_reorder(struct uci_context *ctx, struct uci_section *s, int pos, bool rec)
{
	if (!ctx || !s)
		return UCI_ERR_INVAL;
	struct uci_package *p = s->package;
	struct uci_list *at = &s->e.list;
	int old = 0;
	struct uci_element *e;
	uci_foreach_element(&p->sections, e)
	{
		if (e == &s->e)
			break;
		old++;
	}
	lvuci_list_del(&s->e.list);
	struct uci_list *before = p->sections.next;
	for (int i = 0; i < pos && before != &p->sections; i++)
		before = before->next;
	lvuci_list_insert(at, before);
	int now = 0;
	uci_foreach_element(&p->sections, e)
	{
		if (e == &s->e)
			break;
		now++;
	}
	if (now == old)
		return UCI_OK;
	char num[16];
	snprintf(num, sizeof(num), "%d", pos);
	return record(p, rec, UCI_CMD_REORDER, s->e.name, NULL, num);
}

/* The public calls: the same edits, recorded. */
int uci_set(struct uci_context *ctx, struct uci_ptr *ptr)
{
	return lvuci_set_error(ctx, lvuci_set(ctx, ptr, true));
}

int uci_add_section(struct uci_context *ctx, struct uci_package *p, const char *type,
                    struct uci_section **res)
{
	return lvuci_set_error(ctx, lvuci_add_section(ctx, p, type, res, true));
}

int uci_add_list(struct uci_context *ctx, struct uci_ptr *ptr)
{
	return lvuci_set_error(ctx, lvuci_add_list(ctx, ptr, true));
}

int uci_del_list(struct uci_context *ctx, struct uci_ptr *ptr)
{
	return lvuci_set_error(ctx, lvuci_del_list(ctx, ptr, true));
}

int uci_delete(struct uci_context *ctx, struct uci_ptr *ptr)
{
	return lvuci_set_error(ctx, lvuci_delete(ctx, ptr, true));
}

int uci_rename(struct uci_context *ctx, struct uci_ptr *ptr)
{
	return lvuci_set_error(ctx, lvuci_rename(ctx, ptr, true));
}

int uci_reorder_section(struct uci_context *ctx, struct uci_section *s, int pos)
{
	return lvuci_set_error(ctx, lvuci_reorder(ctx, s, pos, true));
}
