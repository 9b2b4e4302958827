// A second bus client for the tests, in its own process: publishes object
// "test", takes commands on stdin and reports what happens on stdout, one
// line each. Reconnects by itself when the bus daemon goes away.
#include <libubus.h>
extern "C" {
#include <libubox/blobmsg_json.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{

// A single-threaded event loop program: bus calls land in the method callbacks, lines on stdin
// become commands, and both kinds can report through say(). Outgoing messages are built in the one
// buffer g_b, which is reset before each is filled. When the connection drops, lost_cb arms a
// timer and retry_cb reconnects and registers the event patterns again. main sets these callbacks
// and adds the object before the loop runs, and reports readiness from within it.
const char *g_sock;
ubus_context *g_ctx;
blob_buf g_b;
ubus_request_data g_deferred[8];
int g_n_deferred;
uloop_timeout g_defer_timer;
uloop_timeout g_retry;
uloop_fd g_stdin;
ubus_event_handler g_ev;
std::string g_patterns[8];
int g_n_patterns;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	fputc('\n', stdout);
	// On a pipe stdout is fully buffered; without the flush a test would wait for a line that is
	// still held here.
	fflush(stdout);
}

enum { ECHO_ID, ECHO_NAME, __ECHO_MAX };
const blobmsg_policy echo_policy[] = {
        {.name = "id", .type = BLOBMSG_TYPE_INT32},
        {.name = "name", .type = BLOBMSG_TYPE_STRING},
};
const blobmsg_policy status_policy[] = {
        {.name = "code", .type = BLOBMSG_TYPE_INT32},
};

int echo_cb(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
            blob_attr *msg) noexcept
{
	blob_buf_init(&g_b, 0);
	blob_attr *cur;
	size_t rem;
	blobmsg_for_each_attr(cur, msg, rem) blobmsg_add_blob(&g_b, cur);
	// The extra field appears only if the request carries a user name, so an echo can hold more
	// than was sent.
	if (req->acl.user)
		blobmsg_add_string(&g_b, "user", req->acl.user);
	ubus_send_reply(ctx, req, g_b.head);
	return 0;
}

int multi_cb(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
             blob_attr *) noexcept
{
	// Resetting the buffer in each round makes three separate replies, with n = 1, 2 and 3, rather
	// than one growing message.
	for (uint32_t i = 1; i <= 3; i++) {
		blob_buf_init(&g_b, 0);
		blobmsg_add_u32(&g_b, "n", i);
		ubus_send_reply(ctx, req, g_b.head);
	}
	return 0;
}

int status_cb(ubus_context *, ubus_object *, ubus_request_data *, const char *,
              blob_attr *msg) noexcept
{
	blob_attr *tb[1];
	blobmsg_parse(status_policy, 1, tb, blob_data(msg), static_cast<unsigned>(blob_len(msg)));
	// The code becomes the status of the call itself: {"code":6} makes the caller see permission
	// denied. A message without a code is an invalid argument.
	return tb[0] ? static_cast<int>(blobmsg_get_u32(tb[0])) : UBUS_STATUS_INVALID_ARGUMENT;
}

void defer_done(uloop_timeout *) noexcept
{
	// Each waiting call gets its data first and its completion second, as the completion ends the
	// request for the caller.
	for (int i = 0; i < g_n_deferred; i++) {
		blob_buf_init(&g_b, 0);
		blobmsg_add_string(&g_b, "late", "yes");
		ubus_send_reply(g_ctx, &g_deferred[i], g_b.head);
		ubus_complete_deferred_request(g_ctx, &g_deferred[i], 0);
	}
	g_n_deferred = 0;
}

int defer_cb(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
             blob_attr *) noexcept
{
	// g_deferred has eight slots, so a ninth call before the timer fires is refused.
	if (g_n_deferred == 8)
		return UBUS_STATUS_NO_MEMORY;
	ubus_defer_request(ctx, req, &g_deferred[g_n_deferred++]);
	g_defer_timer.cb = defer_done;
	// Setting a pending timer again moves it, so calls less than 50 ms apart are answered
	// together, 50 ms after the last of them.
	uloop_timeout_set(&g_defer_timer, 50);
	return 0;
}

