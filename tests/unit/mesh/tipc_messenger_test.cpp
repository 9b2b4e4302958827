/* The TIPC messenger's decisions, on the test clock: a recording TIPC
 * library stands in for our layer, and the legacy way goes over a real bus to
 * a test "sync" object. */

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "mesh/tipc_messenger.h"
#include "unit/core/capture.h"
#include "unit/mesh/fake_tipc.h"
#include "unit/mesh/sync_peer.h"

using namespace mesh_test;
using strings = std::vector<std::string>;

namespace
{

constexpr uint32_t k_on = TIPC_INTERNET_ONLINE_TYPE;
constexpr uint32_t k_off = TIPC_INTERNET_OFFLINE_TYPE;
constexpr int k_present = TIPC_SERVICE_PRESENT;
constexpr int k_absent = TIPC_SERVICE_ABSENT;

class TipcMessengerTest : public bus_fixture
{
      protected:
	void SetUp() override
	{
		bus_fixture::SetUp();
		fake_tipc::reset();
		lv_log_set_level(LV_LOG_DBG);
		ASSERT_TRUE(sync_.add(peer_ctx_));
		console_capture quiet;
		msger_ = tipc_messenger_alloc(ctx_);
		ASSERT_NE(msger_, nullptr);
		fill_owner(&msger_->head);
		fake_tipc::calls.clear();
	}
	void TearDown() override
	{
		{
			console_capture quiet;
			tipc_messenger_free(msger_);
		}
		lv_log_set_level(LV_LOG_INFO);
		bus_fixture::TearDown();
	}
	void fill_owner(messenger *m)
	{
		m->owner = &owner_;
		m->get_inet = owner_log::get_inet;
		m->set_inet = owner_log::set_inet;
		m->request_done = owner_log::request_done;
		m->notify_done = owner_log::notify_done;
	}
	/* runs op with the console captured; returns what it logged */
	template <typename F>
	std::string logged(F op)
	{
		console_capture cap;
		op();
		return cap.out() + cap.err();
	}
	void start(node_role role)
	{
		logged([&] { tipc_start(&msger_->head, role); });
		fake_tipc::calls.clear();
	}
	void report(uint32_t type, int state)
	{
		logged([&] { EXPECT_TRUE(fake_tipc::report(type, state)); });
	}
	/* the opcodes "sync" received since the last call, after the bus settled */
	strings sync_opcodes()
	{
		(void)serve_until([] { return false; }, 50);
		strings out;
		for (const auto &c : sync_.calls) {
			auto at = c.json.find("\"opcode\":\"");
			out.push_back(c.method + " " + c.json.substr(at + 10, 6));
			if (c.json.find("\"target_id\"") != std::string::npos)
				out.back() += " targeted";
		}
		sync_.calls.clear();
		return out;
	}

