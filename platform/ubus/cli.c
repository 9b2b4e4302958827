/* Command-line client of the bus. */
#include <errno.h>
#include <limits.h>
#include <libubox/blobmsg_json.h>
#include <libubus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static struct blob_buf g_b;
static int g_timeout = 30;
/* listen and subscribe run until killed unless a timeout was asked for */
static bool g_timeout_given;
static bool g_simple;
static bool g_verbose;
static int g_monitor_dir = -1;
static uint32_t g_monitor_mask;
static const char *g_progname;

static void cli_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void cli_error(const char *fmt, ...)
{
	va_list ap;

	if (g_simple)
		return;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
}

static void print_json(struct blob_attr *msg, bool compact)
{
	char *s = blobmsg_format_json_indent(msg, true, compact || g_simple ? -1 : 0);

	if (s) {
		printf("%s\n", s);
		free(s);
	}
}

/* ---- list ---- */

static const char *format_type(int type)
{
	switch (type) {
	case BLOBMSG_TYPE_STRING:
		return "String";
	case BLOBMSG_TYPE_INT32:
		return "Integer";
	case BLOBMSG_TYPE_INT8:
		return "Boolean";
	case BLOBMSG_TYPE_ARRAY:
		return "Array";
	case BLOBMSG_TYPE_TABLE:
		return "Table";
	default:
		return "(unknown)";
	}
}

static void list_cb(struct ubus_context *ctx, struct ubus_object_data *obj, void *priv)
{
	struct blob_attr *method, *arg;
	size_t rem, rem2;

	(void)ctx;
	(void)priv;
	if (!g_verbose) {
		printf("%s\n", obj->path);
		return;
	}
	printf("'%s' @%08x\n", obj->path, obj->id);
	if (!obj->signature)
		return;
	blob_for_each_attr(method, obj->signature, rem)
	{
		bool first = true;

		if (!blobmsg_check_attr_len(method, true, rem))
			continue;
		printf("\t\"%s\":{", blobmsg_name(method));
		blobmsg_for_each_attr(arg, method, rem2)
		{
			if (blobmsg_type(arg) != BLOBMSG_TYPE_INT32 || blobmsg_data_len(arg) != 4)
				continue;
			printf("%s\"%s\":\"%s\"", first ? "" : ",", blobmsg_name(arg),
			       format_type((int)blobmsg_get_u32(arg)));
			first = false;
		}
		printf("}\n");
	}
}

static int cmd_list(struct ubus_context *ctx, int argc, char **argv)
{
	if (argc > 1)
		return -2;
	return ubus_lookup(ctx, argc ? argv[0] : NULL, list_cb, NULL);
}

/* ---- call ---- */

static void call_data_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	(void)req;
	(void)type;
	print_json(msg, false);
}

static int cmd_call(struct ubus_context *ctx, int argc, char **argv)
{
	/* a lookup of an object hidden from us succeeds without an id: the call
	 * then goes nowhere and is answered "Not found" */
	uint32_t id = 0;
	int ret;

	if (argc < 2 || argc > 3)
		return -2;
	blob_buf_init(&g_b, 0);
	if (argc == 3 && !blobmsg_add_json_from_string(&g_b, argv[2])) {
		ret = UBUS_STATUS_PARSE_ERROR;
		goto failed;
	}
	ret = ubus_lookup_id(ctx, argv[0], &id);
	if (ret)
		return ret;
	ret = ubus_invoke(ctx, id, argv[1], g_b.head, call_data_cb, NULL, g_timeout * 1000);
	if (!ret)
		return 0;
failed:
	/* scripts see the whole command and 256 - status; people see the status */
	if (!g_simple && !isatty(STDERR_FILENO)) {
		fprintf(stderr, "Command failed: ubus call %s %s%s%s (%s)\n", argv[0], argv[1],
		        argc == 3 ? " " : "", argc == 3 ? argv[2] : "", ubus_strerror(ret));
		return -ret;
	}
	return ret;
}

/* ---- listen / subscribe ---- */