int hang_cb(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
            blob_attr *) noexcept
{
	// Deferred but not completed by any code here, so the caller gets no status and waits until
	// its own time limit.
	static ubus_request_data never;
	ubus_defer_request(ctx, req, &never);
	say("hanging");
	return 0;
}

const blobmsg_policy tag_policy[] = {
        {.name = "tag", .type = BLOBMSG_TYPE_STRING},
};

// Reports the caller's descriptor: "fdinfo TAG TEXT" with what it reads from
// it, or "fdinfo TAG none".
int fdinfo_cb(ubus_context *, ubus_object *, ubus_request_data *req, const char *,
              blob_attr *msg) noexcept
{
	blob_attr *tb[1];
	blobmsg_parse(tag_policy, 1, tb, blob_data(msg), static_cast<unsigned>(blob_len(msg)));
	const char *tag = tb[0] ? blobmsg_get_string(tb[0]) : "?";
	int fd = ubus_request_get_caller_fd(req);
	if (fd < 0) {
		say("fdinfo %s none", tag);
		return 0;
	}
	char text[64] = "";
	ssize_t n = read(fd, text, sizeof(text) - 1);
	// A read error or an end of file gives an empty text. The terminator fits because the read
	// stops one byte short of the array.
	text[n > 0 ? n : 0] = '\0';
	close(fd);
	say("fdinfo %s %s", tag, text);
	return 0;
}

// Replies once, then hands the caller a pipe that holds "server text".
int pipe_cb(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
            blob_attr *) noexcept
{
	int p[2];
	if (pipe2(p, O_CLOEXEC) != 0)
		return UBUS_STATUS_SYSTEM_ERROR;
	// Eleven bytes fit into an empty pipe, so this does not block although nobody reads yet.
	// Closing the write end afterwards lets the reader see the end of file after the text.
	if (write(p[1], "server text", 11) != 11)
		perror("write");
	close(p[1]);
	blob_buf_init(&g_b, 0);
	blobmsg_add_string(&g_b, "reply", "data");
	ubus_send_reply(ctx, req, g_b.head);
	// The read end is handed over to the request, so it is not closed here.
	ubus_request_set_fd(ctx, req, p[0]);
	say("piped");
	return 0;
}

const ubus_method test_methods[] = {
        UBUS_METHOD("echo", echo_cb, echo_policy),
        UBUS_METHOD_NOARG("multi", multi_cb),
        UBUS_METHOD("status", status_cb, status_policy),
        UBUS_METHOD_NOARG("defer", defer_cb),
        UBUS_METHOD_NOARG("hang", hang_cb),
        UBUS_METHOD("fdinfo", fdinfo_cb, tag_policy),
        UBUS_METHOD_NOARG("pipe", pipe_cb),
};
ubus_object_type test_type = UBUS_OBJECT_TYPE("test", test_methods);

void subscribe_cb(ubus_context *, ubus_object *obj) noexcept
{
	say("subscribers %d", obj->has_subscribers ? 1 : 0);
}

ubus_object g_obj = {
        .avl = {},
        .name = "test",
        .id = 0,
        .path = nullptr,
        .type = &test_type,
        .subscribe_cb = subscribe_cb,
        .has_subscribers = false,
        .methods = test_methods,
        .n_methods = ARRAY_SIZE(test_methods),
};

void event_cb(ubus_context *, ubus_event_handler *, const char *type, blob_attr *msg) noexcept
{
	char *s = blobmsg_format_json(msg, true);
	say("event %s %s", type, s ? s : "");
	free(s);
}

void lost_cb(ubus_context *) noexcept
{
	say("lost");
	uloop_timeout_set(&g_retry, 50);
}

void retry_cb(uloop_timeout *t) noexcept
{
	// The timer arms itself again on failure, so attempts go on every 50 ms until the daemon is
	// back or the loop ends.
	if (ubus_reconnect(g_ctx, g_sock) != 0) {
		uloop_timeout_set(t, 50);
		return;
	}
	// A reconnect opens a new socket, which has to be put on the loop before messages can be
	// received.
	ubus_add_uloop(g_ctx);
	// patterns are not restored by a reconnect
	for (int i = 0; i < g_n_patterns; i++)
		ubus_register_event_handler(g_ctx, &g_ev, g_patterns[i].c_str());
	say("reconnected %08x", g_obj.id);
}

