/*
 * Checks how the Indicator's state turns into what can be seen outside: log lines, LED requests,
 * timers and the status file. The LED library's functions are defined here and append to
 * g_led_calls, and capture() collects the log output. The table tests put the Indicator into a
 * state by writing its fields, make one call and compare state and output. The clock moves only
 * when a test advances it, so timer delays can be compared exactly. The LED and file code
 * remembers its last value in globals that outlive a test, so SetUp resets them before each one.
 */
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <led.h>

#include "core/log.h"
#include "indicator/indicator.h"
#include "indicator/indicator_impl.h"
#include "platform/testing/lv_test_clock.h"
#include "unit/core/capture.h"

namespace fs = std::filesystem;

/* The LED library is the platform's; here it records the requests. */
namespace
{
// The defaulted comparison lets a test compare whole vectors, which checks the number and order of
// requests as well as their values.
struct led_call {
	int led, state, on, off;
	bool operator==(const led_call &) const = default;
};
std::vector<led_call> g_led_calls;
} // namespace

// C linkage gives these two functions the names the Indicator's code links against. Both return 0
// and so report success every time.
extern "C" int led_set_ubus(struct ubus_context *)
{
	return 0;
}
extern "C" int led_send_delay(int led, int state, int delay_on, int delay_off)
{
	g_led_calls.push_back({led, state, delay_on, delay_off});
	return 0;
}

namespace
{

// Keeps every character, including the final newline the tests check for. A missing file gives an
// empty string, the same as an empty file, so tests about existence ask the file system instead.
std::string read_file(const fs::path &p)
{
	std::ifstream in(p);
	return {std::istreambuf_iterator<char>(in), {}};
}

/* -1 when not pending, else the delay it was armed with (the clock stands still). */
long armed_ms(struct uloop_timeout *t)
{
	// A timer armed with delay 0 gives 0 and stays distinct from the -1 of one that is not armed.
	return t->pending ? static_cast<long>(uloop_timeout_remaining64(t)) : -1;
}

class IndicatorTest : public testing::Test
{
      protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/lv-indicator-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		g_status_dir = dir_.c_str();
		// -1 matches no real value, so the first LED request or file write of a test is never
		// skipped as a repeat.
		g_led_conn = -1;
		g_online_written = -1;
		g_led_calls.clear();
		lv_log_set_level(LV_LOG_INFO);
		ASSERT_EQ(uloop_init(), 0);
		lv_test_clock_start();
		ind_ = indicator_alloc();
		ASSERT_NE(ind_, nullptr);
		/* the state indicator_start leaves before any input */
		ind_->running = true;
		// All three CONN_* bits are set: offline, uncertain and main AP lost.
		ind_->conn = 7;
		ind_->binding = BINDING_INIT;
		ind_->link = LINK_WAN | LINK_LAN;
	}
	void TearDown() override
	{
		// Undoes SetUp backwards: the Indicator holds uloop timers, so it goes before the clock
		// and the loop they depend on.
		indicator_free(ind_);
		lv_test_clock_stop();
		uloop_done();
		g_status_dir = "/tmp";
		fs::remove_all(dir_);
	}
	// Writes the fields directly, so no setter logs, arms a timer or sends an LED request.
	// net_type follows role; a test that needs them different sets net_type afterwards.
	void place(node_role role, node_mode mode, unsigned conn, int binding = BINDING_INIT)
	{
		ind_->role = role;
		ind_->net_type = role;
		ind_->mode = mode;
		ind_->conn = conn;
		ind_->binding = binding;
	}
	fs::path status_file() const
	{
		return fs::path(dir_) / "is_online";
	}

	std::string dir_;
	indicator *ind_ = nullptr;
};

/* From the start state every requested value (index: a CONN_* bit set) is
 * stored as listed; "kept" is a request equal to the start state once masked:
 * then nothing is stored and nothing announced. */
