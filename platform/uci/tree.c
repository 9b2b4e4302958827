/* Packages, sections and options: allocation, lookup and the edits shared by
 * the config parser and the delta files. */
#include "uci_int.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void *lvuci_element_new(size_t size, enum uci_type type, const char *name)
{
	struct uci_element *e = calloc(1, size);
	if (!e)
		return NULL;
	e->name = name ? strdup(name) : NULL;
	if (name && !e->name) {
		free(e);
		return NULL;
	}
	e->type = type;
	lvuci_list_init(&e->list);
	return e;
}

void lvuci_element_free(struct uci_element *e)
{
	lvuci_list_del(&e->list);
	free(e->name);
	free(e);
}

struct uci_element *lvuci_find(struct uci_list *list, const char *name)
{
	struct uci_element *e;
	uci_foreach_element(list, e)
	{
		if (strcmp(e->name, name) == 0)
			return e;
	}
	return NULL;
}

int lvuci_set_name(struct uci_element *e, const char *name)
{
	char *n = strdup(name);
	if (!n)
		return UCI_ERR_MEM;
	free(e->name);
	e->name = n;
	return UCI_OK;
}

bool lvuci_valid_name(const char *s, size_t len)
{
	if (len == 0)
		return false;
	for (size_t i = 0; i < len; i++) {
		unsigned char c = (unsigned char)s[i];
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		      c == '_'))
			return false;
	}
	return true;
}

bool lvuci_valid_type(const char *s, size_t len)
{
	if (len == 0)
		return false;
	for (size_t i = 0; i < len; i++) {
		unsigned char c = (unsigned char)s[i];
		if (c < 33 || c > 126)
			return false;
	}
	return true;
}

bool lvuci_valid_package_name(const char *s)
{
	if (!*s)
		return false;
	for (; *s; s++) {
		unsigned char c = (unsigned char)*s;
		if (c <= ' ' || c == 0x7f)
			return false;
	}
	return true;
}

struct uci_package *lvuci_package_new(struct uci_context *ctx, const char *name)
{
	struct uci_package *p = lvuci_element_new(sizeof(*p), UCI_TYPE_PACKAGE, name);
	if (!p)
		return NULL;
	lvuci_list_init(&p->sections);
	lvuci_list_init(&p->delta);
	lvuci_list_init(&p->saved_delta);
	p->ctx = ctx;
	return p;
}

void lvuci_package_free(struct uci_package *p)
{
	struct uci_element *e, *tmp;
	uci_foreach_element_safe(&p->sections, tmp, e)
	{
		lvuci_section_free(uci_to_section(e));
	}
	uci_foreach_element_safe(&p->delta, tmp, e)
	{
		lvuci_delta_free(container_of(e, struct uci_delta, e));
	}
	uci_foreach_element_safe(&p->saved_delta, tmp, e)
	{
		lvuci_delta_free(container_of(e, struct uci_delta, e));
	}
	free(p->path);
	lvuci_element_free(&p->e);
}

/* Generated name of an anonymous section: the package's creation counter and
 * a hash of the type. The counter never goes back, so a name once given is not
 * given again while the package stays loaded. */
static void anonymous_name(char *buf, size_t size, const struct uci_package *p, const char *type)
{
	uint32_t h = 5381;
	for (const unsigned char *c = (const unsigned char *)type; *c; c++)
		h = ((h * 33) + *c) & 0x7fffffff;
	snprintf(buf, size, "cfg%02x%04x", (unsigned)p->n_section, h & 0xffff);
}

int lvuci_section_add(struct uci_package *p, const char *type, const char *name, bool anonymous,
                      struct uci_section **out)
{
	char gen[32];
	if (p->n_section < INT32_MAX)
		p->n_section++;
	if (!name) {
		anonymous_name(gen, sizeof(gen), p, type);
		name = gen;
		anonymous = true;
	}
	struct uci_section *s = lvuci_element_new(sizeof(*s), UCI_TYPE_SECTION, name);
	if (!s)
		return UCI_ERR_MEM;
	s->type = strdup(type);
	if (!s->type) {
		lvuci_element_free(&s->e);
		return UCI_ERR_MEM;
	}
	lvuci_list_init(&s->options);
	s->package = p;
	s->anonymous = anonymous;
	lvuci_list_insert(&s->e.list, &p->sections);
	*out = s;
	return UCI_OK;
}

int lvuci_section_set_type(struct uci_section *s, const char *type)
{
	char *t = strdup(type);
	if (!t)
		return UCI_ERR_MEM;
	free(s->type);
	s->type = t;
	return UCI_OK;
}

void lvuci_section_free(struct uci_section *s)
{
	struct uci_element *e, *tmp;
	uci_foreach_element_safe(&s->options, tmp, e)
	{
		lvuci_option_free(uci_to_option(e));
	}
	free(s->type);
	lvuci_element_free(&s->e);
}

static void option_clear_value(struct uci_option *o)
{
	if (o->type == UCI_TYPE_LIST) {
		struct uci_element *e, *tmp;
		uci_foreach_element_safe(&o->v.list, tmp, e)
		{
			lvuci_element_free(e);
		}
	} else {
		free(o->v.string);
	}
	o->v.string = NULL;
}

void lvuci_option_free(struct uci_option *o)
{
	option_clear_value(o);
	lvuci_element_free(&o->e);
}

static struct uci_option *option_new(struct uci_section *s, const char *name)
{
	struct uci_option *o = lvuci_element_new(sizeof(*o), UCI_TYPE_OPTION, name);
	if (!o)
		return NULL;
	o->section = s;
	o->type = UCI_TYPE_STRING;
	return o;
}

int lvuci_option_set(struct uci_section *s, const char *name, const char *value)
{
	char *v = strdup(value);
	if (!v)
		return UCI_ERR_MEM;
	struct uci_element *e = lvuci_find(&s->options, name);
	struct uci_option *o;
	if (e) {
		o = uci_to_option(e);
		option_clear_value(o);
	} else {
		o = option_new(s, name);
		if (!o) {
			free(v);
			return UCI_ERR_MEM;
		}
		lvuci_list_insert(&o->e.list, &s->options);
	}
	o->type = UCI_TYPE_STRING;
	o->v.string = v;
	return UCI_OK;
}

int lvuci_list_append(struct uci_section *s, const char *name, const char *value)
{
	struct uci_element *item = lvuci_element_new(sizeof(*item), UCI_TYPE_ITEM, value);
	if (!item)
		return UCI_ERR_MEM;
	struct uci_element *e = lvuci_find(&s->options, name);
	struct uci_option *o;
	if (!e) {
		o = option_new(s, name);
		if (!o) {
			lvuci_element_free(item);
			return UCI_ERR_MEM;
		}
		o->type = UCI_TYPE_LIST;
		lvuci_list_init(&o->v.list);
		lvuci_list_insert(&o->e.list, &s->options);
	} else if ((o = uci_to_option(e))->type == UCI_TYPE_STRING) {
		/* a plain option becomes a list whose first item is its old value */
		struct uci_element *first =
		        lvuci_element_new(sizeof(*first), UCI_TYPE_ITEM, o->v.string);
		if (!first) {
			lvuci_element_free(item);
			return UCI_ERR_MEM;
		}
		free(o->v.string);
		o->type = UCI_TYPE_LIST;
		lvuci_list_init(&o->v.list);
		lvuci_list_insert(&first->list, &o->v.list);
	}
	lvuci_list_insert(&item->list, &o->v.list);
	return UCI_OK;
}
