/*
 * Checks that the device list follows its JSON file and reports each difference as an event. A
 * test writes the file, pump() lets the loop serve the file watch, and record() gathers the events
 * that the list sends to its owner. What is left in the list is then read back through ids() and
 * find(). The file watch must be set up before the list is allocated and torn down after the list
 * is freed. Some tests call update_devlist directly and need no loop.
 */
#include "mesh/devlist.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libubox/blobmsg_json.h>
#include <libubox/ulog.h>
#include <libubox/uloop.h>
}

#include "core/log.h"
#include "sysinfo/devid.h"
#include "watch/file_watch.h"

namespace
{

namespace fs = std::filesystem;

// 40 characters is the length the list accepts: the tests see 39 and 41 refused. The letters also
// give a known sort order and a short name for failure messages.
const std::string kA(40, 'a');
const std::string kB(40, 'b');
const std::string kC(40, 'c');
const std::string kD(40, 'd');

// Builds one "id":{...} member without the outer braces. Nothing is escaped, which lets a test put
// a JSON escape sequence into an ID.
std::string dev_json(const std::string &id, const std::string &role, const std::string &ip,
                     const std::string &mac = "aa:bb:cc:00:00:01", const std::string &model = "M1")
{
	return "\"" + id + "\":{\"role\":\"" + role + "\",\"ip\":\"" + ip + "\",\"mac\":\"" + mac +
	       "\",\"device_model\":\"" + model + "\"}";
}

// Holds its own copy of the ID, so an event can still be compared after its device has left the
// list.
struct seen_event {
	uint32_t flags;
	std::string id;
	bool operator==(const seen_event &) const = default;
};

// googletest uses this to print a failed comparison. One letter is enough, as the test IDs repeat
// a single character.
std::ostream &operator<<(std::ostream &os, const seen_event &e)
{
	return os << "{0x" << std::hex << e.flags << std::dec << ", " << e.id.substr(0, 1) << "}";
}

class DevlistTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/lv-devlist-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		g_devlist_dir = dir_.c_str();
		// Log lines go to the standard streams, where the tests can capture them.
		ulog_open(ULOG_STDIO, LOG_DAEMON, nullptr);
		lv_log_set_level(LV_LOG_DBG);
		ASSERT_EQ(file_watch_init(), 0);
		// The node's own ID is remembered outside the fixture, so one set by set_self would
		// otherwise carry over into the next test.
		sysinfo::devid_forget();
	}
	void TearDown() override
	{
		devlist_free(list_);
		file_watch_destroy();
		sysinfo::devid_forget();
		lv_log_set_level(LV_LOG_INFO);
		// The global pointed into dir_'s buffer, so it must be moved away before the fixture is
		// destroyed.
		g_devlist_dir = "/tmp/sync-server";
		fs::remove_all(dir_);
	}

	/* replaced atomically, as the sync daemon does */
	void write_file(const std::string &content)
	{
		// The temporary is in the same directory, as rename cannot cross file systems. The unnamed
		// stream is destroyed at the end of its statement, so the content is flushed and closed
		// before the rename makes it visible.
		std::string tmp = dir_ + "/.mesh_dev_list.tmp";
		std::ofstream(tmp, std::ios::trunc) << content;
		ASSERT_EQ(rename(tmp.c_str(), (dir_ + "/" + DEVLIST_FILE).c_str()), 0);
	}
	void write_devs(const std::vector<std::string> &devs)
	{
		std::string s = "{";
		for (size_t i = 0; i < devs.size(); i++)
			s += (i ? "," : "") + devs[i];
		write_file(s + "}");
	}
	/* the kernel queues the watch's events within the writer's call; this
	 * only lets the loop serve them */
	std::vector<seen_event> pump()
	{
		for (int i = 0; i < 2; i++)
			uloop_run_timeout(5);
		// Returns the events and empties the vector in one step, so each pump() reports only what
		// came since the last.
		return std::exchange(events_, {});
	}
	void alloc()
	{
		list_ = devlist_alloc(record, this);
		ASSERT_NE(list_, nullptr);
	}
	// Keeps the order of the list itself, so a test can check the sorting.
	std::vector<std::string> ids()
	{
		std::vector<std::string> out;
		struct list_head *pos;
		list_for_each(pos, devlist_all(list_))
		        out.push_back(list_entry(pos, DEV, list)->id);
		return out;
	}
	// The pointer belongs to the list and is good only until the device leaves it, so tests look
	// the device up again after each change.
	DEV *find(const std::string &id)
	{
		struct list_head *pos;
		list_for_each(pos, devlist_all(list_))
		{
			DEV *d = list_entry(pos, DEV, list);
			if (id == d->id)
				return d;
		}
		return nullptr;
	}
	/* makes this node's identity known as id */
	void set_self(const std::string &id)
	{
		// devid_read takes the ID from the output of a command. printf with %s prints it without a
		// newline and without interpreting its characters.
		const char *argv[] = {"printf", "%s", id.c_str(), nullptr};
		ASSERT_NE(sysinfo::devid_read(argv), nullptr);
	}

	// Static, because the list takes a plain function pointer; the fixture comes back through
	// owner.
	static int record(struct dev_event *ev, void *owner)
	{
		auto *self = static_cast<DevlistTest *>(owner);
		self->events_.push_back({ev->flags, ev->dev->id});
		return 0;
	}

	std::string dir_;
	DEV_LIST *list_ = nullptr;
	std::vector<seen_event> events_;
};