TEST_F(IndicatorTest, RoleMasksDecideStoredState)
{
	constexpr unsigned start = CONN_OFFLINE | CONN_UNCERTAIN | CONN_FAP_LOST;
	constexpr unsigned kept = start;
	constexpr unsigned OFF = CONN_OFFLINE, LOST = CONN_FAP_LOST;
	// Examples: ROLE_AP asked for 0 still stores CONN_FAP_LOST, while ROLE_FAP asked for 4 stores
	// 0. ROLE_RE asked for 5 counts as kept, because 5 and the start value 7 differ only in
	// CONN_UNCERTAIN; conn then stays 7 and is not rewritten to 5.
	const struct {
		node_role role;
		std::array<unsigned, 8> stored; /* by requested 0..7 */
	} rows[] = {
	        {ROLE_UNKNOWN, {0, OFF, 0, OFF, LOST, kept, LOST, kept}},
	        {ROLE_RE, {0, OFF, 0, OFF, LOST, kept, LOST, kept}},
	        {ROLE_AP, {LOST, kept, LOST, kept, LOST, kept, LOST, kept}},
	        {ROLE_FAP, {0, OFF, 0, OFF, 0, OFF, 0, OFF}},
	};
	for (const auto &r : rows) {
		for (unsigned req = 0; req < r.stored.size(); req++) {
			SCOPED_TRACE(testing::Message()
			             << "role " << r.role << " requested " << req);
			// Every request has to begin from the same state, since the one before may have
			// changed conn.
			place(r.role, MODE_ROUTER, start);
			auto cap = capture([&] { set_connectivity(ind_, req); });
			EXPECT_EQ(ind_->conn, r.stored[req]);
			EXPECT_EQ(cap.out.find("Connectivity changed") != std::string::npos,
			          r.stored[req] != kept);
		}
	}
}

TEST_F(IndicatorTest, ChangeLogsOnceAndIgnoresUncertainBit)
{
	place(ROLE_FAP, MODE_ROUTER, 7);
	// The first request becomes 1 for this role and logs 0x7 -> 0x1. The second 7 and then 1 |
	// CONN_UNCERTAIN also come down to 1 and stay silent, and 0 logs the second line.
	auto cap = capture([&] {
		set_connectivity(ind_, 7);
		set_connectivity(ind_, 7);
		set_connectivity(ind_, 1 | CONN_UNCERTAIN);
		set_connectivity(ind_, 0);
	});
	EXPECT_EQ(cap.out, "linkvane: NOTE: Connectivity changed: FAP.LOST(0x7) -> OFFLINE(0x1)\n"
	                   "linkvane: NOTE: Connectivity changed: OFFLINE(0x1) -> ONLINE(0x0)\n");
	EXPECT_EQ(ind_->conn, 0u);
}

TEST_F(IndicatorTest, FollowUpTimerByRole)
{
	// ROLE_FAP and ROLE_AP follow up at once when the offline bit changes. ROLE_RE looks at the
	// main AP bit instead: losing it (0 -> 4) waits 8000 ms, regaining it (4 -> 0) does not wait,
	// and a change of the offline bit alone arms nothing. ROLE_UNKNOWN arms nothing in either row.
	struct {
		node_role role;
		unsigned old_conn;
		unsigned requested;
		long armed; /* net_status_timer delay, -1 = not armed */
	} cases[] = {
	        {ROLE_FAP, 1, 0, 0},      {ROLE_FAP, 0, 1, 0},
	        {ROLE_FAP, 7, 1, -1}, /* offline bit kept */
	        {ROLE_AP, 4, 5, 0},       {ROLE_AP, 5, 4, 0},
	        {ROLE_RE, 0, 4, 8000},    {ROLE_RE, 1, 5, 8000},
	        {ROLE_RE, 4, 0, 0},       {ROLE_RE, 5, 1, 0},
	        {ROLE_RE, 0, 1, -1},      {ROLE_RE, 5, 4, -1},
	        {ROLE_UNKNOWN, 7, 0, -1}, {ROLE_UNKNOWN, 0, 5, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << "role " << c.role << " " << c.old_conn << " -> " << c.requested);
		// The rows share one timer, so one left armed by the row before would be taken for this
		// row's result.
		uloop_timeout_cancel(&ind_->net_status_timer);
		place(c.role, MODE_ROUTER, c.old_conn);
		capture([&] { set_connectivity(ind_, c.requested); });
		EXPECT_EQ(armed_ms(&ind_->net_status_timer), c.armed);
	}
}