	sync_peer sync_;
	owner_log owner_;
	tipc_messenger *msger_ = nullptr;
};

TEST_F(TipcMessengerTest, AllocFillsTheServicesAndMakesTheLegacyMessenger)
{
	const struct tipc_multi_service *s = &msger_->online_service;
	auto *bytes = reinterpret_cast<const uint8_t *>(s);
	EXPECT_STREQ(reinterpret_cast<const char *>(bytes + 16), "Internet_online");
	EXPECT_EQ(s->family, 30);
	EXPECT_EQ(s->addrtype, 1);
	EXPECT_EQ(s->scope, 2);
	EXPECT_EQ(s->type, k_on);
	EXPECT_EQ(s->lower, 100u);
	EXPECT_EQ(s->upper, 100u);
	EXPECT_STREQ(msger_->offline_service.name, "Internet_offline");
	EXPECT_EQ(msger_->offline_service.type, k_off);
	EXPECT_EQ(bytes[96], 0);
	EXPECT_EQ(msger_->saved_state, TIPC_STATE_NONE);
	EXPECT_NE(lookup("lv.inet"), 0u);

	/* a detector that cannot be set up fails the whole allocation */
	for (uint32_t type : {k_on, k_off}) {
		SCOPED_TRACE(type);
		fake_tipc::fail_type = type;
		fake_tipc::init_result = -1;
		tipc_messenger *m = nullptr;
		logged([&] { m = tipc_messenger_alloc(ctx_); });
		EXPECT_EQ(m, nullptr);
	}
	/* the failed ones added no second "lv.inet" */
	logged([&] { tipc_messenger_free(msger_); });
	msger_ = nullptr;
	EXPECT_EQ(lookup("lv.inet"), 0u);
}

TEST_F(TipcMessengerTest, NotifyPublishesBeforeWithdrawing)
{
	struct notify_case {
		const char *name;
		bool online;
		const char *target;
		bool all_re_tipc;
		strings calls;
		strings legacy;
	};
	const notify_case cases[] = {
	        {"first online", true, nullptr, true, {"add Internet_online", "check_all"}, {}},
	        {"online again", true, nullptr, true, {"check_all"}, {}},
	        {"goes offline",
	         false,
	         nullptr,
	         true,
	         {"add Internet_offline", "delete Internet_online", "check_all"},
	         {}},
	        {"one target", false, "dev-9", true, {"check_all"}, {"send 0xc441 targeted"}},
	        {"some RE without TIPC",
	         true,
	         nullptr,
	         false,
	         {"add Internet_online", "delete Internet_offline", "check_all"},
	         {"request 0xc440"}},
	        {"target, some RE without TIPC",
	         true,
	         "dev-9",
	         false,
	         {"check_all"},
	         {"send 0xc440 targeted"}},
	};
	start(ROLE_FAP);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake_tipc::calls.clear();
		fake_tipc::all_re_tipc = c.all_re_tipc;
		std::string log;
		log = logged(
		        [&] { EXPECT_EQ(tipc_notify_inet(&msger_->head, c.online, c.target), 0); });
		EXPECT_EQ(fake_tipc::calls, c.calls);
		EXPECT_EQ(sync_opcodes(), c.legacy);
		EXPECT_EQ(log.find("some RE not support TIPC") != std::string::npos,
		          !c.all_re_tipc);
	}
	EXPECT_EQ(msger_->online_service.published, 1);
	EXPECT_EQ(msger_->offline_service.published, 0);
}

