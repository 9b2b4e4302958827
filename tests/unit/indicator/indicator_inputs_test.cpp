/* How roles, modes and link events choose, start and stop the detectors.
 * The detectors here are small records that journal the calls they get. */

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

#include "detect/fwd_stat_trigger.h"
#include "detect/timer_trigger.h"
#include "indicator/indicator.h"
#include "indicator/indicator_impl.h"
#include "indicator/indicator_inputs.h"
#include "mesh/messenger.h"
#include "unit/core/capture.h"
#include "unit/detect/recording_trigger.h"
#include "watch/file_watch.h"

namespace fs = std::filesystem;

namespace
{

// The struct detector is embedded, so code under test sees an ordinary detector while jlog can get
// back to the record around it. The journal is only borrowed: both detectors, and a recording
// trigger where a test uses one, write to the fixture's one vector, which makes the order of calls
// between them visible.
struct journal_detector {
	struct detector head;
	const char *name;
	std::vector<std::string> *journal;
};

// Adds entries such as "net.start". It works only for a detector that is the head of a
// journal_detector, because the container is computed from the member's address.
void jlog(struct detector *dt, const std::string &what)
{
	auto *jd = LV_CONTAINER_OF(dt, journal_detector, head);
	jd->journal->push_back(std::string(jd->name) + "." + what);
}

// The slot values copied into each head. detect returns 0 and reports no result, so a change of
// ind->conn in these tests comes from the code under test and not from a detector. free releases
// only the triggers, because the records themselves are members of the fixture and not heap
// blocks.
constexpr struct detector k_journal_slots = {
        .start =
                [](struct detector *dt, void *owner) {
	                dt->owner = owner;
	                jlog(dt, "start");
                },
        .stop = [](struct detector *dt) { jlog(dt, "stop"); },
        .detect =
                [](struct detector *dt) {
	                jlog(dt, "detect");
	                return 0;
                },
        .free = [](struct detector *dt) { detector_free_triggers(dt, "test"); },
        .add_trig = detector_add_trig,
        .del_trig = detector_del_trig,
        .owner = nullptr,
        .on_result = nullptr,
        .triggers = {},
};

// name and journal must be set before the first callback runs, since jlog reads both without a
// check.
void journal_detector_init(journal_detector *jd, const char *name, std::vector<std::string> *j)
{
	detector_setup(&jd->head, k_journal_slots);
	jd->name = name;
	jd->journal = j;
}

/* A messenger that journals its start and stop. */
struct journal_messenger {
	struct messenger head;
	std::vector<std::string> *journal;
};

std::vector<std::string> &mjournal(struct messenger *m)
{
	return *LV_CONTAINER_OF(m, journal_messenger, head)->journal;
}

// Only start and stop are filled. A test using these slots must stay on paths that call nothing
// else, as the other slots are null.
constexpr struct messenger k_journal_messenger_slots = {
        .owner = nullptr,
        .get_inet = nullptr,
        .set_inet = nullptr,
        .request_done = nullptr,
        .notify_done = nullptr,
        .start =
                [](struct messenger *m, node_role role) {
	                mjournal(m).push_back(std::string("msger.start ") + node_role_name(role));
	                return 0;
                },
        .stop =
                [](struct messenger *m) {
	                mjournal(m).push_back("msger.stop");
	                return 0;
                },
        .request_inet = nullptr,
        .notify_inet = nullptr,
};

// Gives each test a real Indicator whose two detectors are replaced by journaling ones. Tests set
// the state directly or through the setters, call update_detection or a link event, then compare
// the whole journal, so an extra call fails as surely as a missing one.
class InputsTest : public testing::Test
{
      protected:
	void SetUp() override
	{
		// A writable array, because mkdtemp replaces the X characters in place.
		char tmpl[] = "/tmp/lv-inputs-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		// g_status_dir borrows the string's buffer, so dir must not be changed until TearDown has
		// pointed the global elsewhere.
		g_status_dir = dir.c_str();
		ASSERT_EQ(file_watch_init(), 0);
		ind = indicator_alloc();
		ASSERT_NE(ind, nullptr);
		journal_detector_init(&net, "net", &journal);
		journal_detector_init(&fap, "fap", &journal);
		/* the test's own detectors stand in for the real ones */
		detector_call_free(ind->net_detector);
		// Both detectors from indicator_alloc are freed before their pointers are overwritten
		// below; afterwards nothing would refer to them.
		detector_call_free(ind->fap_detector);
		ind->net_detector = &net.head;
		ind->fap_detector = &fap.head;
		// The starting state has both loss bits set, both links up and the node bound. A test that
		// wants to see a loss bit being set has to clear conn first.
		ind->conn = CONN_OFFLINE | CONN_FAP_LOST;
		ind->link = LINK_WAN | LINK_LAN;
		ind->binding = BINDING_DONE;
	}
	void TearDown() override
	{
		/* the detectors are the test's: free only their triggers */
		detector_free_triggers(&net.head, "test");
		/* real ones, made by indicator_alloc */
		if (ind->net_detector != &net.head)
			detector_call_free(ind->net_detector);
		if (ind->fap_detector != &fap.head)
			detector_call_free(ind->fap_detector);
		// The detectors are fixture members and their triggers are already released, so
		// indicator_free must find no pointer to either. Leaving one would release the same object
		// twice or free memory that is not on the heap.
		ind->net_detector = ind->fap_detector = ind->active_detector = nullptr;
		ind->trigger = nullptr;
		indicator_free(ind);
		file_watch_destroy();
		fs::remove_all(dir);
		g_status_dir = "/tmp";
	}
	/* role and mode without the side effects of the setters */
	void place(node_role role, node_mode mode)
	{
		ind->role = role;
		ind->mode = mode;
	}
	// Turns the JSON text into a blob message and hands it straight to the callback, with no ubus
	// connection involved. A failed ASSERT here leaves only this helper, not the calling test.
	void link_event(const char *json)
	{
		struct blob_buf b = {};
		blob_buf_init(&b, 0);
		ASSERT_TRUE(blobmsg_add_json_from_string(&b, json));
		link_event_cb(nullptr, &ind->link_event, "network.device.link", b.head);
		blob_buf_free(&b);
	}
	// Tells the kind of trigger by its start slot. False means either another kind or no trigger
	// at all, so a test that needs to tell these apart checks the pointer as well.
	bool trigger_is_timer() const
	{
		return ind->trigger && ind->trigger->start == timer_trigger_start;
	}

