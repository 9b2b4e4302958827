/* uci_lookup_ptr: "pkg[.section[.option]][=value]" to elements. */
#include "uci_int.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

/* "@type[index]" (type may be empty for any type; a negative index counts from the end).
 * A section selector that is not well formed is an invalid argument, like any
 * other bad section name. */
static int find_extended(struct uci_package *p, char *sel, struct uci_section **out)
{
	*out = NULL;
	char *open = strchr(sel, '[');
	size_t n = strlen(sel);
	if (!open || n < 4 || sel[n - 1] != ']')
		return UCI_ERR_INVAL;
	*open = '\0';
	sel[n - 1] = '\0';
	const char *type = sel + 1;
	const char *num = open + 1;
	char *end;
	errno = 0;
	long idx = strtol(num, &end, 10);
	if (errno || end == num || *end || (*type && !lvuci_valid_type(type, strlen(type))) ||
	    strchr(type, ']'))
		return UCI_ERR_INVAL;

	long count = 0;
	struct uci_element *e;
	uci_foreach_element(&p->sections, e)
	{
		if (!*type || strcmp(uci_to_section(e)->type, type) == 0)
			count++;
	}
	if (idx < 0)
		idx += count;
	if (idx < 0 || idx >= count)
		return UCI_OK;
	uci_foreach_element(&p->sections, e)
	{
		if (*type && strcmp(uci_to_section(e)->type, type) != 0)
			continue;
		if (idx-- == 0) {
			*out = uci_to_section(e);
			break;
		}
	}
	return UCI_OK;
}

/* Splits str in place into the ptr's names. */
static int split(struct uci_ptr *ptr, char *str)
{
	char *eq = strchr(str, '=');
	if (eq) {
		*eq = '\0';
		ptr->value = eq + 1;
	}
	ptr->package = str;
	char *dot = strchr(str, '.');
	if (dot) {
		*dot = '\0';
		ptr->section = dot + 1;
		dot = strchr(ptr->section, '.');
		if (dot) {
			*dot = '\0';
			ptr->option = dot + 1;
			if (strchr(ptr->option, '.'))
				return UCI_ERR_PARSE;
		}
	}
	if (!lvuci_valid_package_name(ptr->package))
		return UCI_ERR_PARSE;
	if (ptr->section && ptr->section[0] != '@' &&
	    !lvuci_valid_name(ptr->section, strlen(ptr->section))) {
		return UCI_ERR_INVAL;
	}
	if (ptr->option && !lvuci_valid_name(ptr->option, strlen(ptr->option)))
		return UCI_ERR_PARSE;
	/* a value holds no control characters but tab and line ends */
	if (ptr->value && !lvuci_valid_text(ptr->value))
		return UCI_ERR_PARSE;
	return UCI_OK;
}

static int lookup(struct uci_context *ctx, struct uci_ptr *ptr)
{
	struct uci_element *e = lvuci_find(&ctx->root, ptr->package);
	if (e) {
		ptr->p = uci_to_package(e);
	} else {
		int err = uci_load(ctx, ptr->package, &ptr->p);
		if (err)
			return err;
	}
	ptr->flags |= UCI_LOOKUP_DONE;
	ptr->target = UCI_TYPE_PACKAGE;
	ptr->last = &ptr->p->e;
	if (!ptr->section) {
		ptr->flags |= UCI_LOOKUP_COMPLETE;
		return UCI_OK;
	}

	ptr->target = ptr->option ? UCI_TYPE_OPTION : UCI_TYPE_SECTION;
	if (ptr->section[0] == '@') {
		/* the name is only parsed here, so a copy keeps the caller's text intact */
		char *sel = strdup(ptr->section);
		if (!sel)
			return UCI_ERR_MEM;
		int err = find_extended(ptr->p, sel, &ptr->s);
		free(sel);
		if (err)
			return err;
		ptr->flags |= UCI_LOOKUP_EXTENDED;
		if (ptr->s)
			ptr->section = ptr->s->e.name;
	} else {
		e = lvuci_find(&ptr->p->sections, ptr->section);
		ptr->s = e ? uci_to_section(e) : NULL;
	}
	if (!ptr->s)
		return UCI_OK;
	ptr->last = &ptr->s->e;
	if (ptr->option) {
		e = lvuci_find(&ptr->s->options, ptr->option);
		if (!e)
			return UCI_OK;
		ptr->o = uci_to_option(e);
		ptr->last = e;
	}
	ptr->flags |= UCI_LOOKUP_COMPLETE;
	return UCI_OK;
}

int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended)
{
	if (!ctx || !ptr)
		return lvuci_set_error(ctx, UCI_ERR_INVAL);
	if (str) {
		memset(ptr, 0, sizeof(*ptr));
		int err = split(ptr, str);
		if (err)
			return lvuci_set_error(ctx, err);
	} else {
		/* names filled in by the caller */
		if (!ptr->package)
			return lvuci_set_error(ctx, UCI_ERR_INVAL);
		ptr->flags = 0;
		ptr->p = NULL;
		ptr->s = NULL;
		ptr->o = NULL;
		ptr->last = NULL;
	}
	if (ptr->section && (!*ptr->section || (ptr->section[0] == '@' && !extended)))
		return lvuci_set_error(ctx, UCI_ERR_INVAL);
	return lvuci_set_error(ctx, lookup(ctx, ptr));
}