TEST_F(IndicatorTest, LedFollowsBoundStateOnly)
{
	// With net_type ROLE_FAP the values 0, 1 and 5 are sent as 0, 1 and 2. With another net_type
	// the rows expect 2 whatever the value. A row whose led_before equals the result sends
	// nothing, and neither does a binding other than BINDING_DONE.
	struct {
		int binding;
		node_role net_type;
		unsigned value;
		int led_before;
		int sent; /* -1 = nothing sent */
	} cases[] = {
	        {BINDING_DONE, ROLE_FAP, 0, -1, 0},
	        {BINDING_DONE, ROLE_FAP, 1, 0, 1},
	        {BINDING_DONE, ROLE_FAP, 5, 1, 2},
	        {BINDING_DONE, ROLE_RE, 0, -1, 2},
	        {BINDING_DONE, ROLE_AP, 1, -1, 2},
	        {BINDING_DONE, ROLE_FAP, 1, 1, -1}, /* repeated */
	        {BINDING_RE, ROLE_FAP, 0, -1, -1},
	        {BINDING_INIT, ROLE_FAP, 1, -1, -1},
	        {BINDING_AP, ROLE_FAP, 0, 1, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "binding " << c.binding << " net " << c.net_type
		                                << " value " << c.value);
		place(ROLE_FAP, MODE_ROUTER, 7, c.binding);
		// Must come after place(), which sets net_type to the role.
		ind_->net_type = c.net_type;
		g_led_conn = c.led_before;
		g_led_calls.clear();
		// conn is 7 in every row while the value is passed separately, so the LED is seen to
		// follow the argument and not the stored state.
		auto cap = capture([&] { invoke_led(ind_, c.value); });
		if (c.sent < 0) {
			EXPECT_TRUE(g_led_calls.empty());
			// A suppressed request must also leave the remembered value alone, or a later real
			// change could be mistaken for a repeat.
			EXPECT_EQ(g_led_conn, c.led_before);
			EXPECT_EQ(cap.out, "");
		} else {
			EXPECT_EQ(g_led_calls, (std::vector<led_call>{{1, c.sent, 0, 0}}));
			EXPECT_EQ(g_led_conn, c.sent);
			char line[80];
			snprintf(line, sizeof(line),
			         "linkvane: INFO: <%08x> Invoke led: conn[%d]\n", status_word(ind_),
			         c.sent);
			EXPECT_EQ(cap.out, line);
		}
	}
}

TEST_F(IndicatorTest, StatusFileContentByModeAndRole)
{
	struct {
		node_mode mode;
		node_role role;
		unsigned value;
		const char *content;
	} cases[] = {
	        {MODE_UNKNOWN, ROLE_UNKNOWN, 7, "1\n"}, {MODE_UNKNOWN, ROLE_RE, 4, "0\n"},
	        {MODE_ROUTER, ROLE_FAP, 0, "0\n"},      {MODE_ROUTER, ROLE_FAP, 1, "1\n"},
	        {MODE_AP, ROLE_AP, 4, "0\n"},           {MODE_AP, ROLE_AP, 5, "1\n"},
	        {MODE_ROUTER, ROLE_RE, 1, "0\n"}, /* a satellite counts the main AP only */
	        {MODE_ROUTER, ROLE_RE, 4, "1\n"},       {MODE_AP, ROLE_UNKNOWN, 5, "1\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << "mode " << c.mode << " role " << c.role << " value " << c.value);
		// Without this reset a row with the same result as the one before would not be written at
		// all.
		g_online_written = -1;
		EXPECT_EQ(write_connectivity_to_file(c.mode, c.role, c.value), 0);
		EXPECT_EQ(read_file(status_file()), c.content);
		// Turns the digit into a number: for "1\n" it is '1' - '0' = 1.
		EXPECT_EQ(g_online_written, c.content[0] - '0');
	}
	/* an unchanged value does not touch the file */
	fs::remove(status_file());
	// The last row left g_online_written at 1, and this call gives 1 again. The file was just
	// removed, so its continued absence shows that nothing was written.
	EXPECT_EQ(write_connectivity_to_file(MODE_UNKNOWN, ROLE_UNKNOWN, 1), 0);
	EXPECT_FALSE(fs::exists(status_file()));
}

TEST_F(IndicatorTest, StatusFileReplacesSymlinkAndLeavesNoTemporary)
{
	fs::path victim = fs::path(dir_) / "victim";
	std::ofstream(victim) << "keep\n";
	// The link sits where the status file belongs. A write that followed it would overwrite
	// victim, so the new file has to take the place of the link itself.
	fs::create_symlink(victim, status_file());

	EXPECT_EQ(write_connectivity_to_file(MODE_ROUTER, ROLE_FAP, 1), 0);
	EXPECT_EQ(read_file(victim), "keep\n");
	EXPECT_FALSE(fs::is_symlink(status_file()));
	EXPECT_EQ(read_file(status_file()), "1\n");
	// Mode 0644: others may read the file, but only the owner may write it.
	EXPECT_EQ(fs::status(status_file()).permissions() & fs::perms::all,
	          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
	                  fs::perms::others_read);
	int entries = 0;
	for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir_))
		entries++;
	EXPECT_EQ(entries, 2); /* victim and is_online */
}