	std::string dir;
	struct indicator *ind = nullptr;
	journal_detector net = {}, fap = {};
	recording_trigger rec = {};
	std::vector<std::string> journal;
};

TEST_F(InputsTest, DetectorAndTriggerFollowRoleAndMode)
{
	struct row {
		node_role role;
		node_mode mode;
		const char *started; /* null: nothing */
		bool timer;
		unsigned needed; /* the link whose loss stops detection */
		unsigned lost;   /* conn, from 0, once it is lost */
	};
	const row rows[] = {
	        {ROLE_UNKNOWN, MODE_ROUTER, nullptr, false, 0, 0},
	        {ROLE_RE, MODE_UNKNOWN, "net", false, LINK_WAN, CONN_FAP_LOST},
	        {ROLE_RE, MODE_ROUTER, "fap", false, LINK_LAN, CONN_FAP_LOST},
	        {ROLE_RE, MODE_AP, "fap", false, LINK_LAN, CONN_FAP_LOST},
	        {ROLE_AP, MODE_UNKNOWN, "net", false, LINK_WAN, CONN_OFFLINE | CONN_FAP_LOST},
	        {ROLE_AP, MODE_ROUTER, "net", false, LINK_LAN, CONN_OFFLINE | CONN_FAP_LOST},
	        {ROLE_AP, MODE_AP, "net", true, LINK_LAN, CONN_OFFLINE | CONN_FAP_LOST},
	        {ROLE_FAP, MODE_UNKNOWN, "net", false, LINK_WAN, CONN_OFFLINE},
	        {ROLE_FAP, MODE_ROUTER, "net", false, LINK_WAN, CONN_OFFLINE},
	        {ROLE_FAP, MODE_AP, "net", true, LINK_LAN, CONN_OFFLINE},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(node_role_name(r.role)) + "/" + node_mode_name(r.mode));
		journal.clear();
		ind->active_detector = nullptr;
		indicator_drop_trigger(ind);
		place(r.role, r.mode);
		update_detection(ind, false);
		if (!r.started) {
			EXPECT_TRUE(journal.empty());
			continue;
		}
		const std::string started = std::string(r.started) + ".start";
		ASSERT_EQ(journal, std::vector<std::string>{started});
		EXPECT_EQ(trigger_is_timer(), r.timer);
		if (r.timer) {
			EXPECT_EQ(ind->trigger->detector, &net.head);
		}

		/* without the other link detection goes on; without the needed one
		 * it stops and the state says what can no longer be known */
		journal.clear();
		ind->conn = 0;
		ind->link = r.needed;
		update_detection(ind, false);
		ind->link = (LINK_WAN | LINK_LAN) & ~r.needed;
		update_detection(ind, false);
		EXPECT_EQ(journal,
		          (std::vector<std::string>{started, std::string(r.started) + ".stop"}));
		EXPECT_EQ(ind->conn, r.lost);
		ind->link = LINK_WAN | LINK_LAN;
	}
}