static void print_event(const char *type, struct blob_attr *msg)
{
	char *s = blobmsg_format_json(msg, true);

	printf("{ \"%s\": %s }\n", type, s ? s : "{}");
	fflush(stdout);
	free(s);
}

static void listen_cb(struct ubus_context *ctx, struct ubus_event_handler *ev, const char *type,
                      struct blob_attr *msg)
{
	(void)ctx;
	(void)ev;
	print_event(type, msg);
}

static void lost_cb(struct ubus_context *ctx)
{
	(void)ctx;
	uloop_end();
}

static void timeout_end(struct uloop_timeout *t)
{
	(void)t;
	uloop_end();
}

static void run_loop(struct ubus_context *ctx)
{
	struct uloop_timeout t = {.cb = timeout_end};

	ctx->connection_lost = lost_cb;
	ubus_add_uloop(ctx);
	if (g_timeout_given && g_timeout)
		uloop_timeout_set(&t, g_timeout * 1000);
	uloop_run();
	uloop_timeout_cancel(&t);
}

static int cmd_listen(struct ubus_context *ctx, int argc, char **argv)
{
	static struct ubus_event_handler ev = {.cb = listen_cb};
	int ret = 0;

	if (!argc)
		ret = ubus_register_event_handler(ctx, &ev, "*");
	for (int i = 0; i < argc && !ret; i++)
		ret = ubus_register_event_handler(ctx, &ev, argv[i]);
	if (ret) {
		cli_error("Error while registering for event '%s': %s\n", argc ? argv[0] : "*",
		          ubus_strerror(ret));
		return -1;
	}
	run_loop(ctx);
	return 0;
}

static int subscribe_cb(struct ubus_context *ctx, struct ubus_object *obj,
                        struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	(void)ctx;
	(void)obj;
	(void)req;
	print_event(method, msg);
	return 0;
}

static void subscribe_remove_cb(struct ubus_context *ctx, struct ubus_subscriber *s, uint32_t id)
{
	(void)ctx;
	(void)s;
	(void)id;
}

static int cmd_subscribe(struct ubus_context *ctx, int argc, char **argv)
{
	static struct ubus_subscriber sub = {.cb = subscribe_cb, .remove_cb = subscribe_remove_cb};
	int ret;

	if (!argc)
		return -2;
	ret = ubus_register_subscriber(ctx, &sub);
	if (ret) {
		cli_error("Failed to add subscriber: %s\n", ubus_strerror(ret));
		return -1;
	}
	for (int i = 0; i < argc; i++) {
		uint32_t id = 0;

		ret = ubus_lookup_id(ctx, argv[i], &id);
		if (!ret)
			ret = ubus_subscribe(ctx, &sub, id);
		if (ret) {
			cli_error("Error while registering for event '%s': %s\n", argv[i],
			          ubus_strerror(ret));
			return -1;
		}
	}
	run_loop(ctx);
	return 0;
}

/* ---- send ---- */

static int cmd_send(struct ubus_context *ctx, int argc, char **argv)
{
	if (argc < 1 || argc > 2)
		return -2;
	blob_buf_init(&g_b, 0);
	if (argc == 2 && !blobmsg_add_json_from_string(&g_b, argv[1]))
		return UBUS_STATUS_PARSE_ERROR;
	return ubus_send_event(ctx, argv[0], g_b.head);
}

/* ---- wait_for ---- */

struct wait_data {
	struct ubus_event_handler ev;
	struct uloop_timeout timeout;
	char **pending;
	int n_pending;
	int n_left;
	bool timed_out;
};

static void wait_mark(struct wait_data *w, const char *path)
{
	for (int i = 0; i < w->n_pending; i++) {
		if (w->pending[i] && !strcmp(w->pending[i], path)) {
			w->pending[i] = NULL;
			w->n_left--;
		}
	}
	if (!w->n_left)
		uloop_end();
}

static void wait_event_cb(struct ubus_context *ctx, struct ubus_event_handler *ev, const char *type,
                          struct blob_attr *msg)
{
	static const struct blobmsg_policy policy = {.name = "path", .type = BLOBMSG_TYPE_STRING};
	struct wait_data *w = container_of(ev, struct wait_data, ev);
	struct blob_attr *path;

