/* The bus object "lv.diag" of the real daemon: each cause reached by the fault
 * that produces it, on a main AP (a WAN to an ISP namespace with a DNS server
 * the test steers, forwarding counters from libfwdstat) and on a satellite
 * (its main AP a peer namespace behind br-lan); the figures, the history, the
 * object's life beside "lv". */

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component/detect/wan_sandbox.h"
#include "process.h"

using namespace std::chrono_literals;

namespace
{

constexpr const char *k_fap_mac = "02:00:00:00:0f:01";
constexpr const char *k_fap_ip = "192.0.2.2";

enum class node { main_ap, satellite };

class DiagNode
{
      public:
	explicit DiagNode(lv::Sandbox &sb) : sb_(sb) {}

	/* A main AP's WAN and files; the resolver answers as the word says. */
	::testing::AssertionResult main_ap(const std::string &answer)
	{
		if (!lv::wan(sb_) || !lv::main_ap_files(sb_))
			return ::testing::AssertionFailure() << sb_.last_error();
		set_answer(answer);
		if (sb_.spawn({LV_DNS_ANSWERER, lv::WAN_GW_IP, "/tmp/dns_answer"},
		              {.netns = "isp", .stdout_file = (sb_.root() / "dns.log").string()}) <=
		            0 ||
		    !sb_.wait_file_contains(sb_.root() / "dns.log", "ready", 5s))
			return ::testing::AssertionFailure() << "no resolver: " << sb_.last_error();
		(void)sb_.write_file(sb_.tmp_path("fwd_counters"), "1000 1000\n");
		return ::testing::AssertionSuccess();
	}
	/* A bound satellite in Router mode whose main AP answers echo requests;
	 * its neighbour entry is learnt by one ping, as any traffic would. */
	::testing::AssertionResult satellite()
	{
		for (const lv::Status &st :
		     {sb_.add_peer("fap"), sb_.bridge("br-lan"), sb_.veth("lan0", "veth1", "fap"),
		      sb_.attach("lan0", "br-lan"), sb_.link_up("lan0"),
		      sb_.address("br-lan", "192.0.2.1/24"), sb_.set_mac("veth1", k_fap_mac, "fap"),
		      sb_.address("veth1", std::string(k_fap_ip) + "/24", "fap")})
			if (!st)
				return ::testing::AssertionFailure() << st;
		if (!sb_.run({"ping", "-c", "1", "-W", "2", k_fap_ip}, 5s).ok())
			return ::testing::AssertionFailure() << "main AP not reachable";
		files({{"group-info", R"({"role":"RE"})"},
		       {"is_binded", "1\n"},
		       {"sys_mode", "Router\n"},
		       {"work_mode",
		        std::string(R"({"work_mode":"RE","net_type":"RE","link2ap":1,)") +
		                R"("cap_mac":")" + k_fap_mac + R"("})"}});
		return ::testing::AssertionSuccess();
	}
	void files(const std::vector<std::pair<std::string, std::string>> &list)
	{
		for (const auto &[name, content] : list)
			ASSERT_TRUE(sb_.write_file(sb_.tmp_path(name), content));
	}
	void set_answer(const std::string &how)
	{
		ASSERT_TRUE(sb_.write_file(sb_.tmp_path("dns_answer"), how + "\n"));
	}
	::testing::AssertionResult start()
	{
		bus_ = lv::start_bus(sb_);
		if (bus_ <= 0)
			return ::testing::AssertionFailure() << sb_.last_error();
		daemon_ = sb_.spawn(
		        {lv::bin("linkvane"), "-l", "d"},
		        {.env = {"LD_PRELOAD=" LV_FWDSTAT_NAME, "LD_LIBRARY_PATH=" LV_FWDSTAT_DIR,
		                 "LV_FWDSTAT_FILE=/tmp/fwd_counters",
		                 "ASAN_OPTIONS=verify_asan_link_order=0"}});
		if (daemon_ <= 0)
			return ::testing::AssertionFailure() << sb_.last_error();
		auto r = sb_.run(lv::ubus_cli({"-t", "5", "wait_for", "lv.diag"}), 10s);
		if (!r.ok())
			return ::testing::AssertionFailure() << r << sb_.console();
		return ::testing::AssertionSuccess();
	}
	void stop()
	{
		if (daemon_ > 0) {
			EXPECT_EQ(sb_.stop(daemon_), 0) << sb_.console();
		}
		daemon_ = -1;
	}
	lv::RunResult call(const std::string &obj, const std::string &method,
	                   const std::string &args = "{}")
	{
		return sb_.run(lv::ubus_cli({"-S", "-t", "5", "call", obj, method, args}), 10s);
	}
	std::string status()
	{
		return last_ = call("lv.diag", "status").out;
	}
	/* the reply of "status" begins with want within the bound */
	::testing::AssertionResult wait_status(const std::string &want,
	                                       std::chrono::milliseconds bound)
	{
		if (lv::wait_until(bound, [&] { return status().rfind(want, 0) == 0; }))
			return ::testing::AssertionSuccess();
		return ::testing::AssertionFailure()
		       << "want " << want << "\nlast " << last_ << "\n"
		       << sb_.console();
	}
	lv::RunResult link(const char *device, const char *action)
	{
		return sb_.run(lv::ubus_cli({"send", "network.device.link",
		                             std::string(R"({"action":")") + action +
		                                     R"(","device":")" + device + R"("})"}),
		               5s);
	}
	lv::RunResult in_peer(const char *ns, std::vector<std::string> argv)
	{
		argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
		return sb_.run(argv, 10s);
	}
	lv::Sandbox &sb()
	{
		return sb_;
	}
	pid_t bus() const
	{
		return bus_;
	}
	pid_t restart_bus()
	{
		return bus_ = lv::start_bus(sb_);
	}