// The six entries are a first start, a second start without a stop, a stop and start for the
// forced restart, and finally net.stop before fap.start for the new role. The old detector has to
// stop before the new one starts, so that two never run together.
TEST_F(InputsTest, RestartStopsTheActiveDetectorAndASwitchStopsTheOldOne)
{
	place(ROLE_FAP, MODE_ROUTER);
	update_detection(ind, false);
	update_detection(ind, false); /* same detector, no restart: just started again */
	update_detection(ind, true);
	set_role(ind, ROLE_RE);
	update_detection(ind, false);
	EXPECT_EQ(journal, (std::vector<std::string>{"net.start", "net.start", "net.stop",
	                                             "net.start", "net.stop", "fap.start"}));
	EXPECT_EQ(ind->active_detector, &fap.head);
}

TEST_F(InputsTest, LinkEventsByDeviceNameAndMode)
{
	/* a satellite in Router mode: br-lan down stops the main-AP detector */
	place(ROLE_RE, MODE_ROUTER);
	update_detection(ind, false);
	// Cleared so that CONN_FAP_LOST, checked after the real down event, can only come from that
	// event.
	ind->conn = 0;
	journal.clear();
	link_event(R"({"action":"down","device":"br-wlan"})"); /* seven characters */
	link_event(R"({"action":"down","device":"eth0"})");    /* not a bridge outside AP mode */
	link_event(R"({"device":"br-lan"})");                  /* malformed: ignored */
	link_event(R"({"action":1,"device":"br-lan"})");
	// None of the four events may reach a detector or touch the link bits. The last two lack an
	// action or carry it as a number instead of a string.
	EXPECT_TRUE(journal.empty());
	EXPECT_EQ(ind->link, LINK_WAN | LINK_LAN);

	link_event(R"({"action":"down","device":"br-lan"})");
	EXPECT_EQ(ind->link, LINK_WAN);
	EXPECT_EQ(journal, std::vector<std::string>{"fap.stop"});
	EXPECT_TRUE(ind->conn & CONN_FAP_LOST);

	journal.clear();
	link_event(R"({"action":"up","device":"br-lan"})");
	EXPECT_EQ(ind->link, LINK_WAN | LINK_LAN);
	EXPECT_EQ(journal, std::vector<std::string>{"fap.start"});
}

/* A link event's values cannot forge a log line: the one INFO line keeps
 * the control characters escaped, on both link-event paths. */
TEST_F(InputsTest, LinkEventValuesCannotForgeALogLine)
{
	struct {
		node_mode mode;
		const char *json;
		const char *line;
	} cases[] = {
	        {MODE_ROUTER,
	         R"j({"action":"up\nlinkvane: NOTE: Connectivity changed: OFFLINE(0x1) -> )j"
	         R"j(ONLINE(0x0)","device":"br-lan"})j",
	         "link event: br-lan.up\\x0alinkvane: NOTE: Connectivity changed: OFFLINE(0x1) -> "
	         "ONLINE(0x0)\n"},
	        {MODE_AP, R"({"action":"up\r\u001b[2K","device":"eth0\nx"})",
	         "link event: eth0\\x0ax.up\\x0d\\x1b[2K\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		place(ROLE_RE, c.mode);
		update_detection(ind, false);
		auto cap = capture([&] { link_event(c.json); });
		// The first newline being the last character proves there is exactly one line. An empty
		// capture would compare npos with npos and pass, but then the prefix check below fails.
		ASSERT_EQ(cap.out.find('\n'), cap.out.size() - 1) << cap.out;
		// rfind with position 0 can match only at the beginning, so this is a starts-with test.
		EXPECT_EQ(cap.out.rfind("linkvane: INFO: <", 0), 0u) << cap.out;
		EXPECT_NE(cap.out.find(c.line), std::string::npos) << cap.out;
	}
}

// In this combination the WAN link is the needed one. Losing br-lan clears its bit and leads to
// another start, and only losing br-wan stops the detector and sets CONN_OFFLINE.
TEST_F(InputsTest, MainApInRouterModeKeepsDetectingWithoutTheLan)
{
	place(ROLE_FAP, MODE_ROUTER);
	update_detection(ind, false);
	journal.clear();
	link_event(R"({"action":"down","device":"br-lan"})");
	EXPECT_EQ(ind->link, LINK_WAN);
	EXPECT_EQ(journal, std::vector<std::string>{"net.start"});

	link_event(R"({"action":"down","device":"br-wan"})");
	// The journal was not cleared between the two events, so the earlier net.start is still its
	// first entry.
	EXPECT_EQ(journal, (std::vector<std::string>{"net.start", "net.stop"}));
	EXPECT_TRUE(ind->conn & CONN_OFFLINE);
}

