/*
 * Keeps a table of IPv4 nameservers and picks the address for each DNS attempt. ns_init opens the
 * resolver file, parse_ns fills the table and sets the index back to -1, and a file watch runs
 * ns_init again on later changes. ns_get_server first asks uci about DS-Lite: if it applies, the
 * br-lan address is the answer and the table is not used. Otherwise it brings the index into range
 * and reads the table, which is why ns_advance can increment without a check.
 */
#include "probe/nameservers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <uci.h>

#include "core/log.h"
#include "sysinfo/status_file.h"
#include "watch/file_watch.h"

LV_EXPORT const char DIR_TMP[] = "/tmp";
LV_EXPORT const char FILE_RESOLV_CONF[] = "resolv.conf.auto";

uint32_t nameservers[NS_MAX];
int ns_count;
int ns_index = -1;
void *ns_watch;

namespace
{

constexpr const char k_lan_ifname[] = "br-lan";

// ns_init finds ns_watch set on such a call, so it rereads the table without registering a second
// watch.
int resolv_conf_changed(const char *, const char *, uint32_t, void *) noexcept
{
	ns_init();
	return 0;
}

/* Text of the context's last uci error, for the log. */
class uci_error_text
{
      public:
	explicit uci_error_text(uci_context *ctx)
	{
		uci_get_errorstr(ctx, &text_, nullptr);
	}
	~uci_error_text()
	{
		free(text_);
	}
	// A copy would free the same text twice.
	uci_error_text(const uci_error_text &) = delete;
	uci_error_text &operator=(const uci_error_text &) = delete;
	const char *get() const
	{
		return text_ ? text_ : "Unknown error";
	}

      private:
	char *text_ = nullptr;
};

/* The string value of network.wan.wan_type, or null (logged). */
const char *wan_type(uci_context *ctx, uci_package *pkg)
{
	static constexpr const char *tag = "lv_check_wan_dslite";
	uci_element *e = nullptr;
	if (uci_lookup_next(ctx, &e, &pkg->sections, "wan") != UCI_OK) {
		LV_ERR_T(tag, "Can't find specified section by name(%s).: %s", "wan",
		         uci_error_text(ctx).get());
		return nullptr;
	}
	uci_section *sec = uci_to_section(e);
	uci_element *oe = nullptr;
	const int err = uci_lookup_next(ctx, &oe, &sec->options, "wan_type");
	uci_option *opt = err == UCI_OK ? uci_to_option(oe) : nullptr;
	// The value is a union, so v.string may be read only after the type check; a list option is
	// refused.
	if (!opt || opt->type != UCI_TYPE_STRING || !opt->v.string) {
		LV_ERR_T(tag, "Can't find option by name(%s).: %s", "wan_type",
		         uci_error_text(ctx).get());
		return nullptr;
	}
	// The string belongs to pkg and must be used before uci_unload.
	return opt->v.string;
}

} // namespace

LV_EXPORT void parse_ns(FILE *file)
{
	// Servers are gathered here first, so a file without a usable one leaves the table untouched.
	uint32_t found[NS_MAX];
	int n = 0;
	char line[255];
	while (n < NS_MAX && fgets(line, sizeof(line), file)) {
		// Holds the 45 characters sscanf may store plus the terminator.
		char text[46];
		if (sscanf(line, "nameserver %45s", text) != 1)
			continue;
		/* INADDR_NONE also stands for every text that is no IPv4 address */
		const in_addr_t addr = inet_addr(text);
		if (addr == 0 || addr == INADDR_NONE)
			continue;
		found[n++] = addr;
		LV_DBG("parse_ns", "nameserver: %s", text);
	}
	if (n == 0)
		return; /* keep the servers read last */
	for (int i = 0; i < NS_MAX; i++)
		nameservers[i] = i < n ? found[i] : 0;
	ns_count = n;
	// The old index referred to the old list; the next attempt starts with the first new server.
	ns_index = -1;
}

