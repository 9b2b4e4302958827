/* A test "lv.inet" on one node's bus: prints every call as
 *   call METHOD JSON TYPES
 * (TYPES names each member's blobmsg type, nested ones in brackets) and
 * answers "request" with {"conn": CONN, "sent_at": [7, 8]}; with CONN
 * "silent" it answers no call at all. Prints "ready" once the object is on the bus.
 *   inet_object SOCKET CONN|silent */
#include <libubus.h>
extern "C" {
#include <libubox/blobmsg_json.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

const char *g_conn;
blob_buf g_b;
ubus_request_data g_held[64];
int g_nheld;

std::string types(blob_attr *list, bool names)
{
	static const char *k_names[] = {"unspec", "array", "table", "string", "int64",
	                                "int32",  "int16", "bool",  "double"};
	std::string out;
	blob_attr *cur;
	size_t rem;
	blobmsg_for_each_attr(cur, list, rem)
	{
		if (!out.empty())
			out += " ";
		if (names)
			out += std::string(blobmsg_name(cur)) + ":";
		int t = blobmsg_type(cur);
		out += t <= BLOBMSG_TYPE_DOUBLE ? k_names[t] : "?";
		if (t == BLOBMSG_TYPE_TABLE || t == BLOBMSG_TYPE_ARRAY)
			out += "(" + types(cur, t == BLOBMSG_TYPE_TABLE) + ")";
	}
	return out;
}

int handle(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *method,
           blob_attr *msg)
{
	char *json = blobmsg_format_json(msg, true);
	printf("call %s %s %s\n", method, json ? json : "?", types(msg, true).c_str());
	fflush(stdout);
	free(json);
	if (!strcmp(g_conn, "silent")) {
		if (g_nheld < 64)
			ubus_defer_request(ctx, req, &g_held[g_nheld++]);
		return 0;
	}
	if (strcmp(method, "request") != 0)
		return 0;
	blob_buf_init(&g_b, 0);
	blobmsg_add_u32(&g_b, "conn", static_cast<uint32_t>(atoi(g_conn)));
	void *a = blobmsg_open_array(&g_b, "sent_at");
	blobmsg_add_u32(&g_b, nullptr, 7);
	blobmsg_add_u32(&g_b, nullptr, 8);
	blobmsg_close_array(&g_b, a);
	ubus_send_reply(ctx, req, g_b.head);
	return 0;
}

ubus_method g_methods[] = {
        {.name = "up", .handler = handle, .mask = 0, .tags = 0, .policy = nullptr, .n_policy = 0},
        {.name = "down", .handler = handle, .mask = 0, .tags = 0, .policy = nullptr, .n_policy = 0},
        {.name = "request",
         .handler = handle,
         .mask = 0,
         .tags = 0,
         .policy = nullptr,
         .n_policy = 0},
};
ubus_object_type g_type = UBUS_OBJECT_TYPE("lv.inet", g_methods);
ubus_object g_obj;

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: inet_object SOCKET CONN|silent\n");
		return 2;
	}
	g_conn = argv[2];
	uloop_init();
	ubus_context *ctx = ubus_connect(argv[1]);
	if (!ctx) {
		fprintf(stderr, "inet_object: no bus at %s\n", argv[1]);
		return 1;
	}
	ubus_add_uloop(ctx);
	g_obj.name = "lv.inet";
	g_obj.type = &g_type;
	g_obj.methods = g_methods;
	g_obj.n_methods = ARRAY_SIZE(g_methods);
	if (ubus_add_object(ctx, &g_obj) != 0)
		return 1;
	printf("ready\n");
	fflush(stdout);
	uloop_run();
	ubus_free(ctx);
	uloop_done();
	return 0;
}