      private:
	lv::Sandbox &sb_;
	pid_t bus_ = -1;
	pid_t daemon_ = -1;
	std::string last_;
};

std::string state(int status, const char *desc, const char *cause)
{
	return "{\"status\":" + std::to_string(status) + ",\"desc\":\"" + desc + "\",\"cause\":\"" +
	       cause + "\"";
}

const std::string k_online = state(0, "ONLINE", "dns-public-answer");

void drop_echo_requests(DiagNode &n)
{
	for (std::vector<std::string> cmd :
	     {std::vector<std::string>{"nft", "add", "table", "ip", "lvtest"},
	      {"nft", "add", "chain", "ip", "lvtest", "in",
	       "{ type filter hook input priority 0 ; }"},
	      {"nft", "add", "rule", "ip", "lvtest", "in", "icmp", "type", "echo-request", "drop"}})
		ASSERT_TRUE(n.in_peer("fap", cmd).ok());
}

/* One fault and the cause it must produce. */
struct fault_case {
	const char *name;
	node kind;
	/* before the daemon starts: the node's files and the resolver's answer */
	std::function<void(DiagNode &)> prepare;
	std::string before; /* the state reached first, empty to skip */
	std::function<void(DiagNode &)> fault;
	std::string expect;
	std::chrono::milliseconds bound;
};

const fault_case k_faults[] = {
        /* a main AP */
        {"MainApOnline", node::main_ap, nullptr, "", nullptr, k_online, 10s},
        {"WanLinkDown", node::main_ap, nullptr, k_online,
         [](DiagNode &n) { ASSERT_TRUE(n.link("br-wan", "down").ok()); },
         state(1, "OFFLINE", "wan-link-down"), 5s},
        {"SinkholeAnswer", node::main_ap, [](DiagNode &n) { n.set_answer("0.0.0.0"); }, "", nullptr,
         state(1, "OFFLINE", "dns-non-public-answer"), 10s},
        {"ResolverRefuses", node::main_ap, [](DiagNode &n) { n.set_answer("refused"); }, "",
         nullptr, state(1, "OFFLINE", "dns-error"), 10s},
        /* three attempts of 3 s to the one nameserver */
        {"ResolverSilent", node::main_ap, [](DiagNode &n) { n.set_answer("silent"); }, "", nullptr,
         state(1, "OFFLINE", "dns-timeout"), 20s},
        /* the node's own resolver is asked, and nothing listens there */
        {"NoNameserver", node::main_ap,
         [](DiagNode &n) {
	         n.files({{"resolv.conf.auto", "# no nameserver\n"}});
         },
         "", nullptr, state(1, "OFFLINE", "no-nameserver"), 20s},
        /* the gateway's MAC is read every 10 s; the check it asks for times out */
        {"GatewayChanged", node::main_ap, nullptr, k_online,
         [](DiagNode &n) {
	         n.set_answer("silent");
	         ASSERT_TRUE(n.sb().arp("br-wan", lv::WAN_GW_IP, "02:00:5e:00:00:02"));
         },
         state(1, "OFFLINE", "gateway-changed"), 30s},
        /* idle counters: five bad slow polls (50 s) ask for a check that times out */
        {"TrafficStalled", node::main_ap, nullptr, k_online,
         [](DiagNode &n) { n.set_answer("silent"); }, state(1, "OFFLINE", "traffic-stalled"), 90s},
        {"ApRole", node::main_ap,
         [](DiagNode &n) {
	         n.files({{"work_mode", R"({"work_mode":"AP","net_type":"AP"})"}});
         },
         "", nullptr, state(5, "FAP.LOST", "ap-role"), 10s},
        /* a mode but no role: nothing is evaluated */
        {"NoRoleYet", node::main_ap,
         [](DiagNode &n) {
	         n.files({{"work_mode", "{}"}});
         },
         "", nullptr, state(7, "FAP.LOST", "starting"), 5s},
        /* no status files at all: a node of no mesh */
        {"Unconfigured", node::main_ap,
         [](DiagNode &n) {
	         for (const char *f : {"work_mode", "sys_mode", "group-info"})
		         std::filesystem::remove(n.sb().tmp_path(f));
         },
         "", nullptr, state(7, "FAP.LOST", "not-bound"), 5s},

        /* a satellite */
        {"NothingHeard", node::satellite, nullptr, "", nullptr,
         state(1, "OFFLINE", "main-ap-silent"), 10s},
        /* the state stays, its cause changes */
        {"MainApSaysOffline", node::satellite, nullptr, state(1, "OFFLINE", "main-ap-silent"),
         [](DiagNode &n) { n.call("lv.inet", "down"); }, state(1, "OFFLINE", "main-ap-offline"),
         5s},
        {"MainApSaysOnline", node::satellite, nullptr, "",
         [](DiagNode &n) { n.call("lv.inet", "up"); }, state(0, "ONLINE", "main-ap-online"), 10s},
        /* six failed checks in a row (echo runs of 4 s, one a second) */
        {"MainApUnreachable", node::satellite, nullptr, state(1, "OFFLINE", "main-ap-silent"),
         [](DiagNode &n) {
	         n.call("lv.inet", "up");
	         drop_echo_requests(n);
         },
         state(4, "FAP.LOST", "main-ap-unreachable"), 20s},
        /* then 8 s more */
        {"MainApLostLong", node::satellite, nullptr, state(1, "OFFLINE", "main-ap-silent"),
         [](DiagNode &n) {
	         n.call("lv.inet", "up");
	         drop_echo_requests(n);
         },
         state(5, "FAP.LOST", "main-ap-lost-long"), 30s},
        /* a main AP's MAC that no neighbour entry holds (the state keeps its
         * start value: 7 with the lost bit only confirmed) */
        {"MainApNotFound", node::satellite,
         [](DiagNode &n) {
	         n.files({{"work_mode", R"({"work_mode":"RE","net_type":"RE","link2ap":1,)"
	                                R"("cap_mac":"02:00:00:00:0f:99"})"}});
         },
         "", nullptr, state(7, "FAP.LOST", "main-ap-not-found"), 15s},
        {"LanLinkDown", node::satellite, nullptr, state(1, "OFFLINE", "main-ap-silent"),
         [](DiagNode &n) { ASSERT_TRUE(n.link("br-lan", "down").ok()); },
         state(5, "FAP.LOST", "lan-link-down"), 5s},
};

void PrintTo(const fault_case &c, std::ostream *os)
{
	*os << c.name;
}

class DiagCause : public testing::TestWithParam<fault_case>
{
};

TEST_P(DiagCause, FaultGivesItsCause)
{
	const fault_case &c = GetParam();
	lv::Sandbox sb;
	LV_REQUIRE_SANDBOX(sb);
	DiagNode n(sb);
	if (c.kind == node::main_ap)
		ASSERT_TRUE(n.main_ap("93.184.216.34"));
	else
		ASSERT_TRUE(n.satellite());
	if (c.prepare)
		c.prepare(n);
	ASSERT_TRUE(n.start());
	if (!c.before.empty()) {
		ASSERT_TRUE(n.wait_status(c.before, 15s));
	}
	if (c.fault)
		c.fault(n);
	EXPECT_TRUE(n.wait_status(c.expect, c.bound));
	n.stop();
}

INSTANTIATE_TEST_SUITE_P(Faults, DiagCause, testing::ValuesIn(k_faults),
                         [](const testing::TestParamInfo<fault_case> &i) { return i.param.name; });

} // namespace