TEST_F(DevlistTest, FirstReadingIsOrderedAndSilentThenChangesAreReportedPerEntry)
{
	write_devs({dev_json(kC, "RE", "192.168.1.3"), dev_json(kA, "FAP", "192.168.1.1"),
	            dev_json(kB, "RE", "192.168.1.2")});
	alloc();
	// The file names C, A, B, while the list is sorted by ID. Devices found by the first reading
	// raise no events.
	EXPECT_EQ(ids(), (std::vector<std::string>{kA, kB, kC}));
	EXPECT_TRUE(pump().empty());
	EXPECT_EQ(find(kA)->role, ROLE_FAP);
	EXPECT_STREQ(find(kB)->model, "M1");

	/* a new device; B's address changes; C's MAC and model change (kept) */
	write_devs({dev_json(kC, "RE", "192.168.1.3", "ff:ff:ff:ff:ff:ff", "M9"),
	            dev_json(kA, "FAP", "192.168.1.1"), dev_json(kB, "RE", "192.168.1.22"),
	            dev_json(kD, "RE", "192.168.1.4")});
	// A new device with all its members reports 0x1f in one event, a changed address only DEV_IP.
	// C raises nothing, because a new MAC or model of a known device is ignored.
	EXPECT_EQ(pump(), (std::vector<seen_event>{{DEV_IP, kB}, {0x1f, kD}}));
	EXPECT_STREQ(find(kC)->mac, "aa:bb:cc:00:00:01");
	EXPECT_STREQ(find(kC)->model, "M1");

	/* the same bytes again: nothing; then B leaves */
	write_devs({dev_json(kC, "RE", "192.168.1.3", "ff:ff:ff:ff:ff:ff", "M9"),
	            dev_json(kA, "FAP", "192.168.1.1"), dev_json(kB, "RE", "192.168.1.22"),
	            dev_json(kD, "RE", "192.168.1.4")});
	EXPECT_TRUE(pump().empty());
	write_devs({dev_json(kA, "FAP", "192.168.1.1"), dev_json(kC, "RE", "192.168.1.3"),
	            dev_json(kD, "RE", "192.168.1.4")});
	// C carries its old MAC and model again here, which matches what the list had kept. Only B's
	// departure is reported.
	EXPECT_EQ(pump(), (std::vector<seen_event>{{DEV_REMOVED, kB}}));
	EXPECT_EQ(ids(), (std::vector<std::string>{kA, kC, kD}));

	/* and comes back as a new device */
	write_devs({dev_json(kA, "FAP", "192.168.1.1"), dev_json(kB, "RE", "192.168.1.2"),
	            dev_json(kC, "RE", "192.168.1.3"), dev_json(kD, "RE", "192.168.1.4")});
	// Nothing is remembered of a device that left, so its return has the full flags again.
	EXPECT_EQ(pump(), (std::vector<seen_event>{{0x1f, kB}}));
}