// The watch is added only once the file has been opened, so a failed first call leaves none and
// ns_init must be called again.
LV_EXPORT int ns_init(void)
{
	static constexpr const char *tag = "ns_init";
	const int dir = open(DIR_TMP, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0) {
		LV_ERR_T(tag, "open(%s, DIR): %s", DIR_TMP, strerror(errno));
		return 0;
	}
	const int fd = status_file_open(FILE_RESOLV_CONF, dir);
	if (fd < 0) {
		LV_ERR_T(tag, "open(%s, FILE): %s", FILE_RESOLV_CONF, strerror(errno));
		close(dir);
		return 0;
	}
	// On success the stream owns fd and fclose closes it; on failure fd must be closed by hand.
	FILE *f = fdopen(fd, "r");
	if (!f) {
		LV_ERR_T(tag, "fdopen(%d): %s", fd, strerror(errno));
		close(fd);
		close(dir);
		return 0;
	}
	parse_ns(f);
	fclose(f);
	/* content changes only: a rewrite with the same bytes is not read again */
	if (!ns_watch)
		ns_watch = file_watch_add(DIR_TMP, FILE_RESOLV_CONF, resolv_conf_changed, nullptr,
		                          true);
	close(dir);
	return 1;
}

void ns_stop(void)
{
	if (!ns_watch)
		return;
	file_watch_del(DIR_TMP, FILE_RESOLV_CONF, ns_watch);
	// Lets a later ns_init register again and makes a second ns_stop do nothing.
	ns_watch = nullptr;
}

bool ns_get_server(uint32_t *address)
{
	if (lv_check_wan_dslite()) {
		uint32_t lan = 0;
		if (lv_get_lan_ip(&lan) != 0)
			return false;
		LV_INFO("======dslite=====add nameserver: 0x%x", lan);
		*address = lan;
		return true;
	}
	// With two servers the index goes from -1 to 0, then 1, and 2 wraps back to 0.
	if (ns_index < 0 || ns_index >= ns_count)
		ns_index = 0;
	*address = nameservers[ns_index];
	return true;
}

void ns_advance(void)
{
	ns_index++;
}

LV_EXPORT bool lv_check_wan_dslite(void)
{
	uci_context *ctx = uci_alloc_context();
	if (!ctx) {
		LV_ERR_T("lv_check_wan_dslite", "Fail to alloc context for uci.: %s",
		         strerror(errno));
		return false;
	}
	uci_package *pkg = nullptr;
	bool dslite = false;
	if (uci_load(ctx, "network", &pkg) != UCI_OK || !pkg) {
		LV_ERR_T("lv_check_wan_dslite", "Fail to load uci package.: %s",
		         uci_error_text(ctx).get());
	} else {
		const char *type = wan_type(ctx, pkg);
		// The comparison is finished before uci_unload because type points into the package. A
		// failed lookup counts as not DS-Lite.
		dslite = type && strncmp(type, "dslite", 6) == 0;
		uci_unload(ctx, pkg);
	}
	uci_free_context(ctx);
	return dslite;
}

LV_EXPORT int lv_get_lan_ip(uint32_t *address)
{
	// The socket only serves the ioctl; nothing is sent through it.
	const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (sock < 0) {
		LV_ERR_T("lv_get_lan_ip", "socket error: %s", strerror(errno));
		return -1;
	}
	ifreq ifr{};
	snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", k_lan_ifname);
	if (ioctl(sock, SIOCGIFADDR, &ifr) != 0) {
		LV_ERR_T("lv_get_lan_ip", "ioctl error: %s", strerror(errno));
		close(sock);
		return -1;
	}
	sockaddr_in in;
	memcpy(&in, &ifr.ifr_addr, sizeof(in));
	*address = in.sin_addr.s_addr;
	char text[INET_ADDRSTRLEN] = "";
	inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
	LV_INFO("ip is %s return lanip:%x ", text, *address);
	close(sock);
	return 0;
}