namespace
{

/* The number after "key": in the first part of json that follows after. */
long number(const std::string &json, const std::string &after, const std::string &key)
{
	size_t at = json.find(after);
	if (at == std::string::npos)
		return -1;
	at = json.find("\"" + key + "\":", at);
	if (at == std::string::npos)
		return -1;
	return std::stol(json.substr(at + key.size() + 3));
}

size_t occurrences(const std::string &text, const std::string &needle)
{
	size_t n = 0;
	for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
		n++;
	return n;
}

class Diag : public testing::Test
{
      protected:
	void SetUp() override
	{
		LV_REQUIRE_SANDBOX(sb_);
	}
	lv::Sandbox sb_;
	DiagNode n_{sb_};
};

/* The Internet detector's and the probe's figures move as checks run, and
 * ONLINE comes with the evidence of the answer. */
TEST_F(Diag, MainApFiguresMoveWithTheChecks)
{
	ASSERT_TRUE(n_.main_ap("93.184.216.34"));
	ASSERT_TRUE(n_.start());
	ASSERT_TRUE(n_.wait_status(k_online, 10s));
	std::string st = n_.status();
	EXPECT_NE(st.find(R"("evidence":{"kind":"dns","server":"198.51.100.1",)"),
	          std::string::npos)
	        << st;
	EXPECT_NE(st.find(R"("answer":"93.184.216.34")"), std::string::npos) << st;
	EXPECT_NE(st.find(R"("servers":[{"server":"198.51.100.1","outcome":"public")"),
	          std::string::npos)
	        << st;
	const long checks = number(st, R"({"kind":"internet","running")", "checks");
	const long successes = number(st, R"({"kind":"internet","running")", "successes");
	const long public_answers = number(st, R"("dns":)", "public");
	EXPECT_GE(checks, 1) << st;
	EXPECT_GE(successes, 1) << st;
	EXPECT_GE(public_answers, 1) << st;
	EXPECT_NE(st.find(R"("triggers":[{"kind":"file","mode":"slow","running":true)"),
	          std::string::npos)
	        << st;
	EXPECT_NE(st.find(R"({"kind":"fwd-stat","mode":"slow","running":true)"), std::string::npos)
	        << st;

	/* a check that finds a sinkholed name */
	n_.set_answer("0.0.0.0");
	ASSERT_TRUE(n_.call("lv", "check").ok());
	ASSERT_TRUE(n_.wait_status(state(1, "OFFLINE", "dns-non-public-answer"), 5s));
	st = n_.status();
	EXPECT_EQ(number(st, R"({"kind":"internet","running")", "checks"), checks + 1) << st;
	EXPECT_EQ(number(st, R"({"kind":"internet","running")", "failures"), 1) << st;
	EXPECT_EQ(number(st, R"({"kind":"internet","running")", "consecutive_failures"), 1) << st;
	EXPECT_NE(
	        st.find(R"("last_result":"Detection Failed","last_cause":"dns-non-public-answer")"),
	        std::string::npos)
	        << st;
	EXPECT_EQ(number(st, R"("dns":)", "non_public"), 1) << st;
	EXPECT_NE(st.find(R"("outcome":"non-public")"), std::string::npos) << st;
	/* after a failure the forwarding-statistics trigger polls fast */
	EXPECT_NE(st.find(R"({"kind":"fwd-stat","mode":"fast","running":true)"), std::string::npos)
	        << st;
	n_.stop();
}

/* The main-AP detector's and the echo probe's figures, and the exchange's. */
TEST_F(Diag, SatelliteFiguresMoveWithTheChecks)
{
	ASSERT_TRUE(n_.satellite());
	ASSERT_TRUE(n_.start());
	ASSERT_TRUE(n_.wait_status(state(1, "OFFLINE", "main-ap-silent"), 10s));
	/* a satellite asks for the state at once and every 3 s */
	ASSERT_TRUE(lv::wait_until(10s, [&] {
		const std::string st = n_.status();
		return number(st, R"({"kind":"main-ap","running")", "successes") >= 3 &&
		       number(st, R"("mesh":)", "requests") >= 2;
	})) << n_.status();
	std::string st = n_.status();
	EXPECT_GE(number(st, R"("ping":)", "replies"), 3) << st;
	EXPECT_GE(number(st, R"("ping":)", "sent"), number(st, R"("ping":)", "replies")) << st;
	EXPECT_EQ(st.find(R"("last_rtt_ms":-1)"), std::string::npos) << st;
	EXPECT_NE(st.find(R"("heard":{"state":"none")"), std::string::npos) << st;

	ASSERT_TRUE(n_.call("lv.inet", "up").ok());
	ASSERT_TRUE(n_.wait_status(state(0, "ONLINE", "main-ap-online"), 5s));
	st = n_.status();
	EXPECT_NE(st.find(R"("heard":{"state":"ONLINE","path":"sync")"), std::string::npos) << st;
	EXPECT_NE(st.find(R"("evidence":{"kind":"main-ap","path":"sync")"), std::string::npos)
	        << st;
	n_.stop();
}

/* "lv.diag.change" carries the state with its cause; "lv.change" stays as it is. */
TEST_F(Diag, ChangeNotificationCarriesTheCause)
{
	ASSERT_TRUE(n_.main_ap("93.184.216.34"));
	ASSERT_TRUE(n_.start());
	ASSERT_TRUE(n_.wait_status(k_online, 10s));
	const auto diag_log = sb_.root() / "diag.log", lv_log = sb_.root() / "lv.log";
	ASSERT_GT(sb_.spawn(lv::ubus_cli({"subscribe", "lv.diag"}),
	                    {.stdout_file = diag_log.string()}),
	          0);
	ASSERT_GT(sb_.spawn(lv::ubus_cli({"subscribe", "lv"}), {.stdout_file = lv_log.string()}),
	          0);
	/* subscribed once a change reaches both */
	ASSERT_TRUE(lv::wait_until(10s, [&] {
		n_.link("br-wan", "down");
		n_.link("br-wan", "up");
		return sb_.wait_file_contains(diag_log, "lv.diag.change", 300ms) &&
		       sb_.wait_file_contains(lv_log, "lv.change", 300ms);
	}));
	ASSERT_TRUE(n_.wait_status(k_online, 10s));
	ASSERT_TRUE(n_.link("br-wan", "down").ok());
	EXPECT_TRUE(sb_.wait_file_contains(
	        diag_log,
	        R"("lv.diag.change": {"status":1,"desc":"OFFLINE","cause":"wan-link-down","old":0,)",
	        5s))
	        << sb_.wait_file_contains(diag_log, "", 0ms);
	EXPECT_TRUE(sb_.wait_file_contains(lv_log, R"({ "lv.change": {"status":1} })", 5s));
	n_.stop();
}

/* The history keeps the last 64 changes, oldest first. */
TEST_F(Diag, HistoryKeepsTheLast64)
{
	ASSERT_TRUE(n_.satellite());
	ASSERT_TRUE(n_.start());
	ASSERT_TRUE(n_.wait_status(state(1, "OFFLINE", "main-ap-silent"), 10s));
	const long before = number(n_.status(), "{", "changes");
	ASSERT_GE(before, 1);
	constexpr int k_flips = 70; /* up, down, up, ...: each one a change */
	for (int i = 1; i <= k_flips; i++)
		ASSERT_TRUE(n_.call("lv.inet", i % 2 ? "up" : "down").ok());
	const std::string h = n_.call("lv.diag", "history").out;
	EXPECT_EQ(number(h, "{", "changes"), before + k_flips) << h;
	EXPECT_EQ(occurrences(h, "\"time_ms\":"), 64u) << h;
	/* the oldest kept is the 7th flip, an "up"; the newest the last, a "down" */
	EXPECT_EQ(h.find(R"("history":[{"time_ms":)"), h.find(R"("history":[)")) << h;
	const size_t first = h.find(R"("old":1,"old_desc":"OFFLINE","status":0,"desc":"ONLINE",)"
	                            R"("cause":"main-ap-online"})");
	EXPECT_LT(first, h.find("},{")) << h;
	EXPECT_NE(h.rfind(R"("old":0,"old_desc":"ONLINE","status":1,"desc":"OFFLINE",)"
	                  R"("cause":"main-ap-offline"}]})"),
	          std::string::npos)
	        << h;
	n_.stop();
}

/* "lv.diag" answers while a check waits for its answer (the resolver is
 * silent: 9 s), and a request for one more joins it. */
TEST_F(Diag, AnswersWhileACheckIsInFlight)
{
	ASSERT_TRUE(n_.main_ap("silent"));
	ASSERT_TRUE(n_.start());
	std::string st = n_.status();
	ASSERT_NE(st.find(R"("kind":"internet","running":true,"active":true,"busy":true)"),
	          std::string::npos)
	        << st;
	ASSERT_TRUE(n_.call("lv", "check").ok());
	st = n_.status();
	EXPECT_EQ(number(st, R"({"kind":"internet","running")", "checks"), 1) << st;
	EXPECT_EQ(number(st, R"({"kind":"internet","running")", "joined"), 1) << st;
	EXPECT_TRUE(st.rfind(state(1, "OFFLINE", "starting"), 0) == 0) << st;
	n_.stop();
}

/* The object leaves the bus with "lv" and comes back with it after the bus
 * daemon restarted; the history outlives the reconnection. */
TEST_F(Diag, GoneWithLvAndBackAfterABusRestart)
{
	ASSERT_TRUE(n_.main_ap("93.184.216.34"));
	ASSERT_TRUE(n_.start());
	ASSERT_TRUE(n_.wait_status(k_online, 10s));
	const long changes = number(n_.status(), "{", "changes");

	sb_.stop(n_.bus()); /* by its pid: under an emulator pidof does not know it by name */
	ASSERT_TRUE(lv::wait_until(5s, [&] { return !n_.call("lv.diag", "status").ok(); }));
	ASSERT_GT(n_.restart_bus(), 0) << sb_.last_error();
	auto r = sb_.run(lv::ubus_cli({"-t", "20", "wait_for", "lv", "lv.diag"}), 25s);
	ASSERT_TRUE(r.ok()) << r << sb_.console();
	ASSERT_TRUE(n_.wait_status(k_online, 10s));
	EXPECT_GE(number(n_.status(), "{", "changes"), changes + 1); /* restart: 7, then 1 or 0 */
	EXPECT_TRUE(n_.call("lv", "get").ok());

	n_.stop();
	for (const char *obj : {"lv", "lv.diag"}) {
		auto gone = n_.call(obj, obj == std::string("lv") ? "get" : "status");
		EXPECT_EQ(gone.exit_code(), 4) << obj << ": " << gone; /* not found */
	}
}

} // namespace