TEST_F(IndicatorTest, StatusFileFailureIsRetried)
{
	/* a directory in the way makes the replacement fail */
	fs::create_directory(status_file());
	int r1 = 0, r2 = 0;
	// Two identical calls in a row. A failed write must not be remembered as done, otherwise the
	// second would be skipped as unchanged and print no error line.
	auto cap = capture([&] {
		r1 = write_connectivity_to_file(MODE_ROUTER, ROLE_FAP, 1);
		r2 = write_connectivity_to_file(MODE_ROUTER, ROLE_FAP, 1);
	});
	EXPECT_EQ(r1, -1);
	EXPECT_EQ(r2, -1);
	std::string line = "linkvane: ERR: [write_connectivity_to_file] Failed to open " +
	                   status_file().string() + ": Is a directory\n";
	EXPECT_EQ(cap.err, line + line);
	EXPECT_EQ(g_online_written, -1);
	int entries = 0;
	for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir_))
		entries++;
	// Only the directory in the way remains; a failed write leaves no temporary behind.
	EXPECT_EQ(entries, 1);

	fs::remove(status_file());
	EXPECT_EQ(write_connectivity_to_file(MODE_ROUTER, ROLE_FAP, 1), 0);
	EXPECT_EQ(read_file(status_file()), "1\n");

	g_status_dir = "/nonexistent-lv-dir";
	int r3 = 0;
	auto cap2 = capture([&] { r3 = write_connectivity_to_file(MODE_ROUTER, ROLE_FAP, 0); });
	EXPECT_EQ(r3, -1);
	EXPECT_EQ(cap2.err, "linkvane: ERR: [write_connectivity_to_file] Failed to open "
	                    "/nonexistent-lv-dir/is_online: No such file or directory\n");
	// Still the value of the last write that succeeded. The failed 0 is therefore not taken as
	// written, and asking for it again is still a change.
	EXPECT_EQ(g_online_written, 1);
}

