/* fwident: prints one identity value of this device, as the platform's
 * identity program does. Only the key DEV_ID is known; its value is a stable
 * 40-character text followed by a newline, taken from the first source that
 * has one:
 *
 *   1. the environment variable FWIDENT_DEV_ID, printed as it is;
 *   2. the first line of /tmp/fwident/DEV_ID, printed as it is (each lab node
 *      has its own /tmp, so each gets its own identity);
 *   3. derived from /etc/machine-id: the MD5 of its first line in lower-case
 *      hex (32 characters) followed by "00000000".
 *
 * 1 and 2 are printed unchecked so that tests can hand the daemon identities
 * of the wrong length. Exit status 0 when a value was printed, 1 otherwise. */

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libubox/md5.h>
}

namespace
{

constexpr const char *k_env = "FWIDENT_DEV_ID";
constexpr const char *k_override_file = "/tmp/fwident/DEV_ID";
constexpr const char *k_machine_id = "/etc/machine-id";

void usage(FILE *out)
{
	fprintf(out,
	        "Usage: fwident KEY\n"
	        "Prints the device identity value KEY. Known key: DEV_ID, a stable\n"
	        "40-character identity. Taken from, in this order:\n"
	        "  the environment variable %s (as it is),\n"
	        "  the first line of %s (as it is),\n"
	        "  the MD5 of the first line of %s in hex, followed by 00000000.\n",
	        k_env, k_override_file, k_machine_id);
}

/* First line of a file without its newline; false when it cannot be read. */
bool first_line(const char *path, std::string &line)
{
	FILE *fp = fopen(path, "r");
	if (!fp)
		return false;
	line.clear();
	int c;
	while ((c = fgetc(fp)) != EOF && c != '\n')
		line.push_back(static_cast<char>(c));
	bool ok = !ferror(fp);
	fclose(fp);
	return ok;
}

bool derived_id(std::string &id)
{
	std::string seed;
	if (!first_line(k_machine_id, seed) || seed.empty())
		return false;
	md5_ctx_t ctx;
	unsigned char digest[16];
	md5_begin(&ctx);
	md5_hash(seed.data(), seed.size(), &ctx);
	md5_end(digest, &ctx);
	char hex[33];
	for (int i = 0; i < 16; i++)
		snprintf(hex + 2 * i, sizeof(hex) - static_cast<size_t>(2 * i), "%02x", digest[i]);
	id = std::string(hex) + "00000000";
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
		usage(stdout);
		return 0;
	}
	if (argc != 2 || strcmp(argv[1], "DEV_ID") != 0) {
		usage(stderr);
		return 1;
	}
	std::string id;
	if (const char *env = getenv(k_env)) {
		id = env;
	} else if (!first_line(k_override_file, id) && !derived_id(id)) {
		fprintf(stderr, "fwident: no source for DEV_ID (%s, %s)\n", k_override_file,
		        k_machine_id);
		return 1;
	}
	printf("%s\n", id.c_str());
	return 0;
}