	(void)ctx;
	(void)type;
	blobmsg_parse(&policy, 1, &path, blob_data(msg), (unsigned int)blob_len(msg));
	if (path)
		wait_mark(w, blobmsg_get_string(path));
}

static void wait_timeout_cb(struct uloop_timeout *t)
{
	struct wait_data *w = container_of(t, struct wait_data, timeout);

	w->timed_out = true;
	uloop_end();
}

static int cmd_wait_for(struct ubus_context *ctx, int argc, char **argv)
{
	struct wait_data w = {.ev = {.cb = wait_event_cb}, .timeout = {.cb = wait_timeout_cb}};
	int ret;

	if (!argc)
		return -2;
	/* names still awaited; argv keeps them all for the lookups */
	w.pending = calloc((size_t)argc, sizeof(*w.pending));
	if (!w.pending)
		return UBUS_STATUS_UNKNOWN_ERROR;
	memcpy(w.pending, argv, (size_t)argc * sizeof(*w.pending));
	w.n_pending = w.n_left = argc;
	ret = ubus_register_event_handler(ctx, &w.ev, "ubus.object.add");
	if (ret) {
		free(w.pending);
		return ret;
	}
	/* objects that already exist count right away; later ones arrive as events */
	for (int i = 0; i < argc; i++) {
		uint32_t id;

		/* the lookup may have dispatched the object's add event already */
		if (!ubus_lookup_id(ctx, argv[i], &id) && w.pending[i]) {
			w.pending[i] = NULL;
			w.n_left--;
		}
	}
	if (w.n_left) {
		ctx->connection_lost = lost_cb;
		ubus_add_uloop(ctx);
		if (g_timeout)
			uloop_timeout_set(&w.timeout, g_timeout * 1000);
		uloop_run();
		uloop_timeout_cancel(&w.timeout);
	}
	free(w.pending);
	if (w.n_left)
		return w.timed_out ? UBUS_STATUS_TIMEOUT : UBUS_STATUS_CONNECTION_FAILED;
	return 0;
}

/* ---- monitor ---- */

static const char *const msg_type_names[] = {
        [UBUS_MSG_HELLO] = "hello",
        [UBUS_MSG_STATUS] = "status",
        [UBUS_MSG_DATA] = "data",
        [UBUS_MSG_PING] = "ping",
        [UBUS_MSG_LOOKUP] = "lookup",
        [UBUS_MSG_INVOKE] = "invoke",
        [UBUS_MSG_ADD_OBJECT] = "add_object",
        [UBUS_MSG_REMOVE_OBJECT] = "remove_object",
        [UBUS_MSG_SUBSCRIBE] = "subscribe",
        [UBUS_MSG_UNSUBSCRIBE] = "unsubscribe",
        [UBUS_MSG_NOTIFY] = "notify",
};

static const char *const attr_names[UBUS_ATTR_MAX] = {
        [UBUS_ATTR_STATUS] = "status",
        [UBUS_ATTR_OBJPATH] = "objpath",
        [UBUS_ATTR_OBJID] = "objid",
        [UBUS_ATTR_METHOD] = "method",
        [UBUS_ATTR_OBJTYPE] = "objtype",
        [UBUS_ATTR_SIGNATURE] = "signature",
        [UBUS_ATTR_DATA] = "data",
        [UBUS_ATTR_TARGET] = "target",
        [UBUS_ATTR_ACTIVE] = "active",
        [UBUS_ATTR_NO_REPLY] = "no_reply",
        [UBUS_ATTR_SUBSCRIBERS] = "subscribers",
        [UBUS_ATTR_USER] = "user",
        [UBUS_ATTR_GROUP] = "group",
};

/* The body's top-level attributes as a JSON object for the traffic lines: in
 * the order of their ids, whatever the order on the wire; of a repeated id the
 * last one. */