TEST_F(IndicatorTest, BindingTransitions)
{
	// Each row gives the LED requests in their exact order and the delay of the faked-state timer.
	// The last row shows that a value outside the named states is stored and logged like the
	// others, without LED or timer.
	struct {
		int from;
		int to;
		std::vector<led_call> leds;
		long faked_ms;
	} cases[] = {
	        {BINDING_INIT, BINDING_NONE, {{0, 0, 0, 0}}, -1},
	        {BINDING_NONE, BINDING_RE, {}, FAKED_STATE_RE_MS},
	        {BINDING_NONE, BINDING_AP, {}, FAKED_STATE_AP_MS},
	        /* bound FAP online: the connectivity LED first, then the mesh LED */
	        {BINDING_AP, BINDING_DONE, {{1, 0, 0, 0}, {0, -1, 0, 0}}, -1},
	        {BINDING_DONE, BINDING_DONE, {}, -1},
	        {BINDING_DONE, 7, {}, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
		uloop_timeout_cancel(&ind_->faked_state_timer);
		// conn is 0 and the remembered LED value unset, so reaching BINDING_DONE has something to
		// send: state 0 on LED 1.
		place(ROLE_FAP, MODE_ROUTER, 0, c.from);
		g_led_conn = -1;
		g_led_calls.clear();
		auto cap = capture([&] { set_binding(ind_, c.to); });
		EXPECT_EQ(ind_->binding, c.to);
		EXPECT_EQ(g_led_calls, c.leds);
		EXPECT_EQ(armed_ms(&ind_->faked_state_timer), c.faked_ms);
		if (c.from != c.to)
			EXPECT_NE(cap.out.find("linkvane: NOTE: BINDING state: " +
			                       std::to_string(c.from) + " -> " +
			                       std::to_string(c.to) + "\n"),
			          std::string::npos);
		else
			EXPECT_EQ(cap.out, "");
	}
}

/* The faked-state timer survives later binding changes and binds the node. */
TEST_F(IndicatorTest, FakedStateTimeoutBindsWhateverTheStateIsThen)
{
	place(ROLE_RE, MODE_ROUTER, 4, BINDING_NONE);
	capture([&] {
		set_binding(ind_, BINDING_RE);
		set_binding(ind_, BINDING_NONE);
	});
	// Going back to BINDING_NONE did not cancel the timer that BINDING_RE had armed.
	EXPECT_EQ(armed_ms(&ind_->faked_state_timer), FAKED_STATE_RE_MS);

	// One millisecond short of the delay nothing has happened, so the next step marks the exact
	// moment.
	lv_test_clock_advance(FAKED_STATE_RE_MS - 1);
	EXPECT_EQ(ind_->binding, BINDING_NONE);
	// Taken before the timer fires: the log line carries the state from before the change, and
	// binding is part of the status word.
	uint32_t word = status_word(ind_);
	auto cap = capture([&] { lv_test_clock_advance(1); });
	EXPECT_EQ(ind_->binding, BINDING_DONE);
	char line[64];
	snprintf(line, sizeof(line), "linkvane: INFO: <%08x> Faked state timeout\n", word);
	EXPECT_EQ(cap.out.find(line), 0u) << cap.out;
	EXPECT_NE(cap.out.find("BINDING state: 0 -> 3"), std::string::npos) << cap.out;

	/* already bound: logged, nothing changes */
	g_led_calls.clear();
	// The callback is called directly here, as its timer has already run out.
	auto cap2 = capture([&] { faked_state_timeout_cb(&ind_->faked_state_timer); });
	EXPECT_TRUE(g_led_calls.empty());
	EXPECT_EQ(cap2.out.find("BINDING"), std::string::npos);
}

TEST_F(IndicatorTest, DetectorResultsSetTheirBit)
{
	struct detector dt = {};
	// The callbacks find the Indicator through the detector's owner.
	dt.owner = ind_;
	// Each callback changes only its own bit: fap_detect_cb on 5 with success clears 4 and leaves
	// 1. A failure and a timeout both set the bit, while DT_UNKNOWN and the unlisted code 9 leave
	// conn as it was.
	struct {
		void (*cb)(struct detector *, int);
		unsigned before;
		int result;
		unsigned after;
	} cases[] = {
	        {net_detect_cb, 1, DT_SUCCEEDED, 0}, {net_detect_cb, 0, DT_FAILED, 1},
	        {net_detect_cb, 0, DT_TIMEOUT, 1},   {net_detect_cb, 1, DT_UNKNOWN, 1},
	        {fap_detect_cb, 5, DT_SUCCEEDED, 1}, {fap_detect_cb, 1, DT_FAILED, 5},
	        {fap_detect_cb, 0, DT_TIMEOUT, 4},   {fap_detect_cb, 4, 9, 4},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.before << " result " << c.result);
		place(ROLE_RE, MODE_UNKNOWN, c.before);
		capture([&] { c.cb(&dt, c.result); });
		EXPECT_EQ(ind_->conn, c.after);
	}
	dt.owner = nullptr; /* a detector never started reports to nobody */
	net_detect_cb(&dt, DT_FAILED);
}

// Uses no fixture, since both functions only compute a value from what they are given.
TEST(IndicatorNames, ConnNameAndStatusWord)
{
	// Indexed by the conn bits. Once the bit of value 4 is set the name is FAP.LOST, whatever the
	// two lower bits say.
	const char *names[] = {"ONLINE",
	                       "OFFLINE",
	                       "(Uncertainly) ONLINE",
	                       "(Uncertainly) OFFLINE",
	                       "FAP.LOST",
	                       "FAP.LOST",
	                       "FAP.LOST",
	                       "FAP.LOST"};
	for (unsigned c = 0; c < 8; c++)
		EXPECT_STREQ(conn_name(c), names[c]) << c;

	indicator ind{};
	ind.binding = BINDING_INIT;
	ind.mode = MODE_AP;
	ind.net_type = ROLE_FAP;
	ind.role = ROLE_RE;
	ind.link = LINK_WAN | LINK_LAN;
	ind.conn = 7;
	// Binding is the top hex digit, link the second lowest byte and conn the lowest. Below, the
	// top digit turns from f to 3 with the new binding, and link 0x1ff keeps only ff, so it cannot
	// spill into the digits above it.
	EXPECT_EQ(status_word(&ind), 0xf2310307u);
	ind.binding = BINDING_DONE;
	ind.link = 0x1ff; /* cut to its width */
	EXPECT_EQ(status_word(&ind), 0x3231ff07u);
}

} // namespace
