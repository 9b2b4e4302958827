/*
 * Keeps a table of nodes keyed by id, picks the ones that a target id or type addresses, and
 * writes the table out as JSON. update and expire report whether the table changed but do not
 * touch the file, so saving takes a separate call to write. Time comes in only through expire's
 * now_ms, which must be on the same clock as expires_ms.
 */
#include "mesh_nodes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libubox/blobmsg_json.h>
}

namespace syncd
{
namespace
{

enum class role_class { unknown, re, ap, fap };

role_class classify(const std::string &role)
{
	switch (role.empty() ? '\0' : role[0]) {
	case 'F':
		return role_class::fap;
	case 'A':
	case 'H':
		return role_class::ap;
	case 'R':
		return role_class::re;
	default:
		return role_class::unknown;
	}
}

bool write_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = ::write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		// A write of zero bytes counts as failure, or the loop could spin forever.
		if (w <= 0)
			return false;
		p += w;
		n -= static_cast<size_t>(w);
	}
	return true;
}

} // namespace

// Not symmetric: type "AP" takes roles starting with A, H or F, while type "FAP" takes only those
// starting with F. An unknown type matches nothing, not even an unknown role.
bool role_matches(const std::string &type, const std::string &role)
{
	role_class want = classify(type), have = classify(role);
	if (want == role_class::unknown)
		return false;
	if (want == role_class::ap)
		return have == role_class::ap || have == role_class::fap;
	return want == have;
}

bool mesh_nodes::update(const node &n)
{
	auto it = nodes_.find(n.id);
	bool changed = it == nodes_.end() || !(it->second == n);
	nodes_[n.id] = n;
	return changed;
}

bool mesh_nodes::expire(int64_t now_ms)
{
	bool changed = false;
	for (auto it = nodes_.begin(); it != nodes_.end();) {
		// Zero means no expiry. The limit is inclusive: an entry with expires_ms 5000 goes at
		// now_ms 5000.
		if (it->second.expires_ms != 0 && it->second.expires_ms <= now_ms) {
			it = nodes_.erase(it);
			changed = true;
		} else {
			++it;
		}
	}
	return changed;
}

// Returns -1 when no entry has an expiry time.
int64_t mesh_nodes::next_expiry() const
{
	int64_t next = -1;
	for (auto &[id, n] : nodes_)
		if (n.expires_ms != 0 && (next < 0 || n.expires_ms < next))
			next = n.expires_ms;
	return next;
}

const node *mesh_nodes::find(const std::string &id) const
{
	auto it = nodes_.find(id);
	return it == nodes_.end() ? nullptr : &it->second;
}

// A non-empty target_id decides alone and target_type is then ignored. The pointers lead into
// nodes_, so they must not be used after expire has erased their entries.
std::vector<const node *> mesh_nodes::select(const std::string &target_id,
                                             const std::string &target_type,
                                             const std::string &self, bool include_self) const
{
	std::vector<const node *> out;
	for (auto &[id, n] : nodes_) {
		if (id == self && !include_self)
			continue;
		if (!target_id.empty() ? id == target_id : role_matches(target_type, n.role))
			out.push_back(&n);
	}
	return out;
}

bool mesh_nodes::write() const
{
	blob_buf b{};
	blob_buf_init(&b, 0);
	for (auto &[id, n] : nodes_) {
		char ip[INET_ADDRSTRLEN] = "0.0.0.0";
		in_addr a{};
		a.s_addr = n.addr;
		inet_ntop(AF_INET, &a, ip, sizeof(ip));
		void *t = blobmsg_open_table(&b, id.c_str());
		blobmsg_add_string(&b, "mac", n.mac.c_str());
		blobmsg_add_string(&b, "ip", ip);
		blobmsg_add_string(&b, "role", n.role.c_str());
		blobmsg_add_string(&b, "device_model", n.model.c_str());
		blobmsg_close_table(&b, t);
	}
	char *json = blobmsg_format_json(b.head, true);
	blob_buf_free(&b);
	if (!json)
		return false;

	std::string dir =
	        path_.substr(0, path_.rfind('/') == std::string::npos ? 0 : path_.rfind('/'));
	// Makes only the last directory level. The result is ignored because the directory may already
	// exist; if it is really missing, the open below fails.
	if (!dir.empty())
		mkdir(dir.c_str(), 0755);
	// The text goes to a temporary file beside the target and is renamed over it only when
	// complete, so a failed write keeps the old file.
	std::string tmp = path_ + ".tmp";
	unlink(tmp.c_str()); /* whatever is there, a planted link included, goes */
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
	bool ok = fd >= 0 && write_all(fd, json, strlen(json)) && write_all(fd, "\n", 1);
	if (fd >= 0 && close(fd) != 0)
		ok = false;
	free(json);
	if (ok && rename(tmp.c_str(), path_.c_str()) == 0)
		return true;
	unlink(tmp.c_str());
	return false;
}

} // namespace syncd
