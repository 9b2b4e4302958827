/* The bus object "sync": a "send" or "request" names its target nodes (by
 * "target_id" or "target_type"); the message goes to each of them as a
 * datagram, sent again until that node answers or k_deliver_ms pass. A
 * receiving node calls the "lv.inet" method of the opcode with "params" as
 * it came and answers with the status and the reply. "request" is answered
 * once every target answered or the time is up: "success", "total", "errmsg"
 * when some target failed, and "data" {"result": ...} with the first reply. */
#include <cstring>
#include <list>

#include "syncd.h"

namespace syncd
{

blob_copy::blob_copy(const blob_attr *a)
{
	// A null attribute leaves words_ empty, which get() turns back into null, so an absent
	// "params" or reply stays absent through the copy.
	if (!a)
		return;
	// The padded length is copied into 32-bit words, which keeps the copy aligned as blob
	// attributes need: an attribute of 13 bytes pads to 16 and takes 4 words.
	size_t len = blob_pad_len(a);
	words_.resize((len + 3) / 4);
	memcpy(words_.data(), a, len);
}

namespace
{

const config *g_cfg;
lan *g_net;
mesh_nodes *g_nodes;
ubus_context *g_ctx;
// One scratch buffer for datagrams and bus messages alike. Each user starts it afresh and hands it
// on before returning, so nothing in it survives a call to send_to, reply_summary or answer.
blob_buf g_b;
uint32_t g_seq;

// Longer than the k_deliver_ms (2500) during which a sender repeats itself, so a repeated message
// still finds its record and does not run the method twice.
constexpr int k_answered_keep_ms = 10000; /* answers kept for repeated messages */
constexpr size_t k_answered_max = 256;

// The opcode is compared as text, so "0xC440" or "50240" does not match "0xc440"; null makes
// take_msg answer with an invalid argument status.
const char *method_of(const std::string &opcode)
{
	static const struct {
		const char *opcode, *method;
	} k_methods[] = {{"0xc440", "up"}, {"0xc441", "down"}, {"0xc442", "request"}};
	for (auto &m : k_methods)
		if (opcode == m.opcode)
			return m.method;
	return nullptr;
}

/* ---- messages of this node, on their way ---- */

struct target {
	std::string id;
	uint32_t addr = 0;
	uint32_t seq = 0;
	int64_t next_send = 0;
	bool answered = false;
	// Stays at this value until a reply overwrites it; finish reports a silent target through
	// answered, not through this status.
	int status = UBUS_STATUS_TIMEOUT;
	blob_copy data;
};

// A message and its targets. When deferred, libubus needs req at a fixed address until the request
// is completed, which is why g_out is a list and its entries are never moved.
struct outgoing {
	bool deferred = false;
	ubus_request_data req{};
	std::string opcode;
	blob_copy params;
	int64_t deadline = 0;
	std::vector<target> targets;
};

std::list<outgoing> g_out;
uloop_timeout g_resend;

void send_to(outgoing &o, target &t)
{
	if (wire_msg(g_b, g_cfg->id, t.seq, o.opcode, o.params.get()))
		g_net->send(t.addr, wire_bytes(g_b));
	// Set even when the message did not fit or the send failed; otherwise next_send would stay in
	// the past and arm_resend would fire again at once.
	t.next_send = now_ms() + k_resend_ms;
}

void add_reply_data(const blob_attr *data)
{
	void *d = blobmsg_open_table(&g_b, "data");
	void *r = blobmsg_open_table(&g_b, "result");
	blob_put_raw(&g_b, blobmsg_data(data), static_cast<unsigned>(blobmsg_data_len(data)));
	blobmsg_close_table(&g_b, r);
	blobmsg_close_table(&g_b, d);
}

// With o null the total is 1, for a named node that is not known; with an outgoing that has no
// targets it is 0. The data comes from the first successful target in list order, not from the one
// that answered soonest.
void reply_summary(ubus_request_data *req, const outgoing *o, const std::string &failed)
{
	uint32_t success = 0, total = o ? static_cast<uint32_t>(o->targets.size()) : 1;
	const blob_attr *data = nullptr;
	for (size_t i = 0; o && i < o->targets.size(); i++) {
		const target &t = o->targets[i];
		if (t.answered && t.status == UBUS_STATUS_OK) {
			success++;
			if (!data)
				data = t.data.get();
		}
	}
	blob_buf_init(&g_b, 0);
	blobmsg_add_u32(&g_b, "success", success);
	blobmsg_add_u32(&g_b, "total", total);
	if (!failed.empty())
		blobmsg_add_string(&g_b, "errmsg", failed.c_str());
	if (data)
		add_reply_data(data);
	ubus_send_reply(g_ctx, req, g_b.head);
}

// Erases the entry, so the caller must not touch the iterator or its targets afterwards. A "send"
// has no caller waiting and just disappears. For a "request" with targets A (status OK) and B
// (silent), the summary holds success 1, total 2 and errmsg "B: no answer".
void finish(std::list<outgoing>::iterator it)
{
	outgoing &o = *it;
	if (o.deferred) {
		std::string failed;
		for (auto &t : o.targets) {
			if (t.answered && t.status == UBUS_STATUS_OK)
				continue;
			failed += failed.empty() ? "" : "; ";
			failed +=
			        t.id + ": " + (t.answered ? ubus_strerror(t.status) : "no answer");
		}
		reply_summary(&o.req, &o, failed);
		// The bus status is OK even when targets failed; the caller learns of failures from the
		// counts and "errmsg".
		ubus_complete_deferred_request(g_ctx, &o.req, UBUS_STATUS_OK);
	}
	g_out.erase(it);
}

// Sets the one timer to the earliest deadline or repeat among all messages. With a deadline 2500
// ms away and an unanswered target due in 400 ms, it fires in 400. It has to run after each change
// to g_out or to a target's next_send.
void arm_resend()
{
	int64_t next = -1;
	for (auto &o : g_out) {
		// A negative next means nothing was found yet, so the first deadline is taken as it is;
		// the loop over targets can then compare without that check.
		next = next < 0 || o.deadline < next ? o.deadline : next;
		for (auto &t : o.targets)
			if (!t.answered && t.next_send < next)
				next = t.next_send;
	}
	if (next < 0) {
		uloop_timeout_cancel(&g_resend);
		return;
	}
	int64_t wait = next - now_ms();
	uloop_timeout_set(&g_resend, wait < 0 ? 0 : static_cast<int>(wait));
}

void on_resend(uloop_timeout *)
{
	int64_t now = now_ms();
	for (auto it = g_out.begin(); it != g_out.end();) {
		// The iterator moves on first because finish erases the current entry.
		auto cur = it++;
		// Tested before the repeats, so a message whose time is up is closed and not sent once
		// more.
		if (now >= cur->deadline) {
			finish(cur);
			continue;
		}
		for (auto &t : cur->targets)
			if (!t.answered && now >= t.next_send)
				send_to(*cur, t);
	}
	arm_resend();
}

// The order must match k_sync_policy, since blobmsg_parse fills tb by the position of the policy
// entry.
enum { S_INCLUDE_MYSELF, S_OPCODE, S_DATA, S_TARGET_ID, S_TARGET_TYPE, S_MAX };
const blobmsg_policy k_sync_policy[S_MAX] = {
        {.name = "include_myself", .type = BLOBMSG_TYPE_BOOL},
        {.name = "opcode", .type = BLOBMSG_TYPE_STRING},
        {.name = "data", .type = BLOBMSG_TYPE_TABLE},
        {.name = "target_id", .type = BLOBMSG_TYPE_STRING},
        {.name = "target_type", .type = BLOBMSG_TYPE_STRING},
};
const blobmsg_policy k_params_policy[] = {{.name = "params", .type = BLOBMSG_TYPE_TABLE}};

std::string text_of(blob_attr *a)
{
	return a ? blobmsg_get_string(a) : "";
}

// Serves both methods. Targets are chosen once, from the nodes known now; a node that appears
// later does not get the message. For "request" the answer is deferred to finish, which runs when
// the last target replies or the deadline passes.
int handle_sync(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *method,
                blob_attr *msg)
{
	blob_attr *tb[S_MAX], *params = nullptr;
	blobmsg_parse(k_sync_policy, S_MAX, tb, blob_data(msg),
	              static_cast<unsigned>(blob_len(msg)));
	if (!method || !tb[S_OPCODE] || (!tb[S_TARGET_ID] && !tb[S_TARGET_TYPE]))
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (tb[S_DATA])
		blobmsg_parse(k_params_policy, 1, &params, blobmsg_data(tb[S_DATA]),
		              static_cast<unsigned>(blobmsg_data_len(tb[S_DATA])));
	bool include_self = tb[S_INCLUDE_MYSELF] && blobmsg_get_bool(tb[S_INCLUDE_MYSELF]);
	bool request = strcmp(method, "request") == 0;
	std::string target_id = text_of(tb[S_TARGET_ID]);
	auto nodes =
	        g_nodes->select(target_id, text_of(tb[S_TARGET_TYPE]), g_cfg->id, include_self);

	// Nobody to send to: a "send" by type counts as done, a "send" by id is an error. A "request"
	// gets its summary immediately, with total 0 for a type and 0 of 1 for an unknown id.
	if (nodes.empty()) {
		if (!request)
			return target_id.empty() ? UBUS_STATUS_OK : UBUS_STATUS_NOT_FOUND;
		if (target_id.empty()) {
			outgoing none;
			reply_summary(req, &none, "");
		} else {
			reply_summary(req, nullptr, target_id + ": unknown node");
		}
		return UBUS_STATUS_OK;
	}
	outgoing &o = g_out.emplace_back();
	o.opcode = blobmsg_get_string(tb[S_OPCODE]);
	// Copied because msg belongs to the bus call, while repeats need the parameters for up to
	// k_deliver_ms.
	o.params = blob_copy(params);
	o.deadline = now_ms() + k_deliver_ms;
	for (const node *n : nodes) {
		target &t = o.targets.emplace_back();
		t.id = n->id;
		t.addr = n->addr;
		// Each target has its own number, so a reply identifies both the message and the target.
		t.seq = ++g_seq;
	}
	if (request) {
		o.deferred = true;
		ubus_defer_request(ctx, req, &o.req);
	}
	for (auto &t : o.targets)
		send_to(o, t);
	arm_resend();
	return UBUS_STATUS_OK;
}

ubus_method k_methods[] = {
        UBUS_METHOD("send", handle_sync, k_sync_policy),
        UBUS_METHOD("request", handle_sync, k_sync_policy),
};
ubus_object_type k_type = UBUS_OBJECT_TYPE("sync", k_methods);
ubus_object g_object;

/* ---- messages of other nodes, for this node's "lv.inet" ---- */

struct incoming {
	// The bus request and the timer are used by address while the call runs, so an incoming must
	// stay in its list node until it is answered or aborted.
	ubus_request req{};
	uloop_timeout timer{};
	std::string from_id;
	uint32_t from = 0;
	uint32_t seq = 0;
	int64_t at = 0;
	bool answered = false;
	int status = UBUS_STATUS_OK;
	blob_copy data;
};

std::list<incoming> g_in;

// Records the outcome and sends it. The first outcome wins: the answered flag makes later calls do
// nothing. Entries stay in g_in afterwards so that repeats can be answered from them.
void answer(incoming &in, int status)
{
	if (in.answered)
		return;
	uloop_timeout_cancel(&in.timer);
	in.answered = true;
	in.status = status;
	if (wire_reply(g_b, g_cfg->id, in.seq, in.status, in.data.get()))
		g_net->send(in.from, wire_bytes(g_b));
}

void on_data(ubus_request *req, int, blob_attr *msg)
{
	// The reply is kept here until on_complete sends it, as msg is only valid during the callback.
	static_cast<incoming *>(req->priv)->data = blob_copy(msg);
}

void on_complete(ubus_request *req, int ret)
{
	answer(*static_cast<incoming *>(req->priv), ret);
}

void on_invoke_timeout(uloop_timeout *t)
{
	for (auto &in : g_in) {
		if (&in.timer == t) {
			// Aborted first, so that a late bus reply no longer reaches this entry.
			ubus_abort_request(g_ctx, &in.req);
			answer(in, UBUS_STATUS_TIMEOUT);
			return;
		}
	}
}

// Removes from the front, the oldest, and stops at an unanswered entry, because its request and
// timer are still in use. An answered entry goes once it is over 10000 ms old, or earlier while
// more than 256 are held.
void forget_old_answers()
{
	int64_t now = now_ms();
	while (!g_in.empty() && g_in.front().answered &&
	       (now - g_in.front().at > k_answered_keep_ms || g_in.size() > k_answered_max))
		g_in.pop_front();
}

} // namespace

void object_setup(const config &cfg, lan &net, mesh_nodes &nodes, ubus_context *ctx)
{
	g_cfg = &cfg;
	g_net = &net;
	g_nodes = &nodes;
	g_ctx = ctx;
	g_resend.cb = on_resend;
	g_object.name = "sync";
	g_object.type = &k_type;
	g_object.methods = k_methods;
	g_object.n_methods = ARRAY_SIZE(k_methods);
}

void object_stop()
{
	uloop_timeout_cancel(&g_resend);
	for (auto &in : g_in) {
		uloop_timeout_cancel(&in.timer);
		// Pending requests point into g_in, so they are aborted before the list is cleared.
		if (!in.answered)
			ubus_abort_request(g_ctx, &in.req);
	}
	g_in.clear();
	g_out.clear();
	g_object.id = 0;
}

void object_connected()
{
	/* once: after a reconnect the library adds the object again itself */
	if (ubus_add_object(g_ctx, &g_object) != 0)
		fprintf(stderr, "syncd: cannot add the bus object sync\n");
}

void take_msg(const datagram &d, uint32_t from)
{
	forget_old_answers();
	for (auto &in : g_in) {
		// Sequence numbers are counted by each sender separately, so only id and number together
		// identify a message.
		if (in.from_id == d.id && in.seq == d.seq) {
			if (in.answered) { /* our answer was lost: send it again */
				// Cleared so that answer() sends the stored status and data again. A repeat that
				// arrives while the call still runs is dropped; the answer follows when the call
				// ends.
				in.answered = false;
				answer(in, in.status);
			}
			return;
		}
	}
	incoming &in = g_in.emplace_back();
	in.from_id = d.id;
	in.from = from;
	in.seq = d.seq;
	in.at = now_ms();
	in.timer.cb = on_invoke_timeout;

	const char *method = method_of(d.opcode);
	uint32_t id;
	if (!method)
		return answer(in, UBUS_STATUS_INVALID_ARGUMENT);
	if (ubus_lookup_id(g_ctx, "lv.inet", &id) != 0)
		return answer(in, UBUS_STATUS_NOT_FOUND);
	blob_buf_init(&g_b, 0);
	if (d.params)
		blob_put_raw(&g_b, blobmsg_data(d.params),
		             static_cast<unsigned>(blobmsg_data_len(d.params)));
	if (ubus_invoke_async(g_ctx, id, method, g_b.head, &in.req) != 0)
		return answer(in, UBUS_STATUS_CONNECTION_FAILED);
	// Set after ubus_invoke_async, which clears the request structure and would wipe them. No
	// reply is lost, since replies are handled only once control returns to the event loop.
	in.req.data_cb = on_data;
	in.req.complete_cb = on_complete;
	in.req.priv = &in;
	ubus_complete_request_async(g_ctx, &in.req);
	uloop_timeout_set(&in.timer, k_invoke_ms);
}

void take_reply(const datagram &d)
{
	for (auto it = g_out.begin(); it != g_out.end(); ++it) {
		for (auto &t : it->targets) {
			// Requiring an unanswered target makes a second copy of a reply harmless; a reply to a
			// message already finished matches nothing and is ignored.
			if (t.answered || t.seq != d.seq || t.id != d.id)
				continue;
			t.answered = true;
			t.status = d.status;
			// d.data points into the receive buffer, which the next datagram overwrites.
			t.data = blob_copy(d.data);
			bool all = true;
			for (auto &other : it->targets)
				all &= other.answered;
			// finish erases the entry being iterated, so the function must return without going
			// round the loops again.
			if (all)
				finish(it);
			arm_resend();
			return;
		}
	}
}

} // namespace syncd