static char *monitor_body_json(struct blob_attr *data)
{
	struct blob_attr *tb[UBUS_ATTR_MAX] = {0};
	struct blob_buf b = {0};
	struct blob_attr *cur;
	size_t rem;
	char *s;

	blob_for_each_attr(cur, data, rem)
	{
		if (blob_id(cur) < UBUS_ATTR_MAX)
			tb[blob_id(cur)] = cur;
	}
	blob_buf_init(&b, 0);
	for (unsigned int id = 0; id < UBUS_ATTR_MAX; id++) {
		const char *name = attr_names[id];

		cur = tb[id];
		if (!cur || !name)
			continue;
		switch (id) {
		case UBUS_ATTR_OBJPATH:
		case UBUS_ATTR_METHOD:
		case UBUS_ATTR_USER:
		case UBUS_ATTR_GROUP:
			if (blob_len(cur) && ((char *)blob_data(cur))[blob_len(cur) - 1] == '\0')
				blobmsg_add_string(&b, name, blob_data(cur));
			break;
		case UBUS_ATTR_DATA:
		case UBUS_ATTR_SIGNATURE:
			blobmsg_add_field(&b, BLOBMSG_TYPE_TABLE, name, blob_data(cur),
			                  (unsigned int)blob_len(cur));
			break;
		case UBUS_ATTR_ACTIVE:
		case UBUS_ATTR_NO_REPLY:
			if (blob_len(cur) == 1)
				blobmsg_add_u8(&b, name, blob_get_u8(cur));
			break;
		case UBUS_ATTR_SUBSCRIBERS:
			break;
		default:
			if (blob_len(cur) == 4)
				blobmsg_add_u32(&b, name, blob_get_u32(cur));
			break;
		}
	}
	s = blobmsg_format_json(b.head, true);
	blob_buf_free(&b);
	return s;
}

static void monitor_cb(struct ubus_context *ctx, uint32_t seq, struct blob_attr *msg)
{
	struct blob_attr *tb[UBUS_MONITOR_MAX] = {0};
	struct blob_attr *cur;
	size_t rem;
	uint32_t client, peer, type;
	bool send;
	char *data;
	char tbuf[16];

	(void)ctx;
	(void)seq;
	blob_for_each_attr(cur, msg, rem)
	{
		if (blob_id(cur) < UBUS_MONITOR_MAX)
			tb[blob_id(cur)] = cur;
	}
	if (!tb[UBUS_MONITOR_CLIENT] || blob_len(tb[UBUS_MONITOR_CLIENT]) != 4 ||
	    !tb[UBUS_MONITOR_PEER] || blob_len(tb[UBUS_MONITOR_PEER]) != 4 ||
	    !tb[UBUS_MONITOR_SEND] || blob_len(tb[UBUS_MONITOR_SEND]) != 1 ||
	    !tb[UBUS_MONITOR_TYPE] || blob_len(tb[UBUS_MONITOR_TYPE]) != 4 ||
	    !tb[UBUS_MONITOR_DATA])
		return;
	client = blob_get_u32(tb[UBUS_MONITOR_CLIENT]);
	peer = blob_get_u32(tb[UBUS_MONITOR_PEER]);
	send = blob_get_u8(tb[UBUS_MONITOR_SEND]);
	type = blob_get_u32(tb[UBUS_MONITOR_TYPE]);
	if (g_monitor_mask && (type >= 32 || !(g_monitor_mask & (1u << type))))
		return;
	if (g_monitor_dir >= 0 && g_monitor_dir != send)
		return;
	data = monitor_body_json(tb[UBUS_MONITOR_DATA]);
	if (type < ARRAY_SIZE(msg_type_names) && msg_type_names[type])
		snprintf(tbuf, sizeof(tbuf), "%s", msg_type_names[type]);
	else
		snprintf(tbuf, sizeof(tbuf), "%u", type);
	printf("%s %08x #%08x %14s: %s\n", send ? "->" : "<-", client, peer, tbuf,
	       data ? data : "{}");
	fflush(stdout);
	free(data);
}

static int cmd_monitor(struct ubus_context *ctx, int argc, char **argv)
{
	int ret;

	(void)argv;
	if (argc)
		return -2;
	ctx->monitor_cb = monitor_cb;
	ret = ubus_monitor_start(ctx);
	if (ret)
		return ret;
	run_loop(ctx);
	ubus_monitor_stop(ctx);
	return 0;
}