TEST_F(DevlistTest, MembersAreReadByTheirRules)
{
	struct row {
		std::string member; /* one device's value */
		uint32_t flags;
		node_role role;
		uint32_t ip;
	};
	const row rows[] = {
	        {R"({"role":"HAP"})", DEV_NEW | DEV_ROLE, ROLE_AP, 0},
	        {R"({"role":"fap"})", DEV_NEW, ROLE_UNKNOWN, 0},
	        {R"({"role":"Fap"})", DEV_NEW | DEV_ROLE, ROLE_FAP, 0},
	        {R"({"ip":"10.0.0.300"})", DEV_NEW, ROLE_UNKNOWN, 0},
	        {R"({"ip":"10.0.0.3"})", DEV_NEW | DEV_IP, ROLE_UNKNOWN, htonl(0x0a000003)},
	        {R"({"ip":3,"role":["RE"],"mac":{}})", DEV_NEW, ROLE_UNKNOWN, 0},
	        {R"("RE")", DEV_NEW, ROLE_UNKNOWN, 0},
	};
	alloc();
	std::string last;
	// The position in the table picks the letter: the first row uses 'e', the second 'f', and so
	// on.
	for (const row &r : rows) {
		/* a fresh ID per row, so DEV_NEW always shows */
		std::string id(40, static_cast<char>('e' + (&r - rows)));
		write_file("{\"" + id + "\":" + r.member + "}");
		std::vector<seen_event> ev = pump();
		SCOPED_TRACE(r.member);
		/* the previous row's device leaves as this one arrives */
		std::vector<seen_event> want = {{r.flags, id}};
		if (!last.empty())
			want.push_back({DEV_REMOVED, last});
		// The leaving ID sorts before the new one, yet its removal comes second: additions are
		// reported before removals.
		EXPECT_EQ(ev, want);
		ASSERT_NE(find(id), nullptr);
		EXPECT_EQ(find(id)->role, r.role);
		EXPECT_EQ(find(id)->ip, r.ip);
		last = id;
	}
}

TEST_F(DevlistTest, BadIdsAndBadFilesKeepTheLastGoodList)
{
	write_devs({dev_json(kA, "FAP", "192.168.1.1")});
	alloc();
	testing::internal::CaptureStdout();
	write_devs({dev_json(std::string(39, 'x'), "RE", "1.1.1.1"),
	            dev_json(std::string(41, 'y'), "RE", "1.1.1.1"),
	            dev_json(kA, "FAP", "192.168.1.1")});
	// A is unchanged and both other entries are refused, so the list is the same as before.
	EXPECT_TRUE(pump().empty());
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_NE(out.find("WARN: Invalid device ID: " + std::string(39, 'x')), std::string::npos);
	EXPECT_NE(out.find("WARN: Invalid device ID: " + std::string(41, 'y')), std::string::npos);

	/* an ID cannot start a log line of its own */
	std::string forged =
	        "\\nlinkvane: NOTE: forged" + std::string(17, 'f'); /* 40 once decoded */
	testing::internal::CaptureStdout();
	// The file holds \n as two characters, which JSON turns into one: 1 + 22 + 17 = 40, so the ID
	// has a valid length and reaches the log.
	write_devs({dev_json(forged, "RE", "1.1.1.1"), dev_json(kA, "FAP", "192.168.1.1")});
	EXPECT_EQ(pump().size(), 1u);
	out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(out.find("\nlinkvane: NOTE: forged"), std::string::npos) << out;
	EXPECT_NE(out.find("\\x0alinkvane: NOTE: forged"), std::string::npos) << out;
	write_devs({dev_json(kA, "FAP", "192.168.1.1")});
	EXPECT_EQ(pump().size(), 1u); /* the forged one leaves */

	// The last entry is 2 MiB of spaces before a valid empty object. If it were accepted, the list
	// would become empty and A would be reported as removed.
	const std::string bad[] = {"not json", "[1,2]",
	                           "{\"" + kB + "\":", std::string(2 << 20, ' ') + "{}"};
	for (const std::string &content : bad) {
		testing::internal::CaptureStdout();
		testing::internal::CaptureStderr();
		write_file(content);
		EXPECT_TRUE(pump().empty());
		// Ends this capture before the next round begins another; its text is not needed, as the
		// error goes to stderr.
		testing::internal::GetCapturedStdout();
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE(err.find("Failed to parse " + dir_ + "/mesh_dev_list"),
		          std::string::npos);
		EXPECT_EQ(ids(), (std::vector<std::string>{kA}));
	}
	/* a FIFO at the path fails at once instead of blocking the loop */
	std::string path = dir_ + "/mesh_dev_list";
	// mkfifo fails when the name already exists, so the old file has to go first.
	unlink(path.c_str());
	ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
	testing::internal::CaptureStderr();
	// Called directly, so the result can be checked. An ordinary open of a FIFO for reading waits
	// for a writer, and there is none here.
	EXPECT_FALSE(update_devlist(list_));
	EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to parse"),
	          std::string::npos);
	EXPECT_EQ(ids(), (std::vector<std::string>{kA}));
}

/* The sync daemon may keep its file elsewhere and link it here: reading
 * through a link is no risk, only a FIFO or device is. */
TEST_F(DevlistTest, ALinkedFileIsReadLikeTheFileItself)
{
	// No file exists yet, so the device found below can only come from the reading through the
	// link.
	alloc();
	std::string target = dir_ + "/elsewhere.json";
	std::ofstream(target) << "{" << dev_json(kA, "FAP", "192.168.1.1") << "}";
	ASSERT_EQ(symlink(target.c_str(), (dir_ + "/" + DEVLIST_FILE).c_str()), 0);
	EXPECT_TRUE(update_devlist(list_));
	EXPECT_EQ(ids(), (std::vector<std::string>{kA}));
}