TEST_F(InputsTest, ApModeLinkEventsOnEthernetRunOneCheck)
{
	place(ROLE_FAP, MODE_AP);
	update_detection(ind, false);
	journal.clear();
	link_event(R"({"action":"down","device":"br-lan"})"); /* bridges do not count in AP mode */
	link_event(R"({"action":"up","device":"eth0.1"})");
	// One check for the Ethernet event and nothing for the bridge. The down event for br-lan also
	// leaves both link bits set, as the next line shows.
	EXPECT_EQ(journal, std::vector<std::string>{"net.detect"});
	EXPECT_EQ(ind->link, LINK_WAN | LINK_LAN);
}

TEST_F(InputsTest, ModeChangeToOrFromApReplacesTheTrigger)
{
	place(ROLE_FAP, MODE_AP);
	update_detection(ind, false);
	ASSERT_TRUE(trigger_is_timer());

	set_mode(ind, MODE_ROUTER);
	// set_mode only drops the old trigger; the next update_detection makes the new one. In
	// between, the Indicator has none.
	EXPECT_EQ(ind->trigger, nullptr);
	EXPECT_TRUE(list_empty(&net.head.triggers)) << "removed from the detector and freed";
	update_detection(ind, false);
	ASSERT_NE(ind->trigger, nullptr);
	EXPECT_EQ(ind->trigger->start, fwd_stat_trigger_start);
	// The fixture's conn still has CONN_OFFLINE set, which is why TRIG_FAST is expected here.
	EXPECT_EQ(ind->trigger->flags, FWD_STAT_SAMPLE_IDLE | TRIG_FAST) << "offline: fast";
	EXPECT_EQ(ind->trigger->detector, &net.head);

	set_mode(ind, MODE_AP);
	update_detection(ind, false);
	EXPECT_TRUE(trigger_is_timer());
}

TEST_F(InputsTest, TriggerModeIsSetBeforeTheDetectorRestarts)
{
	// Trigger and detector write to the same journal, so the expected list fixes their order:
	// go_fast or go_slow comes first, then the detector's stop and start.
	recording_trigger_init(&rec, &journal, "trig");
	ind->trigger = &rec.head; /* made earlier: kept, not made again */
	place(ROLE_FAP, MODE_UNKNOWN);
	ind->conn = CONN_OFFLINE;
	update_detection(ind, false);
	ind->conn = 0;
	update_detection(ind, true);
	EXPECT_EQ(journal, (std::vector<std::string>{"trig.go_fast", "net.start", "trig.go_slow",
	                                             "net.stop", "net.start"}));
	EXPECT_EQ(ind->trigger, &rec.head);
	ASSERT_EQ(rec.head.detector, &net.head);
	// The list is circular. Head pointing to the node and the node pointing back to the head means
	// it holds exactly one entry, although update_detection ran twice.
	EXPECT_EQ(net.head.triggers.next, &rec.head.list);
	EXPECT_EQ(rec.head.list.next, &net.head.triggers) << "added once";

	/* leaving the unknown mode re-evaluates at once, with a restart; only a
	 * change to or from AP mode drops the trigger */
	journal.clear();
	set_mode(ind, MODE_ROUTER);
	EXPECT_EQ(journal, (std::vector<std::string>{"trig.go_slow", "net.stop", "net.start"}));
	EXPECT_EQ(ind->trigger, &rec.head);
	journal.clear();
	set_mode(ind, MODE_AP);
	// Only the free is journaled: no stop, no start and no new trigger until the next
	// update_detection.
	EXPECT_EQ(journal, std::vector<std::string>{"trig.free"});
	EXPECT_EQ(ind->trigger, nullptr);
	EXPECT_TRUE(list_empty(&net.head.triggers));
}