static bool add_monitor_type(const char *name)
{
	for (size_t i = 0; i < ARRAY_SIZE(msg_type_names); i++) {
		if (msg_type_names[i] && !strcmp(msg_type_names[i], name)) {
			g_monitor_mask |= 1u << i;
			return true;
		}
	}
	return false;
}

/* ---- main ---- */

/* Returns the exit status for a bad command line. */
static int usage(int status)
{
	fprintf(stderr,
	        "Usage: %s [<options>] <command> [arguments...]\n"
	        "Options:\n"
	        " -s <socket>:\t\tSet the unix domain socket to connect to\n"
	        " -t <timeout>:\t\tSet the timeout (in seconds) for a command to complete\n"
	        " -S:\t\t\tUse simplified output (for scripts)\n"
	        " -v:\t\t\tMore verbose output\n"
	        " -m <type>:\t\t(for monitor): include a specific message type\n"
	        "\t\t\t(can be used more than once)\n"
	        " -M <r|t>\t\t(for monitor): only capture received or transmitted traffic\n"
	        "\n"
	        "Commands:\n"
	        " - list [<path>]\t\t\tList objects\n"
	        " - call <path> <method> [<message>]\tCall an object method\n"
	        " - subscribe <path> [<path>...]\tSubscribe to object(s) notifications\n"
	        " - listen [<path>...]\t\t\tListen for events\n"
	        " - send <type> [<message>]\t\tSend an event\n"
	        " - wait_for <object> [<object>...]\tWait for multiple objects to appear on ubus\n"
	        " - monitor\t\t\t\tMonitor ubus traffic\n"
	        "\n",
	        g_progname);
	return status;
}

static const struct {
	const char *name;
	int (*cb)(struct ubus_context *ctx, int argc, char **argv);
} commands[] = {
        {"list", cmd_list},       {"call", cmd_call},           {"listen", cmd_listen},
        {"send", cmd_send},       {"subscribe", cmd_subscribe}, {"wait_for", cmd_wait_for},
        {"monitor", cmd_monitor},
};

int main(int argc, char **argv)
{
	const char *socket_path = NULL;
	struct ubus_context *ctx;
	int ch, ret = -2;

	g_progname = argv[0];
	while ((ch = getopt(argc, argv, "m:M:s:t:Sv")) != -1) {
		switch (ch) {
		case 's':
			socket_path = optarg;
			break;
		case 't': {
			/* read as atoi does ("abc" is 0: no timeout), but a value whose
			 * milliseconds do not fit an int is 0 as well */
			long t = strtol(optarg, NULL, 10);

			g_timeout = t < 0 || t > INT_MAX / 1000 ? 0 : (int)t;
			g_timeout_given = true;
			break;
		}
		case 'S':
			g_simple = true;
			break;
		case 'v':
			g_verbose = true;
			break;
		case 'm':
			if (!add_monitor_type(optarg)) {
				fprintf(stderr, "Unknown message type: %s\n", optarg);
				return usage(1);
			}
			break;
		case 'M':
			if (optarg[0] == 'r' || optarg[0] == 't') {
				g_monitor_dir = optarg[0] == 't';
				break;
			}
			return usage(1);
		default:
			return usage(1);
		}
	}
	argc -= optind;
	argv += optind;
	if (argc < 1)
		return usage(1);

	for (size_t i = 0; i < ARRAY_SIZE(commands); i++) {
		if (strcmp(commands[i].name, argv[0]) != 0)
			continue;
		ctx = ubus_connect(socket_path);
		if (!ctx) {
			cli_error("Failed to connect to ubus\n");
			return 255;
		}
		ret = commands[i].cb(ctx, argc - 1, argv + 1);
		ubus_free(ctx);
		blob_buf_free(&g_b);
		break;
	}
	if (ret == -2)
		return usage(254);
	if (ret > 0)
		cli_error("Command failed: %s\n", ubus_strerror(ret));
	return ret < 0 ? 256 + ret : ret;
}
