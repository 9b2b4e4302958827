/*
 * Answers DNS queries over UDP from the uloop event loop, so queries are served only while the
 * caller runs that loop. Each listen() adds an endpoint whose readable() callback parses a query,
 * records it and then lets on_query decide, or sends a default A record. Replies leave at once
 * through send_now(), or wait in pending_ until fire() sends and frees them. The destructor
 * cancels waiting replies and closes the sockets, so no callback runs on a dead object.
 */
#include "component/probe/dns_responder.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace dnstest
{

int64_t now_ms()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct responder::endpoint {
	uloop_fd ufd; /* first: the loop hands it back */
	responder *owner;
	int index;
	std::string ip;
};

// Holds its own copies of the query and message, since the caller's may be gone when the timer
// fires.
struct responder::delayed {
	uloop_timeout timer; /* first */
	responder *owner;
	seen_query query;
	bytes msg;
	int via;
};

responder::responder() = default;

responder::~responder()
{
	for (delayed *d : pending_) {
		uloop_timeout_cancel(&d->timer);
		delete d;
	}
	for (auto &e : endpoints_) {
		uloop_fd_delete(&e->ufd);
		close(e->ufd.fd);
	}
}

bool responder::listen(const char *ip, uint16_t port)
{
	int fd = udp_bound(ip, port);
	if (fd < 0)
		return false;
	// The loop keeps a pointer to ufd, so each endpoint sits on the heap and stays put when the
	// vector grows.
	auto e = std::make_unique<endpoint>();
	e->ufd = uloop_fd{};
	e->ufd.fd = fd;
	e->ufd.cb = readable;
	e->owner = this;
	e->index = static_cast<int>(endpoints_.size());
	e->ip = ip;
	if (uloop_fd_add(&e->ufd, ULOOP_READ) != 0) {
		close(fd);
		return false;
	}
	endpoints_.push_back(std::move(e));
	return true;
}

void responder::readable(uloop_fd *u, unsigned int) noexcept
{
	auto *e = reinterpret_cast<endpoint *>(u);
	for (;;) {
		uint8_t buf[600];
		seen_query q;
		socklen_t len = sizeof(q.from);
		ssize_t n = recvfrom(u->fd, buf, sizeof(buf), 0,
		                     reinterpret_cast<sockaddr *>(&q.from), &len);
		// A DNS header takes 12 bytes; anything shorter, including the -1 of an empty socket, ends
		// this pass.
		if (n < 12)
			return;
		char name_buf[DNS_NAME_BUF] = "";
		if (dns_read_name(buf, static_cast<size_t>(n), 12, name_buf, true) < 0)
			continue;
		q.server = e->ip;
		q.name = name_buf;
		q.id = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
		q.at_ms = now_ms();
		q.endpoint = e->index;
		e->owner->queries.push_back(q);
		if (e->owner->on_query)
			e->owner->on_query(*e->owner, q);
		else
			e->owner->reply(q, a_answer(q, {ipv4(93, 184, 216, 34)}));
	}
}

bytes responder::a_answer(const seen_query &q, const std::vector<bytes> &addrs, unsigned rcode,
                          int id_delta)
{
	// The mask wraps the shifted id to 16 bits: 0xFFFF with id_delta 1 becomes 0.
	const unsigned id = static_cast<unsigned>(q.id + id_delta) & 0xFFFF;
	bytes m = cat({hdr(id, 0x8180 | rcode, 1, rcode ? 0 : static_cast<unsigned>(addrs.size())),
	               question(name(q.name))});
	if (rcode == 0)
		for (const bytes &a : addrs)
			m = cat({m, rr(ptr(12), 1, 60, a)});
	return m;
}

void responder::send_now(const seen_query &q, const bytes &msg, int via)
{
	const endpoint &e = *endpoints_.at(static_cast<size_t>(via < 0 ? q.endpoint : via));
	sendto(e.ufd.fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr *>(&q.from),
	       sizeof(q.from));
}

void responder::reply(const seen_query &q, const bytes &msg, int delay_ms, int via)
{
	if (delay_ms <= 0) {
		send_now(q, msg, via);
		return;
	}
	auto *d = new delayed{uloop_timeout{}, this, q, msg, via};
	d->timer.cb = fire;
	pending_.push_back(d);
	uloop_timeout_set(&d->timer, delay_ms);
}

void responder::fire(uloop_timeout *t) noexcept
{
	auto *d = reinterpret_cast<delayed *>(t);
	responder *r = d->owner;
	r->send_now(d->query, d->msg, d->via);
	// Off the list before the delete, or the destructor would cancel and free it a second time.
	r->pending_.erase(std::find(r->pending_.begin(), r->pending_.end(), d));
	delete d;
}

std::vector<std::string> responder::servers() const
{
	std::vector<std::string> out;
	for (const seen_query &q : queries)
		out.push_back(q.server);
	return out;
}

std::vector<std::string> responder::names() const
{
	std::vector<std::string> out;
	for (const seen_query &q : queries)
		out.push_back(q.name);
	return out;
}

} // namespace dnstest