/* a trigger the detector refused stays the Indicator's, and the Indicator frees it */
TEST_F(InputsTest, RefusedTriggerStaysWithTheIndicator)
{
	recording_trigger_init(&rec, &journal, "trig");
	ind->trigger = &rec.head;
	// Set after journal_detector_init, which copies the default slots over the head. Returning -1
	// makes the detector refuse each trigger.
	net.head.add_trig = [](struct detector *, struct trigger *) { return -1; };
	place(ROLE_FAP, MODE_ROUTER);
	update_detection(ind, false);
	EXPECT_EQ(rec.head.detector, nullptr);
	EXPECT_TRUE(list_empty(&net.head.triggers));

	journal.clear();
	// The detectors are detached because they belong to the fixture, while ind->trigger stays set
	// on purpose: indicator_free has to be the one that frees it.
	ind->net_detector = ind->fap_detector = ind->active_detector = nullptr;
	indicator_free(ind);
	// TearDown needs an Indicator to free. This one has the detectors made by indicator_alloc,
	// which TearDown recognises because they differ from the fixture's own.
	ind = indicator_alloc();
	ASSERT_NE(ind, nullptr);
	EXPECT_EQ(journal, std::vector<std::string>{"trig.free"});
}

TEST_F(InputsTest, UnknownModeWatchesBindingFilesOnce)
{
	// Written directly, so that the set_mode call below is a real change of mode.
	ind->mode = MODE_ROUTER;
	set_mode(ind, MODE_UNKNOWN);
	// Remembered to show that a second set_mode to the same mode keeps these watches. Making new
	// ones would lose the pointers to the first pair.
	void *binded = ind->is_binded_watch;
	void *group = ind->group_info_watch;
	ASSERT_NE(binded, nullptr);
	ASSERT_NE(group, nullptr);
	// The fixture had set BINDING_DONE, so entering the unknown mode has reset it.
	EXPECT_EQ(ind->binding, BINDING_NONE);
	set_mode(ind, MODE_UNKNOWN);
	EXPECT_EQ(ind->is_binded_watch, binded);
	EXPECT_EQ(ind->group_info_watch, group);

	set_mode(ind, MODE_ROUTER);
	EXPECT_EQ(ind->is_binded_watch, nullptr);
	EXPECT_EQ(ind->group_info_watch, nullptr);
	set_mode(ind, MODE_AP); /* deleting a watch that is none does nothing */
	EXPECT_EQ(ind->is_binded_watch, nullptr);
}

TEST_F(InputsTest, RoleAndNetTypeSettersReportChanges)
{
	journal_messenger msger = {k_journal_messenger_slots, &journal};
	ind->messenger = &msger.head;
	EXPECT_TRUE(set_role(ind, ROLE_RE));
	EXPECT_FALSE(set_role(ind, ROLE_RE));
	/* a new role restarts the messenger for it; the same role does nothing */
	EXPECT_EQ(journal, (std::vector<std::string>{"msger.stop", "msger.start RE"}));
	// msger lives on this test's stack, so the pointer must be gone before TearDown frees the
	// Indicator.
	ind->messenger = nullptr;
	EXPECT_TRUE(set_net_type(ind, ROLE_FAP));
	EXPECT_FALSE(set_net_type(ind, ROLE_FAP));
	// net_type is kept apart from role: setting one leaves the other as it was.
	EXPECT_EQ(ind->role, ROLE_RE);
	EXPECT_EQ(ind->net_type, ROLE_FAP);
}

} // namespace

/* With the real Internet detector: the trigger it was lent is freed once,
 * whether the Indicator took it back before (a mode change) or frees it with
 * itself; the sanitizer build sees a leak or a second free. */
TEST(IndicatorTrigger, FreedOnceWhetherTakenBackOrNot)
{
	char tmpl[] = "/tmp/lv-trigger-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	g_status_dir = tmpl;
	ASSERT_EQ(file_watch_init(), 0);
	for (bool taken_back : {false, true}) {
		SCOPED_TRACE(taken_back ? "taken back" : "freed with the Indicator");
		struct indicator *ind = indicator_alloc();
		ASSERT_NE(ind, nullptr);
		ind->role = ROLE_FAP;
		ind->mode = MODE_AP;
		ind->link = LINK_WAN | LINK_LAN;
		update_detection(ind, false);
		ASSERT_NE(ind->trigger, nullptr);
		EXPECT_EQ(ind->trigger->detector, ind->net_detector);
		if (taken_back) {
			const struct trigger *lent = ind->trigger;
			set_mode(ind, MODE_ROUTER);
			EXPECT_EQ(ind->trigger, nullptr);
			struct trigger *t;
			list_for_each_entry(t, &ind->net_detector->triggers, list)
			{
				EXPECT_NE(t, lent) << "still in the detector's list";
			}
		}
		detector_call_stop(ind->active_detector);
		indicator_free(ind);
	}
	file_watch_destroy();
	fs::remove_all(tmpl);
	g_status_dir = "/tmp";
}
