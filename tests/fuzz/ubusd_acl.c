/* The bus daemon's access-control file parser under arbitrary file contents,
 * and the checks on what it parsed. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/ubus/ubusd.h"
#include "platform/ubus/ubusd_acl.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const char *const names[] = {"", "a", "a.b", "test.obj", "foo.", "*"};
	struct ubusd_client cl = {.uid = 65534, .gid = 65534, .n_groups = 1, .groups = {100}};
	struct ubusd_acl_file *f;
	char *text = malloc(size + 1);

	if (!text)
		return 0;
	memcpy(text, data, size);
	text[size] = '\0';
	f = ubusd_acl_file_parse(text);
	free(text);
	if (!f)
		return 0;
	(void)ubusd_acl_file_applies(f, &cl);
	for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		for (int k = 0; k < __UBUSD_ACL_KIND_MAX; k++)
			(void)ubusd_acl_file_grants(f, (enum ubusd_acl_kind)k, names[i]);
		(void)ubusd_acl_file_grants_call(f, names[i], names[(i + 1) % 6]);
	}
	ubusd_acl_file_free(f);
	return 0;
}
