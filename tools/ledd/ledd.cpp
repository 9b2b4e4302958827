/* ledd: the LED driver of a lab node. Owns the bus object "led" with the
 * method "send_delay" that the daemon's LED layer calls, and records every
 * request so that a viewer can show the LED:
 *
 *   DIR/log    one JSON line per request, appended
 *   DIR/state  what the LEDs show now, one JSON object, replaced by rename
 *
 * DIR is /tmp/ledd unless -d says otherwise. The colours and blinking are the
 * lab's picture of the values the daemon sends (the real driver owns their
 * meaning): LED 1 is the connectivity LED (0 green, 1 red blinking, 2 blue),
 * LED 0 the binding LED (0 white blinking while the node is not bound, -1
 * hands the light over to LED 1). A request with both delays above zero blinks
 * with those delays whatever the value. The bus connection is kept across
 * restarts of the bus daemon. */

#include <getopt.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <libubus.h>
extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
}

namespace
{

struct led_state {
	bool seen = false;
	int state = 0;
	int delay_on = 0;
	int delay_off = 0;
};

std::string g_dir = "/tmp/ledd";
led_state g_leds[2];
unsigned long g_count;
ubus_auto_conn g_conn;

int64_t now_ms()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t wall_ms()
{
	timespec ts{};
	clock_gettime(CLOCK_REALTIME, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct shown {
	const char *colour;
	bool blink;
};

shown what_is_shown()
{
	const led_state &bind = g_leds[0];
	const led_state &conn = g_leds[1];
	if (bind.seen && bind.state == 0)
		return {"white", true};
	if (!conn.seen)
		return {"off", false};
	shown s{"off", false};
	switch (conn.state) {
	case 0:
		s = {"green", false};
		break;
	case 1:
		s = {"red", true};
		break;
	case 2:
		s = {"blue", false};
		break;
	default:
		s = {"off", false};
		break;
	}
	if (conn.delay_on > 0 && conn.delay_off > 0)
		s.blink = true;
	return s;
}

bool write_file(const std::string &path, const std::string &text, bool append)
{
	if (append) {
		FILE *f = fopen(path.c_str(), "ae");
		if (!f)
			return false;
		bool ok = fputs(text.c_str(), f) >= 0;
		return fclose(f) == 0 && ok;
	}
	std::string tmp = path + ".tmp";
	FILE *f = fopen(tmp.c_str(), "we");
	if (!f)
		return false;
	bool ok = fputs(text.c_str(), f) >= 0;
	ok = fclose(f) == 0 && ok;
	return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

void record(int led, int state, int on, int off)
{
	if (led == 0 || led == 1)
		g_leds[led] = {true, state, on, off};
	g_count++;
	char line[256];
	snprintf(line, sizeof line,
	         "{\"mono_ms\":%lld,\"wall_ms\":%lld,\"led\":%d,\"state\":%d,\"delay_on\":%d,"
	         "\"delay_off\":%d}\n",
	         static_cast<long long>(now_ms()), static_cast<long long>(wall_ms()), led, state,
	         on, off);
	if (!write_file(g_dir + "/log", line, true))
		fprintf(stderr, "ledd: cannot append to %s/log: %s\n", g_dir.c_str(),
		        strerror(errno));
	shown s = what_is_shown();
	char st[512];
	snprintf(st, sizeof st,
	         "{\"colour\":\"%s\",\"blink\":%s,\"conn\":%d,\"bind\":%d,\"delay_on\":%d,"
	         "\"delay_off\":%d,\"count\":%lu,\"mono_ms\":%lld}\n",
	         s.colour, s.blink ? "true" : "false", g_leds[1].seen ? g_leds[1].state : -99,
	         g_leds[0].seen ? g_leds[0].state : -99, g_leds[1].delay_on, g_leds[1].delay_off,
	         g_count, static_cast<long long>(now_ms()));
	if (!write_file(g_dir + "/state", st, false))
		fprintf(stderr, "ledd: cannot write %s/state: %s\n", g_dir.c_str(),
		        strerror(errno));
}

enum { A_LED, A_STATE, A_ON, A_OFF, A_MAX };
const blobmsg_policy k_policy[A_MAX] = {
        {"led", BLOBMSG_TYPE_INT32},
        {"state", BLOBMSG_TYPE_INT32},
        {"delay_on", BLOBMSG_TYPE_INT32},
        {"delay_off", BLOBMSG_TYPE_INT32},
};

int as_int(blob_attr *a)
{
	return a ? static_cast<int>(blobmsg_get_u32(a)) : 0;
}

int send_delay_cb(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *msg)
{
	blob_attr *tb[A_MAX] = {};
	blobmsg_parse(k_policy, A_MAX, tb, blob_data(msg), static_cast<unsigned>(blob_len(msg)));
	if (!tb[A_LED] || !tb[A_STATE])
		return UBUS_STATUS_INVALID_ARGUMENT;
	record(as_int(tb[A_LED]), as_int(tb[A_STATE]), as_int(tb[A_ON]), as_int(tb[A_OFF]));
	return UBUS_STATUS_OK;
}

const ubus_method k_methods[] = {UBUS_METHOD("send_delay", send_delay_cb, k_policy)};
ubus_object_type k_type = UBUS_OBJECT_TYPE("led", k_methods);
ubus_object g_object = {};

void connected_cb(ubus_context *ctx)
{
	/* once: after a reconnect the library adds the object again itself */
	int r = ubus_add_object(ctx, &g_object);
	if (r)
		fprintf(stderr, "ledd: cannot add object \"led\": %s\n", ubus_strerror(r));
}

void usage(FILE *to)
{
	fputs("usage: ledd [-s SOCKET] [-d DIR]\n"
	      "Provides the bus object \"led\" (method send_delay) and records each request\n"
	      "in DIR/log (JSON lines) and DIR/state (what the LEDs show). DIR: /tmp/ledd.\n",
	      to);
}

} // namespace

int main(int argc, char **argv)
{
	const char *sock = nullptr;
	int c;
	while ((c = getopt(argc, argv, "s:d:h")) != -1) {
		switch (c) {
		case 's':
			sock = optarg;
			break;
		case 'd':
			g_dir = optarg;
			break;
		case 'h':
			usage(stdout);
			return 0;
		default:
			usage(stderr);
			return 1;
		}
	}
	if (mkdir(g_dir.c_str(), 0755) < 0 && errno != EEXIST) {
		fprintf(stderr, "ledd: cannot create %s: %s\n", g_dir.c_str(), strerror(errno));
		return 1;
	}
	g_object.name = "led";
	g_object.type = &k_type;
	g_object.methods = k_methods;
	g_object.n_methods = static_cast<int>(sizeof k_methods / sizeof k_methods[0]);

	uloop_init();
	g_conn.path = sock;
	g_conn.cb = connected_cb;
	ubus_auto_connect(&g_conn);
	uloop_run();
	ubus_auto_shutdown(&g_conn);
	uloop_done();
	return 0;
}