bool load_json(const char *json)
{
	blob_buf_init(&g_b, 0);
	// No JSON gives an empty message and counts as success. Malformed JSON makes the condition in
	// command() false, so that line ends as "bad command".
	return !json || blobmsg_add_json_from_string(&g_b, json);
}

// One command per line: "notify TYPE [JSON]", "notify_wait TYPE [JSON]",
// "send NAME [JSON]", "listen PATTERN", "remove", "add", "quit".
void command(char *line)
{
	char *cmd = strtok(line, " ");
	char *arg = strtok(nullptr, " ");
	// With no delimiters strtok returns the whole rest of the line, so the JSON may contain
	// spaces.
	char *json = strtok(nullptr, "");
	if (!cmd)
		return;
	std::string c = cmd;
	if ((c == "notify" || c == "notify_wait") && arg && load_json(json)) {
		// With -1 the peer does not wait for its subscribers, while notify_wait gives them up to
		// 1000 ms to answer.
		int r = ubus_notify(g_ctx, &g_obj, arg, g_b.head, c == "notify" ? -1 : 1000);
		say("notified %d", r);
	} else if (c == "send" && arg && load_json(json)) {
		say("sent %d", ubus_send_event(g_ctx, arg, g_b.head));
	} else if (c == "listen" && arg) {
		int r = ubus_register_event_handler(g_ctx, &g_ev, arg);
		// Only patterns that were registered are remembered for retry_cb, up to eight.
		if (!r && g_n_patterns < 8)
			g_patterns[g_n_patterns++] = arg;
		say("listening %d", r);
	} else if (c == "remove") {
		say("removed %d", ubus_remove_object(g_ctx, &g_obj));
	} else if (c == "add") {
		say("added %d", ubus_add_object(g_ctx, &g_obj));
	} else if (c == "quit") {
		uloop_end();
	} else {
		say("bad command");
	}
}

void stdin_cb(uloop_fd *u, unsigned int) noexcept
{
	// Static, so that a line cut off by one read is completed by the next.
	static char buf[4096];
	static size_t len;
	ssize_t n = read(u->fd, buf + len, sizeof(buf) - 1 - len);
	// Closing stdin stops the peer. So does a line of 4095 bytes without a newline, because the
	// read then asks for 0 bytes and returns 0.
	if (n <= 0) {
		uloop_end();
		return;
	}
	len += static_cast<size_t>(n);
	char *nl;
	while ((nl = static_cast<char *>(memchr(buf, '\n', len)))) {
		*nl = '\0';
		command(buf);
		size_t used = static_cast<size_t>(nl - buf) + 1;
		// Moves the unread rest to the front: after "add\nqu", used is 4 and the two bytes "qu"
		// stay for the next read.
		memmove(buf, nl + 1, len - used);
		len -= used;
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
		return 2;
	}
	g_sock = argv[1];
	g_ctx = ubus_connect(g_sock);
	if (!g_ctx) {
		say("connect failed");
		return 1;
	}
	// Replaces the default handler of libubus, which would end the loop when the daemon goes away.
	g_ctx->connection_lost = lost_cb;
	g_retry.cb = retry_cb;
	g_ev.cb = event_cb;
	ubus_add_uloop(g_ctx);
	// Static, so that the lambda below needs no capture and can serve as a plain callback pointer.
	static int added;
	added = ubus_add_object(g_ctx, &g_obj);
	/* said from inside the loop: a SIGTERM from then on ends it */
	static uloop_timeout ready;
	ready.cb = [](uloop_timeout *) { say("ready %d %08x", added, g_obj.id); };
	uloop_timeout_set(&ready, 0);
	g_stdin.fd = STDIN_FILENO;
	g_stdin.cb = stdin_cb;
	uloop_fd_add(&g_stdin, ULOOP_READ);
	uloop_run();
	uloop_fd_delete(&g_stdin);
	ubus_free(g_ctx);
	blob_buf_free(&g_b);
	uloop_done();
	return 0;
}
