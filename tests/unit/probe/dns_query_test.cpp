/*
 * Checks how the next domain index is drawn at random and how a query's parsed answers become a
 * yes or no plus a list of domains that worked. The drawing keeps state between calls in
 * last_avoid, so the test sets it before each run. The result tests parse a built message into a
 * query record, ask for the result and compare the success list.
 */
#include "probe/dns_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/probe/dns_test_util.h"

using namespace dnstest;

namespace
{

/* The next choice differs from the current one and the one before it. */
TEST(DnsQueryPick, AvoidsTheLastTwo)
{
	// Range 0 stands for the whole table of DNS_DOMAINS entries.
	for (int range : {0, int{DNS_SUCCESS_SLOTS}}) {
		SCOPED_TRACE(range);
		const int size = range ? range : DNS_DOMAINS;
		std::vector<int> seen(static_cast<size_t>(size));
		int before = -1, cur = -1;
		last_avoid = -1;
		for (int i = 0; i < 2000; i++) {
			const int next = pick_random_index(cur, range);
			ASSERT_GE(next, 0);
			ASSERT_LT(next, size);
			ASSERT_NE(next, cur);
			ASSERT_NE(next, before);
			seen[static_cast<size_t>(next)]++;
			before = cur;
			cur = next;
		}
		for (int n : seen)
			EXPECT_GT(n, 0) << "every index is drawn";
	}
	/* two values cannot keep two out: the one before is forgotten */
	last_avoid = 1;
	for (int i = 0; i < 20; i++)
		EXPECT_EQ(pick_random_index(0, 2), 1);
	EXPECT_EQ(last_avoid, 0);
}

/* A query record that is never sent: only answers and success_list matter. */
struct result_case {
	const char *what;
	std::vector<bytes> records; /* answer section, question is "www.google.com" */
	int want;
	std::vector<int> success; /* success_list after the call, -1 free */
};

bytes answer(const std::vector<bytes> &records)
{
	bytes m = cat({hdr(1, 0x8180, 1, static_cast<unsigned>(records.size())),
	               question(name("www.google.com"))});
	for (const bytes &r : records)
		m = cat({m, r});
	return m;
}

TEST(DnsQueryResult, PublicAddressAndSuccessList)
{
	const std::vector<int> none(6, -1);
	const std::vector<int> google = {2, -1, -1, -1, -1, -1};
	const result_case cases[] = {
	        {"private ranges only",
	         {rr(ptr(12), 1, 1, ipv4(10, 1, 2, 3)), rr(ptr(12), 1, 1, ipv4(172, 16, 0, 1)),
	          rr(ptr(12), 1, 1, ipv4(172, 31, 255, 255)),
	          rr(ptr(12), 1, 1, ipv4(192, 168, 1, 1))},
	         0,
	         none},
	        {"next to the private ranges is public",
	         {rr(ptr(12), 1, 1, ipv4(172, 32, 0, 1))},
	         1,
	         google},
	        {"public after private",
	         {rr(ptr(12), 1, 1, ipv4(10, 0, 0, 1)), rr(ptr(12), 1, 1, ipv4(8, 8, 4, 4))},
	         1,
	         google},
	        {"through a CNAME: owner not in the table",
	         {rr(ptr(12), 5, 1, name("edge.example.net")),
	          rr(name("edge.example.net"), 1, 1, ipv4(8, 8, 8, 8))},
	         1,
	         none},
	        {"no A record", {rr(ptr(12), 28, 1, bytes(16, 1))}, 0, none},
	};
	for (const result_case &c : cases) {
		SCOPED_TRACE(c.what);
		DNS_QUERY q{};
		// A zeroed record would read as index 0 in every slot, so the slots must be set to -1 to
		// be free.
		std::fill(q.success_list, q.success_list + DNS_SUCCESS_SLOTS, -1);
		const bytes m = answer(c.records);
		q.answers = dns_parse_message(m.data(), m.size(), false);
		EXPECT_EQ(dns_query_get_result(&q), c.want);
		/* asking again does not add the name twice */
		EXPECT_EQ(dns_query_get_result(&q), c.want);
		EXPECT_EQ(std::vector<int>(q.success_list, q.success_list + DNS_SUCCESS_SLOTS),
		          c.success);
		if (q.answers)
			VdDns_FreeResult(q.answers);
	}
}

TEST(DnsQueryResult, FullSuccessListLeftAlone)
{
	DNS_QUERY q{};
	// Index 2 is left out, so the call has something new to add but no free slot.
	const int full[DNS_SUCCESS_SLOTS] = {0, 1, 3, 4, 5, 6};
	std::copy(full, full + DNS_SUCCESS_SLOTS, q.success_list);
	update_success_domain(&q, "www.google.com");
	EXPECT_EQ(std::vector<int>(q.success_list, q.success_list + DNS_SUCCESS_SLOTS),
	          std::vector<int>(full, full + DNS_SUCCESS_SLOTS));
}

} // namespace