TEST_F(TipcMessengerTest, RequestIsAnsweredFromWhatTheDetectorsSeeNow)
{
	struct request_case {
		const char *name;
		std::vector<std::pair<uint32_t, int>> reports;
		bool fap_tipc;
		strings events;
		strings legacy;
	};
	const request_case cases[] = {
	        {"nothing seen yet", {}, true, {}, {"request 0xc442"}},
	        {"online present",
	         {{k_on, k_present}, {k_off, k_absent}},
	         true,
	         {"set_inet up"},
	         {}},
	        {"offline present",
	         {{k_off, k_present}, {k_on, k_absent}},
	         true,
	         {"set_inet down"},
	         {}},
	        /* the main AP rebooted offline and publishes nothing: not the old "up" */
	        {"online gone",
	         {{k_on, k_present}, {k_on, k_absent}},
	         true,
	         {},
	         {"request 0xc442"}},
	        {"both present",
	         {{k_on, k_present}, {k_off, k_present}},
	         false,
	         {},
	         {"request 0xc442"}},
	        {"main AP without TIPC, online present",
	         {{k_on, k_present}, {k_off, k_absent}},
	         false,
	         {"set_inet up"},
	         {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		start(ROLE_RE);
		for (auto [type, state] : c.reports)
			report(type, state);
		owner_.events.clear();
		fake_tipc::fap_tipc = c.fap_tipc;
		logged([&] {
			tipc_request_state(&msger_->head);
			/* answered on the loop's next turn, not inside the call */
			EXPECT_TRUE(owner_.events.empty());
			lv_test_clock_run_due();
		});
		EXPECT_EQ(owner_.events, c.events);
		EXPECT_EQ(sync_opcodes(), c.legacy);
		logged([&] { tipc_stop(&msger_->head); });
		msger_->online_detector.state = TIPC_SERVICE_UNKNOWN;
		msger_->offline_detector.state = TIPC_SERVICE_UNKNOWN;
	}
	/* without set_inet nothing is reported and nothing is asked */
	start(ROLE_RE);
	msger_->head.set_inet = nullptr;
	std::string log = logged([&] {
		tipc_request_state(&msger_->head);
		lv_test_clock_run_due();
	});
	EXPECT_NE(log.find("notified cb is NULL"), std::string::npos);
	EXPECT_TRUE(sync_opcodes().empty());
}

TEST_F(TipcMessengerTest, LinkTimerChecksThePairASecondAfterAPresentService)
{
	start(ROLE_RE);
	/* an absent report with no check pending changes nothing */
	report(k_off, k_absent);
	EXPECT_FALSE(msger_->link_timer.pending);
	EXPECT_TRUE(owner_.events.empty());

	int64_t t0 = lv_test_clock_now_ms();
	report(k_on, k_present);
	EXPECT_EQ(owner_.events, strings{"set_inet up"});
	EXPECT_EQ(msger_->saved_state, TIPC_STATE_ONLINE);
	logged([&] { lv_test_clock_advance(500); });
	/* a second appearance restarts the second */
	report(k_on, k_present);
	EXPECT_EQ(uloop_timeout_remaining64(&msger_->link_timer), TIPC_LINK_CHECK_MS);
	logged([&] { lv_test_clock_advance(TIPC_LINK_CHECK_MS - 1); });
	EXPECT_TRUE(msger_->link_timer.pending);
	/* exactly one service present: the reported state stands */
	std::string log = logged([&] { lv_test_clock_advance(1); });
	EXPECT_EQ(lv_test_clock_now_ms() - t0, 1500);
	EXPECT_FALSE(msger_->link_timer.pending);
	EXPECT_NE(log.find("request internet status response 2"), std::string::npos);
	EXPECT_TRUE(sync_opcodes().empty());

	/* both present at the check: the ERR line and one legacy request */
	report(k_off, k_present);
	EXPECT_EQ(msger_->saved_state, TIPC_STATE_OFFLINE);
	log = logged([&] { lv_test_clock_advance(TIPC_LINK_CHECK_MS); });
	EXPECT_NE(log.find("[tipc_link_timeout_state] invalid state for linkvane:"),
	          std::string::npos);
	EXPECT_NE(log.find("tipc link status incorrect using legacy way to get state! 2, 2"),
	          std::string::npos);
	EXPECT_EQ(sync_opcodes(), strings{"request 0xc442"});

	/* neither present: the INFO line and one request, no ERR */
	report(k_on, k_absent);
	report(k_off, k_present);
	report(k_off, k_absent);
	log = logged([&] { lv_test_clock_advance(TIPC_LINK_CHECK_MS); });
	EXPECT_EQ(log.find("invalid state"), std::string::npos);
	EXPECT_NE(log.find("tipc link status incorrect using legacy way to get state! 1, 1"),
	          std::string::npos);
	EXPECT_EQ(sync_opcodes(), strings{"request 0xc442"});
	EXPECT_EQ(owner_.events,
	          (strings{"set_inet up", "set_inet up", "set_inet down", "set_inet down"}));
}

/* The library reports changes only, so a service that went away and came back
 * between two reports (both read in one batch, or a withdrawal lost and
 * repaired by a refresh) is never reported again: the other service's
 * withdrawal must still leave the owner with the service present now. */
TEST_F(TipcMessengerTest, AWithdrawalPassesOnTheServiceLeftPresent)
{
	struct flip_case {
		const char *name;
		std::vector<std::pair<uint32_t, int>> reports;
		strings events;
		int32_t saved;
	};
	const flip_case cases[] = {
	        {"online back unseen, then offline withdrawn",
	         {{k_off, k_absent}, {k_on, k_present}, {k_off, k_present}, {k_off, k_absent}},
	         {"set_inet up", "set_inet down", "set_inet up"},
	         TIPC_STATE_ONLINE},
	        {"offline back unseen, then online withdrawn",
	         {{k_off, k_present}, {k_on, k_absent}, {k_on, k_present}, {k_on, k_absent}},
	         {"set_inet down", "set_inet up", "set_inet down"},
	         TIPC_STATE_OFFLINE},
	        /* the usual swap: the state was passed on with the publication */
	        {"online published, then offline withdrawn",
	         {{k_off, k_present}, {k_on, k_absent}, {k_on, k_present}, {k_off, k_absent}},
	         {"set_inet down", "set_inet up"},
	         TIPC_STATE_ONLINE},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		start(ROLE_RE);
		owner_.events.clear();
		for (auto [type, state] : c.reports)
			report(type, state);
		EXPECT_EQ(owner_.events, c.events);
		EXPECT_EQ(msger_->saved_state, c.saved);
		/* exactly one service present at the check: no legacy request */
		logged([&] { lv_test_clock_advance(TIPC_LINK_CHECK_MS); });
		EXPECT_TRUE(sync_opcodes().empty());
		logged([&] { tipc_stop(&msger_->head); });
		msger_->online_detector.state = TIPC_SERVICE_UNKNOWN;
		msger_->offline_detector.state = TIPC_SERVICE_UNKNOWN;
	}
}

TEST_F(TipcMessengerTest, StartAndStopFollowTheRole)
{
	struct role_case {
		node_role role;
		strings start_calls;
		strings stop_calls;
	};
	const role_case cases[] = {
	        {ROLE_RE, {"start 6777", "start 6778"}, {"stop 6777", "stop 6778"}},
	        {ROLE_UNKNOWN, {"start 6777", "start 6778"}, {"stop 6777", "stop 6778"}},
	        {ROLE_FAP, {}, {"delete Internet_offline"}},
	        {ROLE_AP, {}, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(node_role_name(c.role));
		fake_tipc::calls.clear();
		logged([&] { tipc_start(&msger_->head, c.role); });
		EXPECT_EQ(fake_tipc::calls, c.start_calls);
		EXPECT_EQ(msger_->legacy->role, c.role);
		if (c.role == ROLE_FAP)
			logged([&] { tipc_notify_inet(&msger_->head, false, nullptr); });
		fake_tipc::calls.clear();
		logged([&] { tipc_stop(&msger_->head); });
		EXPECT_EQ(fake_tipc::calls, c.stop_calls);
	}
	/* the legacy messenger keeps the callbacks of the first start */
	EXPECT_EQ(msger_->legacy->head.owner, &owner_);
	owner_log other;
	msger_->head.owner = &other;
	start(ROLE_RE);
	EXPECT_EQ(msger_->legacy->head.owner, &owner_);
}

TEST_F(TipcMessengerTest, StopCancelsWhatWasMeantForTheOldRole)
{
	start(ROLE_RE);
	report(k_on, k_present);
	logged([&] {
		tipc_request_state(&msger_->head);
		tipc_stop(&msger_->head);
		tipc_start(&msger_->head, ROLE_FAP);
		lv_test_clock_advance(TIPC_LINK_CHECK_MS * 2);
	});
	EXPECT_EQ(owner_.events, strings{"set_inet up"});
	EXPECT_TRUE(sync_opcodes().empty());
	/* saved_state outlives stop and start */
	EXPECT_EQ(msger_->saved_state, TIPC_STATE_ONLINE);
}

TEST_F(TipcMessengerTest, FreeWithdrawsAndStopsEverything)
{
	start(ROLE_UNKNOWN);
	logged([&] { tipc_notify_inet(&msger_->head, true, nullptr); });
	report(k_off, k_present);
	fake_tipc::calls.clear();
	logged([&] { tipc_messenger_free(msger_); });
	msger_ = nullptr;
	EXPECT_EQ(fake_tipc::calls, (strings{"delete Internet_online", "stop 6777", "stop 6778"}));
	EXPECT_EQ(lookup("lv.inet"), 0u);
	EXPECT_FALSE(fake_tipc::report(k_on, k_present));
	logged([&] { lv_test_clock_advance(TIPC_LINK_CHECK_MS * 2); });
	EXPECT_TRUE(sync_opcodes().empty());
}

} // namespace
