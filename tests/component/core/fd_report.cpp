/* Stands in for a program the daemon starts, linked under that program's
 * name: writes the descriptors it was started with, one "N -> target" line
 * each, to /tmp/fds/NAME, then does what the daemon needs of NAME: as fwident
 * it prints a 40-character identity, as zmpcli it reads its request line and
 * exits 0 without an answer. */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int, char **argv)
{
	const char *slash = strrchr(argv[0], '/');
	const std::string name = slash ? slash + 1 : argv[0];

	std::string report;
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return 1;
	while (const dirent *e = readdir(d)) {
		if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d))
			continue;
		char target[256] = {};
		const std::string link = std::string("/proc/self/fd/") + e->d_name;
		if (readlink(link.c_str(), target, sizeof(target) - 1) < 0)
			strcpy(target, "?");
		report += std::string(e->d_name) + " -> " + target + "\n";
	}
	closedir(d);

	const std::string path = "/tmp/fds/" + name;
	const std::string tmp = path + ".new";
	FILE *f = fopen(tmp.c_str(), "we");
	if (!f || fputs(report.c_str(), f) < 0 || fclose(f) != 0 ||
	    rename(tmp.c_str(), path.c_str()) != 0)
		return 1;

	if (name == "fwident") {
		puts("0123456789abcdef0123456789abcdef00000000");
		return 0;
	}
	char line[256];
	return fgets(line, sizeof(line), stdin) ? 0 : 1;
}