TEST_F(DevlistTest, FileAppearingLaterAndDirectoryMissing)
{
	alloc(); /* no file yet: an empty list */
	EXPECT_TRUE(ids().empty());
	write_devs({dev_json(kA, "FAP", "192.168.1.1"), dev_json(kB, "RE", "192.168.1.2")});
	// The first reading found nothing, so these devices count as changes and are all reported.
	EXPECT_EQ(pump(), (std::vector<seen_event>{{0x1f, kA}, {0x1f, kB}}));
	devlist_free(list_);
	// Cleared so that TearDown does not free the same list again.
	list_ = nullptr;

	std::string missing = dir_ + "/nowhere";
	g_devlist_dir = missing.c_str();
	testing::internal::CaptureStderr();
	// Without the directory there is nothing to watch, so no list is returned and the reason is
	// logged.
	EXPECT_EQ(devlist_alloc(record, this), nullptr);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to watch " + missing +
	                                                      "/mesh_dev_list"),
	          std::string::npos);
}

TEST_F(DevlistTest, RoundRobinCountAndDump)
{
	write_devs({dev_json(kA, "FAP", "192.168.1.1"), dev_json(kB, "RE", "192.168.1.2"),
	            dev_json(kC, "AP", "192.168.1.3"), dev_json(kD, "RE", "192.168.1.4")});
	// The identity is set first, so the list can tell that B is this node.
	set_self(kB);
	alloc();
	EXPECT_EQ(devlist_count(list_, ROLE_UNKNOWN), 4);
	EXPECT_EQ(devlist_count(list_, ROLE_RE), 2);
	EXPECT_EQ(devlist_count(list_, ROLE_FAP), 1);

	// Gives the first letter of the device found, or "-" for none. Every call moves the list's
	// position, so the checks below depend on their order.
	auto next = [&](node_role role, bool self) {
		DEV *d = devlist_next(list_, role, self);
		return d ? std::string(1, d->id[0]) : std::string("-");
	};
	/* B is this node */
	EXPECT_EQ(next(ROLE_RE, false) + next(ROLE_RE, false) + next(ROLE_RE, false), "ddd");
	// The walk stood at D, so it wraps to B, goes to D and wraps once more.
	EXPECT_EQ(next(ROLE_RE, true) + next(ROLE_RE, true) + next(ROLE_RE, true), "bdb");
	// ROLE_UNKNOWN matches no device here, although devlist_count takes it to mean all of them.
	EXPECT_EQ(next(ROLE_UNKNOWN, true), "-");
	EXPECT_EQ(next(ROLE_FAP, false) + next(ROLE_FAP, false), "aa");

	/* the entry under the cursor leaves: the walk goes on after it */
	EXPECT_EQ(next(ROLE_RE, true), "b");
	write_devs({dev_json(kA, "FAP", "192.168.1.1"), dev_json(kC, "AP", "192.168.1.3"),
	            dev_json(kD, "RE", "192.168.1.4")});
	pump();
	// C comes first after B's old place but is an AP, so D is the next match.
	EXPECT_EQ(next(ROLE_RE, true), "d");

	/* only RE is this node */
	write_devs({dev_json(kA, "FAP", "192.168.1.1"), dev_json(kB, "RE", "192.168.1.2")});
	pump();
	// The only candidate is this node and self is false, so there is no match.
	EXPECT_EQ(next(ROLE_RE, false), "-");
	EXPECT_EQ(next(ROLE_RE, true), "b");

	struct blob_buf b = {};
	blob_buf_init(&b, 0);
	void *t = blobmsg_open_table(&b, "Devices");
	// devlist_dump adds its entries to the table that is open in the buffer, so the table is
	// opened before and closed after it.
	devlist_dump(list_, &b);
	blobmsg_close_table(&b, t);
	char *json = blobmsg_format_json(b.head, true);
	ASSERT_NE(json, nullptr);
	// Devices appear in list order, the address is turned back into text, and the MAC is left out.
	EXPECT_EQ(std::string(json),
	          "{\"Devices\":{\"" + kA +
	                  "\":{\"role\":\"FAP\",\"ip\":\"192.168.1.1\",\"model\":\"M1\","
	                  "\"self\":false},\"" +
	                  kB +
	                  "\":{\"role\":\"RE\",\"ip\":\"192.168.1.2\",\"model\":\"M1\","
	                  "\"self\":true}}}");
	// blobmsg_format_json returns an allocated string that the caller must free; it is separate
	// from the buffer released next.
	free(json);
	blob_buf_free(&b);
}

} // namespace
